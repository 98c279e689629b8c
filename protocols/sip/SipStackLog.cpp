#include "protocols/sip/SipStackLog.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>

#include "PLQMGUtils/ZQFileUtil.h"
#include "core/KVRConfigDirs.h"
#include "protocols/sip/SipHelpers.h"

namespace {

const int kLinesPerSizeTest = 1000;
const long long kRollOverKiB = 10240;

time_t systemClock()
{
    return ::time(nullptr);
}

ZQString formatted(const char* pattern, time_t when)
{
    struct tm fields;
    localtime_r(&when, &fields);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &fields);
    return ZQString(buf, static_cast<int>(n));
}

ZQString tableName(const char* const* names, int first, int count, const char* type, int value)
{
    if (value >= first && value < first + count)
        return ZQString(names[value - first]);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s::%d", type, value);
    return ZQString(buf);
}

} // namespace

SipStackLog* SipStackLog::getInstance()
{
    static SipStackLog* instance = new SipStackLog(KVRConfigLOG_DIR, &systemClock);
    return instance;
}

SipStackLog::SipStackLog(const ZQString& directory, Clock clock)
    : m_directory(directory), m_clock(clock != nullptr ? clock : &systemClock), m_file(nullptr), m_lines(1),
      m_openedAtStart(false)
{
    m_openedAtStart = open(false);
}

SipStackLog::~SipStackLog()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

ZQString SipStackLog::path() const
{
    return m_path;
}

bool SipStackLog::open(bool rollOver)
{
    if (rollOver) {
        m_lines = 1;
        if (m_file != nullptr)
            std::fclose(m_file);
        m_file = nullptr;
    }
    time_t now = m_clock();
    ZQString name = ZQString("SipLog") + formatted("_%d_%b_%Y", now) + formatted("_%H-%M-%S.log", now);
    std::string dir = toBytes(m_directory);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("Directory %s does not exist, creating it\n", dir.c_str());
        plq::util::ZQFileUtil::createDirPlusParents(m_directory);
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::printf("Could Not create Directory %s for Logging\nNo Logs will be generated", dir.c_str());
            return false;
        }
    }
    m_path = m_directory + ZQString("/") + name;
    // Appending: a second file of the same second continues the first
    // instead of emptying it.
    m_file = std::fopen(toBytes(m_path).c_str(), "a");
    if (m_file == nullptr) {
        std::printf("Error opening Log file %s\n", toBytes(m_path).c_str());
        return false;
    }
    return true;
}

void SipStackLog::write(const char* text)
{
    if (text == nullptr)
        return;
    ZQMutexLock lock(m_lock);
    int line = m_lines++;
    if (line % kLinesPerSizeTest == 0) {
        // A file that could not be opened is tried again here, 1000 lines
        // later, instead of dropping every line from then on.
        struct stat st;
        bool full = m_file != nullptr && ::stat(toBytes(m_path).c_str(), &st) == 0 &&
                    static_cast<long long>(st.st_size) / 1024 >= kRollOverKiB;
        if (full || m_file == nullptr)
            open(true);
    }
    if (m_file == nullptr)
        return;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    time_t now = tv.tv_sec;
    struct tm fields;
    localtime_r(&now, &fields);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &fields);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.%d -", clock, static_cast<int>(tv.tv_usec / 1000));
    std::fputs(prefix, m_file);
    std::fputs(text, m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
}

void SipStackLog::logEntry(void* context, unsigned, const char* text)
{
    if (context != nullptr)
        static_cast<SipStackLog*>(context)->write(text);
}

ZQString callLegStateName(int state)
{
    static const char* const names[] = {
        "RVSIP_CALL_LEG_STATE_UNDEFINED",       "RVSIP_CALL_LEG_STATE_IDLE",
        "RVSIP_CALL_LEG_STATE_INVITING",        "RVSIP_CALL_LEG_STATE_REDIRECTED",
        "RVSIP_CALL_LEG_STATE_UNAUTHENTICATED", "RVSIP_CALL_LEG_STATE_OFFERING",
        "RVSIP_CALL_LEG_STATE_ACCEPTED",        "RVSIP_CALL_LEG_STATE_CONNECTED",
        "RVSIP_CALL_LEG_STATE_DISCONNECTED",    "RVSIP_CALL_LEG_STATE_DISCONNECTING",
        "RVSIP_CALL_LEG_STATE_TERMINATED",      "RVSIP_CALL_LEG_STATE_REMOTE_ACCEPTED",
        "RVSIP_CALL_LEG_STATE_CANCELLED",       "RVSIP_CALL_LEG_STATE_CANCELLING",
        "RVSIP_CALL_LEG_STATE_PROCEEDING",      "RVSIP_CALL_LEG_STATE_PROCEEDING_TIMEOUT",
        "RVSIP_CALL_LEG_STATE_MSG_SEND_FAILURE"};
    return tableName(names, -1, 17, "RvSipCallLegState", state);
}

ZQString callLegReasonName(int reason)
{
    static const char* const suffixes[] = {"UNDEFINED",
                                           "LOCAL_INVITING",
                                           "REMOTE_INVITING",
                                           "LOCAL_REFER",
                                           "REMOTE_REFER",
                                           "LOCAL_REFER_NOTIFY",
                                           "REMOTE_REFER_NOTIFY",
                                           "LOCAL_ACCEPTED",
                                           "REMOTE_ACCEPTED",
                                           "REMOTE_ACK",
                                           "REDIRECTED",
                                           "LOCAL_REJECT",
                                           "REQUEST_FAILURE",
                                           "SERVER_FAILURE",
                                           "GLOBAL_FAILURE",
                                           "LOCAL_DISCONNECTING",
                                           "DISCONNECTED",
                                           "REMOTE_DISCONNECTED",
                                           "LOCAL_FAILURE",
                                           "LOCAL_TIME_OUT",
                                           "CALL_TERMINATED",
                                           "AUTH_NEEDED",
                                           "UNSUPPORTED_AUTH_PARAMS",
                                           "LOCAL_CANCELLING",
                                           "REMOTE_CANCELED",
                                           "ACK_SENT",
                                           "CALL_CONNECTED",
                                           "REMOTE_PROVISIONAL_RESP",
                                           "REMOTE_REFER_REPLACES",
                                           "REMOTE_INVITING_REPLACES",
                                           "REMOTE_DISCONNECT_REQUESTED",
                                           "DISCONNECT_LOCAL_REJECT",
                                           "DISCONNECT_REMOTE_REJECT",
                                           "DISCONNECT_LOCAL_ACCEPT",
                                           "NETWORK_ERROR",
                                           "503_RECEIVED",
                                           "GIVE_UP_DNS",
                                           "CONTINUE_DNS",
                                           "OUT_OF_RESOURCES",
                                           "FORKED_CALL_NO_FINAL_RESPONSE"};
    const int count = static_cast<int>(sizeof suffixes / sizeof suffixes[0]);
    if (reason >= -1 && reason < count - 1)
        return ZQString("RVSIP_CALL_LEG_REASON_") + ZQString(suffixes[reason + 1]);
    return tableName(suffixes, 0, 0, "RvSipCallLegStateChangeReason", reason);
}

ZQString callLegDirectionName(int direction)
{
    static const char* const names[] = {"RVSIP_CALL_LEG_DIRECTION_UNDEFINED", "RVSIP_CALL_LEG_DIRECTION_INCOMING",
                                        "RVSIP_CALL_LEG_DIRECTION_OUTGOING"};
    return tableName(names, -1, 3, "RvSipCallLegDirection", direction);
}

ZQString callLegModifyStateName(int state)
{
    static const char* const names[] = {"RVSIP_CALL_LEG_MODIFY_STATE_UNDEFINED",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_IDLE",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_RCVD",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_RESPONSE_SENT",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_SENT",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_RESPONSE_RCVD",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_REMOTE_ACCEPTED",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_CANCELLING",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_PROCEEDING",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_CANCELLED",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_REINVITE_PROCEEDING_TIMEOUT",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_MSG_SEND_FAILURE",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_ACK_SENT",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_ACK_RCVD",
                                        "RVSIP_CALL_LEG_MODIFY_STATE_TERMINATED"};
    return tableName(names, -1, 15, "RvSipCallLegModifyState", state);
}

ZQString dePacketizerResultName(int result)
{
    static const char* const names[] = {"kVideoDePacketization_NoError",
                                        "kVideoDePacketization_UndefinedNALU",
                                        "kVideoDePacketization_NotSupportedNALU",
                                        "kVideoDePacketization_UnSufficentMemory",
                                        "kVideoDePacketization_OutOfOrder",
                                        "kVideoDePacketization_FragmentationStart",
                                        "kVideoDePacketization_FragmentationIntermediate"};
    return tableName(names, 0, 7, "EVideoDePacketizationRetCode", result);
}
