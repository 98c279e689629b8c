// Access records of the file logger: event and field selection from
// Logger.xml, record lines and their headers, quoting of values, and the
// copy of a log's lines to a log server over TCP and UDP.
#include "PLQMGUtils/WDXLogger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "PLQMGUtils/WDXLogConfig.h"
#include "PLQMGUtils/WDXLogServer.h"
#include "PLQMGUtils/WDXLogSource.h"

using kvrtest::utf8;

namespace {

const double kJune10Noon = 1244635200.0; // 2009-06-10 12:00:00 UTC (TZ=UTC)
// The time that the logger sees. Tests move it forward by hand, and the fixture sets it back to
// noon before each test.
double g_now = kJune10Noon;
double fakeClock()
{
    return g_now;
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two entries and no empty
// third one. Empty lines in between are kept, and so is a last line without a newline.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Answers a few fields by id; "-" for the rest.
class MapSource : public WDXLogSource {
public:
    // Keyed by the numeric field id, for example 16 for c-ip. An id that is not in the map makes
    // getField() return false, and the record then shows "-".
    std::map<int, std::string> values;
    bool getAuthEventField(WDXLogConstants::EventType, int field, ZQString& value, int status, const void*,
                           const ZQString&, const ZQString&) override
    {
        // The status is the only field answered for authentication events, taken from the argument
        // and not from the map.
        if (field == WDXLogConstants::FIELD_X_STATUS) {
            value = ZQString::toString(status);
            return true;
        }
        return false;
    }
    bool getField(WDXLogConstants::EventType, int field, ZQString& value, int) override
    {
        auto it = values.find(field);
        if (it == values.end())
            return false;
        value = ZQString(it->second.c_str());
        return true;
    }
};

// A folder with Logger.xml and the access log below it, on a fixed clock.
class AccessLogTest : public ::testing::Test {
protected:
    // The clock is replaced before a test calls configure(), so that the logger works on the fixed
    // time from its first line on.
    void SetUp() override
    {
        g_now = kJune10Noon;
        WDXLogConfig::setClock(&fakeClock);
        m_logs = m_dir.file("logs");
    }
    // The clock hook is static, so the fake one would otherwise stay in place for later tests that
    // do not use this fixture.
    void TearDown() override { WDXLogConfig::setClock(nullptr); }

    // A fresh logger each time: a configuration read again keeps what the
    // new file does not name.
    void configure(const std::string& accessBody)
    {
        m_logger = std::make_unique<WDXLogger>();
        // The "[NN]" in the file name becomes a number that starts at 00, which is why written()
        // reads access.00.log. The body given by the test goes inside the Access element, after
        // the settings common to all tests.
        kvrtest::writeFile(m_dir.file("Logger.xml"), "<Root><Access><Directory>" + m_logs +
                                                         "</Directory><FileName>access.[NN].log</FileName><Time>UTC</Time>" +
                                                         accessBody + "</Access></Root>");
        m_logger->setAccessConf(ZQString(m_dir.path().c_str()));
    }
    std::vector<std::string> written()
    {
        // Records are queued, so they must be flushed before the file is read. The same flush
        // precedes the check of what the log server received.
        m_logger->getServerAccess()->flush(0, 0, -1);
        return lines(kvrtest::readFile(m_logs + "/access.00.log"));
    }

    kvrtest::TempDir m_dir;
    std::string m_logs;
    std::unique_ptr<WDXLogger> m_logger;
};

// One listening socket on 127.0.0.1 (stream or datagram) that collects what
// a log server sends, split at the NUL bytes.
class Listener {
public:
    explicit Listener(int type) : m_type(type)
    {
        m_fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the system choose a free port. getsockname() then
        // tells which one, so that it can be written into Logger.xml.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Once the socket listens, the system completes connections by itself. The logger can
        // therefore connect and send before receive() accepts. A datagram socket needs no such
        // step.
        if (type == SOCK_STREAM)
            listen(m_fd, 4);
    }
    ~Listener()
    {
        // The peer stays -1 for datagram sockets and when no connection was ever accepted.
        if (m_peer >= 0)
            close(m_peer);
        close(m_fd);
    }
    int port() const { return m_port; }

    // The messages received until count have come or 10 s passed.
    std::vector<std::string> receive(size_t count)
    {
        // A steady clock keeps the limit at 10 s even if the system time is changed during the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (splitMessages().size() < count && std::chrono::steady_clock::now() < deadline) {
            // A stream has to be accepted once before anything can be read. The short poll and the
            // return to the loop head let the deadline be checked about every 100 ms while nobody
            // connects.
            if (m_type == SOCK_STREAM && m_peer < 0) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0)
                    m_peer = accept(m_fd, nullptr, nullptr);
                continue;
            }
            int fd = m_type == SOCK_STREAM ? m_peer : m_fd;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            // Larger than the biggest UDP payload, so one recv() takes a whole datagram without
            // cutting it.
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Bytes are collected rather than messages, because TCP may deliver half a message or
            // several at once.
            if (n > 0)
                m_bytes.append(buffer, static_cast<size_t>(n));
        }
        // After a timeout this holds fewer messages than asked for. It can also hold more, so the
        // caller has to compare the contents.
        return splitMessages();
    }

private:
    // Only messages closed by a NUL are returned. The bytes "a", NUL, "b" give just "a", and the
    // "b" waits in the buffer until its own NUL arrives.
    std::vector<std::string> splitMessages() const
    {
        std::vector<std::string> out;
        size_t start = 0;
        size_t end;
        while ((end = m_bytes.find('\0', start)) != std::string::npos) {
            out.push_back(m_bytes.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    int m_type;
    int m_fd = -1;
    int m_peer = -1;
    int m_port = 0;
    std::string m_bytes;
};

std::string logServerXml(const char* type, int port, int every)
{
    std::string xml = std::string("<LogServer enable=\"TRUE\" type=\"") + type + "\"><HostPort>127.0.0.1:" +
                      std::to_string(port) + "</HostPort><ServerID>10.0.0.5</ServerID>";
    if (every >= -1)
        xml += "<DisplayFieldsHeader>" + std::to_string(every) + "</DisplayFieldsHeader>";
    return xml + "</LogServer>";
}

} // namespace

// Names are separated by semicolons, blanks around them are ignored, and unknown names are
// skipped. If no known event is left, the set the configuration had before stays in force, which
// an empty expected set stands for here.
TEST(WDXLogSelectionTest, EventsAndFieldsFromLoggerXml)
{
    struct EventCase {
        const char* text;
        std::set<int> expected; // empty: the previous set stays
    };
    std::set<int> all;
    // The event ids run from 0 to 39, and "*" selects them all, whatever else is listed with it.
    for (int i = 0; i < 40; ++i)
        all.insert(i);
    const EventCase events[] = {
        {"seek", {13, 14}},
        {" play ; stop;nosuch", {7, 15}},
        {"*;play", all},
        {"nosuch;other", {}},
        {"", {}},
    };
    for (const EventCase& c : events) {
        SCOPED_TRACE(c.text);
        kvrtest::TempDir dir;
        kvrtest::writeFile(dir.file("Logger.xml"), std::string("<Root><Access><Directory>") + dir.file("l") +
                                                       "</Directory><Events>" + c.text + "</Events></Access></Root>");
        WDXLogConfig config;
        // Taken before the file is read, because a list without a known event must leave exactly
        // this set.
        std::set<int> before = config.events;
        ASSERT_TRUE(config.readAccessConfig(ZQString(dir.path().c_str()), ZQString()));
        EXPECT_EQ(config.events, c.expected.empty() ? before : c.expected);
    }

    struct FieldCase {
        const char* text;
        const char* header;
    };
    // Unknown fields vanish, but a field named twice is written twice. x-comment is added at the
    // end in each case, even when the list is empty.
    const FieldCase fields[] = {
        {"c-ip;date", "#Fields: c-ip\tdate\tx-comment"},
        {"c-ip;bogus;c-ip", "#Fields: c-ip\tc-ip\tx-comment"},
        {"", "#Fields: x-comment"},
    };
    for (const FieldCase& c : fields) {
        SCOPED_TRACE(c.text);
        kvrtest::TempDir dir;
        kvrtest::writeFile(dir.file("Logger.xml"), std::string("<Root><Access><Directory>") + dir.file("l") +
                                                       "</Directory><Fields>" + c.text + "</Fields></Access></Root>");
        WDXLogConfig config;
        ASSERT_TRUE(config.readAccessConfig(ZQString(dir.path().c_str()), ZQString()));
        EXPECT_EQ(utf8(config.fieldsHeader), std::string(c.header) + "\n");
    }
}

// A server start writes the date and field headers before its own record, and later records on the
// same day follow without them. An event that is not selected, or an id outside the table, leaves
// no trace in the file.
TEST_F(AccessLogTest, ServerStartWritesHeadersThenRecordsFollowAlone)
{
    configure("<Events>server-start;connect;auth-play</Events><Fields>x-category;x-event;date;time;tz;c-ip;x-sname</Fields>");
    MapSource source;
    source.values[16] = "192.0.2.7"; // c-ip
    m_logger->logEx(WDXLogConstants::EVENT_SERVER_START, source, 0);
    g_now += 5;
    m_logger->logEx(WDXLogConstants::EVENT_CONNECT, source, 0);
    m_logger->logEx(WDXLogConstants::EVENT_PLAY, source, 0); // not selected
    // One past the last valid id, 39, so it tests the upper bound.
    m_logger->logEx(static_cast<WDXLogConstants::EventType>(40), source, 0); // no such event
    std::vector<std::string> file = written();
    // The "-" under x-sname and x-comment stands for fields the source does not answer. The second
    // record is five seconds later, by the step of the clock above.
    const std::vector<std::string> tail = {
        "#Date: 2009-06-10",
        "#Fields: x-category\tx-event\tdate\ttime\ttz\tc-ip\tx-sname\tx-comment",
        "server\tserver-start\t2009-06-10\t12:00:00\tUTC\t192.0.2.7\t-\t-",
        "session\tconnect\t2009-06-10\t12:00:05\tUTC\t192.0.2.7\t-\t-",
    };
    ASSERT_GE(file.size(), tail.size());
    // Only the end of the file is compared, so lines ahead of the date header do not matter here.
    EXPECT_EQ(std::vector<std::string>(file.end() - tail.size(), file.end()), tail);

    // The next day a record is preceded by the headers again.
    g_now += 86400;
    // The clock is now on 11 June. The last three lines are then the date header, the fields
    // header and the record, so the date is third from the end.
    m_logger->logEx(WDXLogConstants::EVENT_CONNECT, source, 0);
    file = written();
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file[file.size() - 3], "#Date: 2009-06-11");
}

// With QuoteFields on, a space or a tab causes quoting, and force quotes a value that would not
// need it. An empty value stays empty even when forced. Double quotes inside a value get a
// backslash in either setting, so without QuoteFields the text say "hi" is escaped but not
// enclosed.
TEST_F(AccessLogTest, QuotingEscapesDoubleQuotesAndQuotesOnlyWhenAsked)
{
    struct Case {
        const char* setting;
        const char* value;
        bool force;
        const char* expected;
    };
    const Case cases[] = {
        {"<QuoteFields>enable</QuoteFields>", "a b", false, "\"a b\""},
        {"<QuoteFields>enable</QuoteFields>", "a\tb", false, "\"a\tb\""},
        {"<QuoteFields>enable</QuoteFields>", "ab", false, "ab"},
        {"<QuoteFields>enable</QuoteFields>", "ab", true, "\"ab\""},
        {"<QuoteFields>enable</QuoteFields>", "", true, ""},
        {"<QuoteFields>enable</QuoteFields>", "say \"hi\"", false, "\"say \\\"hi\\\"\""},
        {"", "a b", false, "a b"},
        {"", "say \"hi\"", false, "say \\\"hi\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " [" + c.value + "]");
        // The setting is read from the file, so each row needs a logger configured anew.
        configure(c.setting);
        ZQString value(c.value);
        m_logger->quoteIfNecessary(value, c.force);
        EXPECT_EQ(utf8(value), c.expected);
    }
    configure("<EscapeFields>enable</EscapeFields>");
    ZQString uri(u"a b");
    // The result tells whether escaping is switched on. The exact escaped form is left open, and
    // only the change is checked.
    EXPECT_TRUE(m_logger->escapeIfNecessary(uri));
    EXPECT_NE(utf8(uri), "a b");
    configure("");
    ZQString plain(u"a b");
    EXPECT_FALSE(m_logger->escapeIfNecessary(plain));
}

TEST_F(AccessLogTest, LinesGoToALogServerOverTcpAndUdp)
{
    struct Case {
        const char* type;
        int socketType;
        int every; // DisplayFieldsHeader; -2: element left out (100)
    };
    const Case cases[] = {{"tcp", SOCK_STREAM, 3}, {"udp", SOCK_DGRAM, 0}, {"TCP", SOCK_STREAM, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " every " + std::to_string(c.every));
        // Has to exist before configure(), because its port goes into the file and the connection
        // is expected to be up right after the file is read.
        Listener listener(c.socketType);
        configure("<Events>*</Events><Fields>x-event;c-ip</Fields>" + logServerXml(c.type, listener.port(), c.every));
        WDXLogConfigPtr access = m_logger->getServerAccess();
        ASSERT_NE(access->logServer, nullptr);
        // Holds for UDP as well, although no peer ever accepts anything there.
        EXPECT_TRUE(access->logServer->isConnected());
        EXPECT_EQ(access->fieldsHeaderEvery, c.every == -2 ? 100 : c.every);

        MapSource source;
        source.values[16] = "a b";
        // Queues three lines on its own: the date header, the fields header and the record. The
        // four connects below bring the total to seven.
        m_logger->logEx(WDXLogConstants::EVENT_SERVER_START, source, 0);
        for (int i = 0; i < 4; ++i)
            m_logger->logEx(WDXLogConstants::EVENT_CONNECT, source, 0);
        std::vector<std::string> file = written();

        // Every queued line went to the server, the fields header first
        // before every n-th one.
        const std::string header = "#Fields: x-event\tc-ip\tx-comment\n";
        const std::string record = "connect\ta b\t-\n";
        std::vector<std::string> queued = {"#Date: 2009-06-10\n", header, "server-start\ta b\t-\n",
                                           record, record, record, record};
        std::vector<std::string> expected;
        int count = 0;
        for (const std::string& line : queued) {
            // With 3, the header goes before the third queued line, the count starts again, and
            // the next one goes before the sixth, which makes nine messages. With 0 the count is
            // already 1 at its first comparison and never matches, so only the seven lines are
            // sent. With 100 the seven lines are too few to reach it.
            if (++count == access->fieldsHeaderEvery) {
                expected.push_back("10.0.0.5|" + header);
                count = 0;
            }
            expected.push_back("10.0.0.5|" + line);
        }
        // The whole sequence is compared, so order, prefix and the newline kept in each message
        // count. The NUL that ends a message is already removed.
        EXPECT_EQ(listener.receive(expected.size()), expected);
        EXPECT_EQ(file.back() + "\n", record) << "the file is written as well";
    }
}

TEST_F(AccessLogTest, DisabledOrUnreachableLogServerLeavesTheFileAlone)
{
    Listener listener(SOCK_STREAM);
    std::string element = logServerXml("tcp", listener.port(), 3);
    // "TRUE" in capitals switches the server on, as the test above relies on. "yes" does not, and
    // then no server object is made at all.
    element.replace(element.find("TRUE"), 4, "yes");
    configure(element);
    EXPECT_EQ(m_logger->getServerAccess()->logServer, nullptr) << "enable must be true";

    // A port with nobody listening: no connection, and sends fail quietly.
    int port;
    {
        // Exists only to obtain a port number. The destructor at the end of the block closes the
        // socket, so nothing listens there when the logger tries to connect.
        Listener gone(SOCK_STREAM);
        port = gone.port();
    }
    configure("<Events>*</Events><Fields>x-event</Fields>" + logServerXml("tcp", port, 3));
    WDXLogConfigPtr access = m_logger->getServerAccess();
    // A failed connection still leaves a server object. Code that uses it must ask isConnected()
    // or look at the result of send(), since the pointer alone tells nothing.
    ASSERT_NE(access->logServer, nullptr);
    EXPECT_FALSE(access->logServer->isConnected());
    EXPECT_FALSE(access->logServer->send(ZQString(u"x")));
    MapSource source;
    m_logger->logEx(WDXLogConstants::EVENT_CONNECT, source, 0);
    // The record reaches the file although the server could not be reached.
    EXPECT_EQ(written().back(), "connect\t-");
}

// A value stored by field id is used first, here 27. An id that was not stored is asked of the
// fallback source, here 16. If neither has it, as with 30, the result is false.
TEST(WDXLogFieldValuesTest, StoredValuesThenFallback)
{
    MapSource fallback;
    fallback.values[16] = "198.51.100.1";
    // The fallback is passed by pointer and declared earlier, so it is destroyed after the object
    // that may ask it.
    WDXLogFieldValues values(&fallback);
    values.setField(27, ZQString(u"stream"), false);
    values.setField(54, ZQString(u"ignored"), false);
    ZQString out;
    EXPECT_TRUE(values.getField(WDXLogConstants::EVENT_PLAY, 27, out, 0));
    EXPECT_EQ(utf8(out), "stream");
    EXPECT_TRUE(values.getField(WDXLogConstants::EVENT_PLAY, 16, out, 0));
    EXPECT_EQ(utf8(out), "198.51.100.1");
    EXPECT_FALSE(values.getField(WDXLogConstants::EVENT_PLAY, 30, out, 0));
}

// The diagnostic log named "core" takes the server from the element of that name. The same element
// placed directly under Diagnostic is not used for it.
TEST(WDXDiagnosticLogServerTest, DiagnosticLogTakesTheServerInsideItsOwnElement)
{
    struct Case {
        const char* where;
        bool attached;
    };
    const Case cases[] = {{"inside", true}, {"beside", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Listener listener(SOCK_DGRAM);
        kvrtest::TempDir dir;
        std::string server = logServerXml("udp", listener.port(), 0);
        std::string body = c.attached ? "<core>" + server + "</core>" : server;
        kvrtest::writeFile(dir.file("Logger.xml"), "<Root><Diagnostic><Directory>" + dir.file("logs") +
                                                       "</Directory>" + body + "</Diagnostic></Root>");
        WDXLogConfigPtr config(new WDXLogConfig);
        ASSERT_TRUE(config->readDiagnosticConfig(ZQString(u"core"), ZQString(dir.path().c_str()), ZQString()));
        ASSERT_EQ(config->logServer != nullptr, c.attached);
        if (!c.attached)
            continue;
        config->logRecord(ZQString(u"hello"), 1, 258, 1173);
        config->flush(0, 0, -1);
        // Waits for four messages, or for the full 10 s if fewer come. The record was logged last,
        // so the checks look at the last message only.
        std::vector<std::string> got = listener.receive(4);
        // Stops the test when nothing arrived, because back() must not be called on an empty
        // vector.
        ASSERT_FALSE(got.empty());
        // rfind() from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(got.back().rfind("10.0.0.5|", 0), 0u);
        EXPECT_NE(got.back().find("\tINFO\thello\n"), std::string::npos) << got.back();
    }
}
