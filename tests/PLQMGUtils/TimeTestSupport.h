// Test helpers of the time and schedule tests: a scoped time zone, and the
// Python interpreter they check results against.
#ifndef KVR_TESTS_PLQMGUTILS_TIMETESTSUPPORT_H
#define KVR_TESTS_PLQMGUTILS_TIMETESTSUPPORT_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/zqEnvironment.h"

namespace kvrtest {

// Sets TZ for the test and restores it afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        EXPECT_TRUE(zqPlatformSetEnv("TZ", zone));
        tzset();
    }
    ~ZoneScope()
    {
        if (m_had)
            EXPECT_TRUE(zqPlatformSetEnv("TZ", m_old.c_str()));
        else
            EXPECT_TRUE(zqPlatformUnsetEnv("TZ"));
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// The Debian interpreter, where its packages (python3-croniter) live.
inline std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// What the shell command prints; empty when it fails.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out.clear();
    return out;
}

} // namespace kvrtest

#endif
