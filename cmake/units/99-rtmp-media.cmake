# The media of the RTMP call legs: the jitter buffer, the H.264 decoder
# configuration and received-video buffer, the played and published streams
# with their sinks, and the per-leg stream manager. Part of the plug-in's
# static library; the NM block coder library supplies the rate converter.
target_sources(KVRRtmpPlugin PRIVATE
    protocols/plqmg_proto_rtmp/RTMPMediaClock.cpp
    protocols/plqmg_proto_rtmp/RTMPCodecIds.cpp
    protocols/plqmg_proto_rtmp/bufferQueue.cpp
    protocols/plqmg_proto_rtmp/RTMPVideoConfig.cpp
    protocols/plqmg_proto_rtmp/videoFrameBuffer.cpp
    protocols/plqmg_proto_rtmp/RTMPStreams.cpp
    protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.cpp)
target_link_libraries(KVRRtmpPlugin PUBLIC KVRNMCore)

# Table tests on a stepped clock, with the test codec plug-in (G.711, raw,
# pass-through opus and H264) and the NM and Speex plug-ins of mod/.
function(kvr_rtmp_media_test name)
    kvr_add_test(${name} SOURCES tests/protocols/plqmg_proto_rtmp/media/${name}.cpp LIBS KVRRtmpPlugin
        ENV "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}")
    if(KVR_BUILD_TESTS)
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
        add_dependencies(${name} TestCodec KVRCodecNM KVRCodecSpeex)
    endif()
endfunction()
kvr_rtmp_media_test(RTMPJitterBuffer_test)
kvr_rtmp_media_test(RTMPVideo_test)
kvr_rtmp_media_test(RTMPStreams_test)
kvr_rtmp_media_test(RTMPActiveStreamsManager_test)

kvr_add_fuzzer(rtmp_stream_sink SOURCES fuzz/rtmp_stream_sink_fuzz.cpp LIBS KVRRtmpPlugin)

# The leg's media slots, codec choice, silence rule and activity averaging.
target_sources(KVRRtmpPlugin PRIVATE protocols/plqmg_proto_rtmp/RTMPLegMedia.cpp)
kvr_rtmp_media_test(RTMPLegMedia_test)

# The stream managers against nginx-rtmp on loopback.
kvr_rtmp_media_test(RTMPMediaNginx_test)

# N legs' media slots at 20 ms against bare paced loops of the same run.
kvr_add_bench(RTMPLegMedia_bench SOURCES bench/RTMPLegMedia_bench.cpp LIBS KVRRtmpPlugin)
if(KVR_BUILD_BENCH)
    target_include_directories(RTMPLegMedia_bench PRIVATE ${CMAKE_SOURCE_DIR})
    add_dependencies(RTMPLegMedia_bench TestCodec KVRCodecNM KVRCodecSpeex)
    target_compile_definitions(RTMPLegMedia_bench PRIVATE KVR_TEST_CODEC_PATH="${KVR_TEST_CODEC_PATH}"
        KVR_BINARY_DIR_PATH="${CMAKE_BINARY_DIR}")
endif()

# RTMP legs bridged to test legs against the simulator's net streams.
if(KVR_BUILD_TESTS)
    kvr_add_test(RTMPMediaCalls_test SOURCES tests/protocols/plqmg_proto_rtmp/media/RTMPMediaCalls_test.cpp
        LIBS KVRRtmpPlugin ENV "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}" "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
    target_include_directories(RTMPMediaCalls_test PRIVATE ${CMAKE_SOURCE_DIR})
    add_dependencies(RTMPMediaCalls_test TestCodec TestProtocol)
    set_tests_properties(RTMPMediaCalls_test PROPERTIES TIMEOUT 180)
endif()

# The same legs through the media-server simulator, in a test gateway.
kvr_add_bench(RTMPLegMediaSim_bench SOURCES bench/RTMPLegMediaSim_bench.cpp LIBS KVRRtmpPlugin)
if(KVR_BUILD_BENCH)
    target_include_directories(RTMPLegMediaSim_bench PRIVATE ${CMAKE_SOURCE_DIR})
    add_dependencies(RTMPLegMediaSim_bench TestCodec TestProtocol)
    target_compile_definitions(RTMPLegMediaSim_bench PRIVATE KVR_TEST_CODEC_PATH="${KVR_TEST_CODEC_PATH}"
        KVR_TEST_LEG_MOD_DIR_PATH="${KVR_TEST_LEG_MOD_DIR}" KVR_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}")
endif()

# Whole calls: the simulator's RTMP legs bridged to sipp over SIP, each
# frame transcoded both ways, against the bare coders of the same run.
kvr_add_bench(RTMPSipCalls_bench SOURCES bench/RTMPSipCalls_bench.cpp LIBS KVRRtmpPlugin KVRNMCore)
if(KVR_BUILD_BENCH)
    target_include_directories(RTMPSipCalls_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    add_dependencies(RTMPSipCalls_bench TestCodec TestProtocol KVRProtoSIP KVRCodecNM)
    target_compile_definitions(RTMPSipCalls_bench PRIVATE KVR_TEST_CODEC_PATH="${KVR_TEST_CODEC_PATH}"
        KVR_TEST_LEG_MOD_DIR_PATH="${KVR_TEST_LEG_MOD_DIR}" KVR_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}"
        KVR_SIP_PLUGIN_PATH="$<TARGET_FILE:KVRProtoSIP>" KVR_NM_CODEC_PATH="$<TARGET_FILE:KVRCodecNM>")
endif()
