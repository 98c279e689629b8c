// systemd unit files and systemctl.
#include "platform/zqServiceControl.h"

#include <pwd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

const char kDefaultUnitDir[] = "/etc/systemd/system";
const char kWantsDir[] = "multi-user.target.wants";

bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// systemd refuses to run a program whose path holds a quote, an
// apostrophe or a backslash ("special characters").
bool programPathAllowed(const std::string& path)
{
    return path.find_first_of("\"'\\") == std::string::npos;
}

// A word of ExecStart=: in double quotes with C escapes and '%' doubled
// (systemd's specifiers), so it reaches the program as it is. In the
// arguments '$' is doubled too (variable expansion); the program's path
// is not expanded.
std::string quoteExecWord(const std::string& word, bool program)
{
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        else if (c == '%' || (c == '$' && !program))
            quoted += c;
        quoted += c;
    }
    return quoted + "\"";
}

std::string unitText(const zqServiceUnit& unit)
{
    std::string exec = quoteExecWord(unit.program, true);
    for (const std::string& argument : unit.arguments)
        exec += " " + quoteExecWord(argument, false);
    std::string text;
    if (!unit.comment.empty())
        text += "# " + unit.comment + "\n";
    text += "[Unit]\n";
    text += "Description=" + unit.description + "\n";
    // The Linux form of a dependency on the DHCP client: start once the
    // network is configured.
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    text += unit.notify ? "Type=notify\n" : "Type=simple\n";
    if (!unit.user.empty())
        text += "User=" + unit.user + "\n";
    text += "ExecStart=" + exec + "\n";
    text += "Restart=on-failure\n";
    // The stop signal goes to the service process only: it stops its own
    // children in order and within the time-out; whatever is left then is
    // killed.
    text += "KillMode=mixed\n";
    text += "TimeoutStopSec=" + std::to_string(unit.stopTimeoutSeconds) + "\n";
    text += "LimitNOFILE=65536\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

std::string zqServiceUnitDir()
{
    const char* dir = std::getenv("KVR_UNIT_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string(kDefaultUnitDir);
}

bool zqServiceManagerPresent(const std::string& unitDir)
{
    return isDirectory(unitDir);
}

bool zqServiceManagerRunning()
{
    return isDirectory("/run/systemd/system");
}

int zqServiceCheckWritable(const std::string& unitDir)
{
    return access(unitDir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::string zqServiceUnitPath(const std::string& unitDir, const std::string& name)
{
    return unitDir + "/" + name + ".service";
}

int zqServiceWriteUnit(const std::string& unitDir, const zqServiceUnit& unit)
{
    if (unit.name.empty() || unit.name.find('/') != std::string::npos || hasControlCharacter(unit.name) ||
        hasControlCharacter(unit.description) || hasControlCharacter(unit.comment) ||
        hasControlCharacter(unit.program) || !programPathAllowed(unit.program) || hasControlCharacter(unit.user) ||
        unit.user.find_first_of(" \t") != std::string::npos)
        return EINVAL;
    for (const std::string& argument : unit.arguments)
        if (hasControlCharacter(argument))
            return EINVAL;

    const std::string path = zqServiceUnitPath(unitDir, unit.name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    // The mode must not depend on the umask: systemd warns about, and other
    // accounts cannot read, a unit that is not world-readable.
    fchmod(fd, 0644);
    int rc = writeAll(fd, unitText(unit));
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0) {
        const std::string wants = unitDir + "/" + kWantsDir;
        if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST)
            rc = errno;
        if (rc == 0) {
            const std::string link = wants + "/" + unit.name + ".service";
            unlink(link.c_str());
            if (symlink(path.c_str(), link.c_str()) != 0)
                rc = errno;
        }
    }
    if (rc != 0)
        unlink(path.c_str());
    return rc;
}

int zqServiceUnitExists(const std::string& unitDir, const std::string& name)
{
    struct stat st;
    return lstat(zqServiceUnitPath(unitDir, name).c_str(), &st) == 0 ? 0 : errno;
}

int zqServiceRemoveUnit(const std::string& unitDir, const std::string& name)
{
    const std::string link = unitDir + "/" + kWantsDir + "/" + name + ".service";
    unlink(link.c_str());
    return unlink(zqServiceUnitPath(unitDir, name).c_str()) == 0 ? 0 : errno;
}

int zqServiceCtl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words;
    words.push_back("systemctl");
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status)) {
        errno = EINTR;
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string zqServiceFileOwner(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(st.st_uid);
    return found->pw_name;
}
