// Reading the stack's UDP datagrams before libre decodes them.
#include "protocols/sip/toolkit/UdpIntake.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include <re.h>

#include "platform/zqUdpSocket.h"
#include "protocols/sip/toolkit/LibreAdaptation.h"

namespace siptk {

namespace {

using namespace libre;
// Read one byte more than a datagram may carry, to see a larger one.
const size_t kReadSize = 65536;
// The kernel's queue of a SIP socket holds what arrives while the loop is
// behind. At the system's default (about 200 KB, a hundred or so
// datagrams) a flood of INVITEs filled it within tens of milliseconds, and
// what it then dropped were the calls' answers, ACKs and BYEs as much as new
// INVITEs. Queued, they wait instead; the loop's lag and the shedding 503
// keep that wait bounded.
const int kReceiveBufferBytes = 4 << 20;

// Copies the bytes out, so the field needs no typed pointer or alignment. Nothing checks the
// offset: it and T must match libre's layout.
template <typename T> T fieldAt(const void* base, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

std::string lower(std::string text)
{
    // tolower is defined only for unsigned char values and EOF, so a byte above 127 must be cast
    // first.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The Request-URI of a request line names sip or sips.
bool hasSipScheme(const std::string& text)
{
    size_t space = text.find(' ');
    // Without a space there is no Request-URI to judge; true makes undecodableAnswer leave such a
    // text alone.
    if (space == std::string::npos)
        return true;
    // Five characters cover the longer prefix: "INVITE SIPS:a@b" gives "sips:", and "OPTIONS
    // sip:a@b" gives "sip:a", whose first four match.
    std::string scheme = lower(text.substr(space + 1, 5));
    return scheme.compare(0, 4, "sip:") == 0 || scheme.compare(0, 5, "sips:") == 0;
}

// A trial run of libre's decoder: the message is released at once and the read position put back,
// so only the verdict remains.
bool decodes(mbuf* mb)
{
    size_t pos = mb->pos;
    sip_msg* msg = nullptr;
    int err = sip_msg_decode(&msg, mb);
    mem_deref(msg);
    mb->pos = pos;
    return err == 0;
}

// False lets libre carry on with the send; true ends it there with *err as the result. Responses
// and anything under eight bytes pass unread.
bool onSend(int* err, sa*, mbuf* mb, void* arg)
{
    IntakeSink* intake = static_cast<IntakeSink::Socket*>(arg)->sink;
    size_t length = mbuf_get_left(mb);
    const char* bytes = reinterpret_cast<const char*>(mbuf_buf(mb));
    if (intake->rewrite == nullptr || length < 8 || std::memcmp(bytes, "SIP/", 4) == 0)
        return false;
    std::string text(bytes, length);
    if (!intake->rewrite(intake->context, text))
        return false;
    // In place: libre sends its retransmissions from the same buffer.
    size_t pos = mb->pos;
    // Dropping the old end first means a shorter text leaves no tail of the former one behind it.
    mb->end = pos;
    if (mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0) {
        *err = ENOMEM;
        return true;
    }
    // The write left the position after the text; libre sends from the position onwards, so it
    // must point at the first byte again.
    mb->pos = pos;
    return false;
}

// True consumes the datagram, so libre never sees it; false hands mb on to libre, changed or not.
bool onReceive(sa* src, mbuf* mb, void* arg)
{
    IntakeSink::Socket* socket = static_cast<IntakeSink::Socket*>(arg);
    IntakeSink* intake = socket->sink;
    size_t length = mbuf_get_left(mb);
    if (length > kMaxDatagram) {
        char source[64] = "";
        (void)re_snprintf(source, sizeof source, "%J", src);
        if (intake->log != nullptr)
            intake->log(intake->context, "SIP datagram from " + std::string(source) + " dropped: larger than " +
                                             std::to_string(kMaxDatagram) + " bytes");
        return true;
    }
    // Requests only, and only when the top Via may lack a branch.
    const char* bytes = reinterpret_cast<const char*>(mbuf_buf(mb));
    if (length < 8 || std::memcmp(bytes, "SIP/", 4) == 0)
        return false;
    // Work goes on in a copy, so mb is still as received when nothing needs changing.
    std::string text(bytes, length);
    std::string answer = undecodableAnswer(text);
    if (!answer.empty()) {
        mbuf* out = answer.empty() ? nullptr : mbuf_alloc(answer.size());
        if (out != nullptr && mbuf_write_mem(out, reinterpret_cast<const uint8_t*>(answer.data()), answer.size()) == 0) {
            // udp_send starts at the buffer's position, which the write moved to the end.
            out->pos = 0;
            (void)udp_send(socket->sock, src, out);
        }
        mem_deref(out);
        // The request is consumed even when no buffer could be had for the answer.
        return true;
    }
    if (!prepareRequest(text))
        return false;
    mb->pos = 0;
    mb->end = 0;
    if (mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0)
        return true;
    mb->pos = 0;
    return false;
}

} // namespace

// One pass over the header lines notes the first value of each field and where the top Via value
// ends in text. The text is changed only at the last step, so every false return leaves it
// untouched.
bool addRfc2543Branch(std::string& text)
{
    size_t headEnd = text.find("\r\n\r\n");
    size_t lineEnd = text.find("\r\n");
    // Equal positions mean the request line is followed directly by the blank line, so there are
    // no headers to read.
    if (headEnd == std::string::npos || lineEnd == std::string::npos || lineEnd >= headEnd)
        return false;
    std::string requestLine = text.substr(0, lineEnd);
    if (requestLine.size() < 8 || requestLine.compare(requestLine.size() - 8, 8, " SIP/2.0") != 0)
        return false;
    size_t firstSpace = requestLine.find(' ');
    std::string method = requestLine.substr(0, firstSpace);
    // For "INVITE sip:a@b SIP/2.0" (22 characters, first space at 6) the length is 22 - 8 - 6 - 1
    // = 7, which is "sip:a@b".
    std::string uri = requestLine.substr(firstSpace + 1, requestLine.size() - 8 - firstSpace - 1);
    std::string viaValue, callId, from, cseqNumber;
    size_t viaParamEnd = std::string::npos;
    for (size_t at = lineEnd + 2; at < headEnd;) {
        // Always found, since the last header line's break is the one at headEnd.
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = lower(trim(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            if ((name == "via" || name == "v") && viaValue.empty()) {
                size_t comma = value.find(',');
                viaValue = value.substr(0, comma);
                // The end is counted in text, not in the trimmed value, because the insertion
                // needs it. In "Via: A, B" the value starts 5 into the line and the comma is at 1,
                // so the end is 6, just before the comma.
                size_t valueStart = at + line.find_first_not_of(" \t", colon + 1);
                viaParamEnd = valueStart + viaValue.size();
                viaValue = trim(viaValue);
            } else if ((name == "call-id" || name == "i") && callId.empty()) {
                callId = value;
            } else if ((name == "from" || name == "f") && from.empty()) {
                from = value;
            } else if (name == "cseq" && cseqNumber.empty()) {
                // Only the number is kept: "1 INVITE" and "1 ACK" must give the same branch.
                cseqNumber = value.substr(0, value.find_first_of(" \t"));
            }
        }
        at = end + 2;
    }
    if (viaValue.empty() || viaParamEnd == std::string::npos)
        return false;
    // A branch of any kind is libre's to judge.
    std::string params = lower(viaValue);
    size_t semi = params.find(';');
    while (semi != std::string::npos) {
        size_t next = params.find(';', semi + 1);
        std::string param = trim(params.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
        // The equals sign is required after optional blanks, so "branch = x" counts as a branch
        // but "branchless=1" does not.
        if (param.compare(0, 6, "branch") == 0 && trim(param.substr(6)).compare(0, 1, "=") == 0)
            return false;
        semi = next;
    }
    (void)method;
    // The method stays out so that ACK and CANCEL hash like their INVITE. The line feeds keep
    // neighbouring fields apart, so "ab" with "c" differs from "a" with "bc". std::hash promises
    // equal results only within one run of the program.
    size_t hash = std::hash<std::string>()(uri + "\n" + callId + "\n" + from + "\n" + cseqNumber + "\n" + viaValue);
    char branch[48];
    // The fixed part is 21 characters and the hash 16 digits on a 64-bit build, 38 bytes with the
    // terminator.
    std::snprintf(branch, sizeof branch, ";branch=z9hG4bK-2543-%016zx", hash);
    // Trailing blanks of the Via parameter stay after the branch.
    size_t insertAt = viaParamEnd;
    while (insertAt > 0 && (text[insertAt - 1] == ' ' || text[insertAt - 1] == '\t'))
        --insertAt;
    text.insert(insertAt, branch);
    return true;
}

std::string undecodableAnswer(const std::string& text)
{
    // These cheap tests come first, so ordinary sip and sips requests cost no trial decode.
    if (text.size() < 8 || text.compare(0, 4, "SIP/") == 0 || hasSipScheme(text))
        return std::string();
    mbuf* mb = mbuf_alloc(text.size());
    if (mb == nullptr || mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0) {
        mem_deref(mb);
        // Out of memory counts as no answer, which leaves the request to libre.
        return std::string();
    }
    mb->pos = 0;
    bool readable = decodes(mb);
    mem_deref(mb);
    // libre cannot read such a Request-URI: answered here, 416.
    return readable ? std::string() : statelessAnswer(text, 416, "Unsupported URI Scheme");
}

bool unfoldHeaders(std::string& text)
{
    size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    bool changed = false;
    for (size_t at = text.find("\r\n"); at != std::string::npos && at < headEnd; at = text.find("\r\n", at + 1)) {
        size_t blanks = at + 2;
        while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t'))
            ++blanks;
        if (blanks == at + 2)
            continue;
        text.replace(at, blanks - at, " ");
        // Keeps headEnd on the blank line as the text shrinks, so breaks in the body are never
        // joined. A break and two tabs are 4 characters replaced by 1, moving headEnd back by 3.
        headEnd -= blanks - at - 1;
        changed = true;
    }
    return changed;
}

bool prepareRequest(std::string& text)
{
    if (text.size() < 8 || text.compare(0, 4, "SIP/") == 0)
        return false;
    // Unfolding must come first: addRfc2543Branch reads line by line and would miss a branch on a
    // continuation line.
    bool unfolded = unfoldHeaders(text);
    // The call stands on the left so that it also runs when unfolding has changed the text.
    return addRfc2543Branch(text) || unfolded;
}

std::string statelessAnswer(const std::string& request, int code, const char* reason)
{
    size_t headEnd = request.find("\r\n\r\n");
    size_t lineEnd = request.find("\r\n");
    if (headEnd == std::string::npos || lineEnd == std::string::npos || lineEnd >= headEnd ||
        request.compare(0, 4, "SIP/") == 0)
        return std::string();
    std::string vias, from, to, callId, cseq;
    for (size_t at = lineEnd + 2; at < headEnd;) {
        size_t end = request.find("\r\n", at);
        std::string line = request.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = lower(trim(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            // Every Via is kept, in order, because the answer travels back along them; of the
            // other fields the first one counts.
            if (name == "via" || name == "v")
                vias += "Via: " + value + "\r\n";
            else if ((name == "from" || name == "f") && from.empty())
                from = value;
            else if ((name == "to" || name == "t") && to.empty())
                to = value;
            else if ((name == "call-id" || name == "i") && callId.empty())
                callId = value;
            else if (name == "cseq" && cseq.empty())
                cseq = value;
        }
        at = end + 2;
    }
    if (vias.empty() || from.empty() || to.empty() || callId.empty() || cseq.empty())
        return std::string();
    // Made from Call-ID and From, so a retransmitted request gets the same tag; the mask limits it
    // to 24 bits. A To that already has a tag keeps it.
    if (lower(to).find(";tag=") == std::string::npos)
        to += ";tag=kvr-" + std::to_string(std::hash<std::string>()(callId + from) & 0xFFFFFF);
    return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" + vias + "From: " + from + "\r\nTo: " + to +
           "\r\nCall-ID: " + callId + "\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
}

unsigned attachUdpIntake(sip* stack, IntakeSink* sink)
{
    if (stack == nullptr)
        return 0;
    // Takes the transport list to be the first member of the stack object; the checks in the loop
    // skip any element that does not bear this out.
    list* transports = reinterpret_cast<list*>(stack);
    unsigned attached = 0;
    le* e;
    LIST_FOREACH(transports, e)
    {
        void* transport = e->data;
        // The list element must be the transport's first member, so its data pointer and its own
        // address have to agree.
        if (transport == nullptr || e->list != transports || transport != static_cast<void*>(e))
            continue;
        if (fieldAt<sip*>(transport, kTransportStack) != stack ||
            fieldAt<int>(transport, kTransportType) != static_cast<int>(SIP_TRANSP_UDP))
            continue;
        udp_sock* sock = fieldAt<udp_sock*>(transport, kTransportSocket);
        if (sock == nullptr || fieldAt<size_t>(sock, kUdpReadSize) != kLibreReadSize)
            continue;
        sa bound, local;
        std::memcpy(&bound, static_cast<const char*>(transport) + kTransportLocal, sizeof bound);
        // The last layout check: the address stored in the transport must be the one the socket is
        // really bound to.
        if (udp_local_get(sock, &local) != 0 || !sa_cmp(&bound, &local, SA_ALL))
            continue;
        // The socket frees the helper when it goes.
        sink->sockets.push_back(std::unique_ptr<IntakeSink::Socket>(new IntakeSink::Socket{sink, sock}));
        udp_helper* helper = nullptr;
        // The helper keeps a raw pointer to the Socket record, which stays valid as the vector
        // grows because each record has its own allocation.
        if (udp_register_helper(&helper, sock, 0, &onSend, &onReceive, sink->sockets.back().get()) != 0)
            continue;
        udp_rxsz_set(sock, kReadSize);
        int size = zqUdpSocketRaiseReceiveBuffer(udp_sock_fd(sock, sa_af(&local)), kReceiveBufferBytes);
        // A smaller buffer is only reported; the socket still counts as attached.
        if (size < kReceiveBufferBytes && sink->log != nullptr) {
            char address[64] = "";
            (void)re_snprintf(address, sizeof address, "%J", &local);
            sink->log(sink->context, "UDP receive buffer on " + std::string(address) + " is " +
                                         std::to_string(size) + " bytes, asked " +
                                         std::to_string(kReceiveBufferBytes) + " (net.core.rmem_max is lower)");
        }
        ++attached;
    }
    return attached;
}

} // namespace siptk
