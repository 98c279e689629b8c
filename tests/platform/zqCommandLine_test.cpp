/*
 * Splits one command line per table row and compares the whole word list, so a missing, extra or
 * wrongly unescaped word fails that row.
 */
#include "platform/zqCommandLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(zqCommandLineTest, SplitsByTheWindowsRules)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // In arguments, backslashes are halved only before a quote. Without the C++ escapes one row
    // reads a\\"b c": two backslashes become one and the quote opens a quoted stretch, giving a\b
    // c. With three, the last one makes the quote literal.
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"KVRMGMain -KVRMaster 1234", {"KVRMGMain", "-KVRMaster", "1234"}},
        {"prog  a\t\tb  ", {"prog", "a", "b"}},
        // The program word knows no escapes and ends at its closing quote.
        {"\"C:\\dir with space\\p.exe\"x y", {"C:\\dir with space\\p.exe", "x", "y"}},
        {"C:\\dir\\p\\\" y", {"C:\\dir\\p\\\"", "y"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p \"\"", {"p", ""}},
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \\\"x\\\"", {"p", "\"x\""}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"a\"\"\"b\"", {"p", "a\"b"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p ab\"c d\"ef", {"p", "abc def"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(zqSplitCommandLine(c.line), c.words);
    }
}

} // namespace
