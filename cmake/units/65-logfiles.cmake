# Log files: Logger.xml configuration, the file logger with its writer
# thread and rotation, the gateway's logging facade and its directories.
target_sources(KVRCore PRIVATE
    PLQMGUtils/WDXLogConstants.cpp
    PLQMGUtils/WDXLogConfig.cpp
    PLQMGUtils/WDXLogger.cpp
    PLQMGUtils/DiagnosticLoggerFiles.cpp
    core/KVRConfigDirs.cpp
    core/KVRLogger.cpp)

kvr_add_test(WDXLogConfig_test SOURCES tests/PLQMGUtils/WDXLogConfig_test.cpp ENV TZ=UTC)

if(KVR_BUILD_TESTS)
    # A second process writing the same log; run only by WDXLogger_test.
    add_executable(WDXLogger_child tests/PLQMGUtils/WDXLogger_child.cpp)
    target_link_libraries(WDXLogger_child PRIVATE KVRCore)
    set_target_properties(WDXLogger_child PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${KVR_TEST_BIN_DIR}
        BUILD_RPATH "${KVR_DIST_DIR}")
endif()
kvr_add_test(WDXLogger_test SOURCES tests/PLQMGUtils/WDXLogger_test.cpp
    ENV TZ=UTC "KVR_LOG_CHILD=$<TARGET_FILE:WDXLogger_child>")
if(KVR_BUILD_TESTS)
    add_dependencies(WDXLogger_test WDXLogger_child)
endif()
kvr_add_test(KVRLogger_test SOURCES tests/core/KVRLogger_test.cpp ENV TZ=UTC)

if(KVR_BUILD_BENCH)
    find_package(spdlog QUIET)
    if(spdlog_FOUND)
        kvr_add_bench(KVRLogger_bench SOURCES bench/KVRLogger_bench.cpp LIBS spdlog::spdlog)
    endif()
endif()
