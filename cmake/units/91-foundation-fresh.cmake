# Foundation checks of their own: the string pool's collection in a fresh
# process (one ctest entry per test), and the fuzzer of the address
# settings' file check.
kvr_add_test(ZQStringPoolGCFresh_test SOURCES tests/PLQMGUtils/ZQStringPoolGCFresh_test.cpp
    ENV PLQ_STRING_POOL=8 GTEST_FILTER=ZQStringPoolGCFreshTest.SecondCollectionInAFreshProcessFreesNothing)
if(TARGET ZQStringPoolGCFresh_test)
    add_test(NAME ZQStringPoolGCFresh_logger_test COMMAND ZQStringPoolGCFresh_test)
    set_tests_properties(ZQStringPoolGCFresh_logger_test PROPERTIES
        ENVIRONMENT "PLQ_STRING_POOL=8;GTEST_FILTER=ZQStringPoolGCFreshTest.LoggerFirstUseLeavesNoUnheldInternedStrings"
        LABELS tests/PLQMGUtils
        TIMEOUT 600)
endif()
kvr_add_fuzzer(address_settings_file SOURCES fuzz/address_settings_file_fuzz.cpp)
