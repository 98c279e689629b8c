// Replacing a file's contents so that a crash, a full disk or a refused
// write never leaves a truncated file behind.
//
// The bytes go to a temporary file in the same folder, which is flushed to
// disk and then renamed over the old file; the folder is synced so the
// rename itself survives a crash. The new file keeps the old one's
// permission bits. Any thread; two writers of the same path race only in
// which complete version wins.
#ifndef KVR_PLATFORM_ZQFILEREPLACE_H
#define KVR_PLATFORM_ZQFILEREPLACE_H

#include <cstddef>

// True when path now holds exactly the size bytes at data. On failure the
// old file (if any) is untouched and the temporary file is removed.
bool zqReplaceFile(const char* path, const void* data, size_t size);

// The same, but check is called with the path of the written and synced
// temporary file before it replaces path; when check answers false the old
// file stays, the temporary file is removed and the result is false.
bool zqReplaceFileChecked(const char* path, const void* data, size_t size, bool (*check)(const char* written, void* context),
                          void* context);

// Removes the temporary files a replacement killed half-way left in dir
// and its sub-folders down to depth levels: regular files of this user
// named "." + name + "." + six letters or digits whose name is that of
// another file of the folder or ends in ".xml" (what the replacements of
// the configuration write). Call it before anything replaces files in dir.
// The number of files removed.
int zqRemoveStaleReplaceFiles(const char* dir, int depth);

// Test hook: makes the next replacements fail at one step, as a full disk
// (write), a failing device (sync) or a refused rename would. Process-wide;
// ZQ_REPLACE_NO_FAULT (the default) turns it off.
enum ZQFileReplaceFault {
    ZQ_REPLACE_NO_FAULT = 0,
    ZQ_REPLACE_FAIL_WRITE = 1,
    ZQ_REPLACE_FAIL_SYNC = 2,
    ZQ_REPLACE_FAIL_RENAME = 3,
};
void zqFileReplaceInjectFault(ZQFileReplaceFault fault);

#endif
