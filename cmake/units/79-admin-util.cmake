# The administration server's foundation in the control module's utility
# tree (KVRControlUtil): rule texts and permission sets, the event scheduler,
# constants, shared statistics, process information, messages and monitors.
target_sources(KVRControlUtil PRIVATE
    control/plqmg_control_http/util/ZQRuleText.cpp
    control/plqmg_control_http/util/ZQPermissionSet.cpp)

kvr_add_test(ZQPermissionSet_test SOURCES tests/control/plqmg_control_http/util/ZQPermissionSet_test.cpp
    LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/ZQEventScheduler.cpp)
kvr_add_test(ZQEventScheduler_test SOURCES tests/control/plqmg_control_http/util/ZQEventScheduler_test.cpp
    LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/WDXConstants.cpp)
kvr_add_test(WDXConstants_test SOURCES tests/control/plqmg_control_http/util/WDXConstants_test.cpp
    LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/ZQServerStats.cpp)
kvr_add_test(ZQServerStats_test SOURCES tests/control/plqmg_control_http/util/ZQServerStats_test.cpp
    LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/ZQProcessInfo.cpp)
kvr_add_test(ZQProcessInfo_test SOURCES tests/control/plqmg_control_http/util/ZQProcessInfo_test.cpp
    LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/compositemessage.cpp)
kvr_add_test(compositemessage_test SOURCES tests/control/plqmg_control_http/util/compositemessage_test.cpp
    LIBS KVRControlUtil)
kvr_add_fuzzer(composite_message SOURCES fuzz/composite_message_fuzz.cpp LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/zqmemory.cpp)
kvr_add_test(zqmemory_test SOURCES tests/control/plqmg_control_http/util/zqmemory_test.cpp LIBS KVRControlUtil)
target_sources(KVRControlUtil PRIVATE control/plqmg_control_http/util/ZQFileChangeMonitor.cpp)
kvr_add_test(ZQFileChangeMonitor_test SOURCES tests/control/plqmg_control_http/util/ZQFileChangeMonitor_test.cpp
    LIBS KVRControlUtil)
kvr_add_test(ZQProtocolAdaptor_test SOURCES tests/control/plqmg_control_http/util/ZQProtocolAdaptor_test.cpp
    LIBS KVRControlUtil)
kvr_add_bench(ZQGatherBuffer_bench SOURCES bench/ZQGatherBuffer_bench.cpp LIBS KVRControlUtil)
