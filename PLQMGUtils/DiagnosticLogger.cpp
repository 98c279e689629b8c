// The diagnostic logger's tracing and sink tables.
#include "PLQMGUtils/DiagnosticLogger.h"

#include <atomic>
#include <cstdio>

#include <boost/system/error_code.hpp>

#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/NTEventLogger.h"
#include "PLQMGUtils/WDXLogger.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "platform/zqFileSystem.h"

// Delivers traced diagnostic messages to sinks, standard error and the file log, and keeps the
// tables of registered sinks. A message without a URI goes to the system sinks in m_systemSinks,
// one with a URI to the single sink found in m_sinkTable. Both paths copy sink pointers under
// m_mutex, leave the lock, then render the text once for all receivers. After clear the URI table
// stays null, so URI bindings are refused while system sinks can still be added.
DiagnosticLogger* DiagnosticLogger::m_instance = nullptr;
ZQThreadOnlyMutex& DiagnosticLogger::m_mutex = *new ZQThreadOnlyMutex();
bool DiagnosticLogger::m_boolConsole = false;
ZQString DiagnosticLogger::m_strFile;

namespace {

// Set by one thread, read by every tracing thread; no ordering with other
// data is needed.
bool consoleOn(bool& flag)
{
    return std::atomic_ref<bool>(flag).load(std::memory_order_relaxed);
}

} // namespace

DiagnosticLogger::DiagnosticLogger() : m_sinkTable(new SinkTable), m_fileLogger(new WDXLogger)
{
    // The same object seen through the interface that logDiagnostic and logApp call. The
    // destructor therefore deletes only m_fileLogger.
    m_fileLog = m_fileLogger;
}

DiagnosticLogger::~DiagnosticLogger()
{
    delete m_fileLogger;
    delete m_sinkTable;
}

DiagnosticLogger* DiagnosticLogger::Instance()
{
    // Every log line asks for the logger: once it exists, no lock. Acquire
    // pairs with the release below, so a caller that sees the pointer also
    // sees the finished logger.
    DiagnosticLogger* logger = __atomic_load_n(&m_instance, __ATOMIC_ACQUIRE);
    if (logger != nullptr)
        return logger;
    // Several threads may have read null above, so the test is repeated under the lock and only
    // the first of them constructs the logger.
    ZQMutexLock lock(m_mutex);
    if (m_instance == nullptr)
        __atomic_store_n(&m_instance, static_cast<DiagnosticLogger*>(new NTEventLogger()), __ATOMIC_RELEASE);
    return m_instance;
}

void DiagnosticLogger::logDiagnostic(const ZQString& text, short level, int facility, int messageNumber)
{
    if (m_fileLog != nullptr)
        m_fileLog->logDiagnostic(text, level, facility, messageNumber);
}

void DiagnosticLogger::logApp(const ZQString& name, const ZQString& text, short level, int facility,
                              int messageNumber)
{
    if (m_fileLog != nullptr)
        m_fileLog->logApp(name, text, level, facility, messageNumber);
}

void DiagnosticLogger::toConsole(const ZQString& text)
{
    if (!consoleOn(m_boolConsole) || text.isEmpty())
        return;
    // The text is passed as an argument, so a percent sign in a message is not read as a format
    // directive.
    ZQStrUtil::fprintf(stderr, u"%S", text.c_str());
    ZQStrUtil::fprintf(stderr, u"\n");
}

void DiagnosticLogger::trace(const DiagnosticMessage& message, short level)
{
    std::vector<DiagnosticLoggerSinkPtr> sinks;
    if (m_systemSinkSlots.load(std::memory_order_relaxed) != 0) {
        ZQMutexLock lock(m_mutex);
        // The copies keep the sinks counted while write runs, so one unregistered meanwhile may
        // still get this line. Slots emptied by unregisterSystemSink are copied as null and
        // skipped below.
        sinks = m_systemSinks;
    }
    ZQString text = message.getString();
    // Never destroyed: threads may still log while the process exits.
    static const ZQString* noUri = new ZQString();
    for (const DiagnosticLoggerSinkPtr& sink : sinks) {
        if (sink.Ptr() != nullptr)
            sink->write(*noUri, text.c_str(), level);
    }
    toConsole(text);
    // The log gets the short number: id 0x40000495 is passed on as 0x0495, which is 1173.
    logDiagnostic(text, level, message.getFacility(), message.getMsgID());
}

void DiagnosticLogger::trace(const ZQString& uri, const DiagnosticMessage& message, short level)
{
    DiagnosticLoggerSinkPtr sink;
    {
        ZQMutexLock lock(m_mutex);
        if (m_sinkTable != nullptr) {
            auto it = m_sinkTable->find(uri);
            if (it == m_sinkTable->end())
                it = m_sinkTable->find(getUriPrefix(uri) + u"logs/application/?");
            if (it != m_sinkTable->end())
                sink = it->second;
        }
    }
    ZQString text = message.getString();
    if (sink.Ptr() != nullptr)
        sink->write(uri, text.c_str(), level);
    toConsole(text);
    logApp(uri, text, level, message.getFacility(), message.getMsgID());
}

DiagnosticLoggerSinkPtr DiagnosticLogger::registerSink(const ZQString& uri, const DiagnosticLoggerSinkPtr& sink)
{
    DiagnosticLoggerSinkPtr previous;
    ZQMutexLock lock(m_mutex);
    if (m_sinkTable == nullptr)
        return previous;
    auto it = m_sinkTable->find(uri);
    if (it != m_sinkTable->end())
        previous = it->second;
    if (sink.Ptr() == nullptr) {
        if (it != m_sinkTable->end())
            m_sinkTable->erase(it);
        // The reference in previous keeps the sink alive after the erase, so its flag can still be
        // changed.
        if (previous.Ptr() != nullptr)
            previous->setActive(false);
    } else {
        (*m_sinkTable)[uri] = sink;
        sink->setActive(true);
    }
    return previous;
}

int DiagnosticLogger::registerSystemSink(const DiagnosticLoggerSinkPtr& sink)
{
    ZQMutexLock lock(m_mutex);
    m_systemSinks.push_back(sink);
    m_systemSinkSlots.store(m_systemSinks.size(), std::memory_order_relaxed);
    if (sink.Ptr() != nullptr)
        sink->setActive(true);
    return static_cast<int>(m_systemSinks.size()) - 1;
}

void DiagnosticLogger::unregisterSystemSink(int index)
{
    ZQMutexLock lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_systemSinks.size()))
        return;
    DiagnosticLoggerSinkPtr& slot = m_systemSinks[index];
    if (slot.Ptr() != nullptr)
        slot->setActive(false);
    // The slot is emptied, not erased: with three sinks, removing index 1 leaves the third at
    // index 2.
    slot = DiagnosticLoggerSinkPtr();
}

void DiagnosticLogger::clear()
{
    // The sinks are given back after the lock: a sink's destructor may trace.
    SinkTable* table = nullptr;
    // Declared outside the locked block, so the swapped-out sinks are released on return, when
    // m_mutex is free again.
    std::vector<DiagnosticLoggerSinkPtr> systemSinks;
    {
        ZQMutexLock lock(m_mutex);
        table = m_sinkTable;
        m_sinkTable = nullptr;
        systemSinks.swap(m_systemSinks);
        m_systemSinkSlots.store(0, std::memory_order_relaxed);
    }
    delete table;
}

void DiagnosticLogger::clearSinkMap()
{
    Instance()->clear();
}

void DiagnosticLogger::logToConsole(bool on)
{
    std::atomic_ref<bool>(m_boolConsole).store(on, std::memory_order_relaxed);
}

ZQString DiagnosticLogger::getUriPrefix(const ZQString& uri)
{
    int slashes = 0;
    for (int i = 0; i < uri.length(); ++i) {
        if (uri.charAt(i) == u'/' && ++slashes == 4)
            return uri.substring(i + 1);
    }
    return ZQString();
}

const char16_t* DiagnosticLogger::getAuthUri()
{
    return u"AuthAdaptor";
}

const char16_t* DiagnosticLogger::getFileUri()
{
    return u"FileAdaptor";
}

unsigned long DiagnosticLogger::getLastNativeError()
{
    return static_cast<unsigned long>(zqFsLastError());
}

boost::system::error_code DiagnosticLogger::getLastNativeErrorCode()
{
    return boost::system::error_code(zqFsLastError(), boost::system::system_category());
}

boost::system::error_code DiagnosticLogger::getErrnoErrorCode()
{
    // The same number as getLastNativeErrorCode but in the generic category; the two codes do not
    // compare equal, because the category takes part.
    return boost::system::error_code(zqFsLastError(), boost::system::generic_category());
}
