// The library exports exactly the functions its header declares, under
// their plain names: no toolkit layer, platform or C++ names.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// Finds the names by pattern and not by compiling. The line "int Foo(int x);" gives Foo.
// KVR_SOURCE_DIR must be set, since std::string cannot be built from the null getenv would return.
std::set<std::string> declaredNames()
{
    std::ifstream header(std::string(std::getenv("KVR_SOURCE_DIR")) + "/sipstackcfg/sipstackcfg.h");
    std::set<std::string> names;
    // A header that did not open gives an empty text and so no names, which the size check in the
    // test catches.
    std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
    // A declaration starts a line with its return type, then the name and "(".
    std::regex declaration(R"(\n(?:(?:const|unsigned) )*[A-Za-z_][A-Za-z_0-9]*\*? \*?([A-Za-z_][A-Za-z_0-9]*)\()");
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it)
        names.insert((*it)[1]);
    // The pattern picks this name up as well; it is dropped so that the library is not asked to
    // export it.
    names.erase("SipstackcfgSetter");
    return names;
}

// Lists the dynamic symbols the library defines itself; those it only imports are left out.
std::set<std::string> exportedNames()
{
    std::string command = std::string("nm -D --defined-only '") + std::getenv("SIPSTACKCFG_LIBRARY") + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> names;
    if (pipe == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of("\n") + 1);
        // The name is the last word: "0000000000001139 T AkaCreateAV" gives AkaCreateAV. Without a
        // space, npos + 1 is 0 and the whole line is taken.
        names.insert(entry.substr(entry.rfind(' ') + 1));
    }
    pclose(pipe);
    return names;
}

} // namespace

TEST(SipstackcfgExportsTest, ExactlyTheHeaderNamesUndecorated)
{
    std::set<std::string> declared = declaredNames();
    std::set<std::string> exported = exportedNames();
    // Keeps the first loop from passing on an empty or nearly empty set.
    ASSERT_GT(declared.size(), 180u);
    for (const std::string& name : declared)
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    for (const std::string& name : exported) {
        EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
        // An @ would be a symbol version suffix, and a leading _Z marks a mangled C++ name.
        EXPECT_EQ(name.find('@'), std::string::npos) << name;
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
    }
    // Names spelled out here are checked without relying on the pattern.
    for (const char* name : {"SipstackcfgLogBuildMessage", "SipstackcfgSetConfigParam", "SipstackcfgOSGets",
                             "SipstackcfgThreadCurrentId", "RegExpMgrConstruct", "RegExpMgrRegExecResult",
                             "ConvertBitmask2StrModifications", "AkaCreateAV"})
        EXPECT_TRUE(exported.count(name)) << name;
}
