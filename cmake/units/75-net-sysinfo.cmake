# Socket addresses with their settings and host facts, process and system
# figures, hang-up cause names and native error text.

target_sources(KVRCore PRIVATE
    platform/zqResolver.cpp
    platform/zqNetIf.cpp
    platform/zqProcStat.cpp
    platform/zqMallocArenas.cpp
    platform/zqErrorText.cpp
    PLQMGUtils/SockAddrStore.cpp
    PLQMGUtils/ZQAddressSettings.cpp
    PLQMGUtils/ZQSysInfo.cpp
    core/KVRCauseNames.cpp
    core/KVRNativeError.cpp)

kvr_add_test(SockAddrStore_test SOURCES tests/PLQMGUtils/SockAddrStore_test.cpp)
kvr_add_test(ZQAddressSettings_test SOURCES tests/PLQMGUtils/ZQAddressSettings_test.cpp)
kvr_add_test(zqMallocArenas_test SOURCES tests/platform/zqMallocArenas_test.cpp)
kvr_add_test(ZQSysInfo_test SOURCES tests/PLQMGUtils/ZQSysInfo_test.cpp)
kvr_add_test(KVRCauseNames_test SOURCES tests/core/KVRCauseNames_test.cpp)
kvr_add_test(KVRNativeError_test SOURCES tests/core/KVRNativeError_test.cpp)
