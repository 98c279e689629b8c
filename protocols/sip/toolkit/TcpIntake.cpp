// Reading the stack's TCP streams before libre decodes them.
#include "protocols/sip/toolkit/TcpIntake.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <re.h>

#include "protocols/sip/toolkit/LibreAdaptation.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/UdpIntake.h"

namespace siptk {

namespace {

// One attached connection. The helper is libre's, kept alive by one
// reference of ours: libre lets go of its own when the connection goes,
// which is how a closed connection is told.
struct Stream {
    IntakeSink* sink = nullptr;
    tcp_conn* connection = nullptr;
    tcp_helper* helper = nullptr;
    std::string pending;
    bool fellBack = false; // logged once: whole messages left for the peer's next bytes
};

bool closed(const Stream& s)
{
    return mem_nrefs(s.helper) <= 1;
}

struct Streams;
void sweep(Streams& streams);

struct Streams {
    IntakeSink* sink = nullptr;
    std::vector<std::unique_ptr<Stream>> open;
    // When the stack thread ends: a connection still open keeps its stream
    // (libre may still read it through the helper).
    ~Streams()
    {
        sweep(*this);
        for (auto& s : open)
            (void)s.release();
    }
};

thread_local std::unique_ptr<Streams> tl_streams;

void sweep(Streams& streams)
{
    for (size_t i = 0; i < streams.open.size();) {
        if (closed(*streams.open[i])) {
            mem_deref(streams.open[i]->helper);
            streams.open[i] = std::move(streams.open.back());
            streams.open.pop_back();
        } else {
            ++i;
        }
    }
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The body length a message head announces, read as libre reads it (the
// last Content-Length; digits only, anything else 0), and 0 when two differ
// (differ set: the stream cannot be read past it); false without one.
bool announcedLength(const std::string& head, size_t& length, bool& differ)
{
    bool seen = false;
    differ = false;
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = lower(line.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        if (name != "content-length" && name != "l")
            continue;
        std::string value = line.substr(colon + 1);
        size_t first = value.find_first_not_of(" \t");
        size_t last = value.find_last_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        size_t parsed = 0;
        bool digits = !value.empty() && value.size() <= 9;
        for (char c : value) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                digits = false;
                break;
            }
            parsed = parsed * 10 + static_cast<size_t>(c - '0');
        }
        size_t valueLength = digits ? parsed : 0;
        differ = differ || (seen && valueLength != length);
        length = valueLength;
        seen = true;
    }
    if (differ)
        length = 0;
    return seen;
}

bool onEstablished(int* err, bool, void*)
{
    *err = 0;
    return false;
}

bool onSend(int* err, mbuf*, void*)
{
    *err = 0;
    return false;
}

// A buffer of libre's holding bytes, read from its start; null when it
// could not be had.
mbuf* bufferOf(const std::string& bytes)
{
    mbuf* mb = mbuf_alloc(bytes.size());
    if (mb == nullptr || mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) {
        mem_deref(mb);
        return nullptr;
    }
    mb->pos = 0;
    return mb;
}

void sendAnswers(Stream& s, const std::vector<std::string>& answers)
{
    for (const std::string& answer : answers) {
        mbuf* reply = bufferOf(answer);
        if (reply != nullptr)
            (void)tcp_send(s.connection, reply);
        mem_deref(reply);
    }
}

// A warning about what the peer sent, naming the peer.
void warn(Stream& s, const std::string& why)
{
    if (s.sink->log == nullptr)
        return;
    sa peer;
    char source[64] = "";
    if (tcp_conn_peer_get(s.connection, &peer) == 0)
        (void)re_snprintf(source, sizeof source, "%J", &peer);
    s.sink->log(s.sink->context, "SIP message over TCP from " + std::string(source) + " " + why);
}

// Hands a batch to libre's SIP transport directly, as libre would hand it
// what a helper left in the read; false when libre's connection is not laid
// out as this build reads it. libre may end the connection inside.
bool handOn(Stream& s, const std::string& batch)
{
    libre::ReceiveFn receive = nullptr;
    void* argument = nullptr;
    if (!libre::connectionReceiver(s.connection, s.helper, receive, argument))
        return false;
    mbuf* mb = bufferOf(batch);
    if (mb == nullptr)
        throw std::bad_alloc();
    receive(mb, argument);
    mem_deref(mb);
    return true;
}

// libre hands each read to the helpers once and then to its SIP transport
// once. The intake hands libre at most kMaxMessageSize bytes at a time, so
// when one read completes more, every batch but the last goes to the
// transport from here; the last goes up in the read's own buffer.
bool onReceive(int* err, mbuf* mb, bool*, void* arg)
{
    Stream* s = static_cast<Stream*>(arg);
    *err = 0;
    try {
        s->pending.append(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb));
        // A reference of this call's, so that a connection libre ends while
        // a batch is handed on keeps its stream (and the helper) until here.
        mem_ref(s->helper);
        struct Release {
            tcp_helper* helper;
            ~Release() { mem_deref(helper); }
        } release{s->helper};
        for (;;) {
            std::string out;
            std::vector<std::string> answers;
            bool more = false;
            bool fits = takeMessages(s->pending, out, answers, &more);
            sendAnswers(*s, answers);
            if (!fits) {
                warn(*s, "dropped: larger than " + std::to_string(kMaxMessageSize) + " bytes");
                s->pending.clear();
                *err = EOVERFLOW; // libre ends the connection
                return true;
            }
            if (out.empty())
                return true;
            if (more && handOn(*s, out)) {
                // libre's reference, the stream's and this call's: with
                // two left libre let go, the connection is gone.
                if (mem_nrefs(s->helper) <= 2)
                    return true;
                continue;
            }
            if (more && !s->fellBack) {
                s->fellBack = true;
                warn(*s, "waits for more bytes: libre's TCP connection is not laid out as this build reads it");
            }
            mb->pos = 0;
            mb->end = 0;
            if (mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(out.data()), out.size()) != 0) {
                *err = ENOMEM;
                return true;
            }
            mb->pos = 0;
            return false;
        }
    } catch (...) {
        *err = ENOMEM;
        return true;
    }
}

} // namespace

bool takeMessages(std::string& pending, std::string& out, std::vector<std::string>& answers, bool* more)
{
    if (more != nullptr)
        *more = false;
    for (;;) {
        // Blank lines between messages (a peer's keep-alive) go to libre,
        // which answers them.
        size_t start = 0;
        while (start + 1 < pending.size() && pending[start] == '\r' && pending[start + 1] == '\n')
            start += 2;
        if (start > 0) {
            out.append(pending, 0, start);
            pending.erase(0, start);
        }
        size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return pending.size() <= kMaxMessageSize;
        size_t length = 0;
        bool differ = false;
        std::string head = pending.substr(0, headEnd + 2);
        (void)announcedLength(head, length, differ); // none: libre's to refuse
        size_t whole = headEnd + 4 + length;
        if (whole > kMaxMessageSize)
            return false;
        if (pending.size() < whole)
            return true;
        std::string message = pending.substr(0, whole);
        // libre would wait for the body of the last length: answered here.
        std::string answer = differ ? statelessAnswer(message, 400, "Bad Request") : undecodableAnswer(message);
        if (!answer.empty()) {
            answers.push_back(answer);
            pending.erase(0, whole);
            continue;
        }
        (void)prepareRequest(message);
        // libre takes at most kMaxMessageSize buffered bytes at once.
        if (!out.empty() && out.size() + message.size() > kMaxMessageSize) {
            if (more != nullptr)
                *more = true;
            return true;
        }
        out += message;
        pending.erase(0, whole);
    }
}

void setTcpIntake(IntakeSink* sink)
{
    if (sink == nullptr) {
        // Connections still open keep reading through their streams.
        if (tl_streams != nullptr)
            tl_streams->sink = nullptr;
        return;
    }
    if (tl_streams == nullptr)
        tl_streams = std::make_unique<Streams>();
    tl_streams->sink = sink;
}

void attachTcpIntake(tcp_conn* connection)
{
    Streams* streams = tl_streams.get();
    if (streams == nullptr || connection == nullptr)
        return;
    sweep(*streams);
    if (streams->sink == nullptr)
        return;
    for (const auto& s : streams->open) {
        if (s->connection == connection)
            return;
    }
    auto stream = std::make_unique<Stream>();
    stream->sink = streams->sink;
    stream->connection = connection;
    if (tcp_register_helper(&stream->helper, connection, 0, &onEstablished, &onSend, &onReceive, stream.get()) != 0)
        return;
    mem_ref(stream->helper);
    streams->open.push_back(std::move(stream));
}

size_t tcpIntakeCount()
{
    if (tl_streams == nullptr)
        return 0;
    sweep(*tl_streams);
    return tl_streams->open.size();
}

size_t tcpIntakeHeld()
{
    if (tl_streams == nullptr)
        return 0;
    sweep(*tl_streams);
    size_t held = 0;
    for (const auto& s : tl_streams->open)
        held += s->pending.size();
    return held;
}

} // namespace siptk
