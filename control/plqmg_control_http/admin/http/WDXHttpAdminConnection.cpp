/*
 * Matches administration replies to the HTTP requests that asked for them. A record enters the
 * pending map under its hash code before the dispatcher sees it; sendMessage finds it by the
 * reply's transaction id, removes it and completes it. Records submitted before open wait in a
 * list and go out once open has set the state. The session also keeps what later requests are
 * judged by: a password digest, users file stamps and the time of last use. The free functions
 * build plain status replies and decode query text.
 */
#include "control/plqmg_control_http/admin/http/WDXHttpAdminConnection.h"

#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"
#include "control/plqmg_control_http/admin/session/WDXSessionLogin.h"

namespace {

// The key of the password digests: random per process, so a digest in a
// core dump says nothing outside it.
const uint8_t* digestKey()
{
    static uint8_t key[32];
    // The static initialiser runs once even when threads arrive together, so all digests of the
    // process share one key and stay comparable.
    static bool made = [] {
        GetRandomBytes(key, sizeof key);
        return true;
    }();
    (void)made;
    return key;
}

bool digestOf(const ZQString& password, uint8_t out[32])
{
    ZQMBString text = password.toMultiByte();
    return CalcHMACSHA256(text.c_str(), size_t(text.size()), digestKey(), 32, out);
}

bool sameDigest(const uint8_t* a, const uint8_t* b)
{
    // Folds the differences of all 32 bytes before deciding, so the time taken does not show where
    // two digests first differ; volatile keeps the loop from being cut short.
    volatile uint8_t diff = 0;
    for (int i = 0; i < 32; ++i)
        diff = diff | uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

int32_t transactionIdOf(const plq::ZQMessagePtr& message)
{
    ZQCommand command(*message.Ptr());
    return command.getTransactionId().getInt();
}

} // namespace

WDXHttpAdminConnection::WDXHttpAdminConnection(IWDXAdminServices* owner)
    : IWDXHttpAdminSession(owner), m_lock(false), m_state(STATE_NEW), m_waitingCount(0), m_passwordDigest{},
      m_hasPassword(false), m_lastUse(0)
{
}

WDXHttpAdminConnection::~WDXHttpAdminConnection()
{
    ZQMutexLock guard(m_lock);
    m_pending.clear();
    m_waiting.clear();
}

bool WDXHttpAdminConnection::isValid()
{
    ZQMutexLock guard(m_lock);
    return true;
}

int32_t WDXHttpAdminConnection::getState()
{
    ZQMutexLock guard(m_lock);
    return m_state;
}

size_t WDXHttpAdminConnection::pendingCount()
{
    ZQMutexLock guard(m_lock);
    return m_pending.size();
}

bool WDXHttpAdminConnection::open(const IWDXAdminIdentityPtr& identity)
{
    // Identity and virtual host are set before any waiting record goes out, so the commands
    // dispatched below already find them on the session.
    setAdmin(identity);
    if (getOwner() != nullptr && identity)
        setVHost(getOwner()->getVHost(identity->getAdaptorName(), identity->getVHostName()));
    ZQMutexLock guard(m_lock);
    if (m_state != STATE_NEW)
        return false;
    // Changed before the list is drained, so a record submitted from inside a dispatch goes out at
    // once instead of joining the list being emptied.
    m_state = STATE_OPEN;
    // Records that arrived while the connection was new go out now, in
    // their arrival order; none waits for a later request.
    while (m_waitingCount > 0) {
        // The record leaves the list and the count before its dispatch, because a reply sent
        // during the dispatch re-enters sendMessage, which searches and changes the same list.
        IWDXHttpRequestPtr record = m_waiting.front();
        m_waiting.pop_front();
        --m_waitingCount;
        dispatch(record);
    }
    return true;
}

void WDXHttpAdminConnection::dispatch(const IWDXHttpRequestPtr& record)
{
    // Entered before the dispatcher runs, since a reply may come back inside that call and would
    // otherwise find no record. For a record that had waited, this rewrites the entry submit made.
    m_pending[record->hashCode()] = record;
    IWDXAdminServices* owner = getOwner();
    plq::ZQMessagePtr request = record->getRequestMessage();
    if (owner == nullptr || request.Ptr() == nullptr)
        return;
    // A throw from the dispatcher becomes an error result addressed to this session with the
    // request's transaction id and method name. A missing privilege gets 0xC000045E, other
    // ZQThrowable types get 0xC0000490.
    try {
        owner->dispatch(IWDXAdminSessionPtr(this), request);
    } catch (const ZQInvalidAdminPriv&) {
        ZQCommand parsed(*request.Ptr());
        wdxSendErrorResult(*this, parsed.getTransactionId(), 0xC0000424, 0xC000045E, ZQString(parsed.getMethodName()));
    } catch (const ZQThrowable&) {
        ZQCommand parsed(*request.Ptr());
        wdxSendErrorResult(*this, parsed.getTransactionId(), 0xC0000424, 0xC0000490, ZQString(parsed.getMethodName()));
    }
}

bool WDXHttpAdminConnection::submit(const IWDXHttpRequestPtr& record)
{
    if (!record)
        return false;
    bool refused = false;
    {
        ZQMutexLock guard(m_lock);
        if (m_state == STATE_NEW) {
            m_waiting.push_back(record);
            ++m_waitingCount;
            // Pending as well as waiting, so that an early reply, failAll or dropTransport can
            // reach the record before it is dispatched.
            m_pending[record->hashCode()] = record;
            return true;
        }
        if (m_state == STATE_OPEN) {
            dispatch(record);
            while (m_waitingCount > 0) {
                IWDXHttpRequestPtr waited = m_waiting.front();
                m_waiting.pop_front();
                --m_waitingCount;
                dispatch(waited);
            }
            return true;
        }
        // Only noted here; the record is failed after the guard's scope ends, so the transport's
        // code is not called from inside this block's hold of the lock.
        refused = true;
    }
    if (refused)
        record->fail(ZQMBString("error"), ZQMBString("kvr.request.Failed"), ZQMBString(""));
    return false;
}

bool WDXHttpAdminConnection::callMethod(const ZQAdminReqRespPtr& pair)
{
    // The pair is itself a record of the transport, so it needs no wrapper; a null pair gives
    // false.
    return pair && submit(IWDXHttpRequestPtr(pair.Ptr()));
}

bool WDXHttpAdminConnection::sendMessage(const plq::ZQMessagePtr& message)
{
    if (message.Ptr() == nullptr || !IAdminCmdHandler::isCommandMessage(*message.Ptr()))
        return false;
    IWDXHttpRequestPtr record;
    {
        ZQMutexLock guard(m_lock);
        int32_t id;
        try {
            id = transactionIdOf(message);
        } catch (const ZQThrowable&) {
            return false;
        }
        // Lookup and removal happen in one hold of the lock, so of two replies with the same id
        // the first gets the record and the second gets false.
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return false;
        // This local pointer keeps the record alive for complete after the map and the list have
        // let go of it.
        record = it->second;
        m_pending.erase(it);
        // A record still in the waiting list (answered before it went out)
        // leaves it as well.
        for (auto w = m_waiting.begin(); w != m_waiting.end(); ++w) {
            if (w->Ptr() == record.Ptr()) {
                m_waiting.erase(w);
                // The count has to follow each removal: open and submit trust it before calling
                // front, which is undefined on an empty list.
                --m_waitingCount;
                break;
            }
        }
    }
    record->complete(message);
    return true;
}

void WDXHttpAdminConnection::failAll(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description)
{
    std::map<int32_t, IWDXHttpRequestPtr> pending;
    {
        ZQMutexLock guard(m_lock);
        // Swapping empties the map under the lock, so a late reply finds no record, and the fail
        // calls below work on a private copy.
        pending.swap(m_pending);
        m_waiting.clear();
        m_waitingCount = 0;
    }
    for (auto& entry : pending)
        entry.second->fail(level, code, description);
}

void WDXHttpAdminConnection::dropTransport(const void* transport)
{
    ZQMutexLock guard(m_lock);
    // A waiting record is in both containers, so both are searched. Nothing is completed or failed
    // here, and a later reply to a removed record makes sendMessage return false.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second->getTransport() == transport)
            it = m_pending.erase(it);
        else
            ++it;
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if ((*it)->getTransport() == transport) {
            it = m_waiting.erase(it);
            --m_waitingCount;
        } else {
            ++it;
        }
    }
}

void WDXHttpAdminConnection::setPassword(const ZQString& password)
{
    ZQMutexLock guard(m_lock);
    // If the digest cannot be computed the flag becomes false, and passwordMatches then refuses
    // whatever it is given.
    m_hasPassword = digestOf(password, m_passwordDigest);
}

bool WDXHttpAdminConnection::passwordMatches(const ZQString& password)
{
    uint8_t digest[32];
    if (!digestOf(password, digest))
        return false;
    ZQMutexLock guard(m_lock);
    return m_hasPassword && sameDigest(digest, m_passwordDigest);
}

void WDXHttpAdminConnection::setFileStamps(const std::vector<WDXFileStamp>& stamps)
{
    ZQMutexLock guard(m_lock);
    m_stamps = stamps;
}

bool WDXHttpAdminConnection::isStale(int64_t now)
{
    std::vector<WDXFileStamp> stamps;
    {
        ZQMutexLock guard(m_lock);
        // The limit itself still counts as fresh: with a last use of 100, 1900 passes and 1901 is
        // stale. The last use starts at 0, so a new session needs a touch before this test means
        // anything.
        if (now - m_lastUse > IDLE_SECONDS)
            return true;
        // Copied so that the file lookups below run without the lock.
        stamps = m_stamps;
    }
    for (const WDXFileStamp& s : stamps) {
        std::vector<WDXFileStamp> current = wdxStampFiles({s.path});
        // A difference in either direction counts, so an older or shorter file also makes the
        // session stale. wdxStampFiles returns one stamp for each path, so the first element
        // exists.
        if (current[0].modified != s.modified || current[0].size != s.size)
            return true;
    }
    return false;
}

void WDXHttpAdminConnection::touch(int64_t now)
{
    ZQMutexLock guard(m_lock);
    m_lastUse = now;
}

std::vector<WDXFileStamp> wdxStampFiles(const std::vector<ZQString>& paths)
{
    std::vector<WDXFileStamp> out;
    for (const ZQString& p : paths) {
        WDXFileStamp s;
        s.path = p;
        s.modified = plq::util::ZQFileUtil::getModifiedTime(p);
        s.size = static_cast<int64_t>(plq::util::ZQFileUtil::getFileLen(p));
        out.push_back(s);
    }
    return out;
}

namespace {

bool replyWith(IWDXAdminSession& session, const plq::ZQMessagePtr& request, bool success)
{
    ZQCommand parsed(*request.Ptr());
    ZQCommand reply;
    // The reply repeats the request's transaction id, because that is the key under which
    // sendMessage looks for the waiting record. The request must not be null here.
    reply.transactionId() = parsed.getTransactionId();
    reply.commandObject().setNull();
    ZQAmfValue record;
    ZQDataArray* c = IAdminCmdHandler::buildResult(record, success, success ? 0x40000474 : 0xC0000424);
    if (!success) {
        ZQAmfValue description;
        description.setString(wdxCatalogueText(0xC0000491, ZQString(parsed.getMethodName())));
        c->append("description", description);
    }
    reply.addArg(record);
    plq::ZQMessagePtr message = reply.toMessage();
    return message.Ptr() != nullptr && session.sendMessage(message);
}

} // namespace

bool replyDone(IWDXAdminSession& session, const plq::ZQMessagePtr& request)
{
    return replyWith(session, request, true);
}

bool replyRefused(IWDXAdminSession& session, const plq::ZQMessagePtr& request)
{
    return replyWith(session, request, false);
}

char* decodeQueryText(char* text)
{
    if (text == nullptr || *text == 0)
        return nullptr;
    // Decoding in place works because three characters shrink to one and the others stay one, so
    // writing never overtakes reading: "a%20b+c" becomes "a b c". When null is returned from
    // inside the loop, the start of the text may already be rewritten.
    char* out = text;
    for (const char* in = text; *in != 0;) {
        if (*in == '%') {
            // The first character is tested before the second, so a text ending in a bare percent
            // sign is not read past its terminator.
            if (in[1] == 0 || in[2] == 0)
                return nullptr;
            char pair[3] = {in[1], in[2], 0};
            *out++ = static_cast<char>(std::strtol(pair, nullptr, 16));
            in += 3;
        } else if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return text;
}
