// The media-server simulator (sim/rtmp_sim.py) as a child process of a
// test: started with a scenario in its own temporary folder, told what to do
// through its standard input, read back through its JSON-lines log.
#ifndef KVR_TESTS_RTMP_PLUGIN_RTMPSIMPEER_H
#define KVR_TESTS_RTMP_PLUGIN_RTMPSIMPEER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"

namespace rtmpsim {

inline std::string sourceDir()
{
    const char* dir = std::getenv("KVR_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

using rtmptest::makeTempDir;
using rtmptest::removeDir;
using rtmptest::run;

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls the predicate every 50 ms for at most that long.
inline bool waitFor(const std::function<bool()>& done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class Simulator {
public:
    // Starts the simulator with the scenario (JSON text); false when it did
    // not report its ports.
    bool start(const std::string& scenario, const std::vector<std::string>& extra = {})
    {
        dir = makeTempDir("rtmpsim");
        std::string scenarioPath = dir + "/scenario.json";
        logPath = dir + "/log.jsonl";
        writeFile(scenarioPath, scenario);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = sourceDir() + "/tests/protocols/plqmg_proto_rtmp/sim/rtmp_sim.py";
        std::vector<std::string> args{"/usr/bin/python3", script, "--scenario", scenarioPath, "--log", logPath};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            pid = 0;
            close(in[1]);
            close(out[0]);
            return false;
        }
        control = fdopen(in[1], "w");
        FILE* output = fdopen(out[0], "r");
        char line[256] = {0};
        bool ok = output != nullptr && std::fgets(line, sizeof line, output) != nullptr;
        if (output != nullptr)
            std::fclose(output);
        if (!ok)
            return false;
        return std::sscanf(line, "{\"port\": %d, \"silent_port\": %d}", &port, &silentPort) == 2;
    }

    // One order: {"app": app, "actions": actions}.
    void order(const std::string& app, const std::string& actions)
    {
        if (control == nullptr)
            return;
        std::string oneLine = actions;
        for (char& c : oneLine)
            if (c == '\n')
                c = ' ';
        std::fprintf(control, "{\"app\": \"%s\", \"actions\": %s}\n", app.c_str(), oneLine.c_str());
        std::fflush(control);
    }

    // Asks the simulator to log a mark and waits for it: every event the
    // simulator took before the order is in the log by then.
    bool caughtUp(double seconds = 10)
    {
        if (control == nullptr)
            return false;
        const std::string tag = "\"mark\": " + std::to_string(++marks) + ",";
        std::fprintf(control, "{\"mark\": %d}\n", marks);
        std::fflush(control);
        return waitFor([&] { return dump().find(tag) != std::string::npos; }, seconds);
    }

    std::vector<std::string> events()
    {
        std::vector<std::string> lines;
        std::istringstream text(readFile(logPath));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    // Log lines holding every one of the fragments.
    std::vector<std::string> find(const std::vector<std::string>& fragments)
    {
        std::vector<std::string> found;
        for (const std::string& line : events()) {
            bool all = true;
            for (const std::string& f : fragments)
                all = all && line.find(f) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }

    // The whole log, for failure messages.
    std::string dump() { return readFile(logPath); }

    void stop()
    {
        if (control != nullptr) {
            std::fclose(control);
            control = nullptr;
        }
        if (pid > 0) {
            for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }

    ~Simulator()
    {
        stop();
        removeDir(dir);
    }

    std::string url(const std::string& app) const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app; }

    pid_t pid = 0;
    FILE* control = nullptr;
    int marks = 0;
    int port = 0;
    int silentPort = 0;
    std::string dir;
    std::string logPath;
};

// The number in the JSON log line after "key": (0 when absent).
inline double jsonNumber(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() + 4);
}

} // namespace rtmpsim

#endif
