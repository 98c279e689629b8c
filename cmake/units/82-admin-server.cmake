# The administration server of the control plug-in: administrator identity,
# authentication and login, the administration adaptor with its connection
# dispatch and built-in methods, virtual hosts, the core protocol object, the
# server's start-up and shut-down and its service entry (KVRControlAdmin).
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/ZQAdminInfo.cpp
    control/plqmg_control_http/admin/WDXAdminAuth.cpp
    control/plqmg_control_http/admin/WDXAdminLogin.cpp)
target_link_libraries(KVRControlAdmin PRIVATE OpenSSL::Crypto)
kvr_add_test(WDXAdminAuth_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminAuth_test.cpp
    LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE control/plqmg_control_http/admin/WDXAdminAdaptor.cpp)
kvr_add_test(WDXAdminAdaptor_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminAdaptor_test.cpp
    LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/WDXAdminVHost.cpp
    control/plqmg_control_http/admin/WDXAdminIpcProtocol.cpp
    control/plqmg_control_http/admin/WDXAdminServer.cpp)
kvr_add_test(WDXAdminServer_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminServer_test.cpp
    LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE control/plqmg_control_http/admin/WDXAdminBuiltins.cpp)
kvr_add_test(WDXAdminBuiltins_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminBuiltins_test.cpp
    LIBS KVRControlAdmin)
