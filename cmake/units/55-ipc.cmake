# Named process locks and events, process control, the shared-memory heap,
# the inter-process message queue and dynamic libraries.
target_sources(KVRCore PRIVATE
    platform/zqSharedMemory.cpp
    platform/zqNamedMutex.cpp
    platform/zqCommandLine.cpp
    platform/zqProcessSpawn.cpp
    platform/zqDynamicLib.cpp
    PLQMGUtils/ZQProcessMutex.cpp
    PLQMGUtils/ZQProcessCondition.cpp
    PLQMGUtils/ZQProcess.cpp
    PLQMGUtils/ZQShrMemHeap.cpp
    PLQMGUtils/ZQShrMemConvert.cpp
    PLQMGUtils/ZQIpcQueue.cpp
    PLQMGUtils/ZQDynamicLib.cpp)

if(KVR_BUILD_TESTS)
    # The other process of the inter-process tests.
    add_executable(ZQIpcTestChild tests/PLQMGUtils/ZQIpcTestChild.cpp)
    target_link_libraries(ZQIpcTestChild PRIVATE KVRCore)
    set_target_properties(ZQIpcTestChild PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
    # A library for the dynamic-library tests to load.
    add_library(KvrTestDynamicModule MODULE tests/PLQMGUtils/ZQDynamicLibTestModule.cpp)
    set_target_properties(KvrTestDynamicModule PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR})
endif()

set(KVR_IPC_CHILD_ENV "KVR_IPC_CHILD=$<TARGET_FILE:ZQIpcTestChild>")
foreach(name ZQProcessMutex ZQProcessCondition ZQProcess ZQShrMemHeap ZQShrMemConvert ZQIpcQueue)
    kvr_add_test(${name}_test SOURCES tests/PLQMGUtils/${name}_test.cpp ENV ${KVR_IPC_CHILD_ENV})
    if(KVR_BUILD_TESTS)
        add_dependencies(${name}_test ZQIpcTestChild)
    endif()
endforeach()
kvr_add_test(ZQDynamicLib_test SOURCES tests/PLQMGUtils/ZQDynamicLib_test.cpp
    ENV "KVR_TEST_MODULE=$<TARGET_FILE:KvrTestDynamicModule>")
if(KVR_BUILD_TESTS)
    add_dependencies(ZQDynamicLib_test KvrTestDynamicModule)
endif()
kvr_add_test(zqCommandLine_test SOURCES tests/platform/zqCommandLine_test.cpp)

kvr_add_bench(ZQIpcQueue_bench SOURCES bench/ZQIpcQueue_bench.cpp)
