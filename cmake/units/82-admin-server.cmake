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
target_sources(KVRControlAdmin PRIVATE control/plqmg_control_http/admin/WDXAdminService.cpp)
if(KVR_BUILD_TESTS)
    # The service entry as a program of its own, for its tests only.
    add_executable(wdx_service_tool tests/control/plqmg_control_http/admin/wdx_service_tool.cpp)
    target_link_libraries(wdx_service_tool PRIVATE KVRControlAdmin)
    set_target_properties(wdx_service_tool PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(WDXAdminService_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminService_test.cpp
    LIBS KVRControlAdmin ENV "KVR_SERVICE_TOOL=$<TARGET_FILE:wdx_service_tool>")
if(KVR_BUILD_TESTS)
    add_dependencies(WDXAdminService_test wdx_service_tool)
endif()
