# The Linux layer: facilities the rest of KVRCore reaches only through here.
target_sources(KVRCore PRIVATE
    platform/zqWinsockErrors.cpp
    platform/zqObjectPrefix.cpp)

kvr_add_test(zqObjectPrefix_test SOURCES tests/platform/zqObjectPrefix_test.cpp)
