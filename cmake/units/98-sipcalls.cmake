# SIP calls in KVRProtoSIP: the SDP model and offer-answer engine of the
# toolkit layer, the SDP sessions of the calls.
target_sources(KVRSipCore PRIVATE
    protocols/sip/toolkit/SdpMessage.cpp
    protocols/sip/toolkit/OfferAnswer.cpp
    protocols/sip/SDPSession.cpp)

foreach(test SdpOfferAnswer_test SDPSession_test)
    kvr_add_test(${test} SOURCES tests/protocols/sip/${test}.cpp LIBS KVRSipCore)
    if(TARGET ${test})
        target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
endforeach()

kvr_add_fuzzer(sdp_offer_answer SOURCES fuzz/sdp_offer_answer_fuzz.cpp LIBS KVRSipCore)

# The call tables and the media port allocator.
target_sources(KVRCore PRIVATE platform/zqUdpSocket.cpp)
target_sources(KVRSipCore PRIVATE
    protocols/sip/callLegSession.cpp
    protocols/sip/CallSessionManager.cpp
    protocols/sip/SIPCallLeg.cpp
    protocols/sip/SipCallEvents.cpp)
kvr_add_test(CallSessionManager_test SOURCES tests/protocols/sip/CallSessionManager_test.cpp LIBS KVRSipCore)
if(TARGET CallSessionManager_test)
    target_include_directories(CallSessionManager_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
# Incoming calls on the stack thread of this process with the core's runtime.
kvr_add_test(SipCallStart_test SOURCES tests/protocols/sip/SipCallStart_test.cpp LIBS KVRSipCore)
if(TARGET SipCallStart_test)
    target_include_directories(SipCallStart_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# Calls through the gateway program against sipp.
function(kvr_sip_calls_test)
    if(TARGET KVRMain AND KVR_BUILD_TESTS)
        kvr_add_test(SipCalls_test SOURCES tests/protocols/sip/SipCalls_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}")
        target_include_directories(SipCalls_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipCalls_test KVRMain KVRProtoSIP KVRDistConf TestCodec)
        # The shipped Speex plug-in, for the call that needs no further codec.
        if(TARGET KVRCodecSpeex)
            add_dependencies(SipCalls_test KVRCodecSpeex)
        endif()
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_calls_test)

kvr_add_test(SipCallLeg_test SOURCES tests/protocols/sip/SipCallLeg_test.cpp LIBS KVRSipCore)
if(TARGET SipCallLeg_test)
    target_include_directories(SipCallLeg_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# Calls per second through the gateway (bridged to sipp) beside sipp to sipp.
function(kvr_sip_calls_bench)
    if(TARGET KVRMain AND KVR_BUILD_BENCH AND TARGET TestCodec)
        kvr_add_bench(SipCalls_bench SOURCES bench/SipCalls_bench.cpp)
        target_include_directories(SipCalls_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_compile_definitions(SipCalls_bench PRIVATE
            "KVR_BENCH_MAIN_EXE=\"$<TARGET_FILE:KVRMain>\""
            "KVR_BENCH_SIP_PLUGIN=\"$<TARGET_FILE:KVRProtoSIP>\""
            "KVR_BENCH_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\""
            "KVR_BENCH_TEST_CODEC=\"${KVR_TEST_CODEC_PATH}\"")
        add_dependencies(SipCalls_bench KVRMain KVRProtoSIP KVRDistConf TestCodec)
        # The memory soak (long: scripts/bench only).
        kvr_add_bench(SipSoak_bench SOURCES bench/SipSoak_bench.cpp)
        target_include_directories(SipSoak_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_compile_definitions(SipSoak_bench PRIVATE
            "KVR_BENCH_MAIN_EXE=\"$<TARGET_FILE:KVRMain>\""
            "KVR_BENCH_SIP_PLUGIN=\"$<TARGET_FILE:KVRProtoSIP>\""
            "KVR_BENCH_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\""
            "KVR_BENCH_TEST_CODEC=\"${KVR_TEST_CODEC_PATH}\"")
        add_dependencies(SipSoak_bench KVRMain KVRProtoSIP KVRDistConf TestCodec)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_calls_bench)

# Three gateways, each under its master in a network namespace of the test,
# behind kamailio's dispatcher.
function(kvr_sip_dispatcher_test)
    if(TARGET KVRMain AND TARGET KVRMaster AND KVR_BUILD_TESTS)
        kvr_add_test(SipDispatcher_test SOURCES tests/protocols/sip/SipDispatcher_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_MASTER_EXE=$<TARGET_FILE:KVRMaster>" "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}")
        target_include_directories(SipDispatcher_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipDispatcher_test KVRMain KVRMaster KVRProtoSIP KVRDistConf TestCodec)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_dispatcher_test)

# Calls through the gateway under reloads and at its leg limit, with the
# administration plug-in for kvrCommand.
function(kvr_sip_call_load_test)
    if(TARGET KVRMain AND TARGET KVRControlHttp AND KVR_BUILD_TESTS)
        kvr_add_test(SipCallLoad_test SOURCES tests/protocols/sip/SipCallLoad_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_CONTROL_PLUGIN=$<TARGET_FILE:KVRControlHttp>" "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}")
        target_include_directories(SipCallLoad_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipCallLoad_test KVRMain KVRProtoSIP KVRControlHttp KVRDistConf TestCodec)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_call_load_test)

kvr_add_test(CallSetupGauge_test SOURCES tests/protocols/sip/CallSetupGauge_test.cpp LIBS KVRSipCore)
if(TARGET CallSetupGauge_test)
    target_include_directories(CallSetupGauge_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
