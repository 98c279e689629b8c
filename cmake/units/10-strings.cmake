# Strings: the string pool, the wide, byte and locale strings, the wide
# formatter, and the process code page of the Linux layer.
target_sources(KVRCore PRIVATE
    platform/zqCodePage.cpp
    PLQMGUtils/ZQStringPool.cpp
    PLQMGUtils/ZQString.cpp
    PLQMGUtils/ZQMBString.cpp
    PLQMGUtils/ZQLocaleString.cpp
    PLQMGUtils/ZQStrUtil.cpp)

kvr_add_test(ZQStringPool_test SOURCES tests/PLQMGUtils/ZQStringPool_test.cpp)
kvr_add_test(ZQString_test SOURCES tests/PLQMGUtils/ZQString_test.cpp)
kvr_add_test(ZQMBString_test SOURCES tests/PLQMGUtils/ZQMBString_test.cpp)
kvr_add_test(ZQLocaleString_test SOURCES tests/PLQMGUtils/ZQLocaleString_test.cpp)
kvr_add_bench(ZQString_bench SOURCES bench/ZQString_bench.cpp)
