# The master: the service program KVRMaster, which installs itself as a
# systemd unit, starts the gateway KVRMain beside it, restarts it when it
# dies and stops it through the inter-process queue. It sits in
# ${KVR_DIST_DIR} beside KVRMain and libKVRCore.so.
target_sources(KVRCore PRIVATE
    platform/zqSignals.cpp
    platform/zqServiceControl.cpp
    platform/zqSdNotify.cpp)

# Everything but main, so tests can link the pieces.
add_library(KVRMasterLib STATIC
    host_master/MasterMonitor.cpp
    host_master/KVRMasterService.cpp
    host_main/KVRInstanceLock.cpp)
target_link_libraries(KVRMasterLib PUBLIC KVRCore)

add_executable(KVRMaster host_master/KVRMaster.cpp)
target_link_libraries(KVRMaster PRIVATE KVRMasterLib)
set_target_properties(KVRMaster PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KVR_DIST_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")

if(KVR_BUILD_TESTS)
    # A stand-in for the gateway that the tests place beside a master.
    add_executable(KVRMasterStub_child tests/host_master/KVRMasterStub_child.cpp)
    target_link_libraries(KVRMasterStub_child PRIVATE KVRCore)
    set_target_properties(KVRMasterStub_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()

kvr_add_test(MasterMonitor_test SOURCES tests/host_master/MasterMonitor_test.cpp LIBS KVRMasterLib)
kvr_add_test(zqServiceControl_test SOURCES tests/platform/zqServiceControl_test.cpp)

set(KVR_MASTER_TEST_ENV
    "KVR_MASTER_EXE=$<TARGET_FILE:KVRMaster>"
    "KVR_MASTER_STUB=$<TARGET_FILE:KVRMasterStub_child>")
if(TARGET KVRMain)
    list(APPEND KVR_MASTER_TEST_ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>")
endif()
kvr_add_test(KVRMaster_test SOURCES tests/host_master/KVRMaster_test.cpp ENV ${KVR_MASTER_TEST_ENV})
if(KVR_BUILD_TESTS)
    add_dependencies(KVRMaster_test KVRMaster KVRMasterStub_child)
    if(TARGET KVRMain)
        add_dependencies(KVRMaster_test KVRMain)
    endif()
endif()
