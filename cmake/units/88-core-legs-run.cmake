# Legs that run: the leg thread and state machine, the call-leg manager, the
# system statistics, the event distributor with the control interface, and
# the services the workflow code installs for them.
target_sources(KVRCore PRIVATE
    platform/zqProcFs.cpp
    core/KVRLegServices.cpp
    core/PLQMGCallLegStates.cpp
    core/PLQMGCallLegManager.cpp
    core/KVRSystemStats.cpp
    core/KVREventDistributor.cpp)

if(KVR_BUILD_TESTS OR KVR_BUILD_BENCH)
    # The "test" protocol plug-in. Linked into the tests and loaded by the
    # runtime from its own module directory, so both see one instance.
    set(KVR_TEST_LEG_MOD_DIR ${CMAKE_BINARY_DIR}/tests/mod-testprotocol)
    add_library(TestProtocol SHARED tests/core/plugins/TestProtocol.cpp)
    target_link_libraries(TestProtocol PUBLIC KVRCore)
    set_target_properties(TestProtocol PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_LEG_MOD_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()

kvr_add_test(zqProcFs_test SOURCES tests/platform/zqProcFs_test.cpp)
kvr_add_test(KVRSystemStats_test SOURCES tests/core/KVRSystemStats_test.cpp)
kvr_add_test(PLQMGCallLegStates_test SOURCES tests/core/PLQMGCallLegStates_test.cpp
    LIBS TestProtocol ENV "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
kvr_add_test(PLQMGCallLegManager_test SOURCES tests/core/PLQMGCallLegManager_test.cpp
    LIBS TestProtocol ENV "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}"
    "KVR_LEGS_CHILD=$<TARGET_FILE:PLQMGCallLegManager_child>")
kvr_add_test(KVREventDistributor_test SOURCES tests/core/KVREventDistributor_test.cpp
    LIBS TestProtocol ENV "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
if(KVR_BUILD_TESTS)
    # The gateway side of the shutdown test, run in a process of its own.
    add_executable(PLQMGCallLegManager_child tests/core/PLQMGCallLegManager_child.cpp)
    target_link_libraries(PLQMGCallLegManager_child PRIVATE KVRCore TestProtocol)
    set_target_properties(PLQMGCallLegManager_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR};${KVR_TEST_LEG_MOD_DIR}")
    add_dependencies(PLQMGCallLegManager_test PLQMGCallLegManager_child)
endif()

kvr_add_bench(KVRCallLegManager_bench SOURCES bench/KVRCallLegManager_bench.cpp LIBS TestProtocol)
if(KVR_BUILD_BENCH)
    target_compile_definitions(KVRCallLegManager_bench PRIVATE KVR_TEST_LEG_MOD_DIR_PATH="${KVR_TEST_LEG_MOD_DIR}")
endif()
