/*
 * Builds the exceptions by handing the constructor arguments to a class's own fields or to its
 * base; no constructor body does further work. Where no reason is passed on, the default
 * ZQException constructor runs and getReason returns a default-built text.
 */
#include "PLQMGUtils/ZQException.h"

// The destructors are defined here, out of line, so that each class's type
// information is emitted by KVRCore alone and matches in every library.

ZQThrowable::~ZQThrowable() = default;

ZQException::ZQException() = default;
ZQException::ZQException(const ZQString& reason) : m_reason(reason) {}
ZQException::~ZQException() = default;

ZQAppException::ZQAppException(uint32_t error, const ZQString& adaptor, const ZQString& vhost)
    : m_error(error), m_adaptor(adaptor), m_vhost(vhost)
{
}
ZQAppException::~ZQAppException() = default;

ZQRejectConnection::ZQRejectConnection(uint32_t error, const ZQString& adaptor, const ZQString& vhost)
    : ZQAppException(error, adaptor, vhost)
{
}
ZQRejectConnection::~ZQRejectConnection() = default;

ZQResourceLimitExceeded::ZQResourceLimitExceeded(uint32_t error, const ZQString& adaptor, const ZQString& vhost)
    : ZQAppException(error, adaptor, vhost)
{
}
// The argument binds to the ZQAppException copy constructor, which takes over the fields but not
// the type: the new exception is caught as ZQResourceLimitExceeded or one of its bases, no longer
// as ZQRejectConnection.
ZQResourceLimitExceeded::ZQResourceLimitExceeded(const ZQRejectConnection& rejected) : ZQAppException(rejected) {}
ZQResourceLimitExceeded::~ZQResourceLimitExceeded() = default;

ZQAppLoadFailed::ZQAppLoadFailed(uint32_t error, const ZQString& adaptor, const ZQString& vhost)
    : ZQAppException(error, adaptor, vhost)
{
}
ZQAppLoadFailed::ZQAppLoadFailed(const ZQRejectConnection& rejected) : ZQAppException(rejected) {}
ZQAppLoadFailed::~ZQAppLoadFailed() = default;

// Derived from ZQException directly, so a handler for ZQAppException does not catch it although it
// too carries an error code.
ZQBreakConnection::ZQBreakConnection(uint32_t error) : m_error(error) {}
ZQBreakConnection::~ZQBreakConnection() = default;

ZQInvalidAdminPriv::ZQInvalidAdminPriv() = default;
ZQInvalidAdminPriv::ZQInvalidAdminPriv(const ZQString& reason) : ZQException(reason) {}
ZQInvalidAdminPriv::~ZQInvalidAdminPriv() = default;

ZQOutOfMemory::ZQOutOfMemory() = default;
ZQOutOfMemory::ZQOutOfMemory(const ZQString& reason) : ZQException(reason) {}
ZQOutOfMemory::~ZQOutOfMemory() = default;

ZQEdgeLoopDetected::ZQEdgeLoopDetected() = default;
ZQEdgeLoopDetected::~ZQEdgeLoopDetected() = default;

ZQTunnelReadError::ZQTunnelReadError() = default;
ZQTunnelReadError::ZQTunnelReadError(const ZQString& reason) : ZQException(reason) {}
ZQTunnelReadError::~ZQTunnelReadError() = default;

// Not derived from ZQOutOfMemory, so a handler for that class does not catch it.
ZQJSOutOfMemory::ZQJSOutOfMemory(const ZQString& reason) : ZQException(reason) {}
ZQJSOutOfMemory::~ZQJSOutOfMemory() = default;

ZQJSLoadError::ZQJSLoadError(const ZQString& reason) : ZQException(reason) {}
ZQJSLoadError::~ZQJSLoadError() = default;
