/*
 * Runs zqSplitString over a table of texts and checks both the returned count and the pieces
 * written to the output vector, which are converted to multibyte strings so a mismatch prints
 * readably.
 */
#include "PLQMGUtils/zqSplitString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"

namespace {

std::vector<std::string> utf8(const std::vector<ZQString>& pieces)
{
    std::vector<std::string> out;
    for (const ZQString& p : pieces)
        out.push_back(p.toMultiByte().c_str());
    return out;
}

TEST(zqSplitString, CutsAtSeparatorWithAndWithoutEmptyPieces)
{
    struct Case {
        const char* text;
        char16_t sep;
        bool keepEmpty;
        std::vector<std::string> pieces;
    };
    // With keepEmpty set, only empty pieces between two others are expected: "a,,,b" gives four
    // pieces, while ".a.b." still gives just "a" and "b".
    const Case cases[] = {
        { "www.example.com", u'.', false, { "www", "example", "com" } },
        { "a..b", u'.', false, { "a", "b" } },
        { "a..b", u'.', true, { "a", "", "b" } },
        { ".a.b.", u'.', false, { "a", "b" } },
        { ".a.b.", u'.', true, { "a", "b" } },
        { "a,,,b", u',', true, { "a", "", "", "b" } },
        { "/app/inst/", u'/', false, { "app", "inst" } },
        { "plain", u'/', false, { "plain" } },
        { "", u'/', false, {} },
        { "", u'/', true, {} },
        { "///", u'/', false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.keepEmpty ? " keep" : " drop"));
        // The leftover element makes the comparison fail if the function appends to the vector
        // instead of replacing its contents.
        std::vector<ZQString> pieces { ZQString("stale") };
        int n = zqSplitString(ZQString(c.text), pieces, c.sep, c.keepEmpty);
        EXPECT_EQ(n, static_cast<int>(c.pieces.size()));
        EXPECT_EQ(utf8(pieces), c.pieces);
    }
}

}
