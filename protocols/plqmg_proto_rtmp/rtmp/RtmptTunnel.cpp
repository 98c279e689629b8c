// RTMP over HTTP(S) on libcurl.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmptTunnel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "PLQMGUtils/ZQSleep.h"
#include "platform/zqEvent.h"
#include "platform/zqWinsockErrors.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

namespace {

// Carries a byte stream in HTTP POST requests through libcurl. open() obtains the tunnel id and
// makes the multi handle; after that post() builds numbered requests and puts them on a locked
// hand-over list, and read() moves them to the multi handle, drives the transfers and returns
// response bytes strictly in request order. Room is counted in m_inFlight, which post() raises and
// read() lowers, signalling m_slotFreed. Failures of a posted request show up in read(), not in
// the sender. close() takes the id away under the request lock, frees what is left and sends one
// last blocking request.
const char* const kAgent = "Glimmerex";
const char* const kCaFileVariable = "KVR_RTMP_CA_FILE";
constexpr long kCloseTimeoutMillis = 2000;

// Picks out the certificate failures, which trying again would not cure; open() gives up on them
// at once and uses none of its remaining attempts.
bool certificateError(CURLcode rc)
{
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

} // namespace

// One POST and its response. libcurl keeps pointers to this object, its body and its error text,
// so it must stay at one address until its easy handle is cleaned up. A handle on the multi handle
// has to be taken off before the destructor runs.
struct RtmptTunnel::Request {
    ~Request()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::vector<uint8_t> body;
    // Response bytes not yet read, from readPos on; bounded (the transfer
    // pauses while it is full).
    std::vector<uint8_t> buffer;
    size_t readPos = 0;
    bool paused = false;
    // Set once libcurl has nothing more to deliver; bytes may still be held then, and read() hands
    // those out before it looks at the result.
    bool done = false;
    CURLcode result = CURLE_OK;
    // Its first response byte (the poll delay) not yet read.
    bool fresh = true;
    // "/open/1" only: stop collecting at the line feed or 32 bytes.
    bool openAnswer = false;
    // Set for "/open/1" only, as is the engine. Other requests leave both null, so onProgress
    // never ends them and "/close" can still go out while the engine is shut.
    const std::atomic<bool>* cancel = nullptr;
    RtmpSession* engine = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    size_t held() const { return buffer.size() - readPos; }

    // Any return value other than the length ends the transfer with CURLE_WRITE_ERROR, except the
    // pause code, after which libcurl offers the same piece again later.
    static size_t onBody(char* data, size_t size, size_t count, void* context)
    {
        auto* r = static_cast<Request*>(context);
        size_t length = size * count;
        if (r->openAnswer) {
            for (size_t i = 0; i < length; ++i) {
                if (r->buffer.size() >= kMaxIdLength)
                    return 0;
                r->buffer.push_back(uint8_t(data[i]));
                if (data[i] == '\n')
                    return 0; // the id is complete: end the transfer
            }
            return length;
        }
        // Read bytes are removed only when nothing else is left or at least 32768 of them have
        // gathered, so small reads do not move the whole vector each time. With 40000 of 60000
        // bytes read, the last 20000 move to the front.
        if (r->readPos > 0 && (r->readPos == r->buffer.size() || r->readPos >= kResponseBufferSize / 2)) {
            r->buffer.erase(r->buffer.begin(), r->buffer.begin() + long(r->readPos));
            r->readPos = 0;
        }
        // An empty buffer takes any piece, so a transfer never stays paused
        // with nothing to read.
        if (r->held() > 0 && r->held() + length > kResponseBufferSize) {
            r->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        r->buffer.insert(r->buffer.end(), data, data + length);
        return length;
    }

    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. It is
    // called only because setUp() turns CURLOPT_NOPROGRESS off.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* r = static_cast<Request*>(context);
        bool stop = (r->cancel != nullptr && r->cancel->load()) || (r->engine != nullptr && !r->engine->isOpen());
        return stop ? 1 : 0;
    }

    // The body must be filled before this call and left alone afterwards: CURLOPT_POSTFIELDS
    // stores the pointer and copies nothing. On false the destructor still frees what was made.
    bool setUp(const std::string& host, int port, bool secure, const char* path)
    {
        easy = curl_easy_init();
        if (easy == nullptr)
            return false;
        url = std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
        // A header name with nothing after the colon removes the header libcurl would add itself.
        // Without the "Expect:" entry a large POST could wait for a "100 Continue" first.
        headers = curl_slist_append(headers, "Content-Type:");
        headers = curl_slist_append(headers, "Expect:");
        headers = curl_slist_append(headers, "Pragma: no-cache");
        if (headers == nullptr)
            return false;
        // Redirects are not followed, so one counts as an answer other than 200. CURLOPT_NOSIGNAL
        // keeps libcurl from using signals for time-outs, which would be unsafe with several
        // threads.
        bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(body.size())) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_USERAGENT, kAgent) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(g_rtmpEngineSettings.connectTimeoutMillis))
                   == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::onBody) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Request::onProgress) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_PRIVATE, this) == CURLE_OK;
        // CURLOPT_CAINFO replaces libcurl's default bundle, which is why the certificate directory
        // is named along with it. An unset or empty variable leaves the defaults as they are.
        const char* caFile = getenv(kCaFileVariable);
        if (ok && caFile != nullptr && caFile[0] != '\0') {
            // Added to the system store, not in place of it.
            ok = curl_easy_setopt(easy, CURLOPT_CAINFO, caFile) == CURLE_OK
                && curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs") == CURLE_OK;
        }
        return ok;
    }

    long responseCode()
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

bool RtmptTunnel::globalInit()
{
    // The outcome of the first call is kept: after a failure, later calls return false without
    // trying again.
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] { usable = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return usable;
}

RtmptTunnel::RtmptTunnel(RtmpSession* engine) : m_engine(engine), m_slotFreed(zqCreateEvent(false, false)) {}

RtmptTunnel::~RtmptTunnel()
{
    // Requests go first, because their easy handles must be off the multi handle before it is
    // cleaned up. No "/close" is sent from here.
    dropAll();
    if (m_multi != nullptr)
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    zqCloseEvent(m_slotFreed);
}

bool RtmptTunnel::parseOpenResponse(const uint8_t* data, size_t length, std::string* id)
{
    // The line feed itself must lie within the 32 bytes, so the longest id accepted has 31
    // characters.
    size_t limit = std::min(length, kMaxIdLength);
    const uint8_t* lf = static_cast<const uint8_t*>(memchr(data, '\n', limit));
    if (lf == nullptr || lf == data)
        return false;
    // The id is pasted into later request paths, so a space, a control byte or a character with a
    // meaning in URLs would change the path.
    for (const uint8_t* p = data; p < lf; ++p)
        if (*p <= 0x20 || *p >= 0x7F || *p == '/' || *p == '?' || *p == '#' || *p == '%')
            return false;
    id->assign(reinterpret_cast<const char*>(data), size_t(lf - data));
    return true;
}

bool RtmptTunnel::pollDelayFromByte(uint8_t first, uint32_t* delayMillis)
{
    // The low bit marks a valid byte and the other seven count steps of 32 ms: 0x01 gives 0, 0x07
    // gives 3 * 32 = 96, and 0xFF gives 127 * 32 = 4064.
    if ((first & 1) == 0)
        return false;
    *delayMillis = uint32_t(first >> 1) * 32;
    return true;
}

uint32_t RtmptTunnel::sequence()
{
    ZQMutexLock lock(m_requestLock);
    return m_sequence;
}

uint32_t RtmptTunnel::pollDelay()
{
    return m_pollDelay;
}

size_t RtmptTunnel::inFlight()
{
    ZQMutexLock lock(m_listLock);
    return m_inFlight;
}

int RtmptTunnel::performOpen(Request& r, uint32_t deadline, bool bounded)
{
    // On the multi handle, which the receive thread does not use before the
    // tunnel is open, so a close cuts the request off within 20 ms.
    CURLM* multi = static_cast<CURLM*>(m_multi);
    if (curl_multi_add_handle(multi, r.easy) != CURLM_OK)
        return int(CURLE_FAILED_INIT);
    CURLcode rc = CURLE_OK;
    for (;;) {
        if (m_cancelOpen.load() || !m_engine->isOpen()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The signed difference stays right when the millisecond clock wraps: a deadline of 0x10
        // seen at 0xFFFFFFF0 still leaves 32 ms.
        if (bounded && int32_t(deadline - clockMillis()) <= 0) {
            rc = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == r.easy) {
                rc = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    // The request lives on open()'s stack, so its handle has to leave the multi handle on every
    // way out of the loop.
    curl_multi_remove_handle(multi, r.easy);
    return int(rc);
}

bool RtmptTunnel::open(const char* host, int port, bool secure, int* error, uint32_t withinMillis)
{
    const bool bounded = withinMillis != 0xFFFFFFFFu;
    // Fixed once, so all attempts share the one time limit. For 0xFFFFFFFF the sum is meaningless,
    // and bounded keeps it from being used.
    const uint32_t deadline = clockMillis() + withinMillis;
    close();
    // Both flags are cleared after close(), since close() sets m_cancelOpen itself when there is
    // no tunnel; cleared earlier, the loop below would give up at once.
    m_stop.store(false);
    m_cancelOpen.store(false);
    if (!globalInit()) {
        *error = CURLE_FAILED_INIT;
        return false;
    }
    // Published for setStop, which another thread may call meanwhile.
    if (m_multi == nullptr)
        __atomic_store_n(&m_multi, curl_multi_init(), __ATOMIC_RELEASE);
    if (m_multi == nullptr) {
        *error = CURLE_OUT_OF_MEMORY;
        return false;
    }
    std::string hostText = host != nullptr && host[0] != '\0' ? host : "127.0.0.1";
    // Only failures such as a refused connection come round again, without a pause between. An
    // HTTP answer, good or bad, ends the loop, and after the last attempt *error holds the last
    // failure.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (m_cancelOpen.load() || !m_engine->isOpen()) {
            *error = 10004;
            return false;
        }
        Request r;
        r.body.assign(1, 0);
        r.openAnswer = true;
        r.cancel = &m_cancelOpen;
        r.engine = m_engine;
        if (!r.setUp(hostText, port, secure, "/open/1")) {
            *error = CURLE_OUT_OF_MEMORY;
            return false;
        }
        CURLcode rc = CURLcode(performOpen(r, deadline, bounded));
        // CURLE_WRITE_ERROR is the usual success here: onBody returns 0 at the line feed to end
        // the transfer. Thirty-two bytes without a line feed end the same way and are then turned
        // down by parseOpenResponse.
        bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && !r.buffer.empty());
        if (answered) {
            long code = r.responseCode();
            std::string id;
            if (code != 200 || !parseOpenResponse(r.buffer.data(), r.buffer.size(), &id)) {
                log(LOG_WARNING, "RTMPT open to %s:%d refused (HTTP %ld, no usable tunnel id)", hostText.c_str(), port,
                    code);
                *error = code != 200 ? int(code) : 0;
                return false;
            }
            ZQMutexLock lock(m_requestLock);
            m_host = hostText;
            m_port = port;
            m_secure = secure;
            m_id = id;
            m_sequence = 0;
            // A delay of 0 lets read() ask for an idle poll on its first pass with no request
            // active.
            m_pollDelay = 0;
            m_lastResponse = m_engine->now();
            m_open.store(true);
            return true;
        }
        *error = rc == CURLE_OPERATION_TIMEDOUT ? int(ZQ_WSAETIMEDOUT) : int(rc);
        if (certificateError(rc) || rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
            log(LOG_WARNING, "RTMPT open to %s:%d failed: %s", hostText.c_str(), port,
                r.error[0] != '\0' ? r.error : curl_easy_strerror(rc));
            return false;
        }
    }
    return false;
}

long RtmptTunnel::post(const char* prefix, const uint8_t* data, size_t length)
{
    // Waits until at most one request is in flight, so the new one makes two. The count is tested
    // here and raised further down under separate holds of the lock, which keeps the limit only
    // while a single thread posts.
    for (;;) {
        {
            ZQMutexLock lock(m_listLock);
            if (m_inFlight <= 1)
                break;
        }
        // The stop flag is only looked at, not cleared, because read() has to see it too. The
        // short wait below brings the loop back here even when no slot is freed.
        if (m_stop.load() || !m_open.load() || !m_engine->isOpen())
            return -1;
        zqWaitEvent(m_slotFreed, 20);
    }
    auto request = std::make_unique<Request>();
    {
        // Held from the id test to the hand-over, so close() cannot take the id in between and
        // requests enter the list in the order of their numbers.
        ZQMutexLock lock(m_requestLock);
        if (m_id.empty())
            return -1;
        std::string path = std::string(prefix) + "/" + m_id + "/" + std::to_string(m_sequence);
        request->body.assign(data, data + length);
        if (!request->setUp(m_host, m_port, m_secure, path.c_str()))
            return -1;
        // Counted only after setUp() succeeds, so a failure leaves no gap. "/send" and "/idle"
        // share the count: after an open they might carry 0 and 1, and "/close" would then carry
        // 2.
        ++m_sequence;
        ZQMutexLock listLock(m_listLock);
        // The list owns the request from here on; read() deletes it when its response is used up,
        // or dropAll() does.
        m_handedOver.push_back(request.release());
        ++m_inFlight;
    }
    // curl_multi_wakeup is the multi call libcurl allows from another thread while read() is
    // polling; it lets the request start without waiting out the 20 ms.
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    // The bytes are only queued at this point, so the count does not mean that the server has
    // them.
    return long(length);
}

long RtmptTunnel::send(const uint8_t* data, size_t length)
{
    return post("/send", data, length);
}

void RtmptTunnel::idlePoll()
{
    {
        ZQMutexLock lock(m_listLock);
        if (m_inFlight > 0)
            return;
    }
    const uint8_t zero = 0;
    post("/idle", &zero, 1);
}

void RtmptTunnel::setStop()
{
    // The flag is set before the wake-up, so a read() that returns from its poll finds it.
    m_stop.store(true);
    if (void* multi = __atomic_load_n(&m_multi, __ATOMIC_ACQUIRE))
        curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void RtmptTunnel::cancelOpen()
{
    m_cancelOpen.store(true);
}

bool RtmptTunnel::adoptHandedOver()
{
    std::deque<Request*> taken;
    {
        ZQMutexLock lock(m_listLock);
        // The list is swapped out so that no libcurl call runs under the list lock, which a sender
        // may be waiting for.
        taken.swap(m_handedOver);
    }
    for (Request* r : taken) {
        m_active.push_back(r);
        // A handle that was not added never produces a completion message. Marking the request
        // done with an error makes read() fail on it instead of waiting for ever.
        if (curl_multi_add_handle(static_cast<CURLM*>(m_multi), r->easy) != CURLM_OK) {
            r->done = true;
            r->result = CURLE_FAILED_INIT;
        }
    }
    return !taken.empty();
}

void RtmptTunnel::finishTransfers()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(m_multi), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Request* r = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
        if (r == nullptr)
            continue;
        r->done = true;
        r->result = message->data.result;
        // libcurl counts a complete 404 answer as a success, so the status has to be turned into
        // an error here.
        if (r->result == CURLE_OK && r->responseCode() != 200)
            r->result = CURLE_HTTP_RETURNED_ERROR;
    }
}

long RtmptTunnel::read(uint8_t* buffer, size_t size, uint32_t withinMillis)
{
    if (!m_open.load())
        return 0;
    CURLM* multi = static_cast<CURLM*>(m_multi);
    const uint32_t start = clockMillis();
    while (m_open.load()) {
        // Reading the flag also clears it, so one setStop() ends one read().
        if (m_stop.exchange(false))
            return -1;
        if (withinMillis != 0xFFFFFFFFu && clockMillis() - start >= withinMillis)
            return kReadTimedOut;
        adoptHandedOver();
        int running = 0;
        curl_multi_perform(multi, &running);
        finishTransfers();
        // With nothing active, the server's delay since the last response decides when to poll.
        // The request is repeated on each pass until one turns up here; idlePoll() does nothing
        // while one is in flight.
        if (m_active.empty()) {
            uint32_t since = (m_engine->now() - m_lastResponse) & 0x7FFFFFFF;
            if (since >= m_pollDelay)
                m_engine->requestIdlePoll();
            curl_multi_poll(multi, nullptr, 0, 20, nullptr);
            continue;
        }
        // Only the oldest request is read. A later response may arrive sooner, but it waits in its
        // own buffer, which keeps the server's bytes in order.
        Request* r = m_active.front();
        if (r->fresh && r->held() > 0) {
            uint32_t delay = 0;
            if (!pollDelayFromByte(r->buffer[r->readPos], &delay)) {
                log(LOG_WARNING, "RTMPT response begins with an even byte: the tunnel is broken");
                return -1;
            }
            ++r->readPos;
            r->fresh = false;
            m_pollDelay = delay;
            m_lastResponse = m_engine->now();
        }
        if (!r->fresh && r->held() > 0) {
            size_t n = std::min(r->held(), size);
            memcpy(buffer, r->buffer.data() + r->readPos, n);
            r->readPos += n;
            // Resuming below half, not at the first free byte, avoids pausing for each piece. From
            // 60000 bytes held, read 4096 at a time, the seventh read leaves 31328, below 32768,
            // and resumes.
            if (r->paused && r->held() < kResponseBufferSize / 2) {
                // Cleared before the call, because curl_easy_pause may run onBody before it
                // returns, and onBody may set it again.
                r->paused = false;
                curl_easy_pause(r->easy, CURLPAUSE_CONT);
            }
            return long(n);
        }
        if (r->done) {
            // A finished response without even its delay byte counts as failed. The failed request
            // stays in m_active until dropAll() frees it.
            if (r->fresh || r->result != CURLE_OK) {
                log(LOG_WARNING, "RTMPT request failed: %s", r->error[0] != '\0' ? r->error : curl_easy_strerror(r->result));
                return -1;
            }
            m_active.pop_front();
            curl_multi_remove_handle(multi, r->easy);
            delete r;
            {
                ZQMutexLock lock(m_listLock);
                --m_inFlight;
            }
            // Signalled after the count has dropped, so a sender that wakes finds the room.
            zqSetEvent(m_slotFreed);
            continue;
        }
        curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    return 0;
}

// Handed-over requests were never on the multi handle and can be deleted directly; active ones
// must be taken off first. m_active has no lock, so this must not run while another thread is in
// read().
void RtmptTunnel::dropAll()
{
    std::deque<Request*> taken;
    {
        ZQMutexLock lock(m_listLock);
        taken.swap(m_handedOver);
        m_inFlight = 0;
    }
    for (Request* r : taken)
        delete r;
    for (Request* r : m_active) {
        curl_multi_remove_handle(static_cast<CURLM*>(m_multi), r->easy);
        delete r;
    }
    m_active.clear();
}

void RtmptTunnel::close()
{
    std::string host, id;
    int port = 0;
    bool secure = false;
    uint32_t sequence = 0;
    {
        ZQMutexLock lock(m_requestLock);
        // No id means no open tunnel, but an "/open/1" may be under way, and the flag cuts it off.
        if (m_id.empty())
            m_cancelOpen.store(true);
        host.swap(m_host);
        // Swapping the id out under the lock makes later posts fail and a second close() return
        // early, so each tunnel gets at most one "/close".
        id.swap(m_id);
        port = m_port;
        secure = m_secure;
        sequence = m_sequence;
        m_port = 0;
        m_sequence = 0;
        m_open.store(false);
    }
    if (id.empty())
        return;
    dropAll();
    m_engine->wake();
    Request r;
    r.body.assign(1, 0);
    std::string path = "/close/" + id + "/" + std::to_string(sequence);
    if (r.setUp(host, port, secure, path.c_str())) {
        // The request blocks the caller, so it is limited to two seconds. Its result is ignored,
        // as the tunnel is already forgotten on this side.
        curl_easy_setopt(r.easy, CURLOPT_TIMEOUT_MS, kCloseTimeoutMillis);
        curl_easy_perform(r.easy);
    }
    dropAll();
}
