# The gateway process: the runtime, the main loop and its link with the
# master, the byte buffer, file and codec bases (in KVRCore), the program
# KVRMain, and the runnable tree in ${KVR_DIST_DIR}:
#   KVRMain, libKVRCore.so (found through the program's $ORIGIN run path),
#   mod/ (plug-ins, KVR_MOD_DIR), conf/ (copied from the repository's
#   conf/), audio/ and log/.
target_sources(KVRCore PRIVATE
    core/PLQMGBuffer.cpp
    core/KVRCodec.cpp
    core/KVRRuntime.cpp
    core/KVRMainLoop.cpp)

set(KVR_MOD_DIR ${KVR_DIST_DIR}/mod)
file(MAKE_DIRECTORY ${KVR_MOD_DIR} ${KVR_DIST_DIR}/audio ${KVR_DIST_DIR}/log)

add_executable(KVRMain host_main/KVRMain.cpp host_main/KVRInstanceLock.cpp)
target_link_libraries(KVRMain PRIVATE KVRCore)
set_target_properties(KVRMain PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KVR_DIST_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")

# conf/ is copied again whenever a file of the repository's conf/ changes; a
# file edited only in the tree is left alone while its source stays the same.
file(GLOB KVR_CONF_FILES LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/conf/*)
set(KVR_CONF_STAMP ${CMAKE_BINARY_DIR}/CMakeFiles/kvr-dist-conf.stamp)
add_custom_command(OUTPUT ${KVR_CONF_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KVR_DIST_DIR}/conf
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KVR_CONF_FILES} ${KVR_DIST_DIR}/conf
    COMMAND ${CMAKE_COMMAND} -E touch ${KVR_CONF_STAMP}
    DEPENDS ${KVR_CONF_FILES}
    COMMENT "Copying conf/ into the runnable tree"
    VERBATIM)
add_custom_target(KVRDistConf ALL DEPENDS ${KVR_CONF_STAMP})
add_dependencies(KVRMain KVRDistConf)

kvr_add_test(PLQMGBuffer_test SOURCES tests/core/PLQMGBuffer_test.cpp)
kvr_add_test(KVRCodec_test SOURCES tests/core/KVRCodec_test.cpp)
kvr_add_test(KVRRuntime_test SOURCES tests/core/KVRRuntime_test.cpp)
if(KVR_BUILD_TESTS)
    add_executable(KVRMainLoop_child tests/core/KVRMainLoop_child.cpp)
    target_link_libraries(KVRMainLoop_child PRIVATE KVRCore)
    set_target_properties(KVRMainLoop_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(KVRMainLoop_test SOURCES tests/core/KVRMainLoop_test.cpp
    ENV "KVR_MAINLOOP_CHILD=$<TARGET_FILE:KVRMainLoop_child>")
if(KVR_BUILD_TESTS)
    add_dependencies(KVRMainLoop_test KVRMainLoop_child)
endif()
kvr_add_test(KVRWatchThread_test SOURCES tests/core/KVRWatchThread_test.cpp)
kvr_add_test(KVRMain_test SOURCES tests/host_main/KVRMain_test.cpp
    ENV "KVR_MAIN_EXE=$<TARGET_FILE:KVRMain>")
if(KVR_BUILD_TESTS)
    add_dependencies(KVRMain_test KVRMain)
endif()
