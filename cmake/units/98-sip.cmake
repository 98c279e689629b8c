# The SIP plug-in KVRProtoSIP (mod/KVRProtoSIP.so): the toolkit layer on
# libre, the SIP manager with its stack thread, sip.xml and the profiles, the
# keep-alive and the requests outside a dialog. The platform pieces it needs
# (interface addresses, the route toward a peer, DNS A queries) go into
# KVRCore.
target_sources(KVRCore PRIVATE
    platform/zqIfAddrs.cpp
    platform/zqUdpRoute.cpp
    platform/zqSocketStamp.cpp
    platform/zqMemTrim.cpp
    platform/zqDnsQuery.cpp)
find_library(KVR_RESOLV_LIB resolv REQUIRED)
target_link_libraries(KVRCore PRIVATE ${KVR_RESOLV_LIB})

pkg_check_modules(LIBRE REQUIRED IMPORTED_TARGET libre)
# The toolkit reads libre's private layout and defines some of its functions
# (protocols/sip/toolkit/LibreAdaptation.h), as this version of libre has
# them; another version may lay them out otherwise.
set(KVR_LIBRE_LAYOUT_VERSION 1.1.0)
if(NOT LIBRE_VERSION VERSION_EQUAL KVR_LIBRE_LAYOUT_VERSION)
    message(FATAL_ERROR "libre ${LIBRE_VERSION} was found, but the SIP toolkit reads libre's private layout as "
        "libre ${KVR_LIBRE_LAYOUT_VERSION} has it. Check the offsets and the functions the plug-in defines in "
        "protocols/sip/toolkit/LibreAdaptation.h against libre ${LIBRE_VERSION}, then change "
        "KVR_LIBRE_LAYOUT_VERSION in cmake/units/98-sip.cmake.")
endif()

# Everything but the entry, for the plug-in and the tests.
add_library(KVRSipCore STATIC
    protocols/sip/toolkit/SipStack.cpp
    protocols/sip/toolkit/StackLoop.cpp
    protocols/sip/toolkit/StackIntake.cpp
    protocols/sip/toolkit/StackShedding.cpp
    protocols/sip/toolkit/LagClock.cpp
    protocols/sip/toolkit/StackOffline.cpp
    protocols/sip/toolkit/ServerTransaction.cpp
    protocols/sip/toolkit/ClientTransaction.cpp
    protocols/sip/toolkit/RegClient.cpp
    protocols/sip/toolkit/CallLeg.cpp
    protocols/sip/toolkit/SipMessage.cpp
    protocols/sip/toolkit/SipTimer.cpp
    protocols/sip/toolkit/SipText.cpp
    protocols/sip/toolkit/MessageCheck.cpp
    protocols/sip/toolkit/UdpIntake.cpp
    protocols/sip/toolkit/TcpIntake.cpp
    protocols/sip/toolkit/LibreAdaptation.cpp
    protocols/sip/toolkit/TimerWheel.cpp
    protocols/sip/toolkit/LoadMeter.cpp
    protocols/sip/SipResolver.cpp
    protocols/sip/SipHelpers.cpp
    protocols/sip/SipStackLog.cpp
    protocols/sip/sipProfile.cpp
    protocols/sip/ConfigReader.cpp
    protocols/sip/sipManager.cpp
    protocols/sip/SipTransactionManager.cpp
    protocols/sip/SipDigest.cpp
    protocols/sip/SipRegistrar.cpp
    protocols/sip/SipGuessLimiter.cpp
    protocols/sip/RegisterSessionManager.cpp)
set_target_properties(KVRSipCore PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(KVRSipCore PRIVATE HAVE_INTTYPES_H)
target_link_libraries(KVRSipCore PUBLIC KVRCore PRIVATE PkgConfig::LIBRE OpenSSL::Crypto)

add_library(KVRProtoSIP MODULE protocols/sip/SIPLoader.cpp)
target_link_libraries(KVRProtoSIP PRIVATE KVRSipCore)
target_link_options(KVRProtoSIP PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/protocols/sip/KVRProtoSIP.map")
set_property(TARGET KVRProtoSIP APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/protocols/sip/KVRProtoSIP.map)
set_target_properties(KVRProtoSIP PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${KVR_MOD_DIR}
    BUILD_RPATH "$ORIGIN/.."
    INSTALL_RPATH "$ORIGIN/..")

set(KVR_SIP_TEST_DIR tests/protocols/sip)
foreach(test SipHelpers_test SipStackLog_test ConfigReader_test sipManager_test SipStack_test SipMessageCheck_test
        SipKeepAlive_test SipDigest_test SipRegistrar_test RegisterSessionManager_test SipResolver_test SipLoad_test
        LagClock_test StackShedding_test StackIntake_test SipManagerShutdown_test)
    kvr_add_test(${test} SOURCES ${KVR_SIP_TEST_DIR}/${test}.cpp LIBS KVRSipCore)
    if(TARGET ${test})
        target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
endforeach()

# The gateway program with the plug-in, against sipp, sipsak and kamailio;
# decided once every unit has been read (KVRMain is another unit's).
function(kvr_sip_gateway_test)
    if(TARGET KVRMain AND KVR_BUILD_TESTS)
        # A plug-in whose unload holds the shutdown until an INVITE has
        # reached the SIP stack (tests/core/plugins/TestPlugin.cpp).
        kvr_test_plugin(KVRTestUnloadAwaitsInvite KVR_TEST_PLUGIN_NAME="awaitsinvite"
            "KVR_TEST_UNLOAD_AWAITS=\"Call taken on the default profile\"")
        kvr_add_test(SipGateway_test SOURCES tests/protocols/sip/SipGateway_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_SIP_PLUGIN=$<TARGET_FILE:KVRProtoSIP>"
                "KVR_TEST_UNLOAD_GATE=$<TARGET_FILE:KVRTestUnloadAwaitsInvite>")
        target_include_directories(SipGateway_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(SipGateway_test KVRMain KVRProtoSIP KVRDistConf KVRTestUnloadAwaitsInvite)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_gateway_test)

kvr_add_fuzzer(sip_message SOURCES fuzz/sip_message_fuzz.cpp LIBS KVRSipCore)
kvr_add_fuzzer(sip_tcp_stream SOURCES fuzz/sip_tcp_stream_fuzz.cpp LIBS KVRSipCore)

kvr_add_test(SIPLoader_test SOURCES tests/protocols/sip/SIPLoader_test.cpp protocols/sip/SIPLoader.cpp
    LIBS KVRSipCore)
if(TARGET SIPLoader_test)
    target_include_directories(SIPLoader_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# The registrar's REGISTER rate beside kamailio's (sipp against both).
function(kvr_sip_registrar_bench)
    if(TARGET KVRMain AND KVR_BUILD_BENCH)
        kvr_add_bench(SipRegistrar_bench SOURCES bench/SipRegistrar_bench.cpp)
        target_include_directories(SipRegistrar_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_compile_definitions(SipRegistrar_bench PRIVATE
            "KVR_BENCH_MAIN_EXE=\"$<TARGET_FILE:KVRMain>\""
            "KVR_BENCH_SIP_PLUGIN=\"$<TARGET_FILE:KVRProtoSIP>\""
            "KVR_BENCH_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
        add_dependencies(SipRegistrar_bench KVRMain KVRProtoSIP KVRDistConf)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_sip_registrar_bench)
