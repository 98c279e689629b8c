// The stack log: the roll-over test every 1000 lines at 10 MiB, appending to
// a file of the same name, a failed open tried again, the lines libre writes
// on its own, and the name functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "WaitSupport.h"
#include "protocols/sip/SipStackLog.h"
#include "protocols/sip/StackTestSupport.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The time the log sees, in seconds. The log file's name depends on it, so a test that expects a
// new file has to move it first.
time_t g_now = 1800000000;
time_t fakeClock()
{
    return g_now;
}

std::string s(const ZQString& text)
{
    return kvrtest::utf8(text);
}

class SipStackLogTest : public ::testing::Test {
protected:
    // Counts regular files directly in the directory, not in its subdirectories.
    size_t files() const
    {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(m_dir))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    // Must stay in front of m_dir, which is initialised from its path.
    kvrtest::TempDir m_tmp;
    fs::path m_dir{m_tmp.path()};
};

} // namespace

TEST_F(SipStackLogTest, RollsOverAtTenMiBOnlyOnTheThousandthLine)
{
    // Exactly 10 MiB (10 * 1024 * 1024) and one byte less.
    for (long long size : {10485760LL, 10485759LL}) {
        SCOPED_TRACE(size);
        fs::path dir = m_dir / std::to_string(size);
        fs::create_directories(dir);
        g_now += 10;
        SipStackLog log(ZQString(dir.c_str()), &fakeClock);
        ASSERT_TRUE(log.openedAtStart());
        std::string first = s(log.path());
        // A file opened within the same second would get the same name, and the comparison of
        // paths below could not show a roll-over.
        g_now += 1;
        for (int i = 1; i < 1000; ++i)
            log.write("line");
        EXPECT_EQ(s(log.path()), first) << "no test before the 1000th line";
        // Stretches the file to the wanted size without writing 10 MiB of lines.
        ASSERT_EQ(::truncate(first.c_str(), size), 0);
        // At 10485759 bytes this line alone would pass the limit, yet no roll-over is expected:
        // the size is tested without the line that triggers the test.
        log.write("the 1000th");
        bool rolled = s(log.path()) != first;
        EXPECT_EQ(rolled, size >= 10485760);
        // The path is asked for again, so after a roll-over the line must be in the new file, not
        // in the full one.
        std::ifstream in(s(log.path()));
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(content.find("-the 1000th\n"), std::string::npos);
    }
}

TEST_F(SipStackLogTest, SameSecondAppendsAndLinesCarryTheTime)
{
    {
        SipStackLog log(ZQString(m_dir.c_str()), &fakeClock);
        log.write("one");
    }
    // The clock has not moved since the first log was closed, so this one gets the same name and
    // must append: one file holding both lines.
    SipStackLog again(ZQString(m_dir.c_str()), &fakeClock);
    again.write("two");
    EXPECT_EQ(files(), 1u);
    std::ifstream in(s(again.path()));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find(" -one\n"), std::string::npos);
    EXPECT_NE(content.find(" -two\n"), std::string::npos);
    std::string name = fs::path(s(again.path())).filename();
    // rfind() with position 0 matches only at the start of the name.
    EXPECT_EQ(name.rfind("SipLog_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
}

TEST_F(SipStackLogTest, FailedRollOverIsTriedAgainAThousandLinesLater)
{
    fs::path dir = m_dir / "logs";
    fs::create_directories(dir);
    SipStackLog log(ZQString(dir.c_str()), &fakeClock);
    std::string first = s(log.path());
    ASSERT_EQ(::truncate(first.c_str(), 10485760), 0);
    // The next file's name is taken by a directory: its open fails.
    g_now += 100;
    time_t blocked = g_now;
    // A second log at the same time in another directory shows which file name the first will
    // choose next. Only its path is used.
    SipStackLog probe(ZQString((m_dir / "probe").c_str()), &fakeClock);
    fs::create_directory(dir / fs::path(s(probe.path())).filename());
    // 999 lines, so that the following one is the thousandth and starts the roll-over that fails.
    for (int i = 1; i < 1000; ++i)
        log.write("line");
    log.write("lost while no file is open");
    // The path already names the new file although it could not be opened.
    EXPECT_NE(s(log.path()), first);
    // One second later the name is another one, which no directory occupies.
    g_now = blocked + 1;
    // Lines dropped without an open file still count, so the thousandth after the failure tries
    // again and is itself written.
    for (int i = 1; i < 1000; ++i)
        log.write("dropped");
    log.write("back");
    std::ifstream in(s(log.path()));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("-back\n"), std::string::npos);
}

namespace {

using namespace std::chrono_literals;

// Does not read g_now because the stack's own thread logs through this clock.
time_t fixedClock()
{
    return 1800000000;
}

// A file that cannot be opened gives an empty string, so a polling caller just tries again.
std::string content(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's standard error into a file while it lives.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const std::string& path)
    {
        // Text still buffered belongs to the old standard error and has to leave before the
        // descriptor changes.
        std::fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 now refers to the file by itself, so fd can be closed below.
        ok = m_saved >= 0 && fd >= 0 && ::dup2(fd, 2) == 2;
        if (fd >= 0)
            ::close(fd);
    }
    ~StandardErrorToFile()
    {
        // Flushed before the descriptor is restored, so that buffered text still ends up in the
        // file.
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, 2);
            ::close(m_saved);
        }
    }
    // False if any step of the redirection failed; a test must check it, or an empty file would
    // prove nothing.
    bool ok = false;

private:
    int m_saved = -1;
};

} // namespace

// What libre itself reports about what a peer sent (a message it cannot
// decode, a response no transaction waits for) goes into the stack log with
// the stack's own lines, not to the gateway's standard error.
TEST(SipStackLogLibreTest, LibresOwnLinesGoToTheStackLogNotToStandardError)
{
    kvrtest::TempDir dir;
    // The stack writes to its log for the rest of the program: both kept.
    SipStackLog* log = new SipStackLog(ZQString(dir.path().c_str()), &fixedClock);
    ASSERT_TRUE(log->openedAtStart());
    const std::string path = kvrtest::utf8(log->path());
    auto* stack = new stacktest::StackThread;
    stack->start(
        [log](siptk::StackConfig& c) {
            // libre's lines arrive through the same callback as the stack's own, and logContext
            // carries the log object they are written to.
            c.defaultLogFilters = siptk::LOG_FILTER_WARNING | siptk::LOG_FILTER_ERROR | siptk::LOG_FILTER_EXCEP;
            c.logEntry = &SipStackLog::logEntry;
            c.logContext = log;
        },
        nullptr);
    ASSERT_TRUE(stack->ok);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gw.sin_port = htons(static_cast<uint16_t>(stack->port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&gw), sizeof gw), 0);

    // The first datagram has a status code that is not a number; the second is well formed, but
    // its branch belongs to no request sent. The line texts must keep libre's spelling,
    // "unhandeled" included, or the search finds nothing.
    struct Case {
        const char* name;
        std::string datagram;
        std::string line; // libre's text
    } cases[] = {
        {"undecodable", "SIP/2.0 abc Broken\r\nContent-Length: 0\r\n\r\n", "sip: msg decode err: "},
        {"stray response",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-stray\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\n"
         "To: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: stray\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         "unhandeled response from 127.0.0.1:"},
    };
    std::string errors;
    {
        StandardErrorToFile capture(dir.file("stderr"));
        ASSERT_TRUE(capture.ok);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(::send(fd, c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
            // The datagram is handled on another thread, hence the wait. It stays inside the
            // capture, so standard error is still redirected when libre reports.
            EXPECT_TRUE(kvrtest::waitUntil("libre's line in the stack log",
                                           [&] { return content(path).find(c.line) != std::string::npos; }, 5s));
        }
    }
    ::close(fd);
    // What the loop did for the datagrams happens before the program's end.
    EXPECT_TRUE(stack->stack.runSync([] {}));
    // Read after the capture has ended and flushed.
    errors = content(dir.file("stderr"));
    for (const Case& c : cases)
        EXPECT_EQ(errors.find(c.line), std::string::npos) << c.name << " on standard error: " << errors;
}

TEST(SipStackNamesTest, NamesAndTheirFallBack)
{
    // -1 has a name of its own in this list. Numbers outside a list give the type's name and the
    // number, as 16 does right after the last named state, 15.
    EXPECT_EQ(s(callLegStateName(-1)), "RVSIP_CALL_LEG_STATE_UNDEFINED");
    EXPECT_EQ(s(callLegStateName(15)), "RVSIP_CALL_LEG_STATE_MSG_SEND_FAILURE");
    EXPECT_EQ(s(callLegStateName(16)), "RvSipCallLegState::16");
    EXPECT_EQ(s(callLegReasonName(20)), "RVSIP_CALL_LEG_REASON_AUTH_NEEDED");
    EXPECT_EQ(s(callLegReasonName(38)), "RVSIP_CALL_LEG_REASON_FORKED_CALL_NO_FINAL_RESPONSE");
    EXPECT_EQ(s(callLegReasonName(39)), "RvSipCallLegStateChangeReason::39");
    EXPECT_EQ(s(callLegReasonName(-2)), "RvSipCallLegStateChangeReason::-2");
    EXPECT_EQ(s(callLegDirectionName(2)), "RvSipCallLegDirection::2");
    EXPECT_EQ(s(callLegDirectionName(0)), "RVSIP_CALL_LEG_DIRECTION_INCOMING");
    EXPECT_EQ(s(callLegModifyStateName(13)), "RVSIP_CALL_LEG_MODIFY_STATE_TERMINATED");
    EXPECT_EQ(s(callLegModifyStateName(-2)), "RvSipCallLegModifyState::-2");
    EXPECT_EQ(s(dePacketizerResultName(3)), "kVideoDePacketization_UnSufficentMemory");
    EXPECT_EQ(s(dePacketizerResultName(7)), "EVideoDePacketizationRetCode::7");
}
