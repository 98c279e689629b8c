# Configuration: the configuration tree and its reader on expat, symbols and
# substitution, the server configuration, the gateway configuration files,
# the registry store, and the small network-transport helpers the
# configuration code needs (environment, IPv6 tests, lock tables).
find_package(EXPAT REQUIRED)
target_link_libraries(KVRCore PRIVATE EXPAT::EXPAT)

target_sources(KVRCore PRIVATE
    platform/zqFileReplace.cpp
    PLQMGUtils/ZQRegistry.cpp
    PLQMGUtils/ZQEnv.cpp
    PLQMGUtils/ZQIn6.cpp
    PLQMGUtils/ZQMutexPool.cpp
    PLQMGUtils/ZQConfigNode.cpp
    PLQMGUtils/ZQConfig.cpp
    PLQMGUtils/ZQServerConfig.cpp
    core/KVRConfig.cpp)

kvr_add_test(ZQConfigNode_test SOURCES tests/PLQMGUtils/ZQConfigNode_test.cpp)
kvr_add_test(ZQConfig_test SOURCES tests/PLQMGUtils/ZQConfig_test.cpp)
kvr_add_test(ZQServerConfig_test SOURCES tests/PLQMGUtils/ZQServerConfig_test.cpp)
kvr_add_test(ZQRegistry_test SOURCES tests/PLQMGUtils/ZQRegistry_test.cpp)
kvr_add_test(ZQNetHelpers_test SOURCES tests/PLQMGUtils/ZQNetHelpers_test.cpp)
kvr_add_test(KVRConfig_test SOURCES tests/core/KVRConfig_test.cpp)
kvr_add_bench(ZQConfig_bench SOURCES bench/ZQConfig_bench.cpp LIBS EXPAT::EXPAT)
