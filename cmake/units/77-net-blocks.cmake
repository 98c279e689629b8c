# Network building blocks: memory blocks and gather lists, object pools,
# messages, the chunk input stream, the channel-security primitives on
# libcrypto, and the control module's message classes (KVRControlUtil, the
# static library the control plug-in links).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
target_link_libraries(KVRCore PRIVATE OpenSSL::Crypto)

target_sources(KVRCore PRIVATE
    platform/zqEnvironment.cpp
    PLQMGUtils/ZQBuffer.cpp
    PLQMGUtils/ZQGatherBuffer.cpp
    PLQMGUtils/ZQIORequest.cpp
    PLQMGUtils/ZQMessage.cpp
    PLQMGUtils/ZQChunkInputStream.cpp
    PLQMGUtils/ZQInputStream.cpp
    PLQMGUtils/ZQChannelSecurity.cpp)

add_library(KVRControlUtil STATIC
    control/plqmg_control_http/util/plqmessage.cpp
    control/plqmg_control_http/util/zqmessage.cpp)
set_target_properties(KVRControlUtil PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRControlUtil PUBLIC KVRCore)

kvr_add_test(ZQEnv_test SOURCES tests/PLQMGUtils/ZQEnv_test.cpp)
kvr_add_test(ZQBuffer_test SOURCES tests/PLQMGUtils/ZQBuffer_test.cpp)
kvr_add_test(ZQGatherBuffer_test SOURCES tests/PLQMGUtils/ZQGatherBuffer_test.cpp)
kvr_add_test(ZQPool_test SOURCES tests/PLQMGUtils/ZQPool_test.cpp)
kvr_add_test(ZQMessage_test SOURCES tests/PLQMGUtils/ZQMessage_test.cpp)
kvr_add_test(ZQInputStream_test SOURCES tests/PLQMGUtils/ZQInputStream_test.cpp)
kvr_add_test(zqmessage_test SOURCES tests/control/plqmg_control_http/util/zqmessage_test.cpp LIBS KVRControlUtil)
kvr_add_test(ZQChannelSecurity_test SOURCES tests/PLQMGUtils/ZQChannelSecurity_test.cpp)

kvr_add_fuzzer(chunk_input_stream SOURCES fuzz/chunk_input_stream_fuzz.cpp)
kvr_add_bench(ZQInputStream_bench SOURCES bench/ZQInputStream_bench.cpp LIBS KVRRtmpClient)
kvr_add_test(ZQInputStreamFfmpeg_test SOURCES tests/PLQMGUtils/ZQInputStreamFfmpeg_test.cpp LIBS KVRRtmpClient)
kvr_add_test(ZQIORequest_test SOURCES tests/PLQMGUtils/ZQIORequest_test.cpp)
