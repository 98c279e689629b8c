/*
 * Pins down the behaviour of a string-keyed table that is walked in key order through a cursor
 * kept inside the table. The tests fill small tables, walk them by key, by value or by a mix of
 * both, and compare the result with literal lists. A walk has no separate end signal: it is over
 * when the null value comes back, which is an empty string for string tables and nullptr for
 * pointer tables. Starting a walk moves the table's one cursor, so the order of the calls within a
 * test matters.
 */
#include "PLQMGUtils/KVRTHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string text(const ZQString& s)
{
    return std::u16string(s.c_str());
}

// The keys of one whole key walk.
std::vector<std::u16string> keyWalk(KVRTHash<ZQString>& table)
{
    // The walk stops at the first empty key, and it repositions the cursor, so a walk already
    // under way on the same table is lost.
    std::vector<std::u16string> keys;
    for (const ZQString* key = &table.hashFirstKey(); !key->isEmpty(); key = &table.hashNextKey())
        keys.push_back(text(*key));
    return keys;
}

} // namespace

TEST(KVRTHashTest, WalksInCaseSensitiveKeyOrder)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> inserted;
        std::vector<std::u16string> walked;
    };
    // Order goes by character code: 'B' (0x42) comes before 'a' (0x61), and "ab" before "abc".
    // Inserting k, j, k leaves two entries, walked as j, k.
    const Case cases[] = {
        { "plain", { u"b", u"a", u"c" }, { u"a", u"b", u"c" } },
        { "upper before lower", { u"a", u"B" }, { u"B", u"a" } },
        { "prefix first", { u"abc", u"ab" }, { u"ab", u"abc" } },
        { "replace keeps one entry", { u"k", u"j", u"k" }, { u"j", u"k" } },
        { "empty", {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVRTHash<ZQString> table;
        // The value is the key with a "v" in front. It is thus distinct from the key and never
        // empty, which matters because an empty value would end the value walk below too early.
        for (const auto& key : c.inserted)
            EXPECT_EQ(table.hashInsert(ZQString(key.c_str()), ZQString((u"v" + key).c_str())), 0);
        EXPECT_EQ(keyWalk(table), c.walked);
        std::vector<std::u16string> values;
        for (ZQString v = table.hashFirst(); !v.isEmpty(); v = table.hashNext())
            values.push_back(text(v));
        std::vector<std::u16string> expected;
        for (const auto& key : c.walked)
            expected.push_back(u"v" + key);
        EXPECT_EQ(values, expected);
        // Past the end the walk keeps answering the end value.
        EXPECT_TRUE(table.hashNext().isEmpty());
        EXPECT_TRUE(table.hashNextKey().isEmpty());
    }
}

TEST(KVRTHashTest, FindAnswersMissingKeysWithTheNullValue)
{
    KVRTHash<ZQString> strings;
    strings.hashInsert(ZQString(u"x"), ZQString(u"1"));
    // The second insert under the same key replaces the value, so the lookup must give "2".
    strings.hashInsert(ZQString(u"x"), ZQString(u"2"));
    EXPECT_TRUE(strings.hashFind(ZQString(u"x")) == u"2");
    EXPECT_TRUE(strings.hashFind(ZQString(u"y")).isEmpty());
    // Deleting a missing key answers 0, the same as deleting one that exists, so the return value
    // does not tell the two apart.
    EXPECT_EQ(strings.hashDelete(ZQString(u"y")), 0);
    EXPECT_EQ(strings.hashDelete(ZQString(u"x")), 0);
    EXPECT_TRUE(strings.hashFind(ZQString(u"x")).isEmpty());
    EXPECT_TRUE(strings.returnNull().isEmpty());

    // For a pointer table the null value is nullptr, so a stored null could not be told from a
    // missing key by hashFind alone.
    KVRTHash<void*> pointers;
    int value = 0;
    pointers.hashInsert(ZQString(u"p"), &value);
    EXPECT_EQ(pointers.hashFind(ZQString(u"p")), &value);
    EXPECT_EQ(pointers.hashFind(ZQString(u"q")), nullptr);
    EXPECT_EQ(pointers.returnNull(), nullptr);
}

TEST(KVRTHashTest, RemovingEntriesLeavesPointedObjectsAlive)
{
    // The objects belong to the vector. Entries leave the table in three ways here, by replacing
    // "a", deleting "b" and destroying the rest, and the three 42s must survive them all.
    std::vector<int> objects(3, 42);
    KVRTHash<int*> table;
    table.hashInsert(ZQString(u"a"), &objects[0]);
    table.hashInsert(ZQString(u"b"), &objects[1]);
    table.hashInsert(ZQString(u"a"), &objects[2]);
    table.hashDelete(ZQString(u"b"));
    EXPECT_EQ(table.hashDestroy(), 0);
    EXPECT_EQ(table.hashFirst(), nullptr);
    EXPECT_EQ(objects, std::vector<int>(3, 42));
}

TEST(KVRTHashTest, CursorIsSharedByBothWalksAndSurvivesInserts)
{
    KVRTHash<ZQString> table;
    for (const char16_t* key : { u"a", u"c", u"e" })
        table.hashInsert(ZQString(key), ZQString(key));
    // hashFirst puts the cursor on "a", and hashNextKey moves that same cursor to "c", although
    // one answers a value and the other a key.
    EXPECT_TRUE(table.hashFirst() == u"a");
    EXPECT_TRUE(table.hashNextKey() == u"c");
    // Entries after the cursor are visited, entries before it are not.
    table.hashInsert(ZQString(u"d"), ZQString(u"d"));
    // The cursor stands on "c", so "b" sorts behind it and is passed over, while the new "d" is
    // still ahead and comes before "e".
    table.hashInsert(ZQString(u"b"), ZQString(u"b"));
    EXPECT_TRUE(table.hashNext() == u"d");
    EXPECT_TRUE(table.hashNextKey() == u"e");
    EXPECT_TRUE(table.hashNext().isEmpty());
}

TEST(KVRTHashTest, RemovingTheEntryUnderTheCursorEndsTheWalk)
{
    struct Case {
        const char* name;
        void (*remove)(KVRTHash<ZQString>&);
        size_t left;
    };
    // Each removal hits the table while the cursor is on "b". The assignment puts equal content
    // back, so three entries remain, yet the cursor is still lost.
    const Case cases[] = {
        { "delete", [](KVRTHash<ZQString>& t) { t.hashDelete(ZQString(u"b")); }, 2 },
        { "destroy", [](KVRTHash<ZQString>& t) { t.hashDestroy(); }, 0 },
        { "assign", [](KVRTHash<ZQString>& t) { t = KVRTHash<ZQString>(t); }, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVRTHash<ZQString> table;
        for (const char16_t* key : { u"a", u"b", u"c" })
            table.hashInsert(ZQString(key), ZQString(key));
        table.hashFirst();
        EXPECT_TRUE(table.hashNext() == u"b");
        c.remove(table);
        // The walk does not slide on to "c" once its entry is gone; it answers the end value for
        // values and keys alike.
        EXPECT_TRUE(table.hashNext().isEmpty());
        EXPECT_TRUE(table.hashNextKey().isEmpty());
        // A new walk starts cleanly.
        EXPECT_EQ(keyWalk(table).size(), c.left);
    }
}

TEST(KVRTHashTest, CopiesAreIndependentAndStartUnpositioned)
{
    KVRTHash<ZQString> table;
    table.hashInsert(ZQString(u"a"), ZQString(u"1"));
    table.hashInsert(ZQString(u"b"), ZQString(u"2"));
    table.hashFirst();
    KVRTHash<ZQString> copy(table);
    // The source's cursor is on "a", but the copy does not take it over: stepping without
    // hashFirst gives the end value at once.
    EXPECT_TRUE(copy.hashNext().isEmpty());
    copy.hashInsert(ZQString(u"c"), ZQString(u"3"));
    // Overwriting "a" and adding "c" in the copy must leave the source with its two keys and the
    // old value "1".
    copy.hashInsert(ZQString(u"a"), ZQString(u"changed"));
    EXPECT_EQ(keyWalk(copy), (std::vector<std::u16string> { u"a", u"b", u"c" }));
    EXPECT_EQ(keyWalk(table), (std::vector<std::u16string> { u"a", u"b" }));
    EXPECT_TRUE(table.hashFind(ZQString(u"a")) == u"1");
    KVRTHash<ZQString> assigned;
    assigned = copy;
    assigned = *&assigned; // self-assignment through a pointer, so no compiler warns about it
    EXPECT_TRUE(assigned.hashFind(ZQString(u"a")) == u"changed");
    EXPECT_EQ(keyWalk(assigned).size(), 3u);
}
