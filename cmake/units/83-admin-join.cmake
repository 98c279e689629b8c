# The administration server's connection factory: HTTP administration
# transports and connections, RTMP administration sessions (in
# KVRControlAdmin), with the end-to-end test of the server driven by curl.
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/session/WDXAdminConnectionFactory.cpp)
kvr_add_test(WDXAdminServerHttp_test SOURCES tests/control/plqmg_control_http/admin/session/WDXAdminServerHttp_test.cpp
    LIBS KVRControlAdmin)
