/*
 * Builds RTMP command and data messages and checks them either byte for byte or by reading them
 * back with AmfStream. A command body is a run of AMF0 values in fixed order: name, transaction
 * id, command object or null, then the arguments. The tests that read back must therefore take or
 * skip these values in that order before they reach the one they check. The cases cover the
 * defaults, the optional parts of a status object, raw arguments and a container used twice.
 */
#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so the bytes stay usable after a message built inside the call expression is
// gone.
Bytes payload(const RtmpMessagePtr& m)
{
    return Bytes(m->data(), m->data() + m->length());
}

AmfValue text(const char* s)
{
    AmfValue v;
    v.setString(s);
    return v;
}

TEST(AmfCommandTest, DefaultsToResultWithTransactionZeroAndNullObject)
{
    AmfCommand command;
    RtmpMessagePtr m = command.buildCommandMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, RTMP_MSG_AMF0_COMMAND);
    EXPECT_EQ(m->streamId, 0u);
    EXPECT_EQ(m->timestamp, 0u);
    // String marker 2 with length 7 and "_result", number marker 0 with eight zero bytes for
    // transaction 0, and 5 for the null command object.
    Bytes expected = {2, 0, 7, '_', 'r', 'e', 's', 'u', 'l', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(payload(m), expected);
}

TEST(AmfCommandTest, CallCarriesNameIdCommandObjectAndArgumentsInOrder)
{
    AmfCommand command;
    command.setName("connect");
    command.setTransactionId(1);
    command.addCommandProperty("app", text("live"));
    command.addCommandProperty("tcUrl", text("rtmp://h/live"));
    AmfValue number;
    number.setNumber(7);
    command.addArgument(number);
    RtmpMessagePtr m = command.buildCommandMessage();
    ASSERT_TRUE(m);

    AmfStream in(m->data(), m->length());
    std::string name;
    ASSERT_TRUE(in.readString(name));
    EXPECT_EQ(name, "connect");
    int32_t id = 0;
    ASSERT_TRUE(in.readInt(id));
    EXPECT_EQ(id, 1);
    AmfValue object;
    EXPECT_EQ(in.value(object), AMF_OBJECT);
    ASSERT_EQ(object.getContainer()->count(), 2u);
    EXPECT_EQ(object.getContainer()->name(0), "app");
    EXPECT_STREQ(object.getContainer()->value(1).getString(), "rtmp://h/live");
    // The argument comes after the command object and is a plain number, so readInt can take it.
    ASSERT_TRUE(in.readInt(id));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(AmfCommandTest, StatusObjectKeepsOrderAndLeavesOutEmptyDescription)
{
    // An empty or null description is left out together with its name, and so is a null details;
    // the remaining properties keep their order.
    struct Case {
        const char* description;
        const char* details;
        std::vector<std::string> names;
    } cases[] = {
        {"Connection succeeded.", "d", {"level", "code", "description", "details"}},
        {"", "d", {"level", "code", "details"}},
        {nullptr, nullptr, {"level", "code"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        AmfCommand command;
        // Replaces the default name "_result" with "_error", as the check on the name below shows.
        command.setError();
        command.setTransactionId(5);
        command.addStatus("error", "NetStream.Failed", c.description, c.details);
        RtmpMessagePtr m = command.buildCommandMessage();
        AmfStream in(m->data(), m->length());
        std::string name;
        in.readString(name);
        EXPECT_EQ(name, "_error");
        // Passes over the transaction id. The next value is the command object, null because no
        // command property was added.
        in.skipValue();
        EXPECT_EQ(in.skipValue(), AMF_NULL);
        AmfValue status;
        ASSERT_EQ(in.value(status), AMF_OBJECT);
        std::vector<std::string> names;
        for (size_t i = 0; i < status.getContainer()->count(); ++i)
            names.push_back(status.getContainer()->name(i));
        EXPECT_EQ(names, c.names);
    }
}

TEST(AmfCommandTest, PropertyForANonContainerFirstArgumentIsDropped)
{
    AmfCommand command;
    command.addArgument(text("plain"));
    // The first argument is a string and cannot hold a property, so the call must leave it as it
    // is and add no further argument.
    command.addArgumentProperty("x", text("y"));
    RtmpMessagePtr m = command.buildCommandMessage();
    AmfStream in(m->data(), m->length());
    in.skipValue();
    in.skipValue();
    in.skipValue();
    std::string s;
    ASSERT_TRUE(in.readString(s));
    EXPECT_EQ(s, "plain");
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(AmfCommandTest, RawArgumentsReplaceTheArgumentValues)
{
    AmfCommand command;
    command.setTransactionId(3);
    command.addArgument(text("ignored"));
    const uint8_t raw[] = {5, 1, 1};
    command.setRawArguments(raw, sizeof raw);
    Bytes out = payload(command.buildCommandMessage());
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(raw, raw + 3));
    // 10 bytes of name, 9 of transaction id, 1 of null object and 3 raw bytes; the argument added
    // earlier takes no room.
    EXPECT_EQ(out.size(), 10u + 9 + 1 + 3);

    RtmpMessagePtr data = command.buildDataMessage();
    EXPECT_EQ(data->type, RTMP_MSG_AMF0_DATA);
    // A data message has neither transaction id nor command object: the raw arguments follow the
    // name directly.
    EXPECT_EQ(payload(data), (Bytes{2, 0, 7, '_', 'r', 'e', 's', 'u', 'l', 't', 5, 1, 1}));
}

TEST(AmfCommandTest, SameContainerTwiceIsSentAsAReferenceAndFreedOnce)
{
    auto* shared = new AmfObject;
    shared->add("k", text("v"));
    AmfValue value;
    // Both arguments below carry this one pointer, and the test does not delete the object itself.
    value.setContainer(shared, AMF_OBJECT);
    AmfCommand command;
    command.setName("call");
    command.addArgument(value);
    command.addArgument(value);
    Bytes out = payload(command.buildCommandMessage());
    // Marker 7 and a 16-bit index. The index is 0 because the shared object is the first container
    // in the message; the null command object takes no place in the table.
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{7, 0, 0}));
}

} // namespace
