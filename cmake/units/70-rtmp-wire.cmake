# RTMP client library, wire layer: handshake, chunk reader and writer with
# flow control, AMF0 values and commands, URL parsing. A static library the
# RTMP plug-in links.
add_library(KVRRtmpClient STATIC
    protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpHandshake.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.cpp
    protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.cpp
    protocols/plqmg_proto_rtmp/rtmp/AmfValue.cpp
    protocols/plqmg_proto_rtmp/rtmp/AmfStream.cpp
    protocols/plqmg_proto_rtmp/rtmp/AmfCommand.cpp
    protocols/plqmg_proto_rtmp/rtmp/ParsedUrl.cpp)
set_target_properties(KVRRtmpClient PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRRtmpClient PUBLIC KVRCore)

set(KVR_RTMP_TEST_DIR tests/protocols/plqmg_proto_rtmp/rtmp)
kvr_add_test(RtmpChunkReader_test SOURCES ${KVR_RTMP_TEST_DIR}/RtmpChunkReader_test.cpp LIBS KVRRtmpClient)
kvr_add_test(RtmpChunkWriter_test SOURCES ${KVR_RTMP_TEST_DIR}/RtmpChunkWriter_test.cpp LIBS KVRRtmpClient)
kvr_add_test(AmfStream_test SOURCES ${KVR_RTMP_TEST_DIR}/AmfStream_test.cpp LIBS KVRRtmpClient)
kvr_add_test(AmfCommand_test SOURCES ${KVR_RTMP_TEST_DIR}/AmfCommand_test.cpp LIBS KVRRtmpClient)
kvr_add_test(ParsedUrl_test SOURCES ${KVR_RTMP_TEST_DIR}/ParsedUrl_test.cpp LIBS KVRRtmpClient)
kvr_add_test(RtmpNginx_test SOURCES ${KVR_RTMP_TEST_DIR}/RtmpNginx_test.cpp LIBS KVRRtmpClient)

kvr_add_bench(RtmpChunk_bench SOURCES bench/RtmpChunk_bench.cpp LIBS KVRRtmpClient)

kvr_add_fuzzer(rtmp_chunk_reader SOURCES fuzz/rtmp_chunk_reader_fuzz.cpp LIBS KVRRtmpClient)
kvr_add_fuzzer(rtmp_amf_reader SOURCES fuzz/rtmp_amf_reader_fuzz.cpp LIBS KVRRtmpClient)
