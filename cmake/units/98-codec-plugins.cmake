# The codec plug-ins KVRCodecSpeex.so (Speex on libspeex) and KVRCodecNM.so
# (NM and NM at 22.05 kHz, with the NM block coder built in), unversioned
# modules in the runnable tree's mod/, exporting only registerPlugins; and
# the sample-rate converter of the NM block coder library, which the RTMP
# side reuses.
target_sources(KVRNMCore PRIVATE codecs/nm/NMResampler.cpp)

pkg_check_modules(KVR_SPEEX_LIB REQUIRED IMPORTED_TARGET speex)

function(kvr_codec_plugin name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${P_SOURCES})
    target_link_libraries(${name} PRIVATE KVRCore ${P_LIBS})
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        SUFFIX ".so"
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${KVR_DIST_DIR}/mod
        BUILD_RPATH "$ORIGIN/.."
        INSTALL_RPATH "$ORIGIN/..")
    # Only the entry point leaves the module, also for what static
    # libraries built into it would export.
    target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL")
endfunction()

kvr_codec_plugin(KVRCodecSpeex SOURCES codecs/speex/SpeexCodec.cpp codecs/speex/SpeexPlugin.cpp
    LIBS PkgConfig::KVR_SPEEX_LIB)
kvr_codec_plugin(KVRCodecNM SOURCES codecs/nm/NMCodec.cpp codecs/nm/NMPlugin.cpp LIBS KVRNMCore)

# The plug-in tests load the modules from the runnable tree's mod/.
function(kvr_codec_plugin_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PLUGINS" ${ARGN})
    kvr_add_test(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
    if(KVR_BUILD_TESTS)
        add_dependencies(${name} ${T_PLUGINS})
    endif()
endfunction()

kvr_add_test(NMResampler_test SOURCES tests/codecs/nm/NMResampler_test.cpp LIBS KVRNMCore)
kvr_codec_plugin_test(NMCodec_test SOURCES tests/codecs/nm/NMCodec_test.cpp LIBS KVRNMCore PLUGINS KVRCodecNM)
kvr_codec_plugin_test(SpeexCodec_test SOURCES tests/codecs/speex/SpeexCodec_test.cpp
    LIBS PkgConfig::KVR_SPEEX_LIB PLUGINS KVRCodecSpeex)

# Frame durations on the core's media path, taken from the PCM they carry.
kvr_add_test(PLQMGCallLegMediaDuration_test SOURCES tests/core/PLQMGCallLegMediaDuration_test.cpp)
# Playback of NM 22.05 kHz audio paced by what it decodes to.
if(KVR_BUILD_TESTS)
    add_dependencies(KVRMediaAppNodes_test KVRCodecNM)
endif()

# The gateway program loading both plug-ins from a copy of the runnable tree.
kvr_codec_plugin_test(CodecPluginsMain_test SOURCES tests/codecs/CodecPluginsMain_test.cpp
    PLUGINS KVRCodecSpeex KVRCodecNM KVRMain)
if(KVR_BUILD_TESTS)
    set_property(TEST CodecPluginsMain_test APPEND PROPERTY ENVIRONMENT "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>")
endif()

# Decoding coded audio from peers.
kvr_add_fuzzer(codec_decode SOURCES fuzz/codec_decode_fuzz.cpp codecs/speex/SpeexCodec.cpp codecs/nm/NMCodec.cpp
    LIBS KVRNMCore PkgConfig::KVR_SPEEX_LIB)

# Plug-in cost over the bare coders, the plug-ins loaded from mod/.
kvr_add_bench(CodecPlugins_bench SOURCES bench/CodecPlugins_bench.cpp LIBS KVRNMCore PkgConfig::KVR_SPEEX_LIB)
if(KVR_BUILD_BENCH)
    add_dependencies(CodecPlugins_bench KVRCodecSpeex KVRCodecNM)
    target_compile_definitions(CodecPlugins_bench PRIVATE KVR_MOD_DIR_PATH="${KVR_DIST_DIR}/mod")
endif()
