/*
 * Checks that a logged message reaches both the system log and the registered trace sinks, with
 * the right text and severity. A local datagram socket takes the place of the syslog daemon, and
 * what arrives there is split into priority, process id and text for comparison. The logger is one
 * shared instance, so a test has to set up the socket before it logs and take its sinks off again
 * before it ends. The last test needs no socket and covers the text made from native error
 * numbers.
 */
#include "PLQMGUtils/NTEventLogger.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zqSyslog.h"

namespace {

// A syslog daemon stand-in: a Unix datagram socket in a fresh directory that
// the system log is pointed at for the test's duration.
class SyslogSocket {
public:
    // Any step that fails returns early with m_ok still false, so a test must check ok() before it
    // logs. The system log is redirected only after bind has succeeded.
    SyslogSocket()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kvr_syslog_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        m_path = m_dir + "/log";
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // Copying at most one byte less than the field, after the memset, keeps the path
        // terminated.
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
            return;
        zqSyslogSetSocketPath(m_path.c_str());
        m_ok = true;
    }
    // Also runs after a partly failed constructor, hence the tests on the descriptor and the two
    // paths. The socket file goes before the directory, since rmdir removes only an empty one.
    ~SyslogSocket()
    {
        zqSyslogSetSocketPath(nullptr);
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.empty())
            unlink(m_path.c_str());
        if (!m_dir.empty())
            rmdir(m_dir.c_str());
    }
    bool ok() const { return m_ok; }

    // The next entry, or "" when none arrives within the deadline.
    std::string receive(int deadlineMs = 5000)
    {
        // A datagram socket keeps message boundaries, so one recv gives exactly one entry, cut off
        // at 8192 bytes if it is longer.
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, deadlineMs) != 1)
            return "";
        char buf[8192];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Does not wait, and takes an entry off the socket if one is there, so that entry is lost to a
    // later receive().
    bool empty() { return receive(0).empty(); }

private:
    std::string m_dir;
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
};

// One entry as syslog(3) writes it: "<PRI>Mmm dd hh:mm:ss KVR[PID]: text".
struct Entry {
    bool ok = false;
    int priority = -1;
    int pid = -1;
    std::string text;
};

// Leaves ok false at the first part that does not fit. For "<27>Dec 21 12:34:56 KVR[77]: done" the
// priority is 27, the 16 characters after '>' are the time stamp, and the rest splits into pid 77
// and text "done".
Entry parse(const std::string& s)
{
    Entry e;
    size_t close = s.find('>');
    if (s.empty() || s[0] != '<' || close == std::string::npos)
        return e;
    e.priority = std::atoi(s.substr(1, close - 1).c_str());
    std::string stamp = s.substr(close + 1, 16); // "Dec 21 12:34:56 "
    // The length test comes first: it guards the fixed indexes here and makes the substr at close
    // + 17 valid.
    if (stamp.size() != 16 || stamp[3] != ' ' || stamp[6] != ' ' || stamp[9] != ':' || stamp[12] != ':' ||
        stamp[15] != ' ')
        return e;
    std::string rest = s.substr(close + 17);
    const std::string tag = "KVR[";
    size_t end = rest.find("]: ");
    if (rest.compare(0, tag.size(), tag) != 0 || end == std::string::npos)
        return e;
    e.pid = std::atoi(rest.substr(tag.size(), end - tag.size()).c_str());
    e.text = rest.substr(end + 3);
    e.ok = true;
    return e;
}

class LevelSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString& uri, const char16_t* text, short level) override
    {
        // Guards the list in case messages are written from more than one thread.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({std::u16string(uri.c_str()), std::u16string(text), level});
    }
    struct Seen {
        std::u16string uri;
        std::u16string text;
        short level;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
};

TEST(NTEventLoggerTest, LogWritesTheTextToTheSystemLogWithPriorityFromSeverity)
{
    SyslogSocket daemon;
    ASSERT_TRUE(daemon.ok());
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    ASSERT_NE(dynamic_cast<NTEventLogger*>(logger), nullptr);

    struct Case {
        DiagnosticMessage message;
        // Facility and severity add up to the syslog priority: an error gives 24 + 3 = 27, a
        // warning 28, success 29 (notice) and information 30.
        int priority; // facility daemon (24) + severity
        const char* text;
    } cases[] = {
        {ErrorMessage(258, static_cast<int>(0xC0000460u), ZQString("/etc/x.xml")), 24 + 3,
         "Configuration file /etc/x.xml not found."},
        {WarningMessage(269, static_cast<int>(0x800004BEu), ZQString("%HOME%")), 24 + 4,
         "Undefined substitution symbol or environment variable: %HOME%"},
        {InformationMessage(258, 0x40000495, ZQString("plain \xc3\xa9 text")), 24 + 6, "plain \xc3\xa9 text"},
        {SuccessMessage(258, 0x40000495, ZQString("done")), 24 + 5, "done"},
    };
    // Each entry is received before the next message is logged, so a mismatch is tied to its own
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        logger->log(c.message);
        std::string got = daemon.receive();
        Entry e = parse(got);
        ASSERT_TRUE(e.ok) << got;
        EXPECT_EQ(e.priority, c.priority);
        EXPECT_EQ(e.pid, static_cast<int>(getpid()));
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(NTEventLoggerTest, LogTracesWithTheSeverityAsLevelToTheSinkOfItsUri)
{
    SyslogSocket daemon;
    ASSERT_TRUE(daemon.ok());
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    auto* system = new LevelSink;
    auto* bound = new LevelSink;
    // The smart pointers keep the sinks alive to the end of the test, while the raw pointers give
    // access to what was seen, even after the sinks are unregistered.
    DiagnosticLoggerSinkPtr systemPtr(system), boundPtr(bound);
    int index = logger->registerSystemSink(systemPtr);
    logger->registerSink(ZQString("rtmp://h/app/i/s"), boundPtr);

    // A message without a URI goes to the system sink with level 0. The one with the bound URI
    // goes to that sink with level 3 and must not show up in the system sink as well.
    logger->log(SuccessMessage(258, 0x40000495, ZQString("to system sinks")));
    logger->log(ErrorMessage(258, 0x40000495, ZQString("to the uri")), u"rtmp://h/app/i/s");

    logger->unregisterSystemSink(index);
    // Registering an empty pointer under the same URI displaces the bound sink, so the shared
    // logger does not carry it into later tests.
    logger->registerSink(ZQString("rtmp://h/app/i/s"), DiagnosticLoggerSinkPtr());
    ASSERT_EQ(system->seen.size(), 1u);
    EXPECT_EQ(system->seen[0].text, u"to system sinks");
    EXPECT_EQ(system->seen[0].level, 0);
    ASSERT_EQ(bound->seen.size(), 1u);
    EXPECT_EQ(bound->seen[0].text, u"to the uri");
    EXPECT_EQ(bound->seen[0].level, 3);
    EXPECT_NE(daemon.receive(), "");
    EXPECT_NE(daemon.receive(), "") << "both messages reach the system log";
    EXPECT_TRUE(daemon.empty());
}

TEST(NTEventLoggerTest, NativeErrorTextIsTheSystemTextAndTheNumber)
{
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    // A known number gives the system text followed by the number. An unknown one gives the number
    // alone, and 4294967295 must print unsigned, not as -1.
    EXPECT_EQ(std::u16string(logger->getNativeErrorText(2).c_str()), u"No such file or directory 2");
    EXPECT_EQ(std::u16string(logger->getNativeErrorText(99999).c_str()), u"99999");
    EXPECT_EQ(std::u16string(logger->getNativeErrorText(4294967295ul).c_str()), u"4294967295");
}

} // namespace
