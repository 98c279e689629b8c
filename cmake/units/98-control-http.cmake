# The control plug-in KVRControlHttp (mod/KVRControlHttp.so): the
# administration root with its scheduling and monitoring, the loader with
# its control thread, and the gateway administration methods. Everything but
# the entry goes into static libraries for the tests.
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/root/WDXRoot.cpp
    control/plqmg_control_http/admin/root/WDXAdminServerEntry.cpp)

add_library(KVRControlHttpPlugin STATIC
    control/plqmg_control_http/common/KVRControlHttpLoader.cpp)
set_target_properties(KVRControlHttpPlugin PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRControlHttpPlugin PUBLIC KVRControlAdmin KVRCore)

add_library(KVRControlHttp MODULE control/plqmg_control_http/common/KVRControlHttp.cpp)
target_link_libraries(KVRControlHttp PRIVATE KVRControlHttpPlugin KVRControlHttpClient KVRControlAdmin KVRControlUtil KVRCore)
target_link_options(KVRControlHttp PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/control/plqmg_control_http/common/KVRControlHttp.map")
set_property(TARGET KVRControlHttp APPEND PROPERTY LINK_DEPENDS
    ${CMAKE_SOURCE_DIR}/control/plqmg_control_http/common/KVRControlHttp.map)
set_target_properties(KVRControlHttp PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${KVR_DIST_DIR}/mod
    BUILD_RPATH "$ORIGIN/.."
    INSTALL_RPATH "$ORIGIN/..")

kvr_add_test(WDXRoot_test SOURCES tests/control/plqmg_control_http/admin/root/WDXRoot_test.cpp
    LIBS KVRControlAdmin)
kvr_add_test(KVRControlHttpLoader_test SOURCES tests/control/plqmg_control_http/common/KVRControlHttpLoader_test.cpp
    LIBS KVRControlHttpPlugin)
if(KVR_BUILD_TESTS)
    # Preloaded into the gateway under test: /proc/stat of an idle machine.
    add_library(KvrTestIdleMachine MODULE tests/control/plqmg_control_http/common/idle_machine_preload.cpp)
    target_link_libraries(KvrTestIdleMachine PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(KvrTestIdleMachine PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR})
endif()
kvr_add_test(KVRControlHttpGateway_test SOURCES tests/control/plqmg_control_http/common/KVRControlHttpGateway_test.cpp
    ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_CONTROL_PLUGIN=$<TARGET_FILE:KVRControlHttp>"
        "KVR_IDLE_MACHINE_PRELOAD=$<TARGET_FILE:KvrTestIdleMachine>")
if(TARGET KVRControlHttpGateway_test)
    add_dependencies(KVRControlHttpGateway_test KVRMain KVRControlHttp KvrTestIdleMachine)
endif()

# The gateway administration methods on the handler base.
target_sources(KVRControlHttpPlugin PRIVATE
    control/plqmg_control_http/common/KVRGatewayHandler.cpp
    control/plqmg_control_http/common/KVRStatusHandlers.cpp
    control/plqmg_control_http/common/KVRAudioDumpFilterHandler.cpp
    control/plqmg_control_http/common/KVROid.cpp
    control/plqmg_control_http/common/KVRConfigHandlers.cpp
    control/plqmg_control_http/common/KVRAdminHandlerFactory.cpp)
kvr_add_test(KVRGatewayHandlers_test SOURCES tests/control/plqmg_control_http/common/KVRGatewayHandlers_test.cpp
    LIBS KVRControlHttpPlugin)
kvr_add_test(KVRConfigHandlers_test SOURCES tests/control/plqmg_control_http/common/KVRConfigHandlers_test.cpp
    LIBS KVRControlHttpPlugin)
kvr_add_fuzzer(admin_oid_walk SOURCES fuzz/admin_oid_walk_fuzz.cpp LIBS KVRControlHttpPlugin)

# Administration requests per second under wrk against nginx's static file;
# the test command runs it once for 1 s, scripts/bench for 10 s.
kvr_add_bench(admin_http_load_bench SOURCES bench/admin_http_load_bench.cpp)
if(TARGET admin_http_load_bench)
    target_compile_definitions(admin_http_load_bench PRIVATE
        "KVR_BENCH_MAIN_EXE=\"$<TARGET_FILE:KVRMain>\""
        "KVR_BENCH_CONTROL_PLUGIN=\"$<TARGET_FILE:KVRControlHttp>\""
        "KVR_BENCH_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
    add_dependencies(admin_http_load_bench KVRMain KVRControlHttp)
    if(KVR_BUILD_TESTS)
        add_test(NAME admin_http_load_bench COMMAND admin_http_load_bench)
        set_tests_properties(admin_http_load_bench PROPERTIES ENVIRONMENT "KVR_LOAD_SECONDS=1" TIMEOUT 300)
    endif()
endif()

# Console commands of the gateway tests (a command that blocks, one that
# keeps a thread busy, one whose arguments are secret), as a module of the
# tests' own, copied into a test's gateway tree; and the faults found from
# outside, through KVRMain with curl and an RTMP connect written by hand.
if(KVR_BUILD_TESTS)
    add_library(AdminTestCommandsModule MODULE
        tests/control/plqmg_control_http/common/plugins/AdminTestCommandsModule.cpp)
    target_link_libraries(AdminTestCommandsModule PRIVATE KVRCore)
    target_include_directories(AdminTestCommandsModule PRIVATE ${CMAKE_SOURCE_DIR})
    set_target_properties(AdminTestCommandsModule PROPERTIES
        PREFIX ""
        SUFFIX ".so"
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/mod-admintestcommands
        BUILD_RPATH "${KVR_DIST_DIR}")
    kvr_add_test(KVRControlHttpFaults_test SOURCES tests/control/plqmg_control_http/common/KVRControlHttpFaults_test.cpp
        ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_CONTROL_PLUGIN=$<TARGET_FILE:KVRControlHttp>"
            "KVR_ADMIN_TEST_MODULE=$<TARGET_FILE:AdminTestCommandsModule>")
    if(TARGET KVRControlHttpFaults_test)
        add_dependencies(KVRControlHttpFaults_test KVRMain KVRControlHttp AdminTestCommandsModule)
    endif()
endif()
