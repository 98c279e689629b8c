#include "control/plqmg_control_http/admin/root/WDXAdminServerEntry.h"

#include <new>

namespace {

class WDXAdminRootServer : public WDXRoot {
public:
    WDXAdminRootServer()
    {
        m_kind = 4;
        m_name = ZQString(u"Admin");
        m_ownId = ZQString(u"Admin");
        WDXRoot::setRoot(this);
    }
    ~WDXAdminRootServer() override
    {
        // The threads end before the members they use go.
        WDXRoot::shutdown();
    }
    bool logsLifecycle() override { return true; }
};

} // namespace

WDXRoot* createAdminServer()
{
    return new (std::nothrow) WDXAdminRootServer();
}
