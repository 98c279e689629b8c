# The administration connections: the RTMP administration client, session
# and log streams, and the HTTP administration connection with its table
# (in KVRControlAdmin).
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/session/IWDXAdminSession.cpp
    control/plqmg_control_http/admin/session/WDXAdminClient.cpp
    control/plqmg_control_http/admin/session/WDXSessionLogin.cpp
    control/plqmg_control_http/admin/session/WDXAdminStream.cpp
    control/plqmg_control_http/admin/session/WDXClientSession.cpp
    control/plqmg_control_http/admin/session/WDXAdminServerServices.cpp
    control/plqmg_control_http/admin/http/WDXHttpAdminConnection.cpp)
kvr_add_test(WDXClientSession_test SOURCES tests/control/plqmg_control_http/admin/session/WDXClientSession_test.cpp
    LIBS KVRControlAdmin)
kvr_add_test(WDXAdminStream_test SOURCES tests/control/plqmg_control_http/admin/session/WDXAdminStream_test.cpp
    LIBS KVRControlAdmin)
kvr_add_test(WDXClientSessionPeers_test SOURCES tests/control/plqmg_control_http/admin/session/WDXClientSessionPeers_test.cpp
    LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_session_data SOURCES fuzz/admin_session_data_fuzz.cpp LIBS KVRControlAdmin)
kvr_add_test(WDXHttpAdminConnection_test SOURCES tests/control/plqmg_control_http/admin/http/WDXHttpAdminConnection_test.cpp
    LIBS KVRControlAdmin)
kvr_add_fuzzer(admin_query_text SOURCES fuzz/admin_query_text_fuzz.cpp LIBS KVRControlAdmin)
kvr_add_test(WDXAdminServerSessions_test SOURCES tests/control/plqmg_control_http/admin/session/WDXAdminServerSessions_test.cpp
    LIBS KVRControlAdmin)
