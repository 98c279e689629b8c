// A plug-in for the plug-in manager's tests, built several times with
// different settings:
//   KVR_TEST_PLUGIN_NAME    name it reports its events under
//   KVR_TEST_NO_ENTRY       exports no registerPlugins
//   KVR_TEST_NO_LOADER      registers no loader
//   KVR_TEST_LOAD_RESULT    result of its loader's load (default 0)
//   KVR_TEST_UNLOAD_RESULT  result of its loader's unload (default 0)
//   KVR_TEST_FULL           also registers a leg factory "test", a codec
//                           factory "testcodec" and the commands "testcmd"
//                           and "testfail"
//   KVR_TEST_THROWS         registerPlugins throws after registering all
//                           of the above
//   KVR_TEST_BLOCKS         registerPlugins waits in kvrTestPluginBlock,
//                           which the host program provides, until the
//                           host lets it return
//   KVR_TEST_UNLOAD_AWAITS  its loader's unload returns once a line with
//                           this text was logged after it began (10 s at
//                           most): a gateway's shutdown waiting for one of
//                           its threads to get that far
// It reports what happens to it ("load:NAME", "unload:NAME", ...) through
// kvrTestPluginEvent when the host program provides that function.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "core/IkvrPluginManager.h"
#include "core/PLQMGCallLeg.h"
#include "tests/core/TestLegSupport.h"

#ifndef KVR_TEST_PLUGIN_NAME
#define KVR_TEST_PLUGIN_NAME "plugin"
#endif
#ifndef KVR_TEST_LOAD_RESULT
#define KVR_TEST_LOAD_RESULT 0
#endif
#ifndef KVR_TEST_UNLOAD_RESULT
#define KVR_TEST_UNLOAD_RESULT 0
#endif

extern "C" void kvrTestPluginEvent(const char* text) __attribute__((weak));
// Called by the loader's reload and unload when the host program provides
// them.
extern "C" void kvrTestPluginReloading(IkvrPluginManager* manager) __attribute__((weak));
extern "C" void kvrTestPluginUnloading(IkvrPluginManager* manager) __attribute__((weak));
extern "C" void kvrTestPluginBlock() __attribute__((weak));

namespace {

#ifndef KVR_TEST_NO_ENTRY

void report(const char* what)
{
    if (kvrTestPluginEvent == nullptr)
        return;
    std::string text(what);
    text += ":";
    text += KVR_TEST_PLUGIN_NAME;
    kvrTestPluginEvent(text.c_str());
}

#ifdef KVR_TEST_UNLOAD_AWAITS
// Tells the waiting unload when a line with the text is logged; the logger
// calls it on the logging thread.
class AwaitedLine : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        if (std::string(ZQString(text).toMultiByte().c_str()).find(KVR_TEST_UNLOAD_AWAITS) == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_seen = false;
};

void awaitLine()
{
    AwaitedLine* line = new AwaitedLine();
    DiagnosticLoggerSinkPtr held(line);
    const int index = DiagnosticLogger::Instance()->registerSystemSink(held);
    line->wait();
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
}
#endif

class TestLoader : public KvrPluginLoaderBase {
public:
    int load(IkvrPluginManager*) override
    {
        report("load");
        return KVR_TEST_LOAD_RESULT;
    }
    int unload(IkvrPluginManager* manager) override
    {
        report("unload");
        if (kvrTestPluginUnloading != nullptr)
            kvrTestPluginUnloading(manager);
#ifdef KVR_TEST_UNLOAD_AWAITS
        awaitLine();
#endif
        return KVR_TEST_UNLOAD_RESULT;
    }
    int reload(IkvrPluginManager* manager) override
    {
        report("reload");
        if (kvrTestPluginReloading != nullptr)
            kvrTestPluginReloading(manager);
        return 0;
    }
    void release() override
    {
        report("release");
        delete this;
    }
};

#ifdef KVR_TEST_FULL

class TestPluginLeg : public StubLeg {
public:
    KVRStatus readRawFrame(KVRFrame*) override { return 5; }
    void setAudioDumpDir(const ZQString& dir) override { m_dumpDir = dir; }
    ZQString getAudioDumpDir() override { return m_dumpDir; }

private:
    ZQString m_dumpDir;
};

class TestLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override { return new TestPluginLeg(); }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }
    void release() override
    {
        report("release-leg-factory");
        delete this;
    }
};

// 16-bit PCM passed through unchanged.
class TestCodec : public KVRCodec {
public:
    TestCodec() { setParams(117, ZQString("testcodec"), 8000, 20, 160, 320, 320); }
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out, unsigned int* outLength) override
    {
        if (pcmBytes > *outLength)
            return 1;
        std::memcpy(out, pcm, pcmBytes);
        *outLength = pcmBytes;
        return 0;
    }
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes) override
    {
        if (length > *pcmBytes) {
            *pcmBytes = 0;
            return 1;
        }
        std::memcpy(pcm, in, length);
        *pcmBytes = length;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int*) override { return 0; }
};

class TestCodecFactory : public KvrPluginFactory<KVRCodec> {
public:
    KVRCodec* create() override { return new TestCodec(); }
    int destroy(KVRCodec* codec) override
    {
        delete codec;
        return 0;
    }
    void release() override
    {
        report("release-codec-factory");
        delete this;
    }
};

KVRStatus testCommand(KVRCallLeg*, const ZQString& arguments, std::vector<ZQString>& output)
{
    output.push_back(ZQString("testcmd got [") + arguments + u"]\n");
    output.push_back(ZQString("second line\n"));
    return 0;
}

KVRStatus failingCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>& output)
{
    output.push_back(ZQString("must not be printed\n"));
    return 1;
}

#endif // KVR_TEST_FULL

#endif // KVR_TEST_NO_ENTRY

} // namespace

#ifndef KVR_TEST_NO_ENTRY
void registerPlugins(IkvrPluginManager* manager)
{
    report("register");
    (void)manager;
#ifdef KVR_TEST_FULL
    manager->registerCallLegPluginFactory(ZQString("test"), new TestLegFactory());
    manager->registerCodecPluginFactory(ZQString("testcodec"), new TestCodecFactory());
    manager->addCommandNode(ZQString("testcmd"), testCommand, ZQString("Echo the arguments"), ZQString("(text)"));
    manager->addCommandNode(ZQString("testfail"), failingCommand, ZQString("Always fails"), ZQString());
#endif
#ifndef KVR_TEST_NO_LOADER
    manager->registerPluginLoader(new TestLoader());
#endif
#ifdef KVR_TEST_THROWS
    throw std::runtime_error("registration refused");
#endif
#ifdef KVR_TEST_BLOCKS
    if (kvrTestPluginBlock != nullptr)
        kvrTestPluginBlock();
#endif
}
#else
extern "C" void kvrTestNotAnEntry() {}
#endif
