/*
 * Tests regexMatch and regexSubstitute as a pair: a match leaves its group positions behind, and
 * the substitution that follows fills $n from them, taking the text from the subject passed to it.
 * Fixed examples come first, then a table compared with what pcre2test prints for the same pattern
 * and subject. The rest covers cutting to the output size, the match kept per thread and the error
 * line logged for a bad pattern. The order of calls matters, as a substitution answers for the
 * latest regexMatch on its thread.
 */
#include "core/KVRRegex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"

namespace {

const char* const kPcre2Test = "/usr/bin/pcre2test";

std::string substitute(const char* tmpl, const char* subject, int outSize = 4096)
{
    // The 16 extra bytes are a guard zone: they hold '#' and must still do so after the call.
    std::vector<char> out(static_cast<size_t>(outSize) + 16, '#');
    regexSubstitute(tmpl, subject, out.data(), outSize);
    // Nothing beyond outSize may be touched.
    for (size_t i = static_cast<size_t>(outSize); i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "written beyond the output area at " << i;
    // With size 0 no terminator is written, so the buffer must not be read as a string.
    return outSize > 0 ? out.data() : "";
}

// Records what the gateway logs.
class CaptureSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short level) override
    {
        // The mutex covers both the logging side and lines(), which hands out a copy that can be
        // walked without the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(ZQString(text).toMultiByte().c_str(), level);
    }
    std::vector<std::pair<std::string, short>> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, short>> m_lines;
};

// What pcre2test reports for one pattern and subject: the group texts
// ("<unset>" for an unset group), or nothing when there is no match; with
// a replacement, the single result line.
struct Pcre2Result {
    bool matched = false;
    std::map<int, std::string> groups;
    std::string replaced;
};

// Writes a pcre2test script to a temporary file, runs the tool and parses its output. False means
// the tool could not be run; a pattern that does not match still returns true, with matched left
// false.
bool runPcre2Test(const std::string& pattern, const std::string& subject, const char* replacement, Pcre2Result* out)
{
    const char* delimiters = "/!#%@~";
    char delim = 0;
    // The delimiter must not occur in the pattern, or pcre2test would end the pattern there. A
    // pattern that holds all the candidates is given up.
    for (const char* d = delimiters; *d; ++d) {
        if (pattern.find(*d) == std::string::npos) {
            delim = *d;
            break;
        }
    }
    if (delim == 0)
        return false;
    char path[] = "/tmp/kvr-regex-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::string input = std::string(1, delim) + pattern + delim;
    // The modifiers make pcre2test print just the replacement and treat unset and unknown groups
    // as empty, which is how regexSubstitute is expected to behave.
    if (replacement != nullptr)
        input += std::string("replace=") + replacement + ",substitute_replacement_only,substitute_unset_empty,substitute_unknown_unset";
    input += "\n    " + subject + "\n";
    bool wrote = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::string cmd = std::string(kPcre2Test) + " -q " + path;
    FILE* p = wrote ? popen(cmd.c_str(), "r") : nullptr;
    if (p == nullptr) {
        unlink(path);
        return false;
    }
    char line[4096];
    int lineNo = 0;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (++lineNo <= 2)
            continue; // the echoed pattern and subject
        int n = -1;
        int used = 0;
        // %n is not counted in sscanf's result, so used > 0 is what proves the colon was there.
        // For " 0: 557" n is 0 and used is 3, which leaves " 557" and, after the one blank is cut,
        // "557". A "No match" line fails the scan.
        if (std::sscanf(l.c_str(), " %d:%n", &n, &used) == 1 && used > 0) {
            std::string text = l.substr(static_cast<size_t>(used));
            if (!text.empty() && text[0] == ' ')
                text.erase(0, 1);
            out->matched = true;
            if (replacement != nullptr)
                out->replaced = text;
            else
                out->groups[n] = text;
        }
    }
    pclose(p);
    unlink(path);
    return true;
}

TEST(KVRRegex, MatchesAndSubstitutesAsInTheWorkflowExamples)
{
    EXPECT_EQ(regexMatch("557", "^55(\\d+)"), 0);
    EXPECT_EQ(substitute("call-$1", "557"), "call-7");
    // $12 is read as group 12, which is unset and gives nothing; read as $1 followed by 2 it would
    // give "72". A $ without a digit after it stays as it is.
    EXPECT_EQ(substitute("$0|$1|$2|$12|$x|$", "557"), "557|7|||$x|$");
    EXPECT_EQ(regexMatch("557", "^66"), 1);
    // The failed match above has dropped the groups of the one before, so $1 is now empty.
    EXPECT_EQ(substitute("call-$1", "557"), "call-");

    EXPECT_EQ(regexMatch("abc", "(a)(b)(c)(x)?(y)?(z)?(q)?"), 0); // more groups than kept
    EXPECT_EQ(substitute("$1$2$3$6$7", "abc"), "abc");
}

TEST(KVRRegex, AgreesWithPcre2TestOnCapturesAndSubstitutions)
{
    if (access(kPcre2Test, X_OK) != 0)
        GTEST_SKIP() << "pcre2test (pcre2-utils) not installed";
    struct Case {
        const char* pattern;
        const char* subject;
        const char* tmpl;
    };
    const Case cases[] = {
        { "^55(\\d+)", "557", "call-$1" },
        { "^66", "557", "x$1" },
        { "^(\\+?)(\\d{3})(\\d+)$", "+15551234", "$2-$3 via $1" },
        { "(a)|(b)", "b", "1=$1 2=$2" },
        { "^sip:([^@]+)@(.*)$", "sip:alice@example.com", "$2/$1" },
        { "(\\w+) (\\w+) (\\w+) (\\w+) (\\w+)", "one two three four five", "$5 $4 $3 $2 $1 $0" },
        { "x*", "yyy", "<$0>" },
        { "(?i)GATEWAY(s?)", "two gateways here", "G$1" },
        { "^(\\d)(\\d)?$", "7", "$1$2$12" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        Pcre2Result groups, replaced;
        ASSERT_TRUE(runPcre2Test(c.pattern, c.subject, nullptr, &groups));
        ASSERT_TRUE(runPcre2Test(c.pattern, c.subject, c.tmpl, &replaced));

        EXPECT_EQ(regexMatch(c.subject, c.pattern), groups.matched ? 0 : 1);
        // Groups beyond those in the pattern, unset groups and a failed match are all expected to
        // give empty text.
        for (int n = 0; n <= 5; ++n) {
            std::string expected;
            auto it = groups.groups.find(n);
            if (it != groups.groups.end() && it->second != "<unset>")
                expected = it->second;
            std::string tmpl = "$" + std::to_string(n);
            EXPECT_EQ(substitute(tmpl.c_str(), c.subject), expected) << "group " << n;
        }
        if (groups.matched) {
            EXPECT_EQ(substitute(c.tmpl, c.subject), replaced.replaced);
        }
    }
}

TEST(KVRRegex, LongSubstitutionIsCutToTheOutputArea)
{
    // Group 1 now spans 26 characters. One place of the output size goes to the terminator: size 8
    // leaves "ab" and five letters for "ab$1", and size 30 leaves 29, one full group and "abc".
    ASSERT_EQ(regexMatch("abcdefghijklmnopqrstuvwxyz", "^(\\w+)$"), 0);
    struct Case {
        const char* tmpl;
        int outSize;
        const char* out;
    };
    const Case cases[] = {
        { "0123456789", 8, "0123456" },
        { "$1", 8, "abcdefg" },
        { "ab$1", 8, "ababcde" },
        { "$1$1$1", 30, "abcdefghijklmnopqrstuvwxyzabc" },
        { "$1", 2, "a" },
        { "$1", 1, "" },
        { "x", 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " into " + std::to_string(c.outSize));
        EXPECT_EQ(substitute(c.tmpl, "abcdefghijklmnopqrstuvwxyz", c.outSize), c.out);
    }
    // A subject shorter than the match it is read with never reads beyond it.
    EXPECT_EQ(substitute("$1", "abc"), "");
}

TEST(KVRRegex, LastMatchIsKeptPerThread)
{
    ASSERT_EQ(regexMatch("557", "^55(\\d+)"), 0);
    std::string other;
    std::thread t([&] {
        // The second thread substitutes before its own match, so it must not see the 7 found by
        // the main thread. Its later match of 6612 must not replace that 7 either.
        other = substitute("[$1]", "557"); // no match on this thread yet
        regexMatch("6612", "^66(\\d+)");
    });
    t.join();
    EXPECT_EQ(other, "[]");
    EXPECT_EQ(substitute("[$1]", "557"), "[7]");
}

TEST(KVRRegex, InvalidPatternIsRefusedAndLoggedAtError)
{
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    CaptureSink* sink = new CaptureSink();
    // This pointer lives to the end of the test, as sink->lines() is still read after the sink is
    // unregistered.
    DiagnosticLoggerSinkPtr keep(sink);
    int index = logger->registerSystemSink(keep);
    // The match count is logged at DEBUG, so the threshold has to go down before the calls.
    KVRLogger::getInstance()->setLogLevel(ZQString(u"DEBUG"));

    // A bad pattern returns 1, the same as no match, and leaves no groups behind; the next valid
    // pattern works as usual.
    EXPECT_EQ(regexMatch("abc", "("), 1);
    EXPECT_EQ(substitute("$0", "abc"), "");
    EXPECT_EQ(regexMatch("abc", "b"), 0);
    KVRLogger::getInstance()->setLogLevel(ZQString(u"INFO"));
    logger->unregisterSystemSink(index);

    bool error = false, count = false;
    for (const auto& line : sink->lines()) {
        if (line.first.find("CORE\t") == 0 && line.first.find("regex error expression[(] error[") != std::string::npos
            && line.first.find("] at[1]") != std::string::npos && line.second == KVRLogger::traceLevel(ERROR))
            error = true;
        if (line.first.find("num matches: 1") != std::string::npos && line.second == KVRLogger::traceLevel(DEBUG))
            count = true;
    }
    EXPECT_TRUE(error);
    EXPECT_TRUE(count);
}

} // namespace
