# Call legs and plug-ins: the call-leg object with its caller profile, the
# plug-in registration interface (core/IkvrPluginManager.h) and the plug-in
# manager, with the uuid layer on libuuid.
find_library(KVR_UUID_LIB uuid REQUIRED)
target_sources(KVRCore PRIVATE
    platform/zqUuid.cpp
    core/PLQMGCallLeg.cpp
    core/PLQMGPlugins.cpp)
target_link_libraries(KVRCore PRIVATE ${KVR_UUID_LIB})

kvr_add_test(PLQMGCallLeg_test SOURCES tests/core/PLQMGCallLeg_test.cpp)

if(KVR_BUILD_TESTS)
    # Plug-ins for the plug-in manager's tests, built as unversioned modules
    # into the test tree only (never into the product's mod/). Each is one
    # build of tests/core/plugins/TestPlugin.cpp with its own settings.
    set(KVR_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/tests/plugins)
    function(kvr_test_plugin name)
        add_library(${name} MODULE tests/core/plugins/TestPlugin.cpp)
        target_link_libraries(${name} PRIVATE KVRCore)
        target_compile_definitions(${name} PRIVATE ${ARGN})
        set_target_properties(${name} PROPERTIES
            PREFIX ""
            SUFFIX ".so"
            LIBRARY_OUTPUT_DIRECTORY ${KVR_TEST_PLUGIN_DIR}
            BUILD_RPATH "${KVR_DIST_DIR}")
    endfunction()
    kvr_test_plugin(KVRTestFull KVR_TEST_PLUGIN_NAME="full" KVR_TEST_FULL)
    kvr_test_plugin(KVRTestAlpha KVR_TEST_PLUGIN_NAME="alpha")
    kvr_test_plugin(KVRTestBeta KVR_TEST_PLUGIN_NAME="beta")
    kvr_test_plugin(KVRTestNoLoader KVR_TEST_PLUGIN_NAME="noloader" KVR_TEST_NO_LOADER)
    kvr_test_plugin(KVRTestNoEntry KVR_TEST_PLUGIN_NAME="noentry" KVR_TEST_NO_ENTRY)
    kvr_test_plugin(KVRTestLoadFails KVR_TEST_PLUGIN_NAME="loadfails" KVR_TEST_LOAD_RESULT=3)
    kvr_test_plugin(KVRTestUnloadRefuses KVR_TEST_PLUGIN_NAME="unloadrefuses" KVR_TEST_UNLOAD_RESULT=2)
    kvr_test_plugin(KVRTestThrows KVR_TEST_PLUGIN_NAME="throws" KVR_TEST_FULL KVR_TEST_THROWS)
    kvr_test_plugin(KVRTestBlocks KVR_TEST_PLUGIN_NAME="blocks" KVR_TEST_BLOCKS)
    set(KVR_TEST_PLUGINS KVRTestFull KVRTestAlpha KVRTestBeta KVRTestNoLoader KVRTestNoEntry
        KVRTestLoadFails KVRTestUnloadRefuses KVRTestThrows KVRTestBlocks)

    # Reads the audio-dump settings in a process of its own, as a fresh
    # gateway does.
    add_executable(PLQMGPlugins_child tests/core/PLQMGPlugins_child.cpp)
    target_link_libraries(PLQMGPlugins_child PRIVATE KVRCore)
    set_target_properties(PLQMGPlugins_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()

kvr_add_test(PLQMGPlugins_test SOURCES tests/core/PLQMGPlugins_test.cpp
    ENV "KVR_TEST_PLUGIN_DIR=${KVR_TEST_PLUGIN_DIR}"
        "KVR_PLUGINS_CHILD=$<TARGET_FILE:PLQMGPlugins_child>")
if(KVR_BUILD_TESTS)
    # The plug-ins report their events through a function of the test.
    set_target_properties(PLQMGPlugins_test PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(PLQMGPlugins_test PLQMGPlugins_child ${KVR_TEST_PLUGINS})
endif()

# Console commands through the gateway program, once the program exists;
# decided at the end of the configuration, after every unit has been read.
function(kvr_plugins_console_test)
    if(TARGET KVRMain AND KVR_BUILD_TESTS)
        kvr_add_test(PLQMGPluginsConsole_test SOURCES tests/core/PLQMGPluginsConsole_test.cpp
            ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>" "KVR_TEST_PLUGIN_DIR=${KVR_TEST_PLUGIN_DIR}")
        add_dependencies(PLQMGPluginsConsole_test KVRMain KVRTestFull)
    endif()
endfunction()
cmake_language(DEFER CALL kvr_plugins_console_test)
