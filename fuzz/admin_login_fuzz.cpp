// What reaches the administration server from outside before any check: a
// login's user and virtual-host names (split, path-component checks,
// stored-password forms) and the statistics and core-close messages of the
// administration queue.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 16))
        return 0;
    const uint8_t mode = data[0] % 3;
    const unsigned char* body = data + 1;
    const unsigned length = unsigned(size - 1);
    if (mode == 0) {
        const std::string text(reinterpret_cast<const char*>(body), length);
        ZQString user(text.c_str());
        ZQString adaptor, server;
        WDXAdminAuth::splitAdminUser(adaptor, server, user, ZQString());
        volatile bool ok = WDXAdminAuth::isPathComponent(adaptor) && WDXAdminAuth::isPathComponent(user);
        (void)ok;
        volatile int form = WDXAdminAuth::passwordForm(ZQString(text.c_str()), ZQString(u"true"));
        form = WDXAdminAuth::passwordForm(ZQString(text.c_str()), ZQString());
        (void)form;
    } else if (mode == 1) {
        ZQString adaptor, vhost;
        WDXAdminVHostStats stats;
        WDXAdminServer::readVHostStats(body, length, adaptor, vhost, stats);
    } else {
        ZQString adaptor, vhost;
        int pid = 0;
        WDXAdminServer::readCloseCore(body, length, adaptor, vhost, pid);
    }
    return 0;
}
