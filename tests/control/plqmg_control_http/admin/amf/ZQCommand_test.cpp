/*
 * Checks ZQCommand in both directions: records built through setters are serialised with
 * toMessage(), and messages or raw bytes are parsed by the constructors. Most parsing input is the
 * output of the writer, while hand-written bytes cover the exact layout, data messages and unknown
 * names. The status cases work on the first argument, whose container is shared between copies of
 * a command.
 */
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes payload(const plq::ZQMessagePtr& m)
{
    return Bytes(m->getData(), m->getData() + m->getLength());
}

plq::ZQMessagePtr message(uint8_t type, const Bytes& body)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setType(type);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(m->append(body.data(), static_cast<uint32_t>(body.size())));
    return m;
}

} // namespace

TEST(ZQCommandTest, DefaultRecordSerialises)
{
    ZQCommand c;
    plq::ZQMessagePtr m = c.toMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getType(), 20);
    EXPECT_EQ(m->getStreamId(), 0u);
    // String marker 02 with length 7 and the default name, number marker 00 with eight zero bytes
    // for transaction id 0, then 05, null, for the command object.
    Bytes expected = {0x02, 0x00, 0x07, '_', 'r', 'e', 's', 'u', 'l', 't', 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    EXPECT_EQ(payload(m), expected);

    ZQCommand amf3;
    amf3.setObjectEncoding(3);
    m = amf3.toMessage();
    EXPECT_EQ(m->getType(), 17);
    ASSERT_GT(m->getLength(), 0u);
    // An AMF3 command message starts with a format byte of 0 ahead of its values.
    EXPECT_EQ(m->getData()[0], 0);

    // Parsed back with the type-17 format byte skipped.
    ZQCommand back(*m.Ptr());
    EXPECT_STREQ(back.getMethodName(), "_result");
    EXPECT_EQ(back.argCount(), 0);
}

TEST(ZQCommandTest, ParsesCommandsAndDataMessages)
{
    ZQCommand out;
    out.setMethodName("CONNECT");
    out.transactionId().setNumber(1.0);
    out.addCommandObjectMember("app", ZQAmfValue("live"));
    out.addArg(ZQAmfValue("a1"));
    ZQAmfValue n;
    n.setNumber(7.0);
    out.addArg(n);
    plq::ZQMessagePtr m = out.toMessage();
    ZQCommand in(*m.Ptr());
    // The name was written as "CONNECT", so the lookup ignores case.
    EXPECT_EQ(in.getMethodId(), 3);
    EXPECT_DOUBLE_EQ(in.getTransactionId().getNumber(), 1);
    EXPECT_STREQ(in.getCommandObject().getObject()->get("app").getString(), "live");
    ASSERT_EQ(in.argCount(), 2);
    EXPECT_DOUBLE_EQ(in.getArg(1).getNumber(), 7);
    EXPECT_EQ(in.getArg(5).getType(), ZQAmfValue::UNDEFINED);

    Bytes data = {0x02, 0x00, 0x08, 'o', 'n', 'S', 't', 'a', 't', 'u', 's', 0x03, 0x00, 0x01, 'k', 0x05, 0x00, 0x00, 0x09};
    // A type 18 data message carries no transaction id or command object. Those keep their
    // defaults, and the object {k: null} that follows the name becomes argument 0.
    ZQCommand d(*message(18, data).Ptr());
    EXPECT_EQ(d.getMethodId(), 9);
    EXPECT_DOUBLE_EQ(d.getTransactionId().getNumber(), 0);
    EXPECT_EQ(d.getCommandObject().getType(), ZQAmfValue::UNDEFINED);
    EXPECT_EQ(d.argCount(), 1);
    ZQCommand fromBytes(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(fromBytes.getMethodId(), 9);

    Bytes unknown = {0x02, 0x00, 0x03, 'f', 'o', 'o'};
    EXPECT_EQ(ZQCommand(*message(20, unknown).Ptr()).getMethodId(), 0);
    EXPECT_EQ(ZQCommand::lookupMethod("@GETSTATS"), 1);
    EXPECT_EQ(ZQCommand::lookupMethod("seek"), 17);
    EXPECT_EQ(ZQCommand::lookupMethod(""), 0);

    // Truncated: what was read stays, nothing half-read is appended.
    Bytes full = payload(m);
    // The last argument is the number 7, a marker and eight bytes. Cutting three bytes leaves it
    // incomplete, so it is dropped and only "a1" remains.
    Bytes cut(full.begin(), full.end() - 3);
    ZQCommand partial(*message(20, cut).Ptr());
    EXPECT_EQ(partial.getMethodId(), 3);
    EXPECT_EQ(partial.argCount(), 1);
}

TEST(ZQCommandTest, StatusAndInfo)
{
    ZQCommand c;
    c.setStatus("error", "kvr.request.rejected", "");
    ASSERT_EQ(c.argCount(), 1);
    ZQDataArray* o = c.getArg(0).getObject();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(c.getArg(0).getType(), ZQAmfValue::OBJECT);
    // An empty description is left out, which leaves two members with "code" second.
    ASSERT_EQ(o->size(), 2);
    EXPECT_STREQ(o->getName(1).c_str(), "code");
    c.setStatus("status", "x", "why");
    // The second call appends to the same container instead of replacing members: 2 + 3 = 5. The
    // lookup of "description" finds "why" because the first call added none.
    EXPECT_EQ(o->size(), 5);
    EXPECT_STREQ(o->get("description").getString(), "why");

    ZQCommand s;
    s.addArg(ZQAmfValue("not a container"));
    // addInfo() needs a container as first argument; with a string there it changes nothing.
    s.addInfo("level", ZQAmfValue("x"));
    EXPECT_EQ(s.argCount(), 1);
    EXPECT_EQ(s.getArg(0).getType(), ZQAmfValue::STRING);

    ZQCommand copy(c);
    // Copies share the argument containers but hold their own method name, so renaming the copy
    // leaves c at "_result".
    EXPECT_EQ(copy.getArg(0).getObject(), o);
    copy.setErrorName();
    EXPECT_STREQ(copy.getMethodName(), "_error");
    EXPECT_STREQ(c.getMethodName(), "_result");
}
