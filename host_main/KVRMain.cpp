// KVRMain: the gateway process. It reads its command line, makes sure it is
// the only gateway on the machine, starts the runtime, runs the main loop
// and takes the process down again in a fixed order.
//
// Exit codes: 0 after a normal run and after "-help"; 255 when the master's
// process id is missing or 0, when another instance runs, or when the
// runtime cannot start.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "core/KVRConfig.h"
#include "core/KVRLogger.h"
#include "core/KVRMainLoop.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGBasicAppNodes.h"
#include "host_main/KVRInstanceLock.h"

namespace {

const int kExitFailed = 255;
const char kInstanceLockName[] = "Global\\KVRMain_Mutex_1";
const char kUsage[] = "KVR command line arguments\n\t-console\t\t\t-- run KVRMain in a stand alone mode with console.";

// The path with "." and empty components dropped and ".." taking the
// component before it away.
std::string canonicalPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = path.empty() || path[0] != '/' ? "" : "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            result += '/';
        result += parts[i];
    }
    return result.empty() ? std::string(".") : result;
}

// The folder of the audio dumps: ${ROOT}/${SERVER.DUMPAUDIO.BASEPATH},
// created with its missing parents. A failure is not looked at: the dump
// writer reports it when it cannot write. A symbol that is not defined
// would leave its reference in the path, so nothing is made then.
void createAudioDumpDir()
{
    ZQString root = ZQConfig::doSubstitution(ZQString(u"${ROOT}"));
    ZQString base = ZQConfig::doSubstitution(ZQString(u"${SERVER.DUMPAUDIO.BASEPATH}"));
    if (root.indexOf(u"${") >= 0 || base.indexOf(u"${") >= 0)
        return;
    std::string joined = std::string(root.toMultiByte().c_str()) + "/" + base.toMultiByte().c_str();
    plq::util::ZQFileUtil::createDirPlusParents(ZQString(canonicalPath(joined).c_str()));
}

[[noreturn]] void shutDown(int exitCode, bool console, int masterPid)
{
    KVRRuntime::getInstance()->destroy();
    // Out of the master's queue before the log writer ends, so what leaving
    // it logs is still written.
    KVRShutdownControl::stopQueueIfMade();
    DiagnosticLogger::Instance()->stop();
    if (masterPid == 0) {
        std::printf("Shutdown Completed\n");
        if (console) {
            std::printf("Exiting in ");
            for (int secs = 3; secs > 0; --secs) {
                std::printf("%d secs ", secs);
                std::fflush(stdout);
                for (int i = 0; i < 5; ++i) {
                    plq::util::msleep(200);
                    std::printf(".");
                    std::fflush(stdout);
                }
            }
        }
        std::fflush(stdout);
    }
    KVRLogger* logger = KVRLogger::getInstance();
    if (logger->shouldLog(DEBUG))
        logger->log(CORE, DEBUG, "Bye !!!\n");
    std::fflush(stdout);
    std::exit(exitCode);
}

} // namespace

int main(int argc, char** argv)
{
    int exitCode = kExitFailed;
    bool console = false;
    int masterPid = 0;

    KVRRuntime* runtime = KVRRuntime::getInstance();
    runtime->setDir(KVR_DIR_BASE, nullptr);
    runtime->setGlobalDirs();

    // An option's value is never itself taken for an option; of "-console"
    // and "-KVRMaster" the one written last decides the console flag.
    int i = 1;
    while (i < argc) {
        bool matched = false;
        if (std::strcmp(argv[i], "-console") == 0) {
            console = true;
            ++i;
            matched = true;
        }
        if (i < argc && std::strcmp(argv[i], "-KVRMaster") == 0) {
            if (i + 1 < argc && argv[i + 1][0] != '\0')
                masterPid = std::atoi(argv[i + 1]);
            console = false;
            ++i;
            matched = true;
            if (masterPid == 0)
                shutDown(exitCode, console, masterPid);
        }
        if (matched && i >= argc)
            break;
        if (std::strcmp(argv[i], "-help") == 0) {
            std::printf("%s\n", kUsage);
            std::fflush(stdout);
            std::exit(0);
        }
        ++i;
    }

    std::string lockError;
    std::string baseDir = runtime->getDir(KVR_DIR_BASE).toMultiByte().c_str();
    if (kvrTakeInstanceLock(kInstanceLockName, baseDir, lockError) != KVR_INSTANCE_LOCK_TAKEN) {
        std::printf("KVR Already Running(%s)\n", lockError.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "an instance is already running\n");
        shutDown(exitCode, console, masterPid);
    }

    // Joined before the plug-ins start, so a stop request from any thread
    // already knows the master.
    KVRShutdownControl::getInstance(masterPid);

    if (runtime->init() != 0) {
        std::fprintf(stderr, "Cannot Initialize\n");
        shutDown(exitCode, console, masterPid);
    }

    initBasicAppNodes();

    DiagnosticLogger::Instance()->log(InformationMessage(257, 0x400003EC), nullptr);

    if (!KVRConfig::getInstance()->Initialize()) {
        std::printf("Error loading KVR Configs\n");
        std::fflush(stdout);
    }

    createAudioDumpDir();

    KVRMainLoop(console, masterPid);
    exitCode = 0;
    shutDown(exitCode, console, masterPid);
}
