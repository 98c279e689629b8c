# sipstackcfg: the standalone SIP stack configuration library. It includes
# only from platform/ (the few platform sources it needs are built into it)
# and exports its plain C names only, through a version script.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

add_library(sipstackcfgObjects OBJECT
    sipstackcfg/sstToolkit.cpp
    sipstackcfg/sstMessage.cpp
    sipstackcfg/sipstackcfgText.cpp
    sipstackcfg/sipstackcfgMd5.cpp
    sipstackcfg/sipstackcfgAddress.cpp
    sipstackcfg/sipstackcfgReader.cpp
    sipstackcfg/sipstackcfgWatchdog.cpp
    sipstackcfg/sipstackcfgAka.cpp
    sipstackcfg/sipstackcfgRegExp.cpp
    platform/zqClock.cpp
    platform/zqPthread.cpp
    platform/zqSleep.cpp
    platform/zqRandom.cpp)
target_include_directories(sipstackcfgObjects PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sipstackcfgObjects PUBLIC OpenSSL::Crypto Threads::Threads)
# Plain C behind the interface: no exceptions cross it, and none are used.
target_compile_options(sipstackcfgObjects PRIVATE -fno-exceptions -fno-rtti)
set_target_properties(sipstackcfgObjects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

add_library(sipstackcfg SHARED $<TARGET_OBJECTS:sipstackcfgObjects>)
target_include_directories(sipstackcfg PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sipstackcfg PRIVATE OpenSSL::Crypto Threads::Threads)
target_link_options(sipstackcfg PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/sipstackcfg/sipstackcfg.map)
if(NOT KVR_FUZZ)
    # clang leaves the sanitizer runtime to the fuzzing program, so only the
    # other builds can ask for every symbol to be resolved here.
    target_link_options(sipstackcfg PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(sipstackcfg PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KVR_DIST_DIR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/sipstackcfg/sipstackcfg.map)

set(KVR_SSC_TEST_DIR tests/sipstackcfg)
kvr_add_test(sipstackcfgText_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgText_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgMd5_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgMd5_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgAddress_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgAddress_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgReader_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgReader_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgWatchdog_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgWatchdog_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgRegExp_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgRegExp_test.cpp LIBS sipstackcfg)
kvr_add_test(sipstackcfgExports_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgExports_test.cpp LIBS sipstackcfg
    ENV "SIPSTACKCFG_LIBRARY=$<TARGET_FILE:sipstackcfg>")
# The AKA tests reach the Milenage functions beneath the exports, so they
# are built from the library's objects; the OP comes from the environment in
# one and is missing in the other.
kvr_add_test(sipstackcfgAka_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgAka_test.cpp LIBS sipstackcfgObjects
    ENV "SIPSTACKCFG_AKA_OP=cdc202d5123e20f62b6d676ac72cb318")
# The encoders are fed records made by the toolkit layer's readers, beneath
# the exports, so this test is built from the library's objects too.
kvr_add_test(sipstackcfgEncode_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgEncode_test.cpp LIBS sipstackcfgObjects)
kvr_add_test(sipstackcfgAkaNoOp_test SOURCES ${KVR_SSC_TEST_DIR}/sipstackcfgAkaNoOp_test.cpp LIBS sipstackcfg)

kvr_add_fuzzer(sipstackcfg_buffer SOURCES fuzz/sipstackcfg_buffer_fuzz.cpp LIBS sipstackcfg)
kvr_add_fuzzer(sipstackcfg_addrlist SOURCES fuzz/sipstackcfg_addrlist_fuzz.cpp LIBS sipstackcfg)
kvr_add_fuzzer(sipstackcfg_addrrange SOURCES fuzz/sipstackcfg_addrrange_fuzz.cpp LIBS sipstackcfg)
kvr_add_fuzzer(sipstackcfg_logfilter SOURCES fuzz/sipstackcfg_logfilter_fuzz.cpp LIBS sipstackcfg)
kvr_add_fuzzer(sipstackcfg_records SOURCES fuzz/sipstackcfg_records_fuzz.cpp LIBS sipstackcfgObjects)
