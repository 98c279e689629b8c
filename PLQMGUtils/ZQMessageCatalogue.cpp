// The compiled catalogue and its insert formatter.
#include "PLQMGUtils/ZQMessageCatalogue.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Turns a diagnostic id into its text and fills the parameters into a text. The table below is
// fixed at compile time and ordered by id, so lookup can find an entry by binary search and use
// its position as the index into a parallel list of ZQString objects built on first use. format
// does not touch the table: it walks a template the caller passes in, copies plain characters, and
// sends inserts that carry a conversion between exclamation marks through appendPadded. The two
// steps share no state, so a caller may format a text that never came from lookup.
struct Entry {
    uint32_t id;
    const char* text;
};

// Sorted by id (checked below). Facility numbers name the event categories;
// the message ids keep the message-table layout: 0x4... information,
// 0x8... warning, 0xC... error.
constexpr Entry kEntries[] = {
    {257, "Service"},
    {258, "Core"},
    {263, "Network"},
    {265, "Connections"},
    {267, "Administration"},
    {269, "Configuration"},
    {272, "Listener"},
    {275, "Edge"},
    {277, "Application"},
    {278, "Server process"},
    {279, "Core process"},
    {280, "Edge process"},

    {0x400003EC, "Kivara gateway started."},
    {0x400003F1, "Service control failed in %1: %2"},
    {0x400003F2, "Service status could not be reported in %1: %2"},
    {0x400003F3, "Server starting."},
    {0x400003F4, "Server stopped.%1"},
    {0x40000452, "Connection accepted."},
    {0x40000457, "Server running with configuration %1."},
    {0x40000474, "Request succeeded."},
    {0x40000494, "Memory load is back to %1 percent."},
    // The plain-text message: its one parameter is the whole line.
    {0x40000495, "%1"},
    {0x40000497, "Listener of adaptor %1 restarted after an exception: %2"},
    {0x400004D9, "Core connection established."},
    {0x400004DA, "Core connection closed: core %1, scope %2."},
    {0x400004DB, "Core %1 is connecting."},
    {0x400004DC, "Core %1 admitted."},
    {0x400004DD, "Connect reply to core %1 could not be sent."},
    {0x40000574, "Accept failed: %1"},

    {0x8000040C, "Connection refused by the address rules: %1"},
    {0x80000493, "Memory load is high: %1 percent."},
    {0x800004BE, "Undefined substitution symbol or environment variable: %1"},
    {0x800004CB, "Shared memory heap %1 is more than 90 percent full."},
    {0x8000051E, "Application scope is not permitted for %1; virtual host scope is used."},
    {0x8000051F, "Instance scope is not permitted for %1; virtual host scope is used."},
    {0x80000561, "Application %1 is defined more than once; the first definition is used."},

    {0xC00003EA, "Administration adaptor could not be initialised."},
    {0xC00003EB, "Administration adaptor could not be terminated."},
    {0xC00003ED, "Adaptor %1: these listeners are not listening: %2"},
    {0xC00003EE, "Listeners %1 of adaptor %2 did not stop."},
    {0xC00003EF, "Thread could not be started in %1."},
    {0xC00003F0, "%1 failed: %2"},
    {0xC00003F5, "Adaptor %1 cannot listen on %2:%3. %4"},
    {0xC0000405, "Unreadable data received: %1"},
    {0xC0000418, "Administrator %1 is not allowed from this address."},
    {0xC0000419, "Service could not be started."},
    {0xC0000421, "Command failed."},
    {0xC0000424, "Request failed."},
    {0xC0000425, "Invalid arguments for %1."},
    {0xC0000429, "Authentication failed."},
    {0xC000044F, "Schedule refused: %1"},
    {0xC0000455, "Unexpected exception in %1."},
    {0xC000045A, "Adaptor %1 could not start its listeners."},
    {0xC000045E, "Method %1 is not permitted."},
    {0xC000045F, "No listener could be created for %1."},
    {0xC0000460, "Configuration file %1 not found."},
    {0xC0000461, "Configuration file %1 could not be read."},
    {0xC0000462, "Server ended with an error.%1"},
    {0xC0000475, "No configuration file given."},
    {0xC0000478, "Command refused."},
    {0xC000047D, "Command %1 is not available here."},
    {0xC000048D, "Login refused for %1 at %2."},
    {0xC0000490, "Method %1 failed."},
    {0xC0000491, "Unknown method %1."},
    {0xC00004A8, "Setting %1 value %2 changed to %3"},
    {0xC00004C1, "Log records could not be written: %1."},
    {0xC00004C2, "Invalid start for log stream %1."},
    {0xC00004C4, "%1 is not a log stream."},
    {0xC00004CC, "Named process mutex could not be created."},
    {0xC00004CD, "Process %1: shared memory %2 could not be created."},
    {0xC00004CE, "Process %1: shared memory %2 could not be mapped."},
    {0xC00004EE, "Process could not be terminated: error %1."},
    {0xC00004EF, "Process %1 could not be checked: error %2."},
    {0xC00004FF, "Assertion failed in %1 at line %2."},
    {0xC0000507, "%1"},
    {0xC000051B, "Core process is not responding. %1"},
    {0xC000053B, "Inter-process queue is out of memory."},
    {0xC000053C, "Process %1: inter-process queue %2 failed: %3"},
    {0xC0000579, "Setting %1 value %2: %3"},
};

// The binary search in lookup depends on this order, compared as unsigned numbers: the small
// facility numbers come first, then 0x4..., 0x8... and 0xC.... A new entry in the wrong place
// stops the build. Equal ids would pass this check, and lookup would then return the first of
// them.
static_assert(std::is_sorted(std::begin(kEntries), std::end(kEntries),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }),
              "catalogue entries must be sorted by id");

// Appends text to out under a printf-like string conversion, parsed left to right. With conversion
// "-10s" and text "abc", left is set, width is 10, and "abc" is followed by seven blanks; with
// "10s" the blanks come first.
void appendPadded(std::u16string& out, const char16_t* text, const std::u16string& conversion)
{
    // conversion is the text between the '!'s: flags, width, precision, letter(s).
    size_t i = 0;
    bool left = false;
    // Flags other than '-' are skipped without effect. A leading '0' is consumed here too, so
    // "05s" means width 5 padded with blanks, not zeros.
    while (i < conversion.size() && (conversion[i] == u'-' || conversion[i] == u'+' || conversion[i] == u' ' || conversion[i] == u'#' ||
                               conversion[i] == u'0')) {
        left = left || conversion[i] == u'-';
        ++i;
    }
    // The cap is applied after each digit, so a long run of digits can neither overflow nor ask
    // for a huge pad.
    size_t width = 0;
    while (i < conversion.size() && conversion[i] >= u'0' && conversion[i] <= u'9')
        width = std::min<size_t>(width * 10 + (conversion[i++] - u'0'), 65535);
    // npos stands for no precision given, and no value is longer than that, so nothing is cut. A
    // '.' without digits leaves 0, which empties the value.
    size_t precision = std::u16string::npos;
    if (i < conversion.size() && conversion[i] == u'.') {
        precision = 0;
        ++i;
        while (i < conversion.size() && conversion[i] >= u'0' && conversion[i] <= u'9')
            precision = std::min<size_t>(precision * 10 + (conversion[i++] - u'0'), 65535);
    }
    std::u16string conv = conversion.substr(i);
    std::u16string value(text);
    bool isString = conv == u"s" || conv == u"S" || conv == u"hs" || conv == u"ls" || conv == u"ws";
    // For any other conversion the width and precision already parsed are dropped as well.
    if (!isString) {
        out += value;
        return;
    }
    // Cutting comes before padding, so the width applies to the shortened value: "5.3s" with
    // "abcdef" gives two blanks and "abc".
    if (value.size() > precision)
        value.resize(precision);
    std::u16string pad(value.size() < width ? width - value.size() : 0, u' ');
    out += left ? value + pad : pad + value;
}

} // namespace

// Returns a pointer into the lasting list, which the caller must not delete.
const ZQString* ZQMessageCatalogue::lookup(int id)
{
    // Never destroyed: threads may still log while the process exits.
    static const std::vector<ZQString>* texts = [] {
        auto* v = new std::vector<ZQString>;
        // The strings are added in table order and the vector is never changed afterwards, so a
        // table index is valid here and returned addresses stay good.
        v->reserve(std::size(kEntries));
        for (const Entry& e : kEntries)
            v->emplace_back(e.text);
        return v;
    }();
    // Ids from 0x80000000 up arrive as negative ints; the cast restores the unsigned value that
    // the table is ordered by.
    uint32_t key = static_cast<uint32_t>(id);
    const Entry* end = std::end(kEntries);
    const Entry* it = std::lower_bound(std::begin(kEntries), end, key,
                                       [](const Entry& e, uint32_t k) { return e.id < k; });
    // The search stops at the first id not below the key, so an absent id such as 259 lands on 263
    // and must be rejected. The end test comes first because end must not be read.
    if (it == end || it->id != key)
        return nullptr;
    return &(*texts)[static_cast<size_t>(it - std::begin(kEntries))];
}

// Makes one pass over the template. Inserted values are not scanned again, so a '%' inside a
// parameter stays literal.
ZQString ZQMessageCatalogue::format(const char16_t* templ, const char16_t* const* args, int count)
{
    if (templ == nullptr)
        return ZQString();
    // This differs from a non-null args with count 0, where escapes are still converted and
    // inserts become empty.
    if (args == nullptr)
        return ZQString(templ);
    std::u16string out;
    for (const char16_t* p = templ; *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        char16_t c = p[1];
        if (c >= u'1' && c <= u'9') {
            int n = c - u'0';
            ++p;
            // At most two digits are taken: "%123" is parameter 12 followed by a literal '3'.
            if (p[1] >= u'0' && p[1] <= u'9') {
                n = n * 10 + (p[1] - u'0');
                ++p;
            }
            // The count is tested before the array is read, so a number beyond it never indexes
            // past the end.
            const char16_t* value = n <= count && args[n - 1] != nullptr ? args[n - 1] : u"";
            const char16_t* close = nullptr;
            // A '!' with no partner later in the template is not a conversion: the value goes in
            // plain and the '!' follows as ordinary text.
            if (p[1] == u'!') {
                for (const char16_t* q = p + 2; *q != 0; ++q) {
                    if (*q == u'!') {
                        close = q;
                        break;
                    }
                }
            }
            if (close != nullptr) {
                appendPadded(out, value, std::u16string(p + 2, close));
                // Leaves p on the closing '!', which the loop's increment then steps over.
                p = close;
            } else {
                out += value;
            }
            continue;
        }
        switch (c) {
        case u'0':
            // Returns what has been gathered so far, since a break would only leave the switch:
            // "abc%0def" gives "abc".
            return ZQString(out.c_str(), static_cast<int>(out.size()));
        case u'n': out += u'\n'; ++p; break;
        case u'r': out += u'\r'; ++p; break;
        case u't': out += u'\t'; ++p; break;
        case u'%':
        case u'.':
        case u'!':
        case u' ':
            out += c;
            ++p;
            break;
        default:
            // Unknown escape, or a '%' that ends the text: kept as written.
            out += u'%';
            // p still points at the '%', so the next pass handles the following character
            // normally, or meets the terminator and ends the loop.
            break;
        }
    }
    return ZQString(out.c_str(), static_cast<int>(out.size()));
}
