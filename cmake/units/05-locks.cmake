# In-process locks, condition signals and sleeps.
target_sources(KVRCore PRIVATE
    platform/zqCriticalSection.cpp
    platform/zqEvent.cpp
    platform/zqSleep.cpp
    PLQMGUtils/ZQThreadOnlyMutex.cpp
    PLQMGUtils/ZQConditionSignal.cpp
    PLQMGUtils/ZQReadWriteLock.cpp
    PLQMGUtils/ZQSleep.cpp)

kvr_add_test(ZQThreadOnlyMutex_test SOURCES tests/PLQMGUtils/ZQThreadOnlyMutex_test.cpp)
kvr_add_test(ZQConditionSignal_test SOURCES tests/PLQMGUtils/ZQConditionSignal_test.cpp)
kvr_add_test(ZQReadWriteLock_test SOURCES tests/PLQMGUtils/ZQReadWriteLock_test.cpp)
kvr_add_test(ZQSleep_test SOURCES tests/PLQMGUtils/ZQSleep_test.cpp)
