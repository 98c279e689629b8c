// Run by KVRMainLoop_test: one shutdown control in a process of its own.
//   KVRMainLoop_child <master pid> stop|restart [wait]
// Exit code: bit 0 the result of requestStop, bit 1 the shutdown flag at the
// end. With "wait" the flag is awaited for up to 10 s first (the master's
// answer to the request).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/KVRMainLoop.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    int master = std::atoi(argv[1]);
    bool restart = std::strcmp(argv[2], "restart") == 0;
    bool wait = argc > 3 && std::strcmp(argv[3], "wait") == 0;

    KVRShutdownControl* control = KVRShutdownControl::getInstance(master);
    bool requested = control->requestStop(restart);
    if (wait) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!control->isShutdown() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int code = (requested ? 1 : 0) | (control->isShutdown() ? 2 : 0);
    control->stopQueue();
    std::exit(code);
}
