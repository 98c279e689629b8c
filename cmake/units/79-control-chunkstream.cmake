# The control module's chunk stream writer with its accepting handshake and
# encryption, the administration session interfaces and the session
# transports (in KVRControlUtil).
target_sources(KVRControlUtil PRIVATE
    control/plqmg_control_http/util/zqchunkstream.cpp
    control/plqmg_control_http/util/zqchunkhandshake.cpp
    control/plqmg_control_http/util/ZQNullTransport.cpp
    control/plqmg_control_http/util/WDXClientTransport.cpp)

kvr_add_test(zqchunkstream_test SOURCES tests/control/plqmg_control_http/util/zqchunkstream_test.cpp
    LIBS KVRControlUtil)
kvr_add_test(zqchunkhandshake_test SOURCES tests/control/plqmg_control_http/util/zqchunkhandshake_test.cpp
    LIBS KVRControlUtil OpenSSL::Crypto)
kvr_add_test(zqchunkpeers_test SOURCES tests/control/plqmg_control_http/util/zqchunkpeers_test.cpp
    LIBS KVRControlUtil KVRRtmpClient)
kvr_add_test(zqchunkstream_tshark_test SOURCES tests/control/plqmg_control_http/util/zqchunkstream_tshark_test.cpp
    LIBS KVRControlUtil)
kvr_add_fuzzer(chunk_handshake SOURCES fuzz/chunk_handshake_fuzz.cpp LIBS KVRControlUtil)
kvr_add_bench(ZQChunkOutputStream_bench SOURCES bench/ZQChunkOutputStream_bench.cpp LIBS KVRControlUtil KVRRtmpClient)
kvr_add_test(WDXClientTransport_test SOURCES tests/control/plqmg_control_http/util/WDXClientTransport_test.cpp
    LIBS KVRControlUtil)
