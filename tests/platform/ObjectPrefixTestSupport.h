// Every test program gets an object prefix of its own (KVR_OBJECT_PREFIX,
// platform/zqObjectPrefix.h) before main: unless the variable is already
// set, "t<pid>-<random>" is set, so the named objects of a test, of the
// processes it starts (they inherit it) and of a gateway it starts never
// meet those of a running gateway or of another test run on the machine.
// An empty value set on purpose is kept: it means today's unprefixed names
// (and KVR_TEST_UNPREFIXED leaves the variable unset, for a test's own child).
#ifndef KVR_TESTS_PLATFORM_OBJECTPREFIXTESTSUPPORT_H
#define KVR_TESTS_PLATFORM_OBJECTPREFIXTESTSUPPORT_H

#include <string>

#include "platform/zqSharedMemory.h"

namespace prefixtest {

// The prefix this test program runs under (set before main).
std::string testObjectPrefix();

// The /dev/shm path of a named object of kind 'm', 'e' or 's'.
inline std::string shmPath(char kind, const std::string& name)
{
    return "/dev/shm" + zqShmName(kind, name.c_str());
}

} // namespace prefixtest

#endif
