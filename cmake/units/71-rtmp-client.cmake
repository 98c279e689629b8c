# RTMP client library above the wire layer: TCP sockets (platform), the
# RTMP-over-HTTP tunnel on libcurl, the connection engine, net connections,
# net streams and remote shared objects.
pkg_check_modules(KVR_CURL REQUIRED IMPORTED_TARGET libcurl)

target_sources(KVRCore PRIVATE platform/zqTcpClient.cpp)

target_sources(KVRRtmpClient PRIVATE
    protocols/plqmg_proto_rtmp/rtmp/RtmpSendQueue.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmptTunnel.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpSession.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.cpp
    protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.cpp
    protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.cpp
    protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.cpp)
target_link_libraries(KVRRtmpClient PRIVATE PkgConfig::KVR_CURL)

kvr_add_test(WdxNetConnection_test SOURCES ${KVR_RTMP_TEST_DIR}/WdxNetConnection_test.cpp LIBS KVRRtmpClient)
kvr_add_test(WdxNetStream_test SOURCES ${KVR_RTMP_TEST_DIR}/WdxNetStream_test.cpp LIBS KVRRtmpClient)
kvr_add_test(RtmptTunnel_test SOURCES ${KVR_RTMP_TEST_DIR}/RtmptTunnel_test.cpp LIBS KVRRtmpClient)
kvr_add_test(WdxSharedObject_test SOURCES ${KVR_RTMP_TEST_DIR}/WdxSharedObject_test.cpp LIBS KVRRtmpClient)

kvr_add_fuzzer(rtmp_shared_object SOURCES fuzz/rtmp_shared_object_fuzz.cpp LIBS KVRRtmpClient)
kvr_add_fuzzer(rtmp_stream0_dispatch SOURCES fuzz/rtmp_stream0_dispatch_fuzz.cpp LIBS KVRRtmpClient)
kvr_add_fuzzer(rtmpt_response SOURCES fuzz/rtmpt_response_fuzz.cpp LIBS KVRRtmpClient)

kvr_add_bench(RtmpClient_bench SOURCES bench/RtmpClient_bench.cpp LIBS KVRRtmpClient)
if(TARGET RtmpClient_bench)
    target_compile_definitions(RtmpClient_bench PRIVATE KVR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
