// A copy of the runnable tree in a temporary folder, for tests that start
// the gateway program on it: the program, a link to libKVRCore.so beside
// it, the repository's conf/, the empty folders audio/, log/ and run/, and
// mod/ holding the plug-in files given. The test removes the folder.
#ifndef KVR_TESTS_HOST_MAIN_GATEWAYTREESUPPORT_H
#define KVR_TESTS_HOST_MAIN_GATEWAYTREESUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The tree's root (made under /tmp with the name prefix); empty when it
// could not be made.
inline std::filesystem::path makeGatewayTree(const std::string& prefix, const std::filesystem::path& exe,
                                             const std::filesystem::path& source,
                                             const std::vector<std::filesystem::path>& plugins)
{
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return fs::path();
    const fs::path root(tmpl);
    std::error_code ec;
    fs::copy_file(exe, root / "KVRMain", ec);
    if (!ec)
        fs::create_symlink(exe.parent_path() / "libKVRCore.so", root / "libKVRCore.so", ec);
    if (!ec)
        fs::copy(source / "conf", root / "conf", fs::copy_options::recursive, ec);
    for (const char* dir : {"mod", "audio", "log", "run"}) {
        if (!ec)
            fs::create_directory(root / dir, ec);
    }
    for (const fs::path& plugin : plugins) {
        if (!ec)
            fs::copy_file(plugin, root / "mod" / plugin.filename(), ec);
    }
    if (ec) {
        fs::remove_all(root, ec);
        return fs::path();
    }
    return root;
}

// The whole file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#endif
