# Reference-counted objects, exceptions and the string-keyed table.
target_sources(KVRCore PRIVATE
    PLQMGUtils/ZQObject.cpp
    PLQMGUtils/ZQException.cpp
    PLQMGUtils/KVRTHash.cpp)

kvr_add_test(ZQObject_test SOURCES tests/PLQMGUtils/ZQObject_test.cpp)
kvr_add_test(KVRTHash_test SOURCES tests/PLQMGUtils/KVRTHash_test.cpp)

if(KVR_BUILD_TESTS)
    # A shared object of its own, so exceptions cross a library boundary.
    add_library(KvrTestExceptionThrower SHARED tests/PLQMGUtils/ExceptionThrower.cpp)
    target_link_libraries(KvrTestExceptionThrower PRIVATE KVRCore)
    set_target_properties(KvrTestExceptionThrower PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(ZQException_test SOURCES tests/PLQMGUtils/ZQException_test.cpp LIBS KvrTestExceptionThrower)
