# Calls: the bridge and its audio relay, the media application nodes and
# the built-in application nodes and console commands.
target_sources(KVRCore PRIVATE
    core/KVRBridge.cpp
    core/KVRMediaAppNodes.cpp
    core/PLQMGBasicAppNodes.cpp)

# Real calls between test legs (tests/core/CallTestLegs.h) on the runtime
# started with the test protocol's module directory and the test codecs.
kvr_media_test(KVRBridge_test LIBS TestProtocol)
kvr_media_test(KVRMediaAppNodes_test LIBS TestProtocol)
