# Common build settings and helpers shared by every unit file.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(KVR_BUILD_TESTS)
    find_package(GTest REQUIRED)
    enable_testing()
endif()
if(KVR_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

add_compile_options(-Wall -Wextra)
# GCC 12 at -O3 reports "literal" + std::string&& as an overlapping memcpy
# inside libstdc++ (a known false positive, fixed in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
# No build path in what ships: file names in assertions (__FILE__) and the
# debug information name the sources relative to the source tree (and the
# build tree as "build" when it lies elsewhere). scripts/check-build-paths
# checks the result.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" KVR_BINARY_IN_SOURCE)
if(NOT KVR_BINARY_IN_SOURCE)
    add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
if(KVR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # GCC 12's flow analysis gives false maybe-uninitialized reports inside
    # libstdc++ (std::function in <regex>) once the sanitizers instrument it.
    add_compile_options(-Wno-maybe-uninitialized)
endif()
option(KVR_TSAN "Build with ThreadSanitizer" OFF)
if(KVR_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
# Clang's lock analysis over the annotations of PLQMGUtils/ZQThreadAnnotations.h;
# a broken thread rule fails the build.
option(KVR_THREAD_SAFETY "Check the thread-safety annotations (clang)" OFF)
if(KVR_THREAD_SAFETY)
    add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

# Fuzzing build (-DKVR_FUZZ=ON, clang): every library is instrumented for
# libFuzzer's coverage and runs under ASan and UBSan, so each fuzz target
# exercises the very library targets the product links.
option(KVR_FUZZ "Build the libFuzzer targets in fuzz/ (clang, ASan, UBSan)" OFF)
if(KVR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KVR_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(kvr_fuzzers)
    # fuzzers.txt lists every target (name, program, seed folder) for scripts/fuzz.
    function(kvr_write_fuzzer_list)
        get_property(lines GLOBAL PROPERTY KVR_FUZZER_LINES)
        file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${lines}")
    endfunction()
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kvr_write_fuzzer_list)
endif()

if(KVR_BUILD_TESTS)
    # Every test program runs under an object prefix of its own and, under
    # ThreadSanitizer, fails a test on a report in any of its children (so
    # it comes after the sanitizer options above).
    add_library(KVRTestPrefix OBJECT ${CMAKE_SOURCE_DIR}/tests/platform/ObjectPrefixTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/platform/ChildReportTestSupport.cpp)
    target_include_directories(KVRTestPrefix PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(KVRTestPrefix PRIVATE GTest::gtest)
endif()

# Runnable tree: programs, libKVRCore.so, mod/, conf/ side by side.
set(KVR_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(KVR_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# kvr_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <k=v...>])
# One GoogleTest executable registered with ctest, labelled with the folder
# of its first source (tests/protocols/sip): scripts/check-threads picks
# its suites by folder.
function(kvr_add_test name)
    if(NOT KVR_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE KVRCore GTest::gtest GTest::gtest_main GTest::gmock KVRTestPrefix ${T_LIBS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    list(GET T_SOURCES 0 first)
    cmake_path(GET first PARENT_PATH folder)
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "KVR_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVR_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
        LABELS "${folder}"
        TIMEOUT 600)
endfunction()

# kvr_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
# A Google Benchmark program; built by CI, never run as a test.
function(kvr_add_bench name)
    if(NOT KVR_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE KVRCore benchmark::benchmark ${B_LIBS})
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
        BUILD_RPATH "${KVR_DIST_DIR}")
endfunction()

# kvr_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target <name>_fuzz with seeds in fuzz/<name>_seeds; built
# only with KVR_FUZZ=ON (target kvr_fuzzers builds them all) and run by
# scripts/fuzz.
function(kvr_add_fuzzer name)
    if(NOT KVR_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE KVRCore ${F_LIBS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
        BUILD_RPATH "${KVR_DIST_DIR}")
    add_dependencies(kvr_fuzzers ${name}_fuzz)
    set_property(GLOBAL APPEND_STRING PROPERTY KVR_FUZZER_LINES
        "${name} $<TARGET_FILE:${name}_fuzz> ${CMAKE_SOURCE_DIR}/fuzz/${name}_seeds\n")
endfunction()
