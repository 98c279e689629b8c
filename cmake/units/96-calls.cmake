# Calls: the bridge and its audio relay, the media application nodes and
# the built-in application nodes and console commands.
target_sources(KVRCore PRIVATE
    core/KVRBridge.cpp
    core/KVRMediaAppNodes.cpp
    core/PLQMGBasicAppNodes.cpp)

# Real calls between test legs (tests/core/CallTestLegs.h) on the runtime
# started with the test protocol's module directory and the test codecs.
kvr_media_test(KVRBridge_test LIBS TestProtocol)
kvr_media_test(KVRMediaAppNodes_test LIBS TestProtocol)

# The commands in this process, and through the gateway program with the
# test protocol in mod/.
kvr_media_test(PLQMGBasicAppNodes_test LIBS TestProtocol)
if(KVR_BUILD_TESTS)
    set_property(TEST PLQMGBasicAppNodes_test APPEND PROPERTY ENVIRONMENT "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>")
    add_dependencies(PLQMGBasicAppNodes_test KVRMain)
endif()

kvr_add_bench(KVRBridge_bench SOURCES bench/KVRBridge_bench.cpp LIBS TestProtocol)
if(KVR_BUILD_BENCH)
    add_dependencies(KVRBridge_bench TestCodec)
    target_compile_definitions(KVRBridge_bench PRIVATE KVR_TEST_CODEC_PATH="${KVR_TEST_CODEC_PATH}"
        KVR_TEST_LEG_MOD_DIR_PATH="${KVR_TEST_LEG_MOD_DIR}")
endif()

# Judged against the wall clock (frame pacing, prompts played in real
# time): run alone, so that other tests' load does not stretch their gaps.
if(KVR_BUILD_TESTS)
    set_tests_properties(KVRBridge_test KVRMediaAppNodes_test PROPERTIES RUN_SERIAL TRUE)
endif()
