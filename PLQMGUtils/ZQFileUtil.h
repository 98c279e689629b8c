// plq::util::ZQFileUtil: the file-system functions of the system: path text
// rules, directory creation and removal, existence tests, and thin wrappers
// over descriptors and streams that take ZQString names (handed to the
// system as UTF-8) and 64-bit positions. No state; every function may run on
// any thread at once.
//
// Paths on Linux:
// - '/' is the native separator (DIR_SEP); the backslash is accepted as a
//   second separator where a function says so, and nameToNative turns it
//   into '/', so configuration written with backslashes still resolves.
// - A path is absolute when it starts with '/'. There are no drive letters
//   or network names.
// - fixPathName drops one trailing '/' unless the path is the root "/".
// - getFilePath is the text before the last '/'; a file in the root gives
//   "/", a bare name the program's directory.
// - absoluteToRelativePath drops the leading slashes (and turns backslashes
//   into '/'), so "/a/b" becomes "a/b".
// - resolvePath joins a relative path to a base with '/' and can refuse
//   absolute paths and ".." components.
//
// Functions report failure only through their result; errno stays for the
// caller to read. getCurDir is the only one that throws (ZQException).
#ifndef PLQMGUTILS_ZQFILEUTIL_H
#define PLQMGUTILS_ZQFILEUTIL_H

#include <cstdint>
#include <cstdio>

#include "PLQMGUtils/ZQString.h"

struct stat;
struct utimbuf;

namespace plq {
namespace util {

// A file position or length; -1 means failure where a function says so.
typedef int64_t FilePos;

class ZQFileUtil {
public:
    static const char16_t DIR_SEP;
    static const char DIR_SEP_MB;

    // Path text.
    // '/' or the backslash.
    static bool isDirSep(char16_t c);
    // The text after the last '/', or the whole path.
    static ZQString stripPath(const ZQString& path);
    static ZQString fixPathName(const ZQString& path);
    static bool isAbsolutePath(const ZQString& path);
    static ZQString absoluteToRelativePath(const ZQString& path);
    // Every backslash becomes '/', in place.
    static void nameToNative(ZQString& path);
    // result = base joined with path. With allowAbsolute an absolute path is
    // taken as it is, otherwise refused; without allowParent a ".."
    // component (either separator) is refused. On false result holds no
    // usable path.
    static bool resolvePath(const ZQString& base, const ZQString& path, ZQString& result, bool allowAbsolute, bool allowParent);
    // \ / : * ? " < > | become '_', so the name is portable to any system.
    static ZQString makeFileNameFriendly(const ZQString& name);
    // The directory of the running program, ending with '/'. Throws
    // ZQException when /proc/self/exe cannot be read.
    static ZQString getCurDir();
    static ZQString getFilePath(const ZQString& path);

    // Directories and files by name.
    // 0 on success, -1 on failure; the mode is ignored (the umask rules).
    static int mkdir(const ZQString& path, int mode);
    // Creates every directory on the way to the file (not the file); an
    // existing directory is no error.
    static bool createFileDir(const ZQString& filePath);
    // As createFileDir, the directory itself included.
    static bool createDirPlusParents(ZQString dirPath);
    static bool removeDir(const ZQString& path);
    // Removes the tree below path and then path. Symbolic links inside are
    // removed, never followed. True when path itself went.
    static bool removeDirRecursive(const ZQString& path);
    static bool removeFile(const ZQString& path);
    static bool remove(const ZQString& path);
    static int rename(const ZQString& oldPath, const ZQString& newPath);
    static bool copyFile(const ZQString& source, const ZQString& destination, bool failIfExists);
    static bool fileExists(const ZQString& path);
    static bool isFile(const ZQString& path);
    static bool dirExists(const ZQString& path);
    static bool isReadOnly(const ZQString& path);
    // 0 when the file cannot be examined.
    static FilePos getFileLen(const ZQString& path);
    static FilePos getFileLen(int fd);
    // Seconds since 1970, cut to 32 bits; 0 when it cannot be examined.
    static unsigned int getModifiedTime(const ZQString& path);
    static unsigned int getModifiedTime(int fd);
    // The system calls of the same names; results unchanged (0 or -1). On
    // Linux stat and stat64 fill the same 64-bit structure.
    static int stat(const ZQString& path, struct ::stat* st);
    static int stat(int fd, struct ::stat* st);
    static int stat64(const ZQString& path, struct ::stat* st);
    static int stat64(int fd, struct ::stat* st);
    static int access(const ZQString& path, int mode);
    static int utime(const ZQString& path, struct ::utimbuf* times);
    // Both times of the open file become now.
    static int futime(int fd);
    // The absolute, lexically normalised form of path (at most 4096
    // characters; the file need not exist) into result, and its characters.
    // On failure result becomes empty and null is returned.
    static const char16_t* fullpath(ZQString& result, const ZQString& path);
    // A new file "plq..." in the temporary directory, read-write for its
    // owner, gone when its descriptor is closed; -1 on failure.
    static int tmpfile();

    // Descriptors. flags are the POSIX open flags; mode is passed only with
    // O_CREAT.
    static int open(const ZQString& path, int flags, int mode);
    // Linux files are sparse without asking: true for any open descriptor.
    static bool setSparse(int fd);
    static FilePos lseek(int fd, FilePos offset, int whence);
    static int read(int fd, void* buffer, unsigned int count);
    static int write(int fd, const void* buffer, unsigned int count);
    // Repeat until count is reached or a call moves 0 bytes; the total, or -1
    // as soon as a call fails.
    static int readUntilDone(int fd, void* buffer, unsigned int count);
    static int writeUntilDone(int fd, const void* buffer, unsigned int count);
    // The file's length becomes size (cut, or extended with zero bytes); the
    // file position is left as it was. Returns size, or -1 on failure.
    static FilePos chsize(int fd, FilePos size);

    // Streams. Every function answers a null stream without touching it.
    // mode is the C fopen mode ("r", "w", "a+b"...); the text/binary
    // distinction does not exist on Linux.
    static FILE* fopen(const ZQString& path, const ZQString& mode);
    static bool fclose(FILE* stream);
    static FilePos ftell(FILE* stream);
    static bool fseek(FILE* stream, FilePos offset, int whence);
    static bool _feof(FILE* stream);
    static int fgetc(FILE* stream);
    static int fputc(int c, FILE* stream);
    static int ungetc(int c, FILE* stream);
    static int fflush(FILE* stream);
    static int fread(void* buffer, unsigned int size, unsigned int count, FILE* stream);
    static int fwrite(const void* buffer, unsigned int size, unsigned int count, FILE* stream);
    // One character. With utf8 a UTF-8 sequence of up to three bytes is
    // decoded; a byte that starts no valid sequence comes back as 0xFF00 +
    // the byte (the byte 0xFF as U+FFFD, so it is not taken for the end);
    // the end of the stream gives 0xFFFF. Without utf8 the locale's
    // multibyte reading (characters above U+FFFF give U+FFFD).
    static char16_t fgetwc(FILE* stream, bool utf8);
    // Skips a UTF-8 byte-order mark at the start, else rewinds to the start.
    static void skipUTF8Header(FILE* stream);
    // Moves data past a leading EF BB BF and lowers len by 3.
    static void skipUTF8Header(const char*& data, int& len);
    // Appends the formatted text (at most 1023 bytes, C printf format) and a
    // line feed to the file, created when missing. False when the text does
    // not fit or the file cannot be opened.
    static bool log(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Holds one descriptor (-1 when empty) and closes it when it is given
// another one or goes.
class ZQFileHandle {
public:
    explicit ZQFileHandle(int fd = -1);
    ~ZQFileHandle();
    ZQFileHandle(const ZQFileHandle&) = delete;
    ZQFileHandle& operator=(const ZQFileHandle&) = delete;

    int get() const { return m_fd; }
    // Closes the held descriptor (unless it is fd) and holds fd.
    void reset(int fd = -1);
    // Hands the descriptor to the caller; the holder is empty afterwards.
    int release();

private:
    int m_fd;
};

}
}

#endif
