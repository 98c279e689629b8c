# The RTMP plug-in KVRProtoRTMP (mod/KVRProtoRTMP.so): call-control messages
# and their codec, cause texts, rtmp.xml and profiles, connections by
# category, the connection manager with its message thread, the services'
# lifecycle and the loader with its commands. Everything but the entry goes
# into a static library for the tests.
add_library(KVRRtmpPlugin STATIC
    protocols/plqmg_proto_rtmp/RtmpMGMessage.cpp
    protocols/plqmg_proto_rtmp/RtmpCauseTable.cpp
    protocols/plqmg_proto_rtmp/RtmpMGMessageQueue.cpp
    protocols/plqmg_proto_rtmp/RTMPConnection.cpp
    protocols/plqmg_proto_rtmp/RTMPAuxConnectionPool.cpp
    protocols/plqmg_proto_rtmp/RTMPCallLegService.cpp
    protocols/plqmg_proto_rtmp/RTMPCallLeg.cpp
    protocols/plqmg_proto_rtmp/RTMPCallLegMedia.cpp
    protocols/plqmg_proto_rtmp/RtmpCallControlService.cpp
    protocols/plqmg_proto_rtmp/RTMPConnectionManager.cpp)
set_target_properties(KVRRtmpPlugin PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRRtmpPlugin PUBLIC KVRRtmpClient KVRCore)

add_library(KVRProtoRTMP MODULE protocols/plqmg_proto_rtmp/RTMPLoader.cpp)
target_link_libraries(KVRProtoRTMP PRIVATE KVRRtmpPlugin KVRRtmpClient KVRCore)
target_link_options(KVRProtoRTMP PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/protocols/plqmg_proto_rtmp/KVRProtoRTMP.map")
set_property(TARGET KVRProtoRTMP APPEND PROPERTY LINK_DEPENDS
    ${CMAKE_SOURCE_DIR}/protocols/plqmg_proto_rtmp/KVRProtoRTMP.map)
set_target_properties(KVRProtoRTMP PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${KVR_MOD_DIR}
    BUILD_RPATH "$ORIGIN/.."
    INSTALL_RPATH "$ORIGIN/..")

set(KVR_RTMP_PLUGIN_TEST_DIR tests/protocols/plqmg_proto_rtmp/plugin)
kvr_add_test(RtmpMGMessage_test SOURCES ${KVR_RTMP_PLUGIN_TEST_DIR}/RtmpMGMessage_test.cpp LIBS KVRRtmpPlugin)
foreach(test RTMPConnection_test RTMPConnectionManager_config_test RTMPConnectionManager_test)
    kvr_add_test(${test} SOURCES ${KVR_RTMP_PLUGIN_TEST_DIR}/${test}.cpp LIBS KVRRtmpPlugin)
    if(TARGET ${test})
        target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR})
    endif()
endforeach()

# The simulator's own checks (codec vectors, rtmpdump).
if(KVR_BUILD_TESTS)
    add_test(NAME RtmpSim_test COMMAND python3 -W ignore
        ${CMAKE_SOURCE_DIR}/tests/protocols/plqmg_proto_rtmp/sim/test_sim.py)
    set_tests_properties(RtmpSim_test PROPERTIES LABELS tests/protocols/plqmg_proto_rtmp/sim TIMEOUT 120)
endif()

kvr_add_fuzzer(rtmp_mg_codec SOURCES fuzz/rtmp_mg_codec_fuzz.cpp LIBS KVRRtmpPlugin)
kvr_add_fuzzer(rtmp_on_request SOURCES fuzz/rtmp_on_request_fuzz.cpp LIBS KVRRtmpPlugin)

# KVRMain with the plug-in against the simulator; decided once every unit
# has been read (KVRMain is another unit's).
function(kvr_rtmp_gateway_test)
    if(TARGET KVRMain AND KVR_BUILD_TESTS)
        kvr_add_test(RtmpGateway_test SOURCES ${KVR_RTMP_PLUGIN_TEST_DIR}/RtmpGateway_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_RTMP_PLUGIN=$<TARGET_FILE:KVRProtoRTMP>")
        target_include_directories(RtmpGateway_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(RtmpGateway_test KVRMain KVRProtoRTMP KVRDistConf)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_rtmp_gateway_test)

# Calls through the leg and control services in a test gateway of the test
# process (test legs, test codecs) against the simulator.
if(KVR_BUILD_TESTS)
    foreach(test RtmpLegCalls_test RTMPLegTables_test RTMPAuxConnectionPool_test)
        kvr_add_test(${test} SOURCES ${KVR_RTMP_PLUGIN_TEST_DIR}/${test}.cpp LIBS KVRRtmpPlugin
            ENV "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}" "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
        target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR})
        add_dependencies(${test} TestCodec TestProtocol)
    endforeach()
endif()
kvr_add_fuzzer(rtmp_dump_directory SOURCES fuzz/rtmp_dump_directory_fuzz.cpp LIBS KVRRtmpPlugin)
kvr_add_fuzzer(rtmp_service_messages SOURCES fuzz/rtmp_service_messages_fuzz.cpp LIBS KVRRtmpPlugin)
