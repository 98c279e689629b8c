# The RTMP plug-in KVRProtoRTMP (mod/KVRProtoRTMP.so): call-control messages
# and their codec, cause texts, rtmp.xml and profiles, connections by
# category, the connection manager with its message thread, the services'
# lifecycle and the loader with its commands. Everything but the entry goes
# into a static library for the tests.
add_library(KVRRtmpPlugin STATIC
    protocols/plqmg_proto_rtmp/RtmpMGMessage.cpp
    protocols/plqmg_proto_rtmp/RtmpCauseTable.cpp)
set_target_properties(KVRRtmpPlugin PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRRtmpPlugin PUBLIC KVRRtmpClient KVRCore)

set(KVR_RTMP_PLUGIN_TEST_DIR tests/protocols/plqmg_proto_rtmp/plugin)
kvr_add_test(RtmpMGMessage_test SOURCES ${KVR_RTMP_PLUGIN_TEST_DIR}/RtmpMGMessage_test.cpp LIBS KVRRtmpPlugin)
