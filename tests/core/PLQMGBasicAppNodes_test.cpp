// The built-in console commands: in this process on test legs (argument
// fields, causes, lookups), and through the gateway program itself
// ("KVRMain -console" under a master played by this test, with the test
// protocol plug-in in mod/): a leg is created, listed, counted and hung up
// with a cause, and a stop without waiting reaches the master as 100.
#include "core/PLQMGBasicAppNodes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQString.h"
#include "core/KVRBridge.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/core/CallTestLegs.h"
#include "tests/host_main/GatewayTreeSupport.h"

// Console copies this list into the child's environment; POSIX leaves it to the program to declare
// the variable itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The master's end of "__KVR__": remembers the message types it got.
class TestMaster : public ZQIpcQueue {
public:
    TestMaster() : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMaster"), 50000, nullptr, 0, 0) {}
    // Stopped here because the mutex and the list go away right after this body, and from then on
    // a delivery would no longer reach this class's onIpcMessage.
    ~TestMaster() override { stop(); }
    void onIpcMessage(int, unsigned int type, unsigned int, const unsigned char*, unsigned int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_types.push_back(type);
        m_changed.notify_all();
    }
    // Searches everything received so far, so a message that came before the call counts too.
    // Nothing is taken out of the list, so a second wait for the same type returns at once. False
    // means the time ran out.
    bool waitType(unsigned int type, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::find(m_types.begin(), m_types.end(), type) != m_types.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<unsigned int> m_types;
};

// The program run in an installation of its own, standard input and output
// on pipes.
class Console {
public:
    // When the pipes cannot be made, this returns with m_pid and m_stdin at -1 and no reader
    // thread, so started() is false and the destructor has nothing to do. A failed spawn shows the
    // same way through started().
    Console(const fs::path& root, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting these descriptors. If it held a copy of
        // in[1], it would never see end of input when the destructor closes m_stdin.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // The 12 characters include the equals sign, so a longer name such as KVR_RUN_DIR_X
            // would be kept. The inherited entry is dropped so that the one added below is the
            // sole value the child finds.
            if (std::strncmp(*e, "KVR_RUN_DIR=", 12) != 0)
                env.emplace_back(*e);
        }
        env.push_back("KVR_RUN_DIR=" + (root / "run" / "lock").string());
        std::vector<std::string> argv{(root / "KVRMain").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // These arrays point into the strings of argv and env, so neither vector may change
        // between here and the spawn. Both arrays must end with a null pointer.
        std::vector<char*> argvp, envp;
        for (std::string& a : argv)
            argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made on 0 and 1 do not carry the close-on-exec flag, so they survive into the
        // program while the original pipe ends do not. Standard error stays that of the test.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
        if (::posix_spawn(&m_pid, argvp[0], &actions, nullptr, argvp.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        // The read loop ends when no write end of the pipe is left open, which is why the parent's
        // out[1] had to be closed before this point; otherwise the join in the destructor would
        // hang.
        m_reader = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_out.append(buffer, static_cast<size_t>(n));
                m_changed.notify_all();
            }
            ::close(fd);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Wakes run() and ready() when the output ends, so they do not sit out their 30
            // seconds after the program has gone.
            m_ended = true;
            m_changed.notify_all();
        });
    }
    // The order matters: closing the input tells the program there is nothing more to come, then
    // it gets 20 seconds to exit before it is killed, and the reader is joined last because its
    // loop ends once the program's output is closed.
    ~Console()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        if (m_pid > 0) {
            auto deadline = Clock::now() + std::chrono::seconds(20);
            int status;
            // With WNOHANG, 0 means the child is still running; its pid or an error ends the loop.
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (m_reader.joinable())
            m_reader.join();
    }

    bool started() const { return m_pid > 0; }

    // Sends one line and returns what the program printed for it, up to its
    // next prompt; empty when no prompt came in time.
    std::string run(const std::string& line)
    {
        size_t from;
        {
            // The position is taken before the line is sent, so a fast answer cannot be missed and
            // earlier prompts are not found again.
            std::lock_guard<std::mutex> lock(m_mutex);
            from = m_out.size();
        }
        std::string text = line + "\n";
        if (::write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string();
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t prompt = std::string::npos;
        // The result stops before the newline that starts the prompt. For "Total Call Legs:
        // 1\n\nKVR@...> " the match is at offset 19, so the 19 characters "Total Call Legs: 1\n"
        // are returned. If the output ends with no prompt, the wait is cut short and the result is
        // empty.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            prompt = m_out.find("\nKVR@", from);
            return (prompt != std::string::npos && m_out.find("> ", prompt) != std::string::npos) || m_ended;
        });
        return prompt == std::string::npos ? std::string() : m_out.substr(from, prompt - from);
    }

    // Waits for the first prompt.
    bool ready()
    {
        // Looks for "> " from the very start of the output, so the answer means something just
        // before the first run(). It is false when the program has already ended, even if it had
        // shown a prompt.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_out.find("> ") != std::string::npos || m_ended; }) &&
               !m_ended;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Grows for the whole life of the object and is never trimmed; the offsets in run() depend on
    // that.
    std::string m_out;
    bool m_ended = false;
};

// One gateway serves the whole suite, while legs belong to a single test. A failed start is kept
// in s_ready and s_error, so that SetUp makes every test fail with the reason.
class KVRBasicAppNodesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_ready = startCallTestGateway(callTestContext("default", "wait", "60"), s_error); }
    static void TearDownTestSuite()
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        removeCallTestGateway();
    }
    void SetUp() override { ASSERT_TRUE(s_ready) << s_error; }
    // Legs must not linger between tests: the test that creates a leg by command expects a total
    // of exactly 1.
    void TearDown() override { KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK); }

    // A ringing originated leg, held by the caller.
    static KVRCallLegUse ringingLeg()
    {
        KVRCallLeg* leg = nullptr;
        if (KVRCreateCallLeg(nullptr, &leg, ZQString(u"callr|1000"), ZQString(), ZQString(), 5000,
                             KVR_ORIGINATE_WAIT_RING) != 0)
            return KVRCallLegUse();
        return KVRCallLegUse(leg);
    }

    // The temporary made by toMultiByte() lives until the returned string has been built, so the
    // characters are copied in time.
    static std::string uuidOf(const KVRCallLegUse& leg) { return leg->getuuid().toMultiByte().c_str(); }

    static std::string s_error;
    static bool s_ready;
};

std::string KVRBasicAppNodesTest::s_error;
bool KVRBasicAppNodesTest::s_ready = false;

TEST_F(KVRBasicAppNodesTest, HangupTakesTheCauseOnlyFromExactlyTwoFields)
{
    struct Case {
        const char* tail;
        KVRStatus status;
        KVRCause cause;
    };
    // The tail follows the uuid. ",486" makes two fields and ",,486," still gives 486, so empty
    // fields do not count. ",486,1" makes three, and the leg is then hung up with the default
    // cause while the command still succeeds.
    const Case cases[] = {
        {"", 0, KVR_CAUSE_OK},
        {",486", 0, KVR_CAUSE_BUSY_HERE},
        {",,486,", 0, KVR_CAUSE_BUSY_HERE},
        {",486,1", 0, KVR_CAUSE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // A hangup ends the leg, so each case needs a new one. Holding its use lets state and
        // cause be read afterwards.
        KVRCallLegUse leg = ringingLeg();
        ASSERT_TRUE(leg);
        std::vector<ZQString> output;
        EXPECT_EQ(KVRHangupCmd(nullptr, ZQString((uuidOf(leg) + c.tail).c_str()), output), c.status);
        EXPECT_EQ(leg->getState(), CS_HANGUP);
        EXPECT_EQ(leg->getCause(), c.cause);
    }
    std::vector<ZQString> output;
    EXPECT_EQ(KVRHangupCmd(nullptr, ZQString(u""), output), KVR_STATUS_FAILURE);
    EXPECT_EQ(KVRHangupCmd(nullptr, ZQString(u"no-such-leg,486"), output), KVR_STATUS_FAILURE);
}

TEST_F(KVRBasicAppNodesTest, CommandsCheckTheirFieldsAndFindTheirLegs)
{
    KVRCallLegUse leg = ringingLeg();
    ASSERT_TRUE(leg);
    const std::string x = uuidOf(leg);
    struct Case {
        KVRCmdFunction command;
        std::string arguments;
        KVRStatus status;
    };
    // Too few fields give KVR_STATUS_FAILURE, while complete fields with an unknown leg give
    // KVR_STATUS_NOT_FOUND. Creating a leg needs a context, and one that exists.
    const std::vector<Case> cases = {
        {KVRSetVarCmd, x + ",lang|fr", 0},
        {KVRSetVarCmd, x + ",lang", KVR_STATUS_FAILURE},
        {KVRSetVarCmd, x, KVR_STATUS_FAILURE},
        {KVRSetVarCmd, "no-such-leg,a|b", KVR_STATUS_NOT_FOUND},
        {KVRMoveLegCmd, x, KVR_STATUS_FAILURE},
        {KVRMoveLegCmd, "no-such-leg,context,default", KVR_STATUS_NOT_FOUND},
        {KVRCreateLegCmd, "callr|1000", KVR_STATUS_FAILURE},
        {KVRCreateLegCmd, "callr|1000,nosuchcontext", KVR_STATUS_FAILURE},
    };
    // Taken after the ringing leg was made, so any growth seen below would come from a refused
    // create command.
    const size_t made = CallTestWorld::instance().made().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::vector<ZQString> output;
        EXPECT_EQ(c.command(nullptr, ZQString(c.arguments.c_str()), output), c.status);
    }
    // The first case set this value, and the incomplete commands after it must neither clear it
    // nor hang up the leg.
    EXPECT_EQ(leg->getVariable(ZQString(u"lang")), ZQString(u"fr"));
    EXPECT_EQ(CallTestWorld::instance().made().size(), made);
    EXPECT_LT(leg->getState(), CS_HANGUP);
}

TEST_F(KVRBasicAppNodesTest, CreateLegRunsTheContextAndStatusEndsWithItsLineCount)
{
    std::vector<ZQString> output;
    ASSERT_EQ(KVRCreateLegCmd(nullptr, ZQString(u"callr|2000,default,Ann,77"), output), 0);
    ASSERT_EQ(output.size(), 1u);
    // The command's single output element is the new leg's uuid, usable as it stands as the lookup
    // key.
    KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(output[0]);
    ASSERT_TRUE(leg);
    EXPECT_TRUE(leg->testFlag(RUN_WORKFLOW));
    EXPECT_EQ(leg->getCallerProfile()->context, ZQString(u"default"));
    EXPECT_EQ(leg->getCallerProfile()->callerIdName, ZQString(u"Ann"));
    EXPECT_EQ(leg->getCallerProfile()->callerIdNumber, ZQString(u"77"));

    std::vector<ZQString> counted;
    ASSERT_EQ(KVRCountLegsCmd(nullptr, ZQString(u"callr"), counted), 0);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0], ZQString(u"Total Call Legs: 1\n"));

    std::vector<ZQString> status;
    ASSERT_EQ(KVRGetStatusCmd(nullptr, ZQString(), status), 0);
    // Ten elements, the heading and the closing total included. The last one ends in the character
    // with code 10, which is also the newline, so the console test below sees a plain "Total
    // stats" line.
    ASSERT_EQ(status.size(), 10u);
    EXPECT_EQ(status.front(), ZQString(u"Server Property Name,Value"));
    EXPECT_EQ(status[5], ZQString(u"totalCallLegs,1"));
    EXPECT_EQ(status.back(), ZQString(u"Total stats") + ZQString(static_cast<char16_t>(10)));
}

// An installation of the program with the test protocol in mod/, in a
// temporary folder; empty when it cannot be made.
fs::path makeConsoleInstall()
{
    // The three paths come from the environment of the test run. If one is unset the result is an
    // empty path, which the tests turn into a failure before starting anything.
    const char* exe = std::getenv("KVR_MAIN_EXE");
    const char* source = std::getenv("KVR_SOURCE_DIR");
    const char* legMod = std::getenv("KVR_TEST_LEG_MOD_DIR");
    if (exe == nullptr || source == nullptr || legMod == nullptr)
        return fs::path();
    return makeGatewayTree("kvr-commands", exe, source, {fs::path(legMod) / "TestProtocol.so"});
}

// A final newline adds no empty element, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b", and "a\nb" gives "a" and "b".
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    if (from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

TEST(KVRBasicAppNodesConsole, ListingsPrintEachOutputElementOnALineOfItsOwn)
{
    const fs::path root = makeConsoleInstall();
    ASSERT_FALSE(root.empty());
    {
        // The inner block makes the Console destructor wait for the program to exit before its
        // folder is removed.
        Console console(root, {"-console"});
        ASSERT_TRUE(console.started());
        ASSERT_TRUE(console.ready());

        const std::vector<std::string> status = splitLines(console.run("getKVRStatus"));
        ASSERT_EQ(status.size(), 10u) << ::testing::PrintToString(status);
        EXPECT_EQ(status.front(), "Server Property Name,Value");
        EXPECT_EQ(status[1].rfind("cpuUsage(%),", 0), 0u) << status[1];
        EXPECT_EQ(status.back(), "Total stats");

        const std::string first = console.run("createleg test|1000,default");
        const std::string second = console.run("createleg test|1001,default");
        const std::regex uuidLine("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\n");
        // The whole output must match: 8 + 3 * 5 + 13 = 36 characters of uuid and one newline.
        // That is why substr(0, 36) below yields the bare uuid.
        EXPECT_TRUE(std::regex_match(first, uuidLine)) << first;
        EXPECT_TRUE(std::regex_match(second, uuidLine)) << second;
        const std::vector<std::string> legs = splitLines(console.run("listlegs"));
        // The heading, two rows and the total.
        ASSERT_EQ(legs.size(), 4u) << ::testing::PrintToString(legs);
        EXPECT_EQ(legs[0], "Call ID, UUID, Leg Type, State, Leg Codec (R/W), Display Name, Present App, Duration");
        // One row per leg, in the manager's order.
        const std::string rows = legs[1] + "\n" + legs[2];
        EXPECT_NE(rows.find(first.substr(0, 36) + ",test,"), std::string::npos) << rows;
        EXPECT_NE(rows.find(second.substr(0, 36) + ",test,"), std::string::npos) << rows;
        EXPECT_EQ(legs[3], "Total Call Legs: 2");
        console.run("shutdown");
    }
    // With an error code, a failed clean-up does not throw and so cannot fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST(KVRBasicAppNodesConsole, CreatesListsCountsHangsUpAndStopsThroughTheMaster)
{
    const fs::path root = makeConsoleInstall();
    ASSERT_FALSE(root.empty());

    // Started before the program and declared outside its block, so the queue is there for the
    // program's whole run. The program is given this process's pid as its master.
    TestMaster master;
    ASSERT_TRUE(master.start());
    {
        Console console(root, {"-KVRMaster", std::to_string(::getpid()), "-console"});
        ASSERT_TRUE(console.started());
        ASSERT_TRUE(console.ready());

        const std::string created = console.run("createleg test|1000,default");
        std::smatch match;
        // The match refers into the string it searched, so created must stay a named variable; a
        // temporary would be gone by the time match is read.
        ASSERT_TRUE(std::regex_search(created, match, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
            << created;
        const std::string uuid = match.str();

        const std::string listed = console.run("listlegs");
        EXPECT_NE(listed.find("Call ID, UUID, Leg Type, State, Leg Codec (R/W), Display Name, Present App, Duration"),
                  std::string::npos)
            << listed;
        EXPECT_NE(listed.find(uuid + ",test,"), std::string::npos) << listed;
        EXPECT_NE(listed.find("Total Call Legs: 1\n"), std::string::npos) << listed;
        EXPECT_EQ(console.run("countlegs test"), "Total Call Legs: 1\n");
        EXPECT_EQ(console.run("countlegs rtmp"), "Total Call Legs: 0\n");

        // A successful hangup prints nothing, so the text before the next prompt is empty.
        EXPECT_EQ(console.run("hangup " + uuid + ",486"), "");
        // The leg is counted under its cause once its thread has ended it.
        std::string details;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        // Asks again until one call shows under 486 or 20 seconds pass. The check after the loop
        // repeats the condition, so a timeout fails with the last output shown.
        do {
            details = console.run("getCallDetails");
        } while (details.find("[486],1") == std::string::npos && Clock::now() < deadline);
        EXPECT_NE(details.find("[486],1"), std::string::npos) << details;
        // Checked after the wait above on purpose: right after the hangup command the leg could
        // still be in the total.
        EXPECT_EQ(console.run("countlegs"), "Total Call Legs: 0\n");

        console.run("stop false");
        // The message may have arrived while run() was still waiting for the prompt; waitType
        // finds it all the same. The program still takes commands afterwards and is ended by the
        // shutdown line.
        EXPECT_TRUE(master.waitType(100, std::chrono::seconds(10)));
        console.run("shutdown");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
