# The I/O engine on epoll: the completion-port layer and sockets (platform),
# connections, the socket factory, the transport base and the UDP classes
# (KVRCore), and the control module's engine, handles and pool, adaptors,
# monitor and stream URL utilities (KVRControlUtil).
target_sources(KVRCore PRIVATE
    platform/zqSocket.cpp
    platform/zqCompletionPort.cpp
    PLQMGUtils/ZQTransport.cpp
    PLQMGUtils/ZQConnection.cpp
    PLQMGUtils/UDPConnection.cpp
    PLQMGUtils/ZQCommBridge.cpp)
