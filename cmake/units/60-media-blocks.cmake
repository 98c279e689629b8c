# Media building blocks: the NM block coder, the smoother queue and the
# H.264 byte-stream parser.

# The NM coder is a static PIC library so that the NM codec plug-in and the
# RTMP plug-in can each build it in. Blocks must be reproducible bit for bit,
# so floating-point contraction stays off whatever the toolchain default.
add_library(KVRNMCore STATIC
    codecs/nm/NMTables.cpp
    codecs/nm/NMTransform.cpp
    codecs/nm/NMBitAllocation.cpp
    codecs/nm/NMBlockCoder.cpp
    codecs/nm/NMCoder.cpp)
target_include_directories(KVRNMCore PUBLIC ${CMAKE_SOURCE_DIR})
set_target_properties(KVRNMCore PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(KVRNMCore PRIVATE -ffp-contract=off)

target_sources(KVRCore PRIVATE
    core/SmootherQueue.cpp
    PLQMGUtils/H264ByteStreamParser.cpp)

kvr_add_test(NMTables_test SOURCES tests/codecs/nm/NMTables_test.cpp LIBS KVRNMCore)
kvr_add_test(NMTransform_test SOURCES tests/codecs/nm/NMTransform_test.cpp LIBS KVRNMCore)
kvr_add_test(NMBitAllocation_test SOURCES tests/codecs/nm/NMBitAllocation_test.cpp LIBS KVRNMCore)
kvr_add_test(NMBlockCoder_test SOURCES tests/codecs/nm/NMBlockCoder_test.cpp LIBS KVRNMCore)
kvr_add_test(NMCoder_test SOURCES tests/codecs/nm/NMCoder_test.cpp LIBS KVRNMCore)
kvr_add_test(SmootherQueue_test SOURCES tests/core/SmootherQueue_test.cpp)
kvr_add_test(H264ByteStreamParser_test SOURCES tests/PLQMGUtils/H264ByteStreamParser_test.cpp)

if(KVR_BUILD_BENCH)
    pkg_check_modules(KVR_SPEEX REQUIRED IMPORTED_TARGET speex)
    kvr_add_bench(NMCodec_bench SOURCES bench/NMCodec_bench.cpp LIBS KVRNMCore PkgConfig::KVR_SPEEX)
    kvr_add_bench(H264Parser_bench SOURCES bench/H264Parser_bench.cpp)
endif()
