# File and path utilities, the text utilities of ZQStrUtil, time values
# (seconds and 100-ns), cron schedules, and the string splitter.
target_sources(KVRCore PRIVATE
    platform/zqClock.cpp
    platform/zqFileSystem.cpp
    PLQMGUtils/ZQFileUtil.cpp
    PLQMGUtils/ZQStrUtilText.cpp
    PLQMGUtils/ZQTime.cpp
    PLQMGUtils/PlqTime.cpp
    PLQMGUtils/ZQCronEntry.cpp
    PLQMGUtils/zqSplitString.cpp)

kvr_add_test(ZQFileUtil_test SOURCES tests/PLQMGUtils/ZQFileUtil_test.cpp)
kvr_add_test(ZQStrUtilText_test SOURCES tests/PLQMGUtils/ZQStrUtilText_test.cpp)
kvr_add_test(ZQTime_test SOURCES tests/PLQMGUtils/ZQTime_test.cpp)
kvr_add_test(PlqTime_test SOURCES tests/PLQMGUtils/PlqTime_test.cpp)
kvr_add_test(ZQCronEntry_test SOURCES tests/PLQMGUtils/ZQCronEntry_test.cpp)
kvr_add_test(zqSplitString_test SOURCES tests/PLQMGUtils/zqSplitString_test.cpp)
