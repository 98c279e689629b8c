// The event-log logger on the system log.
#include "PLQMGUtils/NTEventLogger.h"

#include <cstring>

#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqFileSystem.h"
#include "platform/zqSyslog.h"

const char16_t NTEventLogger::eventSourceName[] = u"KVR";
const char16_t NTEventLogger::keyDefault[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
const char16_t NTEventLogger::eventLogMessageFileValueName[] = u"EventMessageFile";
const char16_t NTEventLogger::eventLogTypesSupportedValueName[] = u"TypesSupported";
const char16_t NTEventLogger::categoryMessageFileValueName[] = u"CategoryMessageFile";
const char16_t NTEventLogger::categoryCountValueName[] = u"CategoryCount";

// Remembers whether the open succeeded, since both log and the destructor touch the system log
// only in that case.
NTEventLogger::NTEventLogger() : m_eventSource(AddEventSource() == 0) {}

NTEventLogger::~NTEventLogger()
{
    if (m_eventSource)
        zqSyslogClose();
}

long NTEventLogger::AddEventSource()
{
    // The name is ASCII; copied by hand so that the logger's creation leaves
    // no unheld interned strings in the pool.
    char ident[sizeof eventSourceName / sizeof eventSourceName[0]];
    // The array length counts the terminating zero, so the loop copies it too and ident ends up as
    // a proper C string of four bytes.
    for (size_t i = 0; i < sizeof ident; ++i)
        ident[i] = static_cast<char>(eventSourceName[i]);
    return zqSyslogOpen(ident, ZQ_SYSLOG_DAEMON);
}

int NTEventLogger::convertEventType(DiagnosticMessage::Severity severity)
{
    switch (severity) {
    case DiagnosticMessage::SUCCESS: return 8;
    case DiagnosticMessage::INFORMATION: return 4;
    case DiagnosticMessage::WARNING: return 2;
    case DiagnosticMessage::ERROR: return 1;
    }
    // Reached when the severity cast in log produced a number outside the enumeration;
    // convertPriority then turns 0 into the informational priority.
    return 0;
}

// Works on event types, not severities: an ERROR message arrives here as 1 and a SUCCESS message
// as 8. Types 4 and 0 share the default.
int NTEventLogger::convertPriority(int eventType)
{
    switch (eventType) {
    case 1: return ZQ_SYSLOG_ERR;
    case 2: return ZQ_SYSLOG_WARNING;
    case 8: return ZQ_SYSLOG_NOTICE;
    default: return ZQ_SYSLOG_INFO;
    }
}

void NTEventLogger::log(const DiagnosticMessage& message, const char16_t* uri)
{
    auto severity = static_cast<DiagnosticMessage::Severity>(message.getSeverity());
    if (m_eventSource) {
        int priority = convertPriority(convertEventType(severity));
        // The multibyte text is a temporary that lives until the end of this statement, long
        // enough for the call.
        zqSyslogWrite(priority, message.getString().toMultiByte().c_str());
    }
    short level = static_cast<short>(message.getSeverity());
    if (uri != nullptr)
        trace(ZQString(uri), message, level);
    else
        trace(message, level);
}

const ZQString NTEventLogger::getLogMessageFileName()
{
    return ResourceMap::getDefaultMessageModulePath();
}

const ZQString NTEventLogger::getLastNativeErrorText() const
{
    // The error number is read before any string is built, so that work can't replace it.
    return getNativeErrorText(static_cast<unsigned long>(zqFsLastError()));
}

const ZQString NTEventLogger::getNativeErrorText(unsigned long error) const
{
    ZQString number = ZQString::toString(static_cast<unsigned long long>(error));
    // strerrordesc_np gives null for numbers the system has no text for,
    // where strerror would invent "Unknown error N".
    const char* text = error <= 0x7fffffff ? strerrordesc_np(static_cast<int>(error)) : nullptr;
    // Error 2 gives "No such file or directory 2" on Linux, while a number without a text gives
    // just its digits. Numbers above 0x7fffffff never reach the lookup, because they don't fit its
    // int argument.
    if (text == nullptr)
        return number;
    ZQString result(text);
    result += u" ";
    result += number;
    return result;
}
