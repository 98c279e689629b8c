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
