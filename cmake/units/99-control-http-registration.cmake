# The gateway's registration run through KVRMain -console with the control
# plug-in, against nginx on loopback.
kvr_add_test(KVRHttpRegistrationGateway_test
    SOURCES tests/control/plqmg_control_http/common/http/KVRHttpRegistrationGateway_test.cpp
    ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_CONTROL_PLUGIN=$<TARGET_FILE:KVRControlHttp>")
if(TARGET KVRHttpRegistrationGateway_test)
    add_dependencies(KVRHttpRegistrationGateway_test KVRMain KVRControlHttp)
endif()
