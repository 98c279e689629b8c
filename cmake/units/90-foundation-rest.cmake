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
