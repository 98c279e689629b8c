// Helpers of the inter-process tests: a child process of the test program
// (ZQIpcTestChild) spoken to line by line over its standard input and
// output, and a look at the shared-memory names a test left behind.
#ifndef KVR_TESTS_PLQMGUTILS_IPCTESTSUPPORT_H
#define KVR_TESTS_PLQMGUTILS_IPCTESTSUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ipctest {

inline std::string childProgram()
{
    const char* path = std::getenv("KVR_IPC_CHILD");
    return path != nullptr ? path : "";
}

// A name no other test process uses.
inline std::string uniqueName(const std::string& what)
{
    static int counter = 0;
    return "kvrtest." + what + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// The /dev/shm entries whose name contains `part`.
inline std::vector<std::string> shmEntries(const std::string& part)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find(part) != std::string::npos)
            found.push_back(name);
    }
    return found;
}

class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = childProgram();
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, cargv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_pid > 0 && !m_reaped) {
            // Closed input tells a well-behaved child to leave.
            if (waitExit(std::chrono::seconds(10)) == -1) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_out >= 0)
            close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return m_pid; }

    void send(const std::string& line)
    {
        std::string text = line + "\n";
        (void)!write(m_in, text.data(), text.size());
    }

    // The next line from the child; empty when none came before the
    // deadline or the child closed its output.
    std::string readLine()
    {
        if (!m_passed.empty()) {
            std::string line = m_passed.front();
            m_passed.pop_front();
            return line;
        }
        return readRaw();
    }

private:
    std::string readRaw(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            struct pollfd pfd = {m_out, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

public:
    // The next line that starts with prefix; the lines passed over are kept
    // for later calls, in order.
    std::string readLineStarting(const std::string& prefix)
    {
        for (auto it = m_passed.begin(); it != m_passed.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                std::string line = *it;
                m_passed.erase(it);
                return line;
            }
        }
        for (;;) {
            std::string line = readRaw();
            if (line.empty() || line.rfind(prefix, 0) == 0)
                return line;
            m_passed.push_back(line);
        }
    }

public:
    // Sends a command and returns the child's "ok ..." answer.
    std::string command(const std::string& line)
    {
        send(line);
        return readLineStarting("ok");
    }

    // The exit status (WEXITSTATUS, or 128 + signal), -1 when the child
    // still runs at the deadline.
    int waitExit(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (r < 0 || std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void killHard()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid = 0;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
    std::deque<std::string> m_passed;
};

} // namespace ipctest

#endif
