# The administration server's core-process parts beside the server: the
# length-prefixed block reader, the core registry with its scope rules and
# virtual-host switches, and the core session. They are built and tested
# in-process; the gateway never starts them.
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/util/ZQLengthPrefixedBlock.cpp)
kvr_add_test(ZQLengthPrefixedBlock_test SOURCES tests/control/plqmg_control_http/util/ZQLengthPrefixedBlock_test.cpp LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_length_block SOURCES fuzz/admin_length_block_fuzz.cpp LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/WDXCoreRegistry.cpp)
kvr_add_test(WDXCoreRegistry_test SOURCES tests/control/plqmg_control_http/admin/WDXCoreRegistry_test.cpp LIBS KVRControlAdmin)
kvr_add_test(IAdminCmdHandlerBroadcast_test SOURCES tests/control/plqmg_control_http/common/IAdminCmdHandlerBroadcast_test.cpp LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/WDXServerSession.cpp)
kvr_add_test(WDXServerSession_test SOURCES tests/control/plqmg_control_http/admin/WDXServerSession_test.cpp LIBS KVRControlAdmin)
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/common/ZQHRXBatch.cpp)
kvr_add_test(ZQHRXBatch_test SOURCES tests/control/plqmg_control_http/common/ZQHRXBatch_test.cpp LIBS KVRControlAdmin)
