# Workflows and media: the XML workflow, the leg-control application nodes,
# the call-leg media path and the FLV audio dump writer, with the test codec
# plug-in (G.711 mu-law and A-law, raw PCM, pass-through opus and H264).
target_sources(KVRCore PRIVATE
    core/PLQMGWorkFlow.cpp
    core/PLQMGAppNodesHelper.cpp
    core/PLQMGCallLegMedia.cpp
    core/KVRFLVWriter.cpp)

if(KVR_BUILD_TESTS OR KVR_BUILD_BENCH)
    # Loaded by path through the plug-in manager; never part of mod/.
    set(KVR_TEST_CODEC_DIR ${CMAKE_BINARY_DIR}/tests/mod-testcodec)
    add_library(TestCodec MODULE tests/core/plugins/TestCodec.cpp)
    target_link_libraries(TestCodec PRIVATE KVRCore)
    set_target_properties(TestCodec PROPERTIES
        PREFIX ""
        SUFFIX ".so"
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_CODEC_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
    set(KVR_TEST_CODEC_PATH ${KVR_TEST_CODEC_DIR}/TestCodec.so)
endif()

function(kvr_media_test name)
    kvr_add_test(${name} SOURCES tests/core/${name}.cpp ${ARGN}
        ENV "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}" "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
    if(KVR_BUILD_TESTS)
        add_dependencies(${name} TestCodec)
    endif()
endfunction()

kvr_add_test(TestCodec_test SOURCES tests/core/plugins/TestCodec_test.cpp
    ENV "KVR_TEST_CODEC=${KVR_TEST_CODEC_PATH}")
if(KVR_BUILD_TESTS)
    add_dependencies(TestCodec_test TestCodec)
endif()
kvr_media_test(PLQMGWorkFlow_test)
kvr_media_test(PLQMGAppNodesHelper_test LIBS TestProtocol)
kvr_media_test(PLQMGCallLegMedia_test)
kvr_media_test(KVRFLVWriter_test)

kvr_add_bench(KVRMediaPath_bench SOURCES bench/KVRMediaPath_bench.cpp)
if(KVR_BUILD_BENCH)
    add_dependencies(KVRMediaPath_bench TestCodec)
    target_compile_definitions(KVRMediaPath_bench PRIVATE KVR_TEST_CODEC_PATH="${KVR_TEST_CODEC_PATH}")
endif()
