#include "PLQMGUtils/ZQFileUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"

using plq::util::FilePos;
using plq::util::ZQFileUtil;
namespace fs = std::filesystem;

namespace {

std::string utf8(const ZQString& s)
{
    ZQMBString m = s.toMultiByte();
    return std::string(m.c_str(), m.size());
}

ZQString zq(const std::string& s)
{
    return ZQString(s.c_str());
}

TEST(ZQFileUtilTest, ResolvePathJoinsAndRefusesAsAsked)
{
    struct Case {
        const char* base;
        const char* path;
        bool allowAbsolute;
        bool allowParent;
        bool ok;
        const char* result;
    };
    const Case cases[] = {
        { "/gw", "conf/a.xml", false, false, true, "/gw/conf/a.xml" },
        { "/gw", "\\conf\\a.xml", false, false, true, "/gw/conf/a.xml" },
        { "/gw/", "conf/a.xml", false, false, true, "/gw/conf/a.xml" },
        { "/gw", "/conf/a.xml", true, false, true, "/conf/a.xml" },
        { "/gw", "/conf/a.xml", false, false, false, nullptr },
        { "/gw", "../x", false, false, false, nullptr },
        { "/gw", "..\\x", false, false, false, nullptr },
        { "/gw", "..", false, false, false, nullptr },
        { "/gw", "a/..", false, false, false, nullptr },
        { "/gw", "a/../b", false, false, false, nullptr },
        { "/gw", "a\\..\\b", false, false, false, nullptr },
        { "/gw", "a..b/x", false, false, true, "/gw/a..b/x" },
        { "/gw", "a/..b", false, false, true, "/gw/a/..b" },
        { "/gw", "../x", false, true, true, "/gw/../x" },
        { "", "x", false, false, true, "x" },
        { "/gw", "", false, false, true, "/gw/" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        ZQString result(u"untouched");
        EXPECT_EQ(ZQFileUtil::resolvePath(zq(c.base), zq(c.path), result, c.allowAbsolute, c.allowParent), c.ok);
        if (c.ok) {
            EXPECT_EQ(utf8(result), c.result);
        }
    }
}

TEST(ZQFileUtilTest, PathTextRulesUseTheSlash)
{
    struct Case {
        const char* path;
        bool absolute;
        const char* fixed;
        const char* relative;
        const char* stripped;
    };
    const Case cases[] = {
        { "/a/b", true, "/a/b", "a/b", "b" },
        { "/a/b/", true, "/a/b", "a/b/", "" },
        { "/", true, "/", "", "" },
        { "//srv/share", true, "//srv/share", "srv/share", "share" },
        { "a/b", false, "a/b", "a/b", "b" },
        { "a\\b", false, "a\\b", "a/b", "a\\b" },
        { "", false, "", "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ZQFileUtil::isAbsolutePath(zq(c.path)), c.absolute);
        EXPECT_EQ(utf8(ZQFileUtil::fixPathName(zq(c.path))), c.fixed);
        EXPECT_EQ(utf8(ZQFileUtil::absoluteToRelativePath(zq(c.path))), c.relative);
        EXPECT_EQ(utf8(ZQFileUtil::stripPath(zq(c.path))), c.stripped);
    }
    EXPECT_TRUE(ZQFileUtil::isDirSep(u'/'));
    EXPECT_TRUE(ZQFileUtil::isDirSep(u'\\'));
    EXPECT_FALSE(ZQFileUtil::isDirSep(u':'));
    EXPECT_EQ(ZQFileUtil::DIR_SEP, u'/');
    EXPECT_EQ(ZQFileUtil::DIR_SEP_MB, '/');
    EXPECT_EQ(utf8(ZQFileUtil::makeFileNameFriendly(zq("a:b/c?d\\e*f\"g<h>i|j"))), "a_b_c_d_e_f_g_h_i_j");
    ZQString native(u"a\\b/c");
    ZQFileUtil::nameToNative(native);
    EXPECT_EQ(utf8(native), "a/b/c");
}

TEST(ZQFileUtilTest, CurDirIsTheProgramsDirectory)
{
    std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(utf8(ZQFileUtil::getCurDir()), exeDir);
    EXPECT_EQ(utf8(ZQFileUtil::getFilePath(zq("z.log"))), exeDir);
    EXPECT_EQ(utf8(ZQFileUtil::getFilePath(zq("/z.log"))), "/");
    EXPECT_EQ(utf8(ZQFileUtil::getFilePath(zq("/x/y/z.log"))), "/x/y");
}

class ZQFileUtilDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "kvr-fileutil-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    std::string m_root;
};

TEST_F(ZQFileUtilDirTest, CreateFileDirMakesEveryParentTwice)
{
    ZQString file = zq(path("x/y/z.log"));
    EXPECT_TRUE(ZQFileUtil::createFileDir(file));
    EXPECT_TRUE(ZQFileUtil::createFileDir(file));
    EXPECT_TRUE(ZQFileUtil::dirExists(zq(path("x/y"))));
    EXPECT_TRUE(ZQFileUtil::dirExists(zq(path("x/y/"))));
    EXPECT_FALSE(ZQFileUtil::fileExists(file));

    EXPECT_TRUE(ZQFileUtil::createDirPlusParents(zq(path("p\\q\\r"))));
    EXPECT_TRUE(ZQFileUtil::dirExists(zq(path("p/q/r"))));

    std::ofstream(path("blocker")) << "x";
    EXPECT_FALSE(ZQFileUtil::createFileDir(zq(path("blocker/sub/f.log"))));
    EXPECT_EQ(ZQFileUtil::mkdir(zq(path("x")), 0), -1);
    EXPECT_EQ(ZQFileUtil::mkdir(zq(path("new")), 0), 0);
}

TEST_F(ZQFileUtilDirTest, RemoveDirRecursiveRemovesTreeButNotLinkTargets)
{
    fs::create_directories(path("tree/a/b"));
    std::ofstream(path("tree/a/b/f.txt")) << "1";
    std::ofstream(path("tree/top.txt")) << "2";
    fs::create_directories(path("outside"));
    std::ofstream(path("outside/keep.txt")) << "3";
    fs::create_directory_symlink(path("outside"), path("tree/link"));

    EXPECT_TRUE(ZQFileUtil::removeDirRecursive(zq(path("tree"))));
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_TRUE(fs::exists(path("outside/keep.txt")));
    EXPECT_FALSE(ZQFileUtil::removeDirRecursive(zq(path("tree"))));
}

TEST_F(ZQFileUtilDirTest, ExistenceAndAttributeTests)
{
    std::string f = path("f.txt");
    std::ofstream(f) << "hello";
    EXPECT_TRUE(ZQFileUtil::fileExists(zq(f)));
    EXPECT_TRUE(ZQFileUtil::isFile(zq(f)));
    EXPECT_FALSE(ZQFileUtil::dirExists(zq(f)));
    EXPECT_TRUE(ZQFileUtil::fileExists(zq(m_root)));
    EXPECT_FALSE(ZQFileUtil::isFile(zq(m_root)));
    EXPECT_EQ(ZQFileUtil::getFileLen(zq(f)), 5);
    EXPECT_EQ(ZQFileUtil::getFileLen(zq(path("missing"))), 0);
    EXPECT_NE(ZQFileUtil::getModifiedTime(zq(f)), 0u);
    EXPECT_FALSE(ZQFileUtil::isReadOnly(zq(f)));
    chmod(f.c_str(), 0444);
    EXPECT_TRUE(ZQFileUtil::isReadOnly(zq(f)));
    chmod(f.c_str(), 0644);

    EXPECT_TRUE(ZQFileUtil::copyFile(zq(f), zq(path("g.txt")), true));
    EXPECT_FALSE(ZQFileUtil::copyFile(zq(f), zq(path("g.txt")), true));
    EXPECT_TRUE(ZQFileUtil::copyFile(zq(f), zq(path("g.txt")), false));
    EXPECT_EQ(ZQFileUtil::getFileLen(zq(path("g.txt"))), 5);
    EXPECT_EQ(ZQFileUtil::rename(zq(path("g.txt")), zq(path("h.txt"))), 0);
    EXPECT_TRUE(ZQFileUtil::removeFile(zq(path("h.txt"))));
    EXPECT_FALSE(ZQFileUtil::remove(zq(path("h.txt"))));

    std::string name = path("caf\xc3\xa9.txt");
    std::ofstream(name) << "x";
    EXPECT_TRUE(ZQFileUtil::isFile(ZQString(u"") + zq(m_root) + ZQString(u"/caf\u00e9.txt")));

    ZQString full;
    EXPECT_NE(ZQFileUtil::fullpath(full, zq(m_root + "/a/./b/../c")), nullptr);
    EXPECT_EQ(utf8(full), m_root + "/a/c");
}

TEST_F(ZQFileUtilDirTest, DescriptorsReadWriteSeekAndChsize)
{
    ZQString f = zq(path("d.bin"));
    int fd = ZQFileUtil::open(f, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ZQFileUtil::setSparse(fd));
    EXPECT_EQ(ZQFileUtil::writeUntilDone(fd, "abcdef", 6), 6);
    EXPECT_EQ(ZQFileUtil::getFileLen(fd), 6);

    // chsize cuts the file to the size, and extends it with zero bytes.
    EXPECT_EQ(ZQFileUtil::chsize(fd, 3), 3);
    EXPECT_EQ(ZQFileUtil::getFileLen(fd), 3);
    EXPECT_EQ(ZQFileUtil::chsize(fd, 8), 8);
    EXPECT_EQ(ZQFileUtil::getFileLen(fd), 8);
    EXPECT_EQ(ZQFileUtil::lseek(fd, 0, SEEK_SET), 0);
    char buf[16] = {};
    EXPECT_EQ(ZQFileUtil::readUntilDone(fd, buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(ZQFileUtil::read(fd, buf, 4), 0);
    close(fd);
    EXPECT_EQ(ZQFileUtil::chsize(-1, 3), -1);
    EXPECT_FALSE(ZQFileUtil::setSparse(-1));

    int tmp = ZQFileUtil::tmpfile();
    ASSERT_GE(tmp, 0);
    struct stat st {};
    ASSERT_EQ(fstat(tmp, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << "a temporary file goes with its descriptor";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ZQFileUtil::write(tmp, "xy", 2), 2);
    close(tmp);
}

TEST_F(ZQFileUtilDirTest, LogAppendsLines)
{
    std::string f = path("sub.log");
    EXPECT_TRUE(ZQFileUtil::log(f.c_str(), "%s=%d", "a", 1));
    EXPECT_TRUE(ZQFileUtil::log(f.c_str(), "b"));
    std::string big(1024, 'x');
    EXPECT_FALSE(ZQFileUtil::log(f.c_str(), "%s", big.c_str()));
    EXPECT_FALSE(ZQFileUtil::log(path("no/such/dir.log").c_str(), "x"));
    std::ifstream in(f);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "a=1\nb\n");
}

FILE* streamOf(const std::string& bytes)
{
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

TEST(ZQFileUtilStreamTest, FgetwcDecodesUtf8AndKeepsBadBytesApart)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<char16_t> chars;
    };
    const Case cases[] = {
        { "two-byte", "\xc3\xa9", { 0x00E9 } },
        { "bad continuation", "\xc3\x41", { 0xFFC3, u'A' } },
        { "three-byte", "\xe2\x82\xac!", { 0x20AC, u'!' } },
        { "overlong", "\xe0\x80\x80", { 0xFFE0, 0xFF80, 0xFF80 } },
        { "lone continuation", "\x80", { 0xFF80 } },
        { "four-byte lead", "\xf0", { 0xFFF0 } },
        { "literal FF", "\xff" "a", { 0xFFFD, u'a' } },
        { "cut at end", "a\xe2\x82", { u'a', 0xFFE2, 0xFF82 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = streamOf(c.bytes);
        std::vector<char16_t> got;
        for (char16_t ch; (ch = ZQFileUtil::fgetwc(f, true)) != 0xFFFF && got.size() < 16;)
            got.push_back(ch);
        EXPECT_EQ(got, c.chars);
        std::fclose(f);
    }
}

TEST(ZQFileUtilStreamTest, SkipUtf8HeaderOnStreamsAndBuffers)
{
    FILE* withBom = streamOf("\xef\xbb\xbfok");
    ZQFileUtil::skipUTF8Header(withBom);
    EXPECT_EQ(std::fgetc(withBom), 'o');
    std::fclose(withBom);
    FILE* without = streamOf("ok");
    ZQFileUtil::skipUTF8Header(without);
    EXPECT_EQ(std::fgetc(without), 'o');
    std::fclose(without);

    const char bom[] = "\xef\xbb\xbfx";
    const char* p = bom;
    int len = 4;
    ZQFileUtil::skipUTF8Header(p, len);
    EXPECT_EQ(p, bom + 3);
    EXPECT_EQ(len, 1);
    const char half[] = "\xef\xbb";
    p = half;
    len = 2;
    ZQFileUtil::skipUTF8Header(p, len);
    EXPECT_EQ(p, half);
    EXPECT_EQ(len, 2);
}

TEST(ZQFileUtilStreamTest, NullStreamGetsItsNullAnswer)
{
    char buf[4];
    EXPECT_FALSE(ZQFileUtil::fclose(nullptr));
    EXPECT_EQ(ZQFileUtil::fgetc(nullptr), -1);
    EXPECT_EQ(ZQFileUtil::fputc('a', nullptr), -1);
    EXPECT_EQ(ZQFileUtil::ungetc('a', nullptr), -1);
    EXPECT_EQ(ZQFileUtil::fflush(nullptr), -1);
    EXPECT_EQ(ZQFileUtil::ftell(nullptr), -1);
    EXPECT_FALSE(ZQFileUtil::fseek(nullptr, 0, SEEK_SET));
    EXPECT_TRUE(ZQFileUtil::_feof(nullptr));
    EXPECT_EQ(ZQFileUtil::fread(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(ZQFileUtil::fwrite(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(ZQFileUtil::fgetwc(nullptr, true), 0xFFFF);
    EXPECT_EQ(ZQFileUtil::fopen(ZQString(u"/no/such/file"), ZQString(u"r")), nullptr);
}

}
