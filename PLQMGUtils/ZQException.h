// The exception tree of the foundation library and the control plug-in.
//
// Thrown by value and caught by reference, inside a library or across the
// boundary between KVRCore and a plug-in: every class has its virtual
// destructor defined in KVRCore, so the type information lives there once
// and a throw in one shared object is caught in another. Exceptions carry
// only their fields (no stack trace, no "what" text). An application
// exception (ZQAppException and below) never has a reason; its error code
// and names say what went wrong. Values owned by the thread that holds them.
#ifndef KVR_PLQMGUTILS_ZQEXCEPTION_H
#define KVR_PLQMGUTILS_ZQEXCEPTION_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"

class ZQThrowable {
public:
    ZQThrowable() = default;
    ZQThrowable(const ZQThrowable&) = default;
    ZQThrowable& operator=(const ZQThrowable&) = default;
    virtual ~ZQThrowable();
};

class ZQException : public ZQThrowable {
public:
    ZQException();
    explicit ZQException(const ZQString& reason);
    ZQException(const ZQException&) = default;
    ZQException& operator=(const ZQException&) = default;
    ~ZQException() override;

    const ZQString& getReason() const { return m_reason; }

private:
    ZQString m_reason;
};

class ZQAppException : public ZQException {
public:
    ZQAppException(uint32_t error, const ZQString& adaptor, const ZQString& vhost);
    ZQAppException(const ZQAppException&) = default;
    ZQAppException& operator=(const ZQAppException&) = default;
    ~ZQAppException() override;

    uint32_t getError() const { return m_error; }
    ZQString getAdaptor() const { return m_adaptor; }
    ZQString getVHost() const { return m_vhost; }

private:
    uint32_t m_error;
    ZQString m_adaptor;
    ZQString m_vhost;
};

class ZQRejectConnection : public ZQAppException {
public:
    ZQRejectConnection(uint32_t error, const ZQString& adaptor, const ZQString& vhost);
    ZQRejectConnection(const ZQRejectConnection&) = default;
    ZQRejectConnection& operator=(const ZQRejectConnection&) = default;
    ~ZQRejectConnection() override;
};

class ZQResourceLimitExceeded : public ZQAppException {
public:
    ZQResourceLimitExceeded(uint32_t error, const ZQString& adaptor, const ZQString& vhost);
    // Takes the error code, the names and the reason of `rejected`.
    explicit ZQResourceLimitExceeded(const ZQRejectConnection& rejected);
    ZQResourceLimitExceeded(const ZQResourceLimitExceeded&) = default;
    ZQResourceLimitExceeded& operator=(const ZQResourceLimitExceeded&) = default;
    ~ZQResourceLimitExceeded() override;
};

class ZQAppLoadFailed : public ZQAppException {
public:
    ZQAppLoadFailed(uint32_t error, const ZQString& adaptor, const ZQString& vhost);
    // Takes the error code, the names and the reason of `rejected`.
    explicit ZQAppLoadFailed(const ZQRejectConnection& rejected);
    ZQAppLoadFailed(const ZQAppLoadFailed&) = default;
    ZQAppLoadFailed& operator=(const ZQAppLoadFailed&) = default;
    ~ZQAppLoadFailed() override;
};

class ZQBreakConnection : public ZQException {
public:
    explicit ZQBreakConnection(uint32_t error);
    ZQBreakConnection(const ZQBreakConnection&) = default;
    ZQBreakConnection& operator=(const ZQBreakConnection&) = default;
    ~ZQBreakConnection() override;

    uint32_t getError() const { return m_error; }

private:
    uint32_t m_error;
};

class ZQInvalidAdminPriv : public ZQException {
public:
    ZQInvalidAdminPriv();
    explicit ZQInvalidAdminPriv(const ZQString& reason);
    ZQInvalidAdminPriv(const ZQInvalidAdminPriv&) = default;
    ZQInvalidAdminPriv& operator=(const ZQInvalidAdminPriv&) = default;
    ~ZQInvalidAdminPriv() override;
};

class ZQOutOfMemory : public ZQException {
public:
    ZQOutOfMemory();
    explicit ZQOutOfMemory(const ZQString& reason);
    ZQOutOfMemory(const ZQOutOfMemory&) = default;
    ZQOutOfMemory& operator=(const ZQOutOfMemory&) = default;
    ~ZQOutOfMemory() override;
};

class ZQEdgeLoopDetected : public ZQException {
public:
    ZQEdgeLoopDetected();
    ZQEdgeLoopDetected(const ZQEdgeLoopDetected&) = default;
    ZQEdgeLoopDetected& operator=(const ZQEdgeLoopDetected&) = default;
    ~ZQEdgeLoopDetected() override;
};

class ZQTunnelReadError : public ZQException {
public:
    ZQTunnelReadError();
    explicit ZQTunnelReadError(const ZQString& reason);
    ZQTunnelReadError(const ZQTunnelReadError&) = default;
    ZQTunnelReadError& operator=(const ZQTunnelReadError&) = default;
    ~ZQTunnelReadError() override;
};

class ZQJSOutOfMemory : public ZQException {
public:
    explicit ZQJSOutOfMemory(const ZQString& reason);
    ZQJSOutOfMemory(const ZQJSOutOfMemory&) = default;
    ZQJSOutOfMemory& operator=(const ZQJSOutOfMemory&) = default;
    ~ZQJSOutOfMemory() override;
};

class ZQJSLoadError : public ZQException {
public:
    explicit ZQJSLoadError(const ZQString& reason);
    ZQJSLoadError(const ZQJSLoadError&) = default;
    ZQJSLoadError& operator=(const ZQJSLoadError&) = default;
    ~ZQJSLoadError() override;
};

// A separate empty marker, outside the tree.
class ZQReadBufferEmpty {
public:
    ZQReadBufferEmpty& operator=(const ZQReadBufferEmpty&) = default;
};

#endif
