# Pattern matching of workflow conditions on PCRE2.
pkg_check_modules(KVR_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(KVRCore PRIVATE PkgConfig::KVR_PCRE2)

target_sources(KVRCore PRIVATE
    platform/zqRegex.cpp
    core/KVRRegex.cpp)

kvr_add_test(KVRRegex_test SOURCES tests/core/KVRRegex_test.cpp)
