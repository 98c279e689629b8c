# The queue of lines a log file still has to write.
target_sources(KVRCore PRIVATE PLQMGUtils/WDXLineQueue.cpp)
