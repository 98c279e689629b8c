// The other process of the inter-process tests. Modes (argv[1]):
//   lock NAME            take the process mutex, say "locked"; "unlock" on
//                        input releases it, and so does the end of input
//   signal NAME          signal the process condition and leave
//   mutex NAME, heap NAME  construct only (the tests of exit code 100)
//   heapread NAME OFFSET say the string stored at OFFSET of heap NAME
//   queue NAME ID MAX    be a queue member; commands on input: start,
//                        stop, post PID TYPE, postid ID TYPE, exit;
//                        received messages are said as
//                        "msg SENDER TYPE SUBTYPE LENGTH PAYLOAD"
// With KVR_TEST_ARGV_FILE set (zqCreateProcess tests, whose argv is the
// test's) it writes its session, argv and a probe of an inherited
// descriptor to that file instead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQProcessCondition.h"
#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQStrUtil.h"

namespace {

void say(const std::string& line)
{
    std::string text = line + "\n";
    (void)!write(1, text.data(), text.size());
}

int argvMode(const char* path, int argc, char** argv)
{
    std::string text = getsid(0) == getpid() ? "session own\n" : "session inherited\n";
    if (const char* probe = std::getenv("KVR_TEST_PROBE_FD"))
        text += fcntl(std::atoi(probe), F_GETFD) == -1 ? "probe closed\n" : "probe open\n";
    for (int i = 0; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return 1;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), path) == 0 ? 0 : 1;
}

class ChildQueue : public ZQIpcQueue {
public:
    ChildQueue(const ZQString& name, const ZQString& id, int maxPending)
        : ZQIpcQueue(name, 20000, maxPending, 1, id, 50000, nullptr, 0, 0)
    {
    }
    ~ChildQueue() override { stop(); }

    void onIpcMessage(int sender, unsigned type, unsigned subType, const unsigned char* data,
                      unsigned length) override
    {
        std::ostringstream line;
        line << "msg " << sender << " " << type << " " << subType << " " << length << " "
             << (data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : "-");
        say(line.str());
    }
};

int queueMode(const std::string& name, const std::string& id, int maxPending)
{
    ChildQueue queue(ZQString(name.c_str()), ZQString(id.c_str()), maxPending);
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "start") {
            say(queue.start() ? "ok 1" : "ok 0");
        } else if (cmd == "stop") {
            say(queue.stop() ? "ok 1" : "ok 0");
        } else if (cmd == "post") {
            int pid = 0;
            unsigned type = 0;
            in >> pid >> type;
            say(queue.post(pid, type, 0) ? "ok 1" : "ok 0");
        } else if (cmd == "postid") {
            std::string target;
            unsigned type = 0;
            in >> target >> type;
            say(queue.post(ZQString(target.c_str()), type, 0) ? "ok 1" : "ok 0");
        } else if (cmd == "exit") {
            break;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* out = std::getenv("KVR_TEST_ARGV_FILE"))
        return argvMode(out, argc, argv);
    std::string mode = argc > 1 ? argv[1] : "";
    std::string name = argc > 2 ? argv[2] : "";
    if (mode == "lock") {
        ZQProcessMutex mutex(ZQString(name.c_str()));
        mutex.lockMutex();
        bool held = true;
        say("locked");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "unlock" && held) {
                mutex.unlockMutex();
                held = false;
                say("unlocked");
            }
        }
        // Closed input asks for an orderly leave: a holder lets go of the
        // lock before it closes it (the tests of a holder that dies with the
        // lock held kill this process instead).
        if (held)
            mutex.unlockMutex();
        return 0;
    }
    if (mode == "signal") {
        ZQProcessCondition condition(ZQString(name.c_str()));
        condition.signalCondition();
        return 0;
    }
    if (mode == "mutex") {
        ZQProcessMutex mutex(ZQString(name.c_str()));
        return 0;
    }
    if (mode == "heap") {
        ZQShrMemHeap heap(ZQString(name.c_str()), 12, 4096, true);
        return 0;
    }
    if (mode == "heapread" && argc > 3) {
        ZQShrMemHeap heap(ZQString(name.c_str()), 12, 65536, true);
        ZQMBString text;
        say(ZQStrUtil::convert(&heap, static_cast<unsigned>(std::atoi(argv[3])), text)
                ? std::string("text ") + text.c_str()
                : std::string("none"));
        return 0;
    }
    if (mode == "queue" && argc > 4)
        return queueMode(name, argv[3], std::atoi(argv[4]));
    return 2;
}
