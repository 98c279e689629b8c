# Base64, URI utilities, the high-resolution clock with its filters, fibers
# and the fiber mutex, active objects, access-log records and the log
# server, and the library's start-up globals.
target_sources(KVRCore PRIVATE
    PLQMGUtils/ZQBase64.cpp
    PLQMGUtils/ZQClockFilter.cpp
    PLQMGUtils/ZQActiveObject.cpp)

# The URI utilities stand on the socket addresses; they join once that unit
# is in the build.
get_target_property(_kvr_core_sources KVRCore SOURCES)
if("PLQMGUtils/SockAddrStore.cpp" IN_LIST _kvr_core_sources)
    target_sources(KVRCore PRIVATE PLQMGUtils/ZQURIUtil.cpp)
    kvr_add_test(ZQURIUtil_test SOURCES tests/PLQMGUtils/ZQURIUtil_test.cpp)
endif()

kvr_add_test(ZQBase64_test SOURCES tests/PLQMGUtils/ZQBase64_test.cpp)
kvr_add_test(ZQClockFilter_test SOURCES tests/PLQMGUtils/ZQClockFilter_test.cpp)
kvr_add_test(ZQActiveObject_test SOURCES tests/PLQMGUtils/ZQActiveObject_test.cpp)

target_sources(KVRCore PRIVATE
    platform/zqTimerFd.cpp
    platform/zqAffinity.cpp
    PLQMGUtils/ZQClockSync.cpp)
kvr_add_test(ZQClockSync_test SOURCES tests/PLQMGUtils/ZQClockSync_test.cpp)

target_sources(KVRCore PRIVATE
    platform/zqUcontext.cpp
    PLQMGUtils/ZQFiber.cpp)
kvr_add_test(ZQFiber_test SOURCES tests/PLQMGUtils/ZQFiber_test.cpp)

target_sources(KVRCore PRIVATE PLQMGUtils/KVRCoreGlobals.cpp)
# Inline statics (Boost's error categories, libstdc++ tables) would become
# GNU unique symbols, which keep a library mapped for good: without them
# dlclose unloads KVRCore and its globals are destroyed.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(KVRCore PRIVATE -fno-gnu-unique)
endif()
target_link_options(KVRCore PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/KVRCore.map")
set_property(TARGET KVRCore APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/KVRCore.map)
if(KVR_BUILD_TESTS)
    # Loads the library with dlopen; linked without it on purpose.
    add_executable(KVRCoreGlobals_child tests/PLQMGUtils/KVRCoreGlobals_child.cpp)
    target_include_directories(KVRCoreGlobals_child PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(KVRCoreGlobals_child PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(KVRCoreGlobals_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR})
endif()
kvr_add_test(KVRCoreGlobals_test SOURCES tests/PLQMGUtils/KVRCoreGlobals_test.cpp
    ENV "KVR_CORE_LIB=$<TARGET_FILE:KVRCore>"
        "KVR_GLOBALS_CHILD=$<TARGET_FILE:KVRCoreGlobals_child>"
        "KVR_HAVE_SYSTEM_STATS=$<IN_LIST:core/KVRSystemStats.cpp,$<TARGET_PROPERTY:KVRCore,SOURCES>>"
        "KVR_HAVE_CONFIG_DIRS=$<IN_LIST:core/KVRConfigDirs.cpp,$<TARGET_PROPERTY:KVRCore,SOURCES>>")
if(KVR_BUILD_TESTS)
    add_dependencies(KVRCoreGlobals_test KVRCoreGlobals_child)
endif()

# Access records and the log server hook into the file logger.
target_sources(KVRCore PRIVATE
    PLQMGUtils/WDXLogServer.cpp
    PLQMGUtils/WDXAccessLog.cpp)
kvr_add_test(WDXAccessLog_test SOURCES tests/PLQMGUtils/WDXAccessLog_test.cpp ENV TZ=UTC)

kvr_add_bench(ZQClockSync_bench SOURCES bench/ZQClockSync_bench.cpp)
kvr_add_test(zqUcontext_test SOURCES tests/platform/zqUcontext_test.cpp)
kvr_add_test(zqTimerFd_test SOURCES tests/platform/zqTimerFd_test.cpp)
kvr_add_test(zqTcpClient_test SOURCES tests/platform/zqTcpClient_test.cpp)
kvr_add_test(zqPthread_test SOURCES tests/platform/zqPthread_test.cpp)
if(TARGET zqPthread_test)
    target_include_directories(zqPthread_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
kvr_add_test(zqFileSystem_test SOURCES tests/platform/zqFileSystem_test.cpp)
