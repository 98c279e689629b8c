# The Linux layer: facilities the rest of KVRCore reaches only through here.
target_sources(KVRCore PRIVATE
    platform/zqWinsockErrors.cpp)
