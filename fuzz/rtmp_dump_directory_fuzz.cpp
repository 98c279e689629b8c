// libFuzzer target: a service URL as the per-leg dump directory is built
// from it, and masked for the logs. A directory that is made must stay
// inside the base and hold only the allowed characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLegService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        KVRLogger::getInstance()->setLogLevel(ZQString("ERROR"));
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    ZQString url(text.c_str());
    ZQString directory;
    if (RTMPCallLegService::buildDumpDirectory(ZQString("/dump/base"), url, ZQString("20260101000000"), directory)) {
        std::string made = directory.toMultiByte().c_str();
        if (made.compare(0, 11, "/dump/base/") != 0 || made.find("/../") != std::string::npos ||
            made.find("/./") != std::string::npos || made.find("//") != std::string::npos)
            std::abort();
        for (char c : made.substr(11)) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '/';
            if (!allowed)
                std::abort();
        }
    }
    (void)RTMPConnection::maskUrl(url);
    return 0;
}
