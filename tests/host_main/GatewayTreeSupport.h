// A copy of the runnable tree in a temporary folder, for tests that start
// the gateway program on it: the program, a link to libKVRCore.so beside
// it, the repository's conf/, the empty folders audio/, log/ and run/, and
// mod/ holding the plug-in files given. The test removes the folder.
#ifndef KVR_TESTS_HOST_MAIN_GATEWAYTREESUPPORT_H
#define KVR_TESTS_HOST_MAIN_GATEWAYTREESUPPORT_H

#include <stdlib.h>

#include <cstdlib>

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

// Every log file (*.log) below root, joined.
inline std::string treeLogs(const std::filesystem::path& root)
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log")
            all += readWholeFile(entry.path());
    }
    return all;
}

// The same tree as an object that removes it when it goes (kept with
// KVR_KEEP_TEST_TREE set).
class GatewayTree {
public:
    // prefix names the temporary folder ("/tmp/<prefix>-XXXXXX"); the
    // program is KVR_MAIN_EXE and conf/ comes from KVR_SOURCE_DIR.
    explicit GatewayTree(const std::string& prefix)
    {
        const char* exe = std::getenv("KVR_MAIN_EXE");
        const char* source = std::getenv("KVR_SOURCE_DIR");
        if (exe == nullptr || source == nullptr)
            return;
        m_root = makeGatewayTree(prefix, exe, source, {});
        m_ready = !m_root.empty();
    }
    ~GatewayTree()
    {
        std::error_code ec;
        if (!m_root.empty() && std::getenv("KVR_KEEP_TEST_TREE") == nullptr)
            std::filesystem::remove_all(m_root, ec);
    }
    GatewayTree(const GatewayTree&) = delete;
    GatewayTree& operator=(const GatewayTree&) = delete;

    bool ready() const { return m_ready; }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path program() const { return m_root / "KVRMain"; }
    std::filesystem::path runDir() const { return m_root / "run" / "lock"; }

    // Every log file of the tree, joined.
    std::string logs() const { return treeLogs(m_root); }

protected:
    std::filesystem::path m_root;
    bool m_ready = false;
};

#endif
