// systemd units as the service layer writes them: what systemd-analyze
// makes of a unit whose program path and arguments hold blanks, '%', '$',
// quotes and backslashes; the enable link; refusals; removal.
#include "platform/zqServiceControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/zqSdNotify.h"
#include "platform/zqEnvironment.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no failure, so a test has to make sure
// first that the file was written.
std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test an empty folder in the role of systemd's unit folder. The service calls take
// that folder as an argument, so the machine's own units stay out of it.
class UnitFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and m_dir is taken
        // only after the call.
        char tmpl[] = "/tmp/kvr-units-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    zqServiceUnit unit(const std::string& program) const
    {
        zqServiceUnit u;
        u.name = "KVRTest";
        u.description = "Kivara test";
        u.comment = "a unit of the test";
        u.program = program;
        // Read without the C++ escapes, the second argument is 50% of $HOME "quoted" a\b. It holds
        // the characters systemd interprets in a command line: % for specifiers, $ for variables,
        // quotes and backslashes.
        u.arguments = {"-start", "50% of $HOME \"quoted\" a\\b"};
        u.stopTimeoutSeconds = 30;
        return u;
    }

    fs::path m_dir;
};

TEST_F(UnitFolder, UnitWithAwkwardProgramPathVerifiesAndIsEnabled)
{
    // The program: a copy of true(1) in a folder whose name needs quoting.
    const fs::path bin = m_dir / "bin a 100%$x";
    fs::create_directories(bin);
    const fs::path program = bin / "KVR Master";
    // A real executable is needed because systemd-analyze verify also complains about a command
    // that is missing or not executable.
    fs::copy_file("/bin/true", program);
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_EQ(zqServiceWriteUnit(m_dir.string(), unit(program.string())), 0);
    const fs::path path = zqServiceUnitPath(m_dir.string(), "KVRTest");
    // Exactly 0644: the comparison covers all nine permission bits, so a stray execute bit or one
    // narrowed by the umask fails too.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // This link is what makes systemd start the unit with multi-user.target; it has to hold the
    // same path that zqServiceUnitPath returns.
    EXPECT_EQ(fs::read_symlink(m_dir / "multi-user.target.wants" / "KVRTest.service"), path);
    // The result is an error number, not a truth value: 0 means the unit is there, ENOENT that it
    // is not.
    EXPECT_EQ(zqServiceUnitExists(m_dir.string(), "KVRTest"), 0);

    // The skip comes after the checks of file, mode and link, so those still count on a machine
    // without the tool.
    if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    const fs::path report = m_dir / "report";
    const std::string command =
        "systemd-analyze verify '" + path.string() + "' >'" + report.string() + "' 2>&1";
    EXPECT_EQ(::system(command.c_str()), 0) << readWhole(report);
    // verify can print warnings and still exit with 0, so the report is searched for this unit's
    // name. Messages about other units do not matter.
    EXPECT_EQ(readWhole(report).find("KVRTest.service"), std::string::npos) << readWhole(report);
}

TEST_F(UnitFolder, RefusalsAndRemoval)
{
    const std::string dir = m_dir.string();
    EXPECT_TRUE(zqServiceManagerPresent(dir));
    EXPECT_FALSE(zqServiceManagerPresent(dir + "/none"));
    EXPECT_EQ(zqServiceCheckWritable(dir), 0);

    struct Case {
        const char* name;
        std::string program;
        std::string description;
        int expected;
    };
    // A line break would end the directive and begin another: the first row would smuggle its own
    // ExecStartPre line into the unit, the second a new [Service] section.
    const Case refused[] = {
        {"line break in the program", "/bin/true\nExecStartPre=/bin/false", "d", EINVAL},
        {"line break in the description", "/bin/true", "d\n[Service]", EINVAL},
        {"quote in the program's path", "/tmp/a\"b/true", "d", EINVAL},
        {"backslash in the program's path", "/tmp/a\\b/true", "d", EINVAL},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        zqServiceUnit u = unit(c.program);
        u.description = c.description;
        EXPECT_EQ(zqServiceWriteUnit(dir, u), c.expected);
        // A refused write must leave no unit behind. The next row relies on that as well, since an
        // existing unit could answer EEXIST instead of EINVAL.
        EXPECT_EQ(zqServiceUnitExists(dir, "KVRTest"), ENOENT);
    }

    ASSERT_EQ(zqServiceWriteUnit(dir, unit("/bin/true")), 0);
    const std::string first = readWhole(zqServiceUnitPath(dir, "KVRTest"));
    // The second unit names a different program, so unchanged text proves that the existing file
    // was not overwritten.
    EXPECT_EQ(zqServiceWriteUnit(dir, unit("/bin/false")), EEXIST);
    EXPECT_EQ(readWhole(zqServiceUnitPath(dir, "KVRTest")), first);

    EXPECT_EQ(zqServiceRemoveUnit(dir, "KVRTest"), 0);
    EXPECT_FALSE(fs::exists(zqServiceUnitPath(dir, "KVRTest")));
    // is_symlink looks at the link itself. exists would follow it to the deleted unit and report
    // false even if a dangling link had stayed.
    EXPECT_FALSE(fs::is_symlink(m_dir / "multi-user.target.wants" / "KVRTest.service"));
    EXPECT_EQ(zqServiceRemoveUnit(dir, "KVRTest"), ENOENT);
    EXPECT_EQ(zqServiceUnitExists(dir, "KVRTest"), ENOENT);
}

// The notify protocol: nothing without NOTIFY_SOCKET, an abstract name
// ("@...") reached, a name that is no socket refused.
TEST(zqSdNotify, NamesAndDelivery)
{
    // The variable may be inherited when the test itself runs under systemd. zqSdNotify returns 0
    // with nobody to tell, 1 once sent and a negative error number on failure.
    EXPECT_TRUE(zqPlatformUnsetEnv("NOTIFY_SOCKET"));
    EXPECT_FALSE(zqSdNotifyAvailable());
    EXPECT_EQ(0, zqSdNotify("READY=1"));

    const std::string name = "kvr-notify-test-" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zero byte left at sun_path[0] marks an abstract name; the "@" in NOTIFY_SOCKET is its
    // written form.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // The length must end with the name's last character, because in an abstract name trailing
    // zero bytes count and would make it a different address.
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())));
    EXPECT_TRUE(zqPlatformSetEnv("NOTIFY_SOCKET", ("@" + name).c_str()));
    EXPECT_TRUE(zqSdNotifyAvailable());
    EXPECT_EQ(1, zqSdNotify("READY=1\nSTATUS=up"));
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds, so a lost datagram fails the test where a bare recv would hang.
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ("READY=1\nSTATUS=up", std::string(buf, size_t(n > 0 ? n : 0)));
    ::close(fd);

    // A name starting with neither "/" nor "@" is refused as malformed, while a well-formed path
    // without a socket brings the system's ENOENT.
    EXPECT_TRUE(zqPlatformSetEnv("NOTIFY_SOCKET", "relative/name"));
    EXPECT_EQ(-EINVAL, zqSdNotify("READY=1"));
    EXPECT_TRUE(zqPlatformSetEnv("NOTIFY_SOCKET", "/nonexistent/notify"));
    EXPECT_EQ(-ENOENT, zqSdNotify("READY=1"));
    EXPECT_TRUE(zqPlatformUnsetEnv("NOTIFY_SOCKET"));
}

} // namespace
