// Loads libKVRCore.so (argv[1]) twice with dlopen, checks the start-up
// values of its globals after each load and unloads it again. Prints one
// line per check; exit 0 when every check held. Linked without KVRCore.
#include <cstdio>
#include <cstring>
#include <map>

#include <dlfcn.h>

#include "PLQMGUtils/ZQString.h"

namespace {

// Failures add up over both rounds, so one failed check does not stop the later ones; main turns
// the total into the exit status.
int g_failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what);
    if (!ok)
        ++g_failures;
}

// Takes the address that dlsym answers. A missing symbol arrives as null and gives false, so it
// shows up as a failed check and not as a crash.
bool emptyString(void* symbol)
{
    const ZQString* s = static_cast<const ZQString*>(symbol);
    return s != nullptr && s->c_str() != nullptr && s->c_str()[0] == 0;
}

// Checks the symbols that every build has, and the optional ones when
// present; optional ones the caller requires are named on the command line.
void checkLoaded(void* lib, int argc, char** argv)
{
    // argv[1] is the library path, so the required names start at index 2.
    auto required = [&](const char* name) {
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], name) == 0)
                return true;
        }
        return false;
    };
    check(emptyString(dlsym(lib, "_ZN8ZQString5EMPTYE")), "ZQString::EMPTY is empty");
    // The variable is itself a pointer, and dlsym gives the address of that variable. One
    // dereference reads the pointer, the second reads the first character, which must be the
    // terminator.
    void* mbEmpty = dlsym(lib, "_ZN10ZQMBString5EMPTYE");
    check(mbEmpty != nullptr && *static_cast<const char* const*>(mbEmpty) != nullptr &&
              **static_cast<const char* const*>(mbEmpty) == 0,
          "ZQMBString::EMPTY is empty");
    bool* console = static_cast<bool*>(dlsym(lib, "_ZN9ZQStrUtil22m_ConsoleOutputEnabledE"));
    check(console != nullptr && *console, "console output is on");
    bool* assertBreak = static_cast<bool*>(dlsym(lib, "ZQAssertBreak"));
    check(assertBreak != nullptr && !*assertBreak, "ZQAssertBreak is false");
    auto* symbols = static_cast<std::map<ZQString, ZQString>*>(dlsym(lib, "_ZN8ZQConfig9m_symbolsE"));
    check(symbols != nullptr && symbols->empty(), "the symbol table is empty");

    const char* dirs[] = {"KVRConfigBASE_DIR", "KVRConfigPLUGINS_DIR", "KVRConfigCONFIG_DIR", "KVRConfigAUDIO_DIR",
                          "KVRConfigLOG_DIR"};
    for (const char* name : dirs) {
        // A symbol that is absent and not required is skipped. One that is absent but required
        // goes to emptyString as null and fails there.
        void* dir = dlsym(lib, name);
        if (dir != nullptr || required(name))
            check(emptyString(dir), name);
    }
    // The symbol is a pointer variable, so finding it is not enough: the pointer stored in it must
    // be set too.
    void* distributor = dlsym(lib, "_ZN19KVREventDistributor9pinstanceE");
    if (distributor != nullptr || required("KVREventDistributor::pinstance"))
        check(distributor != nullptr && *static_cast<void**>(distributor) != nullptr,
              "KVREventDistributor::pinstance is set");
    void* stats = dlsym(lib, "pSystemManager");
    if (stats != nullptr || required("pSystemManager"))
        check(stats != nullptr && *static_cast<void**>(stats) != nullptr, "pSystemManager is set");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s libKVRCore.so [required symbols]\n", argv[0]);
        return 2;
    }
    // The second round repeats the checks after an unload, which shows whether start-up values
    // also hold when the library is loaded again in the same process.
    for (int round = 1; round <= 2; ++round) {
        // The library's static constructors run inside dlopen, so its globals are built by the
        // time checkLoaded reads them.
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::printf("FAIL dlopen: %s\n", dlerror());
            return 1;
        }
        checkLoaded(lib, argc, argv);
        check(dlclose(lib) == 0, "dlclose");
        // RTLD_NOLOAD answers a handle only if the library is still mapped. That handle is a new
        // reference and has to be closed. The result is printed but not counted as a failure; the
        // parent test looks for the text "unloaded yes".
        void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
        std::printf("unloaded %s\n", still == nullptr ? "yes" : "no");
        if (still != nullptr)
            dlclose(still);
    }
    return g_failures == 0 ? 0 : 1;
}
