// libFuzzer target: the key=value file check of the address settings. The
// input gives the key's and the value's length, the key, the value and then
// the file's content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "PLQMGUtils/ZQAddressSettings.h"
#include "PLQMGUtils/ZQMBString.h"

namespace {

// The one file every input is written to, removed when the run ends.
struct SettingsFile {
    SettingsFile()
    {
        char tmpl[] = "/tmp/kvr-fuzz-settings-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        path = tmpl;
    }
    ~SettingsFile() { ::unlink(path.c_str()); }
    std::string path;
};

const std::string& filePath()
{
    static SettingsFile file;
    return file.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t keyLength = data[0] % 32;
    size_t valueLength = data[1] % 32;
    if (size < 2 + keyLength + valueLength)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const std::string key(text + 2, keyLength);
    const std::string value(text + 2 + keyLength, valueLength);
    {
        std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
        out.write(text + 2 + keyLength + valueLength, static_cast<std::streamsize>(size - 2 - keyLength - valueLength));
    }
    volatile bool found = SockAddrStore::InitAddr::hasFileSetting(ZQMBString(filePath().c_str()),
                                                                   ZQMBString(key.c_str()), ZQMBString(value.c_str()));
    (void)found;
    std::string line(text, size);
    SockAddrStore::InitAddr::trim(line);
    return 0;
}
