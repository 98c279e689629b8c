# SIP media in KVRProtoSIP: the RTP wire format, RTP sessions with RFC 4733
# events, the media packets and queue, H.264 packetization.
target_sources(KVRSipCore PRIVATE
    protocols/sip/toolkit/RtpWire.cpp
    protocols/sip/RtpPacket.cpp
    protocols/sip/NALUContainer.cpp
    protocols/sip/Muxer.cpp
    protocols/sip/H264VideoDePacketizer.cpp
    protocols/sip/RTPSession.cpp)

foreach(test Muxer_test H264VideoDePacketizer_test RTPSession_test)
    kvr_add_test(${test} SOURCES tests/protocols/sip/${test}.cpp LIBS KVRSipCore)
    if(TARGET ${test})
        target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
endforeach()

kvr_add_fuzzer(rtp_packet_reader SOURCES fuzz/rtp_packet_reader_fuzz.cpp LIBS KVRSipCore)
kvr_add_fuzzer(h264_depacketizer SOURCES fuzz/h264_depacketizer_fuzz.cpp LIBS KVRSipCore)

# The call leg's media paths over the RTP sessions.
target_sources(KVRSipCore PRIVATE protocols/sip/SipLegMedia.cpp)
kvr_add_test(SipLegMedia_test SOURCES tests/protocols/sip/SipLegMedia_test.cpp LIBS KVRSipCore)
if(TARGET SipLegMedia_test)
    target_include_directories(SipLegMedia_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# The gateway program with the plug-in and the test codec against sipp,
# judged by tshark; decided once every unit has been read.
function(kvr_sip_media_gateway_test)
    if(TARGET KVRMain AND TARGET TestCodec AND KVR_BUILD_TESTS)
        kvr_add_test(SipMediaGateway_test SOURCES tests/protocols/sip/SipMediaGateway_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_TEST_CODEC=$<TARGET_FILE:TestCodec>")
        target_include_directories(SipMediaGateway_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipMediaGateway_test KVRMain KVRProtoSIP KVRDistConf TestCodec)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_media_gateway_test)

# N calls through the legs' media path against a bare UDP relay.
kvr_add_bench(SipMedia_bench SOURCES bench/SipMedia_bench.cpp LIBS KVRSipCore)
if(TARGET SipMedia_bench)
    target_include_directories(SipMedia_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
