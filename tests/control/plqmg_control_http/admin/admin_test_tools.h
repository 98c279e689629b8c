// Helpers of the administration tests that drive outside tools: whether a
// tool is installed, and a command's standard output.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_ADMIN_TEST_TOOLS_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_ADMIN_TEST_TOOLS_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace admintest {

inline bool haveTool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace admintest

#endif
