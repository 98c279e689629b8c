#include "PLQMGUtils/ZQFileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqFileSystem.h"

namespace plq {
namespace util {

const char16_t ZQFileUtil::DIR_SEP = u'/';
const char ZQFileUtil::DIR_SEP_MB = '/';

namespace {

std::u16string units(const ZQString& s)
{
    return std::u16string(s.c_str(), static_cast<size_t>(s.length()));
}

ZQString fromUnits(const std::u16string& s)
{
    return ZQString(s.data(), static_cast<int>(s.size()));
}

std::string bytes(const ZQString& s)
{
    ZQMBString mb = s.toMultiByte();
    return std::string(mb.c_str(), static_cast<size_t>(mb.size()));
}

ZQString fromBytes(const std::string& s)
{
    return ZQString(s.data(), static_cast<int>(s.size()));
}

// Calls io until count bytes are through or it reports the end (0); the
// bytes through, or -1 when a call fails.
template <class Byte, class Io>
int untilDone(int fd, Byte* buffer, unsigned int count, Io io)
{
    unsigned int done = 0;
    while (done < count) {
        long n = io(fd, buffer + done, count - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

bool isSep(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// ".." standing as a whole component, with either separator around it.
bool hasParentComponent(const std::u16string& path)
{
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < path.size() && !isSep(path[end]))
            ++end;
        if (end - start == 2 && path[start] == u'.' && path[start + 1] == u'.')
            return true;
        if (end >= path.size())
            return false;
        start = end + 1;
    }
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDir(const std::string& path)
{
    // An existing directory is no error, so two threads building the same
    // tree both succeed.
    if (zqFsMakeDir(path.c_str()) != ZQ_FS_MKDIR_FAILED)
        return true;
    return isDirectory(path);
}

bool createDirs(std::u16string path)
{
    for (char16_t& c : path)
        if (c == u'\\')
            c = u'/';
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != u'/')
            continue;
        if (!makeDir(bytes(fromUnits(path.substr(0, i)))))
            return false;
    }
    return true;
}

// Works on bytes so that entries whose names are not UTF-8 (or hold a
// backslash) are still found and removed.
bool removeTree(const std::string& dir)
{
    std::vector<ZQFsDirEntry> entries;
    if (zqFsListDir(dir.c_str(), entries)) {
        std::string prefix = dir;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (const ZQFsDirEntry& e : entries) {
            if (e.name == "." || e.name == "..")
                continue;
            std::string child = prefix + e.name;
            if (e.isDir)
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
    }
    return ::rmdir(dir.c_str()) == 0;
}

}

bool ZQFileUtil::isDirSep(char16_t c)
{
    return isSep(c);
}

ZQString ZQFileUtil::stripPath(const ZQString& path)
{
    int pos = path.lastIndexOf(DIR_SEP);
    return pos < 0 ? path : path.substring(pos + 1, -1);
}

ZQString ZQFileUtil::fixPathName(const ZQString& path)
{
    int n = path.length();
    if (n > 1 && path.charAt(n - 1) == DIR_SEP)
        return path.substring(n - 1);
    return path;
}

bool ZQFileUtil::isAbsolutePath(const ZQString& path)
{
    return path.charAt(0) == DIR_SEP;
}

ZQString ZQFileUtil::absoluteToRelativePath(const ZQString& path)
{
    std::u16string s = units(path);
    size_t lead = 0;
    while (lead < s.size() && s[lead] == u'/')
        ++lead;
    s.erase(0, lead);
    for (char16_t& c : s)
        if (c == u'\\')
            c = u'/';
    return fromUnits(s);
}

void ZQFileUtil::nameToNative(ZQString& path)
{
    if (path.indexOf(u'\\') >= 0)
        path.replace(u'\\', DIR_SEP);
}

bool ZQFileUtil::resolvePath(const ZQString& base, const ZQString& path, ZQString& result, bool allowAbsolute, bool allowParent)
{
    if (allowAbsolute && isAbsolutePath(path)) {
        result = path;
        return true;
    }
    std::u16string joined = units(base);
    if (!joined.empty() && !isSep(joined.back()))
        joined += DIR_SEP;
    result = fromUnits(joined);
    std::u16string rest = units(path);
    if (!allowParent && hasParentComponent(rest))
        return false;
    if (!allowAbsolute && isAbsolutePath(path))
        return false;
    if (!rest.empty() && isSep(rest[0]))
        rest.erase(0, 1);
    joined += rest;
    result = fromUnits(joined);
    nameToNative(result);
    return true;
}

ZQString ZQFileUtil::makeFileNameFriendly(const ZQString& name)
{
    std::u16string s = units(name);
    for (char16_t& c : s) {
        switch (c) {
        case u'\\': case u'/': case u':': case u'*': case u'?':
        case u'"': case u'<': case u'>': case u'|':
            c = u'_';
            break;
        default:
            break;
        }
    }
    return fromUnits(s);
}

ZQString ZQFileUtil::getCurDir()
{
    std::string exe;
    int error = 0;
    if (!zqFsExecutablePath(exe, &error)) {
        ZQString reason(u"readlink of /proc/self/exe failed. Error was ");
        reason += ZQString::toString(error);
        throw ZQException(reason);
    }
    size_t slash = exe.rfind('/');
    return fromBytes(slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1));
}

ZQString ZQFileUtil::getFilePath(const ZQString& path)
{
    int pos = path.lastIndexOf(DIR_SEP);
    if (pos < 0)
        return getCurDir();
    if (pos == 0)
        return ZQString(u"/");
    return path.substring(pos);
}

int ZQFileUtil::mkdir(const ZQString& path, int)
{
    return zqFsMakeDir(bytes(path).c_str()) == ZQ_FS_MKDIR_CREATED ? 0 : -1;
}

bool ZQFileUtil::createFileDir(const ZQString& filePath)
{
    return createDirs(units(filePath));
}

bool ZQFileUtil::createDirPlusParents(ZQString dirPath)
{
    std::u16string s = units(dirPath);
    if (s.empty() || !isSep(s.back()))
        s += DIR_SEP;
    return createDirs(s);
}

bool ZQFileUtil::removeDir(const ZQString& path)
{
    return ::rmdir(bytes(path).c_str()) == 0;
}

bool ZQFileUtil::removeDirRecursive(const ZQString& path)
{
    return removeTree(bytes(path));
}

bool ZQFileUtil::removeFile(const ZQString& path)
{
    return ::unlink(bytes(path).c_str()) == 0;
}

bool ZQFileUtil::remove(const ZQString& path)
{
    return removeFile(path);
}

int ZQFileUtil::rename(const ZQString& oldPath, const ZQString& newPath)
{
    return ::rename(bytes(oldPath).c_str(), bytes(newPath).c_str());
}

bool ZQFileUtil::copyFile(const ZQString& source, const ZQString& destination, bool failIfExists)
{
    return zqFsCopyFile(bytes(source).c_str(), bytes(destination).c_str(), failIfExists);
}

bool ZQFileUtil::fileExists(const ZQString& path)
{
    struct ::stat st {};
    return stat(path, &st) == 0;
}

bool ZQFileUtil::isFile(const ZQString& path)
{
    struct ::stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool ZQFileUtil::dirExists(const ZQString& path)
{
    struct ::stat st {};
    if (stat(fixPathName(path), &st) == 0)
        return S_ISDIR(st.st_mode);
    return access(path, F_OK) == 0;
}

bool ZQFileUtil::isReadOnly(const ZQString& path)
{
    struct ::stat st {};
    if (stat(path, &st) != 0)
        return false;
    return (st.st_mode & S_IRUSR) != 0 && (st.st_mode & S_IWUSR) == 0;
}

FilePos ZQFileUtil::getFileLen(const ZQString& path)
{
    struct ::stat st {};
    return stat(path, &st) == 0 ? static_cast<FilePos>(st.st_size) : 0;
}

FilePos ZQFileUtil::getFileLen(int fd)
{
    struct ::stat st {};
    return stat(fd, &st) == 0 ? static_cast<FilePos>(st.st_size) : 0;
}

unsigned int ZQFileUtil::getModifiedTime(const ZQString& path)
{
    struct ::stat st {};
    return stat(path, &st) == 0 ? static_cast<unsigned int>(st.st_mtime) : 0;
}

unsigned int ZQFileUtil::getModifiedTime(int fd)
{
    struct ::stat st {};
    return stat(fd, &st) == 0 ? static_cast<unsigned int>(st.st_mtime) : 0;
}

int ZQFileUtil::stat(const ZQString& path, struct ::stat* st)
{
    return ::stat(bytes(path).c_str(), st);
}

int ZQFileUtil::stat(int fd, struct ::stat* st)
{
    return ::fstat(fd, st);
}

int ZQFileUtil::stat64(const ZQString& path, struct ::stat* st)
{
    return stat(path, st);
}

int ZQFileUtil::stat64(int fd, struct ::stat* st)
{
    return stat(fd, st);
}

int ZQFileUtil::access(const ZQString& path, int mode)
{
    return ::access(bytes(path).c_str(), mode);
}

int ZQFileUtil::utime(const ZQString& path, struct ::utimbuf* times)
{
    return ::utime(bytes(path).c_str(), times);
}

int ZQFileUtil::futime(int fd)
{
    return ::futimens(fd, nullptr);
}

const char16_t* ZQFileUtil::fullpath(ZQString& result, const ZQString& path)
{
    result.clear();
    std::u16string s = units(path);
    if (s.empty())
        return nullptr;
    for (char16_t& c : s)
        if (c == u'\\')
            c = u'/';
    if (s[0] != u'/') {
        std::string cwd;
        if (!zqFsWorkingDir(cwd))
            return nullptr;
        s = units(fromBytes(cwd)) + u"/" + s;
    }
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(u'/', start);
        if (end == std::u16string::npos)
            end = s.size();
        std::u16string part = s.substr(start, end - start);
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::u16string out;
    for (const std::u16string& part : parts)
        out += u"/" + part;
    if (out.empty() || (s.back() == u'/' && !parts.empty()))
        out += u"/";
    if (out.size() > 4096)
        return nullptr;
    result = fromUnits(out);
    return result.c_str();
}

int ZQFileUtil::tmpfile()
{
    return zqFsTempFile("plq");
}

int ZQFileUtil::open(const ZQString& path, int flags, int mode)
{
    return ::open(bytes(path).c_str(), flags, (flags & O_CREAT) ? mode : 0);
}

bool ZQFileUtil::setSparse(int fd)
{
    return fd >= 0;
}

FilePos ZQFileUtil::lseek(int fd, FilePos offset, int whence)
{
    return static_cast<FilePos>(::lseek(fd, static_cast<off_t>(offset), whence));
}

int ZQFileUtil::read(int fd, void* buffer, unsigned int count)
{
    return static_cast<int>(zqFsRead(fd, buffer, count));
}

int ZQFileUtil::write(int fd, const void* buffer, unsigned int count)
{
    return static_cast<int>(zqFsWrite(fd, buffer, count));
}

int ZQFileUtil::readUntilDone(int fd, void* buffer, unsigned int count)
{
    return untilDone(fd, static_cast<char*>(buffer), count, zqFsRead);
}

int ZQFileUtil::writeUntilDone(int fd, const void* buffer, unsigned int count)
{
    return untilDone(fd, static_cast<const char*>(buffer), count, zqFsWrite);
}

FilePos ZQFileUtil::chsize(int fd, FilePos size)
{
    if (fd == -1 || size < 0)
        return -1;
    return zqFsTruncate(fd, size) ? size : -1;
}

FILE* ZQFileUtil::fopen(const ZQString& path, const ZQString& mode)
{
    return ::fopen(bytes(path).c_str(), bytes(mode).c_str());
}

bool ZQFileUtil::fclose(FILE* stream)
{
    return stream != nullptr && ::fclose(stream) == 0;
}

FilePos ZQFileUtil::ftell(FILE* stream)
{
    return stream == nullptr ? -1 : static_cast<FilePos>(::ftello(stream));
}

bool ZQFileUtil::fseek(FILE* stream, FilePos offset, int whence)
{
    return stream != nullptr && ::fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

bool ZQFileUtil::_feof(FILE* stream)
{
    return stream == nullptr || ::feof(stream) != 0;
}

int ZQFileUtil::fgetc(FILE* stream)
{
    return stream == nullptr ? -1 : ::fgetc(stream);
}

int ZQFileUtil::fputc(int c, FILE* stream)
{
    return stream == nullptr ? -1 : ::fputc(c, stream);
}

int ZQFileUtil::ungetc(int c, FILE* stream)
{
    return stream == nullptr ? -1 : ::ungetc(c, stream);
}

int ZQFileUtil::fflush(FILE* stream)
{
    return stream == nullptr ? -1 : ::fflush(stream);
}

int ZQFileUtil::fread(void* buffer, unsigned int size, unsigned int count, FILE* stream)
{
    return stream == nullptr ? 0 : static_cast<int>(::fread(buffer, size, count, stream));
}

int ZQFileUtil::fwrite(const void* buffer, unsigned int size, unsigned int count, FILE* stream)
{
    return stream == nullptr ? 0 : static_cast<int>(::fwrite(buffer, size, count, stream));
}

char16_t ZQFileUtil::fgetwc(FILE* stream, bool utf8)
{
    const char16_t endOfFile = 0xFFFF;
    if (stream == nullptr)
        return endOfFile;
    if (!utf8) {
        wint_t c = std::fgetwc(stream);
        if (c == WEOF)
            return endOfFile;
        return c > 0xFFFF ? char16_t(0xFFFD) : static_cast<char16_t>(c);
    }
    int b = ::fgetc(stream);
    if (b == EOF)
        return endOfFile;
    if (b < 0x80)
        return static_cast<char16_t>(b);
    // A literal 0xFF byte must not read as the end of the stream.
    if (b == 0xFF)
        return 0xFFFD;
    if (b < 0xC2 || b > 0xEF)
        return static_cast<char16_t>(0xFF00 + b);
    int need = b < 0xE0 ? 1 : 2;
    int more[2] = { EOF, EOF };
    int got = 0;
    bool valid = true;
    for (; got < need; ++got) {
        more[got] = ::fgetc(stream);
        if (more[got] == EOF) {
            valid = false;
            break;
        }
        bool ok = (more[got] & 0xC0) == 0x80;
        if (got == 0 && b == 0xE0 && more[got] < 0xA0)
            ok = false;
        if (!ok) {
            ++got;
            valid = false;
            break;
        }
    }
    if (!valid) {
        // The bytes after the lead are read again as characters of their own.
        for (int i = got - 1; i >= 0; --i)
            if (more[i] != EOF)
                ::ungetc(more[i], stream);
        return static_cast<char16_t>(0xFF00 + b);
    }
    if (need == 1)
        return static_cast<char16_t>(((b & 0x1F) << 6) | (more[0] & 0x3F));
    return static_cast<char16_t>(((b & 0x0F) << 12) | ((more[0] & 0x3F) << 6) | (more[1] & 0x3F));
}

void ZQFileUtil::skipUTF8Header(FILE* stream)
{
    if (stream == nullptr)
        return;
    unsigned char head[3] = {};
    size_t n = ::fread(head, 1, 3, stream);
    if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return;
    if (::fseeko(stream, 0, SEEK_SET) != 0) {
        // A pipe cannot be rewound: give the bytes back instead.
        for (size_t i = n; i > 0; --i)
            ::ungetc(head[i - 1], stream);
    }
}

void ZQFileUtil::skipUTF8Header(const char*& data, int& len)
{
    if (data == nullptr || len < 3)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        data += 3;
        len -= 3;
    }
}

bool ZQFileUtil::log(const char* path, const char* fmt, ...)
{
    char line[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0 || n > 1023)
        return false;
    FILE* f = ::fopen(path, "a");
    if (f == nullptr)
        return false;
    bool ok = std::fputs(line, f) >= 0 && std::fputc('\n', f) != EOF;
    return ::fclose(f) == 0 && ok;
}

ZQFileHandle::ZQFileHandle(int fd)
    : m_fd(fd)
{
}

ZQFileHandle::~ZQFileHandle()
{
    reset();
}

void ZQFileHandle::reset(int fd)
{
    if (m_fd != -1 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

int ZQFileHandle::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

}
}
