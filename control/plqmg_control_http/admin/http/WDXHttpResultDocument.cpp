/*
 * Renders the first argument of a reply message as indented XML. render() checks the message type,
 * decodes the message into a ZQCommand and hands that argument to renderValueOnPath(), which
 * appends to one growing string and calls itself for each member of a container. The path vector
 * holds the containers being rendered at that moment, which is how a cycle is noticed. The size
 * limit is tested on entry to each value and again at the end, where an oversized text is swapped
 * for a canned document.
 */
#include "control/plqmg_control_http/admin/http/WDXHttpResultDocument.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstring>

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/util/zqmessage.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at p (at most n bytes) that XML
// 1.0 may carry, 0 when there is none.
int xmlCharLength(const unsigned char* p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop reads p[1] and beyond, so a sequence cut off by the end of the text
    // is refused without reading past n.
    if (n < static_cast<size_t>(len))
        return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by sequence length, this refuses overlong forms: C0 AF decodes to 0x2F, below the
    // 0x80 a two-byte sequence must reach, while E2 82 AC gives 0x20AC and passes.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
        return 0;
    return len;
}

// Text and attribute values: markup characters as entities, anything XML
// cannot carry as U+FFFD.
void appendEscaped(std::string& out, const char* text, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        int len = xmlCharLength(p + i, n - i);
        // Skipping a single byte lets the next one be tried as a new start. A three-byte sequence
        // cut to E2 82 thus gives two replacement characters.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (len == 1) {
            switch (p[i]) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += static_cast<char>(p[i]);
            }
        } else {
            out.append(text + i, static_cast<size_t>(len));
        }
        i += static_cast<size_t>(len);
    }
}

bool isNameStart(unsigned char c)
{
    return std::isalpha(c) || c == '_';
}

bool isNameChar(unsigned char c)
{
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
}

// A colon is not accepted, so a name such as "a:b" takes one of the fallback forms in
// renderValueOnPath().
bool isXmlName(const char* name, size_t n)
{
    if (n == 0 || !isNameStart(static_cast<unsigned char>(name[0])))
        return false;
    for (size_t i = 1; i < n; ++i)
        if (!isNameChar(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string formatNumber(double d)
{
    char buf[64];
    // The range tests come first because casting a double outside the int32 range is undefined.
    // 3.0 prints as "3", 2.5 as "2.500000" and 4294967296 as "4294967296.000000".
    if (d >= -2147483648.0 && d <= 2147483647.0 && d == static_cast<double>(static_cast<int32_t>(d)))
        std::snprintf(buf, sizeof buf, "%.0f", d);
    else
        std::snprintf(buf, sizeof buf, "%f", d);
    return buf;
}

std::string localTimeText(double seconds)
{
    return ZQTime(seconds).format().toMultiByte().c_str();
}

// The description goes in unescaped, so callers must pass text that is already valid XML content.
std::string canned(const char* description)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<result>\n   <level>error</level>\n"
                      "   <code>kvr.request.Failed</code>\n   <timestamp>";
    std::string now = localTimeText(ZQTime::getCurrentTime());
    appendEscaped(doc, now.data(), now.size());
    doc += "</timestamp>\n   <description>";
    doc += description;
    doc += "</description>\n</result>\n";
    return doc;
}

} // namespace

std::string WDXHttpResultDocument::unimplementedDocument()
{
    return canned("Unimplemented WDX Web Admin API.");
}

std::string WDXHttpResultDocument::tooLargeDocument()
{
    return canned("XML Response is too large.");
}

void WDXHttpResultDocument::renderValue(const ZQAmfValue& value, const std::string& indent, bool adminElem,
                                        std::string& out)
{
    std::vector<const ZQDataArray*> path;
    // No string can be longer than SIZE_MAX, so this entry never cuts the rendering short.
    renderValueOnPath(value, indent, adminElem, out, path, SIZE_MAX);
}

void WDXHttpResultDocument::renderValueOnPath(const ZQAmfValue& value, const std::string& indent, bool adminElem,
                                              std::string& out, std::vector<const ZQDataArray*>& path,
                                              size_t limit)
{
    // The callers up the stack still append their closing tags after this return. The text only
    // grows, so it stays above the limit and render() is sure to notice.
    if (out.size() > limit)
        return;
    switch (value.getType()) {
    case ZQAmfValue::NUMBER:
        out += formatNumber(value.getNumber());
        return;
    case ZQAmfValue::BOOLEAN:
    case ZQAmfValue::STRING: {
        ZQAmfValue text;
        value.toText(text);
        appendEscaped(out, text.getString(), static_cast<size_t>(text.textLength()));
        return;
    }
    case ZQAmfValue::DATE: {
        // The time-zone field is a signed count of minutes.
        double seconds = value.getDateMillis() / 1000.0 + static_cast<int16_t>(value.getTimeZone()) * 60.0;
        std::string t = localTimeText(seconds);
        appendEscaped(out, t.data(), t.size());
        return;
    }
    case ZQAmfValue::OBJECT:
    case ZQAmfValue::ECMA_ARRAY:
    case ZQAmfValue::STRICT_ARRAY:
    case ZQAmfValue::TYPED_OBJECT:
        break;
    // Any other type leaves its element empty.
    default:
        return;
    }
    ZQDataArray* c = value.getObject();
    out += '\n';
    // Only ancestors are searched, and the entry is popped after the loop, so a container shared
    // by two siblings is rendered in full both times.
    if (c != nullptr && std::find(path.begin(), path.end(), c) == path.end()) {
        path.push_back(c);
        std::string child = indent + '\t';
        for (int i = 0; i < c->size(); ++i) {
            const char* name = c->getName(i).c_str();
            size_t n = name == nullptr ? 0 : std::strlen(name);
            std::string open, close;
            if (isXmlName(name, n)) {
                open.assign(name, n);
                close = open;
            } else if (adminElem) {
                open = "elem name=\"";
                appendEscaped(open, name == nullptr ? "" : name, n);
                open += '"';
                close = "elem";
            } else {
                // The leading underscore makes a name that starts with a digit legal: "1st item"
                // becomes "_1st_item", and an empty name becomes "_".
                open = "_";
                for (size_t k = 0; k < n; ++k)
                    open += isNameChar(static_cast<unsigned char>(name[k])) ? name[k] : '_';
                close = open;
            }
            out += child;
            out += '<';
            out += open;
            out += '>';
            renderValueOnPath(c->valueAt(i), child, adminElem, out, path, limit);
            out += "</";
            out += close;
            out += ">\n";
        }
        path.pop_back();
    }
    // Puts the caller's closing tag on its own line, level with the opening one.
    out += indent;
}

std::string WDXHttpResultDocument::render(const plq::ZQMessage* reply, const Settings& settings)
{
    if (reply == nullptr)
        return unimplementedDocument();
    // The mask drops bits 5 and 7 before the comparison, so 0x94 counts as 0x14, which is type 20.
    uint8_t type = reply->getTypeByte() & 0x5F;
    if (type != 20 && type != 17 && type != 18 && type != 15)
        return unimplementedDocument();
    // The product is formed in size_t because 2048 MiB is already 2^31 bytes, one more than a
    // 32-bit int can hold.
    size_t limit = size_t(std::max(settings.maxResponseMiB, 1)) * 1048576u;
    std::string doc;
    try {
        ZQCommand command(*reply);
        if (command.argCount() < 1)
            return unimplementedDocument();
        doc = kDeclaration;
        doc += "<result>";
        std::vector<const ZQDataArray*> path;
        renderValueOnPath(command.getArg(0), std::string(), settings.adminElem, doc, path, limit);
        doc += "</result>\n";
    } catch (const ZQBreakConnection&) {
        return unimplementedDocument();
    }
    if (doc.size() > limit)
        return tooLargeDocument();
    return doc;
}
