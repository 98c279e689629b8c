# The statistics reports of the administration server, built from the shared
# counter blocks of KVRControlUtil into the AMF value model of KVRControlAdmin.
target_sources(KVRControlAdmin PRIVATE
    control/plqmg_control_http/admin/api/ZQServerStatsReport.cpp)
kvr_add_test(ZQServerStatsReport_test SOURCES tests/control/plqmg_control_http/admin/api/ZQServerStatsReport_test.cpp LIBS KVRControlAdmin)
