// Checks of a received request before any transaction or call starts.
#include "protocols/sip/toolkit/MessageCheck.h"

#include <cctype>
#include <cstdint>

#include <re.h>

namespace siptk {

namespace {

std::string trimmed(std::string text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

std::string trimmed(const pl& value)
{
    return trimmed(value.p != nullptr ? std::string(value.p, value.l) : std::string());
}

// The leading number of a CSeq value; false when it is missing or above
// 2^31 - 1 (RFC 3261 8.1.1.5).
bool cseqNumberFits(const pl& value)
{
    // The method that follows the number in a CSeq value is not looked at here; checkRequest
    // compares it separately.
    std::string text = trimmed(value);
    uint64_t number = 0;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        number = number * 10 + static_cast<unsigned>(text[digits] - '0');
        // Stopping at the eleventh digit keeps the sum far below the 64-bit limit, however long
        // the peer's number is. Leading zeros count as digits too.
        if (++digits > 10)
            return false;
    }
    return digits > 0 && number <= 0x7FFFFFFFull;
}

// Every option token of the Require headers, joined by ", ".
std::string requiredOptions(const sip_msg* msg)
{
    std::string options;
    le* e;
    LIST_FOREACH(&msg->hdrl, e)
    {
        const sip_hdr* hdr = static_cast<const sip_hdr*>(e->data);
        if (hdr->id != SIP_HDR_REQUIRE)
            continue;
        std::string value = trimmed(hdr->val);
        size_t start = 0;
        // The <= lets an empty value, or the empty rest after a trailing comma, take one more
        // turn; it yields an empty part, which is dropped, and the loop ends at the missing comma.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string part =
                trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            // Only token characters go back into the answer.
            bool clean = !part.empty();
            for (char c : part)
                clean = clean && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                                  c == '!' || c == '%' || c == '*' || c == '_' || c == '+' || c == '`' ||
                                  c == '\'' || c == '~');
            // A part holding any other character is left out whole, so nothing such as a line
            // break or a quote reaches the Unsupported header built from this list.
            if (clean)
                options += (options.empty() ? "" : ", ") + part;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return options;
}

// Signs and inner blanks fail as well as letters: "+5" and "1 2" are no numbers here, and neither
// is an empty text.
bool allDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// A quoted string (with its backslash escapes) is closed before the end.
bool quotesClosed(const pl& value)
{
    bool quoted = false;
    for (size_t i = 0; i < value.l; ++i) {
        char c = value.p[i];
        // The character after a backslash is skipped, so an escaped quote does not close the
        // string: "a\" counts as still open. Outside quotes a backslash has no such meaning.
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
    }
    return !quoted;
}

// Outside quotes and angle brackets, every ';' and ',' is followed by a
// parameter or value, and the whole is not empty.
bool separatorsFilled(const pl& value)
{
    std::string text = trimmed(value);
    if (text.empty())
        return false;
    bool quoted = false;
    int angle = 0;
    // Set after a separator until some other non-blank character comes. "a;;b" fails at the second
    // ';', and "a;" fails at the end because the flag is still set.
    bool expectItem = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == ' ' || c == '\t')
            continue;
        if (c == ';' || c == ',') {
            if (expectItem)
                return false;
            expectItem = true;
            continue;
        }
        expectItem = false;
        if (c == '"')
            quoted = true;
        else if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        if (angle > 0) {
            // Jumps to just before the closing '>', so separators inside a URI are not judged: in
            // "<sip:a;x=1>;tag=2" only the second ';' counts. The next turn then meets the '>' and
            // lowers the depth. A '<' that is never closed fails.
            size_t close = text.find('>', i);
            if (close == std::string::npos)
                return false;
            i = close - 1;
        }
    }
    return !expectItem;
}

} // namespace

// The first failing check decides the answer, so a request that is both malformed and of an
// unknown scheme gets 400, not 416. A null message or a response comes back with code 0.
RequestCheck checkRequest(const sip_msg* msg)
{
    RequestCheck result;
    if (msg == nullptr || !msg->req)
        return result;
    for (sip_hdrid id : {SIP_HDR_CALL_ID, SIP_HDR_CSEQ, SIP_HDR_FROM, SIP_HDR_TO}) {
        // One comparison covers both a missing header and a repeated one.
        if (sip_msg_hdr_count(msg, id) != 1) {
            result.code = 400;
            return result;
        }
    }
    if (sip_msg_hdr(msg, SIP_HDR_VIA) == nullptr) {
        result.code = 400;
        return result;
    }
    le* e;
    LIST_FOREACH(&msg->hdrl, e)
    {
        const sip_hdr* hdr = static_cast<const sip_hdr*>(e->data);
        bool party = hdr->id == SIP_HDR_FROM || hdr->id == SIP_HDR_TO || hdr->id == SIP_HDR_CONTACT;
        if ((party && !quotesClosed(hdr->val)) ||
            ((hdr->id == SIP_HDR_VIA || hdr->id == SIP_HDR_CONTACT) && !separatorsFilled(hdr->val))) {
            result.code = 400;
            return result;
        }
    }
    const sip_hdr* cseq = sip_msg_hdr(msg, SIP_HDR_CSEQ);
    // The method in CSeq must equal the one in the request line, so an INVITE carrying "1 ACK" is
    // answered with 400.
    if (cseq != nullptr && (!cseqNumberFits(cseq->val) || pl_cmp(&msg->cseq.met, &msg->met) != 0)) {
        result.code = 400;
        return result;
    }
    std::string length;
    bool lengthSeen = false;
    LIST_FOREACH(&msg->hdrl, e)
    {
        const sip_hdr* hdr = static_cast<const sip_hdr*>(e->data);
        if (hdr->id != SIP_HDR_CONTENT_LENGTH)
            continue;
        std::string value = trimmed(hdr->val);
        // Repeated lengths are compared as text, not as numbers: "10" twice passes, while "10" and
        // "010" count as different.
        if (!allDigits(value) || (lengthSeen && value != length)) {
            result.code = 400;
            return result;
        }
        length = value;
        lengthSeen = true;
    }
    std::string uri = trimmed(msg->ruri);
    size_t colon = uri.find(':');
    // Without a colon the scheme is empty, which the test below answers with 416. Lower-casing
    // makes "SIP:" pass like "sip:".
    std::string scheme = uri.substr(0, colon == std::string::npos ? 0 : colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "sip" && scheme != "sips") {
        result.code = 416;
        return result;
    }
    // RFC 3261 8.2.2.3: Require is not looked at in ACK and CANCEL.
    if (pl_strcmp(&msg->met, "ACK") != 0 && pl_strcmp(&msg->met, "CANCEL") != 0) {
        std::string options = requiredOptions(msg);
        if (!options.empty()) {
            result.code = 420;
            result.header = "Unsupported: " + options;
        }
    }
    return result;
}

} // namespace siptk
