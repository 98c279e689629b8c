# The control plug-in's administration API core: the AMF value model and its
# AMF0/AMF3 serializer, command records, the XML result document, the API
# method table with the request check, and the configuration utilities.
# KVRControlAdmin is the static library the control plug-in and the tests
# link.
add_library(KVRControlAdmin STATIC
    control/plqmg_control_http/admin/amf/ZQAmfValue.cpp
    control/plqmg_control_http/admin/amf/ZQParser.cpp
    control/plqmg_control_http/admin/amf/ZQParserAmf3.cpp
    control/plqmg_control_http/admin/amf/ZQCommand.cpp)
set_target_properties(KVRControlAdmin PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRControlAdmin PUBLIC KVRControlUtil)

kvr_add_test(ZQAmfValue_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQAmfValue_test.cpp LIBS KVRControlAdmin)
kvr_add_test(ZQParser_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQParser_test.cpp LIBS KVRControlAdmin)
kvr_add_test(ZQParserAmf3_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQParserAmf3_test.cpp LIBS KVRControlAdmin)
# Against amf0-ts and amf3-ts from npm (tests/amf_interop), run with node.
kvr_add_test(ZQAmfInterop_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQAmfInterop_test.cpp LIBS KVRControlAdmin)
kvr_add_test(ZQCommand_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQCommand_test.cpp LIBS KVRControlAdmin)

kvr_add_fuzzer(admin_amf0_reader SOURCES fuzz/admin_amf0_reader_fuzz.cpp LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_amf3_reader SOURCES fuzz/admin_amf3_reader_fuzz.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/http/WDXHttpResultDocument.cpp)
kvr_add_test(WDXHttpResultDocument_test SOURCES tests/control/plqmg_control_http/admin/http/WDXHttpResultDocument_test.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/api/ZQAdminConfigUtil.cpp)
kvr_add_test(ZQAdminConfigUtil_test SOURCES tests/control/plqmg_control_http/admin/api/ZQAdminConfigUtil_test.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/api/ZQAdminAPI.cpp)
kvr_add_test(ZQAdminAPI_test SOURCES tests/control/plqmg_control_http/admin/api/ZQAdminAPI_test.cpp LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_request_check SOURCES fuzz/admin_request_check_fuzz.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/common/IAdminCmdHandler.cpp)
kvr_add_test(IAdminCmdHandler_test SOURCES tests/control/plqmg_control_http/common/IAdminCmdHandler_test.cpp LIBS KVRControlAdmin)
kvr_add_bench(ZQParser_bench SOURCES bench/ZQParser_bench.cpp LIBS KVRControlAdmin KVRRtmpClient)
kvr_add_test(ZQCommandPeers_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQCommandPeers_test.cpp LIBS KVRControlAdmin)
kvr_add_test(ZQCommandTshark_test SOURCES tests/control/plqmg_control_http/admin/amf/ZQCommandTshark_test.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/http/WDXHttpAdminTransport.cpp)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/api/IClientSession.cpp)
kvr_add_test(WDXHttpAdminTransport_test SOURCES tests/control/plqmg_control_http/admin/http/WDXHttpAdminTransport_test.cpp LIBS KVRControlAdmin)
kvr_add_test(IClientSession_test SOURCES tests/control/plqmg_control_http/admin/api/IClientSession_test.cpp LIBS KVRControlAdmin)

target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.cpp)
kvr_add_test(WDXHttpAdminRequestHandler_test SOURCES tests/control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler_test.cpp LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_http_request SOURCES fuzz/admin_http_request_fuzz.cpp LIBS KVRControlAdmin)
