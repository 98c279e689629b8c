/*
 * Throws a foundation exception chosen by number, and turns whatever ZQException a callback throws
 * into a number.
 */
#include "tests/PLQMGUtils/ExceptionThrower.h"

#include "PLQMGUtils/ZQException.h"

void exceptionThrowerThrow(int kind)
{
    switch (kind) {
    case 0:
        throw ZQException(ZQString(u"thrown elsewhere"));
    case 1:
        throw ZQBreakConnection(0xC0000405u);
    case 2:
        throw ZQResourceLimitExceeded(ZQRejectConnection(7, ZQString(u"a"), ZQString(u"v")));
    default:
        throw ZQInvalidAdminPriv();
    }
}

uint32_t exceptionThrowerCatch(void (*body)())
{
    // ZQBreakConnection must be caught first, since the ZQException handler would match it too and
    // lose its error code. Exceptions of other types pass through to the caller.
    try {
        body();
    } catch (const ZQBreakConnection& e) {
        return e.getError();
    } catch (const ZQException&) {
        return 1;
    }
    return 0;
}
