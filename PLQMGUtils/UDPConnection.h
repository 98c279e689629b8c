// UDPConnection: a ZQConnection over a datagram socket. It fills the
// connection operations that take an address: a read records the source of
// its datagram in the read record, a write takes its destination from the
// write record. Threads as ZQConnection.
#ifndef KVR_PLQMGUTILS_UDPCONNECTION_H
#define KVR_PLQMGUTILS_UDPCONNECTION_H

#include "PLQMGUtils/ZQConnection.h"

class UDPConnection : public ZQConnection {
public:
    // Creates the datagram socket; a refused broadcast option leaves
    // broadcast off.
    UDPConnection(bool broadcast, short family);
    // Closes the socket gracefully first.
    ~UDPConnection() override;

    bool readAsync(void* data, unsigned length) override;
    bool writeToAsync(const void* data, unsigned length, const SockAddrStore* to) override;
    bool writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to) override;
    bool writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to) override;
    bool postAsync(ZQIORequest* request) override;
    int readFrom(void* data, unsigned length, SockAddrStore* from) override;
    int writeTo(const void* data, unsigned length, const SockAddrStore* to) override;
    int writeSyncTo(const ZQGatherBuffer& gather, const SockAddrStore* to) override;
    int writeTo(ZQBuffer& buffer, const SockAddrStore* to) override;

    bool isBroadcast() const { return m_broadcast; }
    // The room a datagram read gives its source address.
    int getReadAddressRoom() const { return m_readAddressLength; }

private:
    bool postWriteTo(const SockAddrStore* to, void* data, unsigned length);

    bool m_broadcast;
    int m_readAddressLength;
    int m_writeAddressLength;
};

#endif
