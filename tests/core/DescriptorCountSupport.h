// How many descriptors this process has open, read from /proc/self/fd (the
// directory's own descriptor while it is read left out).
#ifndef KVR_TESTS_CORE_DESCRIPTORCOUNTSUPPORT_H
#define KVR_TESTS_CORE_DESCRIPTORCOUNTSUPPORT_H

#include <dirent.h>

inline int openDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    int n = 0;
    while (struct dirent* e = ::readdir(dir))
        n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n - 1;
}

#endif
