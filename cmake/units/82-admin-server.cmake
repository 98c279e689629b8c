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
target_sources(KVRControlAdmin PRIVATE control/plqmg_control_http/admin/WDXAdminAdaptor.cpp
    control/plqmg_control_http/admin/WDXChannelAdaptor.cpp)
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
kvr_add_test(WDXAdminVHost_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminVHost_test.cpp
    LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_login SOURCES fuzz/admin_login_fuzz.cpp LIBS KVRControlAdmin)
# The shipped administration adaptor folder of the runnable tree.
set(KVR_ADMIN_CONF_STAMP ${CMAKE_BINARY_DIR}/CMakeFiles/kvr-dist-conf-admin.stamp)
add_custom_command(OUTPUT ${KVR_ADMIN_CONF_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KVR_DIST_DIR}/conf/_defaultRoot_
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/conf/_defaultRoot_/Adaptor.xml
        ${KVR_DIST_DIR}/conf/_defaultRoot_
    COMMAND ${CMAKE_COMMAND} -E touch ${KVR_ADMIN_CONF_STAMP}
    DEPENDS ${CMAKE_SOURCE_DIR}/conf/_defaultRoot_/Adaptor.xml
    VERBATIM)
add_custom_target(KVRDistConfAdmin ALL DEPENDS ${KVR_ADMIN_CONF_STAMP})
kvr_add_test(WDXAdminHttpLogin_test SOURCES tests/control/plqmg_control_http/admin/WDXAdminHttpLogin_test.cpp
    LIBS KVRControlAdmin)
