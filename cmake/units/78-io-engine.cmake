# The I/O engine on epoll: the completion-port layer and sockets (platform),
# connections, the socket factory, the transport base and the UDP classes
# (KVRCore), and the control module's engine, handles and pool, adaptors,
# monitor and stream URL utilities (KVRControlUtil).
target_sources(KVRCore PRIVATE
    platform/zqSocket.cpp
    platform/zqCompletionPort.cpp
    PLQMGUtils/ZQTransport.cpp
    PLQMGUtils/ZQConnection.cpp
    PLQMGUtils/UDPConnection.cpp
    PLQMGUtils/ZQCommBridge.cpp
    PLQMGUtils/UDPPortAllocator.cpp)

target_sources(KVRControlUtil PRIVATE
    control/plqmg_control_http/util/ZQIOHandle.cpp
    control/plqmg_control_http/util/ZQAsyncIO.cpp
    control/plqmg_control_http/util/ZQProtocolAdaptor.cpp
    control/plqmg_control_http/util/ZQTrackedThread.cpp
    control/plqmg_control_http/util/UDPSession.cpp
    control/plqmg_control_http/util/WDXMonitor.cpp
    control/plqmg_control_http/util/ZQStreamUrl.cpp)

if(KVR_BUILD_TESTS)
    add_executable(ZQAsyncIO_child tests/control/plqmg_control_http/util/ZQAsyncIO_child.cpp)
    target_link_libraries(ZQAsyncIO_child PRIVATE KVRControlUtil)
    set_target_properties(ZQAsyncIO_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(ZQAsyncIO_test SOURCES tests/control/plqmg_control_http/util/ZQAsyncIO_test.cpp
    LIBS KVRControlUtil ENV "KVR_ASYNCIO_CHILD=$<TARGET_FILE:ZQAsyncIO_child>")
if(KVR_BUILD_TESTS)
    add_dependencies(ZQAsyncIO_test ZQAsyncIO_child)
endif()
kvr_add_test(ZQIOHandle_test SOURCES tests/control/plqmg_control_http/util/ZQIOHandle_test.cpp LIBS KVRControlUtil)
kvr_add_test(ZQStreamUrl_test SOURCES tests/control/plqmg_control_http/util/ZQStreamUrl_test.cpp LIBS KVRControlUtil)
kvr_add_test(WDXMonitor_test SOURCES tests/control/plqmg_control_http/util/WDXMonitor_test.cpp LIBS KVRControlUtil)
kvr_add_test(ZQCommBridge_test SOURCES tests/PLQMGUtils/ZQCommBridge_test.cpp)
kvr_add_test(ZQTransport_test SOURCES tests/PLQMGUtils/ZQTransport_test.cpp)
kvr_add_test(UDPSession_test SOURCES tests/control/plqmg_control_http/util/UDPSession_test.cpp LIBS KVRControlUtil)
kvr_add_test(UDPPortAllocator_test SOURCES tests/PLQMGUtils/UDPPortAllocator_test.cpp
    ENV "KVR_ASYNCIO_CHILD=$<TARGET_FILE:ZQAsyncIO_child>")
if(KVR_BUILD_TESTS)
    add_dependencies(UDPPortAllocator_test ZQAsyncIO_child)
endif()
kvr_add_fuzzer(stream_url SOURCES fuzz/stream_url_fuzz.cpp LIBS KVRControlUtil)
kvr_add_bench(ZQAsyncIO_bench SOURCES bench/ZQAsyncIO_bench.cpp LIBS KVRControlUtil)
