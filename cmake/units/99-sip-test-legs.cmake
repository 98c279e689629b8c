# The media test legs as a module KVRMain loads, and the SIP calls bridged
# to them through the gateway program. The module is the tests' own: it is
# built outside dist/mod and copied into a test's temporary gateway tree.
if(KVR_BUILD_TESTS)
    set(KVR_TEST_LEG_MODULE_DIR ${CMAKE_BINARY_DIR}/tests/mod-calltestlegs)
    add_library(CallTestLegModule MODULE tests/core/plugins/CallTestLegModule.cpp)
    target_link_libraries(CallTestLegModule PRIVATE KVRCore)
    target_include_directories(CallTestLegModule PRIVATE ${CMAKE_SOURCE_DIR})
    set_target_properties(CallTestLegModule PROPERTIES
        PREFIX ""
        SUFFIX ".so"
        LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_LEG_MODULE_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()

function(kvr_sip_test_legs_test)
    if(TARGET KVRMain AND TARGET TestCodec AND TARGET CallTestLegModule AND KVR_BUILD_TESTS)
        kvr_add_test(SipTestLegBridge_test SOURCES tests/protocols/sip/SipTestLegBridge_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_TEST_CODEC=$<TARGET_FILE:TestCodec>"
                "KVR_TEST_LEG_MODULE=$<TARGET_FILE:CallTestLegModule>")
        target_include_directories(SipTestLegBridge_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipTestLegBridge_test KVRMain KVRProtoSIP KVRDistConf TestCodec CallTestLegModule)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_test_legs_test)
