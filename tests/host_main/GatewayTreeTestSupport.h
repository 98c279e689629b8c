// Test helper: a gateway installation of its own in a temporary folder: a
// copy of the program (KVR_MAIN_EXE) with libKVRCore.so beside it, conf/
// from the repository (KVR_SOURCE_DIR), and empty mod/, audio/, log/ and
// run/. Removed when the helper goes (kept with KVR_KEEP_TEST_TREE set).
#ifndef KVR_TESTS_HOST_MAIN_GATEWAYTREETESTSUPPORT_H
#define KVR_TESTS_HOST_MAIN_GATEWAYTREETESTSUPPORT_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class GatewayTree {
public:
    // prefix names the temporary folder ("/tmp/<prefix>-XXXXXX").
    explicit GatewayTree(const std::string& prefix)
    {
        namespace fs = std::filesystem;
        const char* exe = std::getenv("KVR_MAIN_EXE");
        const char* source = std::getenv("KVR_SOURCE_DIR");
        if (exe == nullptr || source == nullptr)
            return;
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            return;
        m_root = tmpl;
        fs::path program(exe);
        fs::copy_file(program, m_root / "KVRMain");
        fs::create_symlink(program.parent_path() / "libKVRCore.so", m_root / "libKVRCore.so");
        fs::copy(fs::path(source) / "conf", m_root / "conf", fs::copy_options::recursive);
        for (const char* dir : {"mod", "audio", "log", "run"})
            fs::create_directory(m_root / dir);
        m_ready = true;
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
    std::string logs() const
    {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root, ec)) {
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                all += ss.str();
            }
        }
        return all;
    }

protected:
    std::filesystem::path m_root;
    bool m_ready = false;
};

#endif
