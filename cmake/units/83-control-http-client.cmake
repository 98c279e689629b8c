# The control plug-in's HTTP client on libcurl (request objects, connector
# with its handle cache and cookie contexts, one transfer) and the gateway
# registration thread. KVRControlHttpClient is the static library the
# control plug-in links.
pkg_check_modules(KVR_HTTPCLIENT_CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(KVRControlHttpClient STATIC
    control/plqmg_control_http/common/http/ZQHttpRequest.cpp
    control/plqmg_control_http/common/http/ZQHttpCurlConnector.cpp
    control/plqmg_control_http/common/http/ZQHttpPerform.cpp
    control/plqmg_control_http/common/http/KVRHttpRegistration.cpp
    control/plqmg_control_http/common/http/ZQHRXSession.cpp)
set_target_properties(KVRControlHttpClient PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(KVRControlHttpClient PUBLIC KVRControlAdmin PRIVATE PkgConfig::KVR_HTTPCLIENT_CURL)

kvr_add_test(ZQHttpClient_test SOURCES tests/control/plqmg_control_http/common/http/ZQHttpClient_test.cpp
    LIBS KVRControlHttpClient)
kvr_add_test(KVRHttpRegistration_test SOURCES tests/control/plqmg_control_http/common/http/KVRHttpRegistration_test.cpp
    LIBS KVRControlHttpClient)
kvr_add_fuzzer(http_response_header SOURCES fuzz/http_response_header_fuzz.cpp LIBS KVRControlHttpClient)
kvr_add_bench(ZQHttpCurlConnector_bench SOURCES bench/ZQHttpCurlConnector_bench.cpp LIBS KVRControlHttpClient)
kvr_add_test(ZQHRXSession_test SOURCES tests/control/plqmg_control_http/common/http/ZQHRXSession_test.cpp
    LIBS KVRControlHttpClient)
kvr_add_test(ZQHttpProxy_test SOURCES tests/control/plqmg_control_http/common/http/ZQHttpProxy_test.cpp
    LIBS KVRControlHttpClient)
