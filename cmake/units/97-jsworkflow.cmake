# JavaScript workflows on SpiderMonkey (mozjs-102). The engine's headers and
# flags reach core/KVRJSWorkflow.cpp only; KVRCore links the library.
pkg_check_modules(KVR_MOZJS REQUIRED mozjs-102)
target_sources(KVRCore PRIVATE core/KVRJSWorkflow.cpp)
set(KVR_MOZJS_OPTIONS ${KVR_MOZJS_CFLAGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 takes the engine's rooting (a stack-allocated root linked into
    # the context's list for its scope) for a dangling pointer.
    list(APPEND KVR_MOZJS_OPTIONS -Wno-dangling-pointer)
endif()
set_source_files_properties(core/KVRJSWorkflow.cpp PROPERTIES
    COMPILE_OPTIONS "${KVR_MOZJS_OPTIONS}")
target_link_libraries(KVRCore PRIVATE ${KVR_MOZJS_LINK_LIBRARIES})

kvr_add_test(KVRJSWorkflow_test SOURCES tests/core/KVRJSWorkflow_test.cpp
    LIBS TestProtocol ENV "KVR_TEST_LEG_MOD_DIR=${KVR_TEST_LEG_MOD_DIR}")
