// A stand-in for the gateway, started by a master under test in its place.
//
// Its command line is the master's ("<first word> -KVRMaster <pid>"). It
// appends one line per event to $KVR_STUB_DIR/events: "start <argv0> <pid>"
// when it starts, "ready <pid>" once it is a member "KVRMain" of the queue,
// "got <type>" for each message the master sends it. $KVR_STUB_MODE says
// what it does:
//   die        ends at once with exit code 3, without joining the queue
//   obey       ends when the master sends 100
//   ignore     never ends on its own (the master has to kill it)
//   restart    at its first start asks for a restart (103), then obeys
//   restart-ignore  asks for a restart at its first start, then ignores
//   keepalive  sends 101 and obeys
//   stop       asks the master to stop the service (100) and obeys
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQSleep.h"

namespace {

std::string eventsPath()
{
    const char* dir = std::getenv("KVR_STUB_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/events";
}

void event(const std::string& line)
{
    // One write per line with O_APPEND, so lines of several stubs do not mix.
    int fd = open(eventsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

bool firstStart()
{
    std::ifstream in(eventsPath());
    std::string line;
    int starts = 0;
    while (std::getline(in, line))
        if (line.rfind("start ", 0) == 0)
            ++starts;
    return starts <= 1;
}

std::atomic<bool> s_shutdown{false};
bool s_obey = true;

class StubQueue : public ZQIpcQueue {
public:
    StubQueue() : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMain"), 50000, nullptr, 0, 0) {}
    ~StubQueue() override { stop(); }
    void onIpcMessage(int, unsigned type, unsigned, const unsigned char*, unsigned) override
    {
        event("got " + std::to_string(type));
        if (type == 100 && s_obey)
            s_shutdown = true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const std::string pid = std::to_string(getpid());
    event("start " + std::string(argv[0]) + " " + pid);
    const char* modeText = std::getenv("KVR_STUB_MODE");
    const std::string mode = modeText != nullptr ? modeText : "obey";
    if (mode == "die")
        return 3;
    int masterPid = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-KVRMaster") == 0)
            masterPid = std::atoi(argv[i + 1]);
    s_obey = mode != "ignore" && mode != "restart-ignore";

    StubQueue* queue = new StubQueue();
    queue->start();
    event("ready " + pid);
    if ((mode == "restart" || mode == "restart-ignore") && firstStart())
        queue->post(masterPid, 103, 0);
    else if (mode == "keepalive")
        queue->post(masterPid, 101, 0);
    else if (mode == "stop")
        queue->post(masterPid, 100, 0);

    while (!s_shutdown)
        plq::util::msleep(20);
    delete queue;
    event("exit " + pid);
    return 0;
}
