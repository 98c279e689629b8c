# Threads and their registry and slots, crash dumps, the thread pool.
target_sources(KVRCore PRIVATE
    platform/zqPthread.cpp
    platform/zqCrashHandler.cpp
    PLQMGUtils/ZQCrashDump.cpp
    PLQMGUtils/ZQThread.cpp
    PLQMGUtils/ZQThreadPool.cpp)

kvr_add_test(ZQThread_test SOURCES tests/PLQMGUtils/ZQThread_test.cpp)
kvr_add_test(ZQThreadPool_test SOURCES tests/PLQMGUtils/ZQThreadPool_test.cpp)

if(KVR_BUILD_TESTS)
    # Crashes on purpose; run only by the crash dump test.
    add_executable(ZQCrashDump_child tests/PLQMGUtils/ZQCrashDump_child.cpp)
    target_link_libraries(ZQCrashDump_child PRIVATE KVRCore)
    set_target_properties(ZQCrashDump_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(ZQCrashDump_test SOURCES tests/PLQMGUtils/ZQCrashDump_test.cpp
    ENV "KVR_CRASH_CHILD=$<TARGET_FILE:ZQCrashDump_child>")
if(KVR_BUILD_TESTS)
    add_dependencies(ZQCrashDump_test ZQCrashDump_child)
endif()
