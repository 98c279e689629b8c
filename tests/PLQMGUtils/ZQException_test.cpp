#include "PLQMGUtils/ZQException.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/PLQMGUtils/ExceptionThrower.h"

TEST(ZQExceptionTest, ReasonIsEmptyUnlessGivenAndSurvivesCopies)
{
    struct Case {
        const char* name;
        std::function<ZQException()> make;
        const char16_t* reason;
    };
    const Case cases[] = {
        { "default", [] { return ZQException(); }, u"" },
        { "with reason", [] { return ZQException(ZQString(u"bad path")); }, u"bad path" },
        { "admin right", [] { return ZQInvalidAdminPriv(); }, u"" },
        { "out of memory", [] { return ZQOutOfMemory(ZQString(u"heap")); }, u"heap" },
        { "tunnel read", [] { return ZQTunnelReadError(ZQString(u"eof")); }, u"eof" },
        { "edge loop", [] { return ZQEdgeLoopDetected(); }, u"" },
        { "script memory", [] { return ZQJSOutOfMemory(ZQString(u"js")); }, u"js" },
        { "script load", [] { return ZQJSLoadError(ZQString(u"x.js")); }, u"x.js" },
        { "break", [] { return ZQBreakConnection(0xC0000405u); }, u"" },
        { "application", [] { return ZQAppException(9, ZQString(u"a"), ZQString(u"v")); }, u"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQException made = c.make();
        EXPECT_TRUE(made.getReason() == c.reason);
        ZQException copy(made);
        ZQException assigned;
        assigned = made;
        EXPECT_TRUE(copy.getReason() == c.reason);
        EXPECT_TRUE(assigned.getReason() == c.reason);
    }
}

TEST(ZQExceptionTest, ApplicationExceptionsCarryCodeAndNames)
{
    ZQRejectConnection rejected(7, ZQString(u"a"), ZQString(u"v"));
    const ZQAppException fromRejected[] = {
        ZQResourceLimitExceeded(rejected),
        ZQAppLoadFailed(rejected),
        rejected,
        ZQResourceLimitExceeded(7, ZQString(u"a"), ZQString(u"v")),
    };
    for (const ZQAppException& e : fromRejected) {
        EXPECT_EQ(e.getError(), 7u);
        EXPECT_TRUE(e.getAdaptor() == u"a");
        EXPECT_TRUE(e.getVHost() == u"v");
        EXPECT_TRUE(e.getReason() == u"");
    }
}

TEST(ZQExceptionTest, ThrownInAnotherSharedObjectIsCaughtByItsType)
{
    try {
        exceptionThrowerThrow(0);
        FAIL();
    } catch (const ZQException& e) {
        EXPECT_TRUE(e.getReason() == u"thrown elsewhere");
    }
    try {
        exceptionThrowerThrow(1);
        FAIL();
    } catch (const ZQBreakConnection& e) {
        EXPECT_EQ(e.getError(), 0xC0000405u);
    }
    try {
        exceptionThrowerThrow(2);
        FAIL();
    } catch (const ZQAppException& e) {
        EXPECT_EQ(e.getError(), 7u);
        EXPECT_TRUE(e.getVHost() == u"v");
    }
    EXPECT_THROW(exceptionThrowerThrow(3), ZQInvalidAdminPriv);
    EXPECT_THROW(exceptionThrowerThrow(3), ZQThrowable);
}

TEST(ZQExceptionTest, ThrownHereIsCaughtInAnotherSharedObject)
{
    EXPECT_EQ(exceptionThrowerCatch([] { throw ZQBreakConnection(0xC0000405u); }), 0xC0000405u);
    EXPECT_EQ(exceptionThrowerCatch([] { throw ZQOutOfMemory(); }), 1u);
    EXPECT_EQ(exceptionThrowerCatch([] {}), 0u);
}
