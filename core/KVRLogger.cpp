// The gateway's logging facade.
#include "core/KVRLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQThread.h"

using plq::util::ZQFileUtil;

KVRLogger* KVRLogger::pinstance = nullptr;

namespace {

struct LevelEntry {
    const char16_t* name;
    short trace;
};

// One entry per level in level order; the empty name ends the search.
const LevelEntry kLevels[6] = {
    {u"DATA", 4}, {u"DEBUG", 4}, {u"INFO", 1}, {u"WARNING", 2}, {u"ERROR", 3}, {u"", 4},
};

// Indexed by the category's value, so the order must match KVRLogCategory; slot 7 has no
// enumerator there and is reached through the DATA constant.
const char* const kCategoryNames[8] = {"CORE", "RTMP", "RTMPLEG", "SIP", "SIPLEG", "CALLLEG", "CONTROL", "DATA"};

const int kFacility = 258;
const int kMsgPlainText = 0x40000495;
// The formatter is given 4094 bytes of the buffer, as the line's length
// limit has always been.
const int kFormatLimit = 4094;

bool isTrailingSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a setting one level below logging, or two when second is given; text starts empty, and
// initLogging treats an empty result as not set.
ZQString settingText(const ZQConfigNodePtr& logging, const char16_t* first, const char16_t* second = nullptr)
{
    ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(logging, ZQString(first));
    if (second != nullptr)
        node = ZQConfigNode::SafeFindNode(node, ZQString(second));
    ZQString text;
    ZQConfigNode::GetNodeDataStr(node, text);
    return text;
}

// value comes in as the default and goes out as the result, so the default stands when the lookup
// stores no number.
int settingNumber(const ZQConfigNodePtr& logging, const char16_t* name, int value)
{
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(logging, ZQString(name)), value);
    return value;
}

} // namespace

KVRLogger* KVRLogger::getInstance()
{
    // Made once by the first caller while any other first caller waits (two
    // threads could each make one before), and never destroyed.
    static KVRLogger* const instance = pinstance = new KVRLogger();
    return instance;
}

// Each early return leaves the threshold at INFO, the Server/Logging settings unapplied and the
// file writer not started; log can still be called.
KVRLogger::KVRLogger() : m_threshold(INFO)
{
    ZQString dir = KVRConfigLOG_DIR;
    if (!ZQFileUtil::dirExists(dir)) {
        ZQStrUtil::printf(u"Directory %S does not exist, creating it\n", dir.c_str());
        ZQFileUtil::mkdir(dir + ZQFileUtil::DIR_SEP, 0755);
        // Existence is checked again instead of mkdir's result, so a directory that another
        // process made in between counts as success.
        if (!ZQFileUtil::dirExists(dir)) {
            ZQStrUtil::printf(u"Could Not create Directory %S for Logging\nNo Logs will be generated", dir.c_str());
            return;
        }
    }
    if (!m_serverConfig.Initialize())
        return;
    initLogging();
    DiagnosticLogger::Instance()->start();
}

KVRLogger::KVRLogger(const KVRLogger& other)
    : m_threshold(other.m_threshold.load()), m_serverConfig(other.m_serverConfig), m_unused(other.m_unused)
{
}

KVRLogger& KVRLogger::operator=(const KVRLogger& other)
{
    m_threshold = other.m_threshold.load();
    m_serverConfig = other.m_serverConfig;
    m_unused = other.m_unused;
    return *this;
}

KVRLogger::~KVRLogger()
{
    DiagnosticLogger::Instance()->stop();
}

short KVRLogger::traceLevel(KVRLogLevel level)
{
    int i = static_cast<int>(level);
    return i >= 0 && i <= 4 ? kLevels[i].trace : 4;
}

// An unknown category gives an empty name, not null, because log walks the result to its
// terminator.
const char* KVRLogger::categoryName(KVRLogCategory category)
{
    int i = static_cast<int>(category);
    return i >= 0 && i < 8 ? kCategoryNames[i] : "";
}

void KVRLogger::log(KVRLogCategory category, KVRLogLevel level, const char* format, ...)
{
    int value = static_cast<int>(level);
    if (value > 4 || value < 0) {
        std::fputs("Invalid log level\n", stdout);
        return;
    }
    if (value < m_threshold.load(std::memory_order_relaxed))
        return;
    // The format is widened so that the system's formatter, which knows %S
    // as a wide string, reads it. An ASCII format (the usual one) is widened
    // in place; any other goes through UTF-8, or byte by byte when it is not
    // UTF-8.
    char16_t asciiFormat[1024];
    // wide points either at asciiFormat or into wideFormat, which is declared out here so that its
    // text outlives the branch that fills it. Up to 1023 ASCII characters fit in place; a longer
    // format stops the loop before its terminator and takes the other branch.
    const char16_t* wide = asciiFormat;
    ZQString wideFormat;
    size_t f = 0;
    for (; format[f] != '\0' && f < sizeof asciiFormat / sizeof asciiFormat[0] - 1; ++f) {
        const unsigned char c = static_cast<unsigned char>(format[f]);
        if (c >= 0x80)
            break;
        asciiFormat[f] = c;
    }
    if (format[f] == '\0') {
        asciiFormat[f] = 0;
    } else {
        wideFormat = ZQString(format);
        // An empty result from a non-empty format is the sign that the bytes were not UTF-8; each
        // byte then becomes one code unit, 0xE9 giving U+00E9.
        if (wideFormat.isEmpty() && format[0] != '\0') {
            for (const char* p = format; *p != '\0'; ++p)
                wideFormat += static_cast<char16_t>(static_cast<unsigned char>(*p));
        }
        wide = wideFormat.c_str();
    }
    // Category, tab, thread id, tab, then the text: built in one buffer.
    char16_t line16[64 + 4096];
    // The prefix takes at most 45 units: 32 for the category, two tabs, and 11 for a sign and ten
    // digits. With the formatter's 4094 that stays within the 4160 of line16.
    int n = 0;
    for (const char* c = categoryName(category); *c != '\0' && n < 32; ++c)
        line16[n++] = static_cast<unsigned char>(*c);
    line16[n++] = u'\t';
    // The thread id as "%d" would write it, without the C library's
    // formatter: it costs as much as the rest of the line's own work.
    const int id = static_cast<int>(zqGetThreadID());
    // Negating as unsigned keeps the smallest int defined, where plain -id would overflow.
    unsigned magnitude = id < 0 ? 0u - static_cast<unsigned>(id) : static_cast<unsigned>(id);
    char16_t digits[12];
    int d = 0;
    // Digits come out lowest first, so 407 is stored as 7, 0, 4 and copied back in reverse;
    // testing at the end lets an id of 0 still write one digit.
    do {
        digits[d++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (id < 0)
        line16[n++] = u'-';
    while (d > 0)
        line16[n++] = digits[--d];
    line16[n++] = u'\t';
    char16_t* text = line16 + n;
    va_list args;
    va_start(args, format);
    int length = ZQStrUtil::vsnprintf(text, kFormatLimit, wide, args);
    va_end(args);
    if (length < 0 || length >= kFormatLimit)
        length = kFormatLimit - 1;
    // The 0x80 test must come before the narrowing cast: U+0120 would otherwise turn into 0x20 and
    // be cut as a space. The count stops at the start of text, so the tab before it survives even
    // when the message is blank.
    while (length > 0 && text[length - 1] < 0x80 && isTrailingSpace(static_cast<char>(text[length - 1])))
        --length;
    n += length;
    if (line16[n - 1] == u'\n')
        --n;
    DiagnosticLogger::Instance()->trace(InformationMessage(kFacility, kMsgPlainText, ZQString(line16, n)),
                                        traceLevel(level));
}

// The loop covers levels 0 to 4 and leaves out the empty sixth name, so an empty argument is
// invalid rather than a match.
KVRLogLevel KVRLogger::setLogLevel(ZQString name)
{
    for (int i = 0; i <= 4; ++i) {
        if (name == kLevels[i].name) {
            m_threshold.store(i, std::memory_order_relaxed);
            return static_cast<KVRLogLevel>(i);
        }
    }
    int before = m_threshold.load(std::memory_order_relaxed);
    ZQStrUtil::printf(u"Invalid log level %S specified, using default %S\n", name.c_str(),
                      kLevels[before >= 0 && before <= 4 ? before : 5].name);
    m_threshold.store(INFO, std::memory_order_relaxed);
    return INFO;
}

void KVRLogger::initLogging()
{
    ZQConfigNodePtr root = m_serverConfig.GetConfigNode(0);
    ZQConfigNodePtr logging =
        ZQConfigNode::SafeFindNode(ZQConfigNode::SafeFindNode(root, ZQString(u"Server")), ZQString(u"Logging"));
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    const ZQString& dir = m_serverConfig.GetConfigDir();

    ZQString time = settingText(logging, u"Time");
    logger->setUTC(time.equalsIgnoreCase(u"utc") || time.equalsIgnoreCase(u"gmt"));

    ZQString terminating = settingText(logging, u"TerminatingCharacters");
    // CR is appended before LF whatever their order in the setting, and a setting with neither
    // gives an empty terminator; the newline default holds only when nothing is set.
    ZQString terminator = u"\n";
    if (!terminating.isEmpty()) {
        terminator = ZQString();
        if (terminating.indexOf(u"CR") >= 0)
            terminator += u'\r';
        if (terminating.indexOf(u"LF") >= 0)
            terminator += u'\n';
    }
    logger->setTerminatingCharacters(terminator);

    ZQString authEvent = settingText(logging, u"AuthEvent", u"Enable");
    // Off unless the setting says true, unlike access and diagnostic logging below, which are also
    // on when the setting is empty.
    logger->enableAuthEvent(authEvent.equalsIgnoreCase(u"true"));
    logger->setAuthEventConf(dir);

    ZQString access = settingText(logging, u"Access", u"Enable");
    logger->enableAccess(access.isEmpty() || access.equalsIgnoreCase(u"true"));
    ZQString scope = settingText(logging, u"Access", u"Scope");
    logger->setScope(scope.equalsIgnoreCase(u"vhost") ? WDXLogConstants::SCOPE_VHOST : WDXLogConstants::SCOPE_SERVER);
    logger->setAccessConf(dir);

    ZQString diagnostic = settingText(logging, u"Diagnostic", u"Enable");
    logger->enableDiagnostic(diagnostic.isEmpty() || diagnostic.equalsIgnoreCase(u"true"));
    logger->setDiagnosticConf(ZQString(u"core"), dir);

    logger->setUpdateInterval(settingNumber(logging, u"UpdateInterval", 5000));
    logger->setRetryNumber(settingNumber(logging, u"RetryNumber", 0));
    int retrySleep = settingNumber(logging, u"RetrySleep", 100);
    logger->setRetrySleep(retrySleep > 0 ? retrySleep : 0);
    logger->setRecordsNumber(settingNumber(logging, u"RecordsNumber", -1));
    // Only an explicit true makes the call; other values leave the logger's own state untouched.
    if (settingText(logging, u"AllowRefLeak").equalsIgnoreCase(u"true"))
        logger->allowLeaksHack(true);
}
