// Command messages our writer produces, chunked into an RTMP conversation
// (plain handshake, commands both ways) and turned into a capture with
// text2pcap, decode in tshark's RTMP dissector without malformed-packet or
// warning marks, and show the method names and texts we wrote.
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"

#include "tests/PLQMGUtils/chunk_test_encoder.h"

namespace {

using admintest::haveTool;
using admintest::run;

std::vector<uint8_t> payloadOf(ZQCommand& c)
{
    // The bytes are copied out because the message is released when m goes out of scope.
    plq::ZQMessagePtr m = c.toMessage();
    return std::vector<uint8_t>(m->getData(), m->getData() + m->getLength());
}

// Segments of at most 1400 bytes in text2pcap's hex form, "O" from the
// client, "I" from the server.
void dump(std::ofstream& out, bool fromClient, const std::vector<uint8_t>& bytes)
{
    // The 3073 bytes of S0, S1 and S2, for example, become packets of 1400, 1400 and 273 bytes.
    for (size_t at = 0; at < bytes.size(); at += 1400) {
        size_t n = std::min<size_t>(1400, bytes.size() - at);
        out << (fromClient ? "O" : "I") << "\n";
        for (size_t i = 0; i < n; ++i) {
            // i restarts at 0 in each segment, and text2pcap begins a new packet whenever the
            // offset returns to zero.
            if (i % 16 == 0) {
                char offset[32];
                std::snprintf(offset, sizeof offset, "%s%06zx", i ? "\n" : "", i);
                out << offset;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02x", bytes[at + i]);
            out << hex;
        }
        out << "\n\n";
    }
}

// Constructing a ZQAmfValue from a double makes a date, so plain numbers have to go through
// setNumber().
ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

} // namespace

TEST(ZQCommandTsharkTest, DissectorDecodesOurCommandsCleanly)
{
    if (!haveTool("tshark") || !haveTool("text2pcap"))
        GTEST_SKIP() << "tshark or text2pcap is not installed";
    ZQCommand connect;
    connect.setMethodName("connect");
    connect.transactionId().setNumber(1.0);
    connect.addCommandObjectMember("app", ZQAmfValue("admin"));
    connect.addCommandObjectMember("tcUrl", ZQAmfValue("rtmp://127.0.0.1/admin"));
    connect.addCommandObjectMember("objectEncoding", number(0));

    ZQCommand result;
    // The method name stays at its default "_result", one of the strings looked for below.
    // Transaction id 1 matches the connect it answers.
    result.transactionId().setNumber(1.0);
    result.setStatus("status", "NetConnection.Connect.Success", "Connection succeeded.");
    ZQAmfValue stamp;
    stamp.setDate(1798300800123.0, 0);
    result.addInfo("timestamp", stamp);
    ZQDataArrayPtr data(new ZQDataArray());
    data->append("version", ZQAmfValue("1.0"));
    data->append("calls", number(12));
    ZQAmfValue t;
    t.setBoolean(true);
    data->append("running", t);
    ZQAmfValue d;
    d.setEcmaArray(data.Ptr());
    result.addInfo("data", d);
    // Adding the same container a second time checks that the dissector also accepts how a
    // repeated container is written.
    result.addInfo("again", d);

    ZQCommand call;
    call.setMethodName("getKVRStatus");
    call.transactionId().setNumber(2.0);
    ZQDataArrayPtr list(new ZQDataArray());
    list->append("0", ZQAmfValue("a"));
    list->append("1", ZQAmfValue("b"));
    ZQAmfValue strict;
    strict.setContainer(list.Ptr(), ZQAmfValue::STRICT_ARRAY);
    call.addArg(strict);
    // 70000 bytes exceed the 65535 that an AMF0 string's 16-bit length can express, so this
    // argument needs the long string form.
    std::string longText(70000, 'x');
    ZQAmfValue ls;
    ls.setString(longText.c_str(), 70000);
    call.addArg(ls);

    std::vector<uint8_t> c0c1(1, 3), s0s1s2(1, 3), c2;
    for (int i = 0; i < 1536; ++i)
        c0c1.push_back(i < 8 ? 0 : uint8_t(i * 5));
    for (int i = 0; i < 1536; ++i)
        s0s1s2.push_back(i < 8 ? 0 : uint8_t(i * 3));
    // S2 repeats C1 and C2 repeats S1, so each must be built after the block it echoes.
    s0s1s2.insert(s0s1s2.end(), c0c1.begin() + 1, c0c1.end());
    c2.assign(s0s1s2.begin() + 1, s0s1s2.begin() + 1537);
    chunktest::Encoder client, server;
    client.message(3, 20, 0, 0, payloadOf(connect));
    client.message(3, 20, 0, 0, payloadOf(call));
    server.message(3, 20, 0, 0, payloadOf(result));
    // The client's commands follow C2 directly in one byte stream.
    c2.insert(c2.end(), client.out.begin(), client.out.end());

    // mkdtemp() replaces the X characters in place and therefore needs a writable array, not a
    // string literal.
    char dir[] = "/tmp/kvr-admin-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string text = std::string(dir) + "/conversation.txt", pcap = std::string(dir) + "/conversation.pcap";
    {
        // The inner scope closes the stream, which flushes the text before text2pcap reads it. The
        // order of the dumps is the packet order in the capture, so the handshake must come first.
        std::ofstream out(text);
        dump(out, true, c0c1);
        dump(out, false, s0s1s2);
        dump(out, true, c2);
        dump(out, false, server.out);
    }
    std::string made = run("text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 50000,1935 '" + text + "' '" + pcap +
                           "' 2>&1 && echo made");
    ASSERT_NE(made.find("made"), std::string::npos) << made;
    // The size limit is raised to 1 MiB so that the dissector reassembles the message with the
    // 70000-byte text.
    std::string base = "tshark -n -r '" + pcap + "' -d tcp.port==1935,rtmpt -o rtmpt.max_packet_size:1048576 ";
    // Empty output means no packet matched, but a tshark that failed to run would print nothing as
    // well. The search for the expected strings below rules that case out.
    std::string marks = run(base + "-Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null");
    std::string strings = run(base + "-Y rtmpt -T fields -e amf.string 2>/dev/null");
    std::string all = run(base + "-V 2>/dev/null");
    // Setting KEEP in the environment leaves the text and the capture in place for inspection.
    if (std::getenv("KEEP") == nullptr) {
        unlink(text.c_str());
        unlink(pcap.c_str());
        rmdir(dir);
    }
    EXPECT_EQ(marks, "");
    for (const char* want : {"connect", "admin", "_result", "NetConnection.Connect.Success", "getKVRStatus", "1.0"}) {
        SCOPED_TRACE(want);
        EXPECT_NE(strings.find(want), std::string::npos) << strings;
    }
    EXPECT_EQ(all.find("Malformed"), std::string::npos);
}
