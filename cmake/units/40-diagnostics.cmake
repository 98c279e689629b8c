# Diagnostic messages and their catalogue, the diagnostic logger with its
# sinks, the event-log logger on the system log, assertion reports and the
# string pool's garbage collection.
find_package(Boost REQUIRED)
target_link_libraries(KVRCore PRIVATE Boost::headers)

target_sources(KVRCore PRIVATE
    platform/zqSyslog.cpp
    PLQMGUtils/ZQMessageCatalogue.cpp
    PLQMGUtils/DiagnosticMessage.cpp
    PLQMGUtils/DiagnosticLogger.cpp
    PLQMGUtils/NTEventLogger.cpp
    PLQMGUtils/ZQAssert.cpp
    PLQMGUtils/ZQStringPoolGC.cpp)

kvr_add_test(ZQMessageCatalogue_test SOURCES tests/PLQMGUtils/ZQMessageCatalogue_test.cpp)
kvr_add_test(DiagnosticMessage_test SOURCES tests/PLQMGUtils/DiagnosticMessage_test.cpp)
kvr_add_test(DiagnosticLogger_test SOURCES tests/PLQMGUtils/DiagnosticLogger_test.cpp)
kvr_add_test(NTEventLogger_test SOURCES tests/PLQMGUtils/NTEventLogger_test.cpp)
kvr_add_test(ZQAssert_test SOURCES tests/PLQMGUtils/ZQAssert_test.cpp)
kvr_add_test(ZQStringPoolGC_test SOURCES tests/PLQMGUtils/ZQStringPoolGC_test.cpp ENV PLQ_STRING_POOL=8)

kvr_add_bench(DiagnosticLogger_bench SOURCES bench/DiagnosticLogger_bench.cpp)
