// The diagnostic logger's file-logger operations: each passes its arguments
// unchanged to the contained WDXLogger.
#include "PLQMGUtils/DiagnosticLogger.h"

#include "PLQMGUtils/WDXLogger.h"

// Forwards the control and configuration calls of DiagnosticLogger to the WDXLogger it owns. The
// methods keep no state, take no lock and make no null check, relying on the constructor having
// set m_fileLogger for the life of the object. They bypass m_fileLog, so attaching another
// receiver with setFileLog redirects traced records but not these settings.
void DiagnosticLogger::start() { m_fileLogger->start(); }
void DiagnosticLogger::stop() { m_fileLogger->stop(); }
void DiagnosticLogger::enableAuthEvent(bool on) { m_fileLogger->enableAuthEvent(on); }
// The answer is fetched from the file logger on each call; no copy is kept here that could fall
// out of step with the setter.
bool DiagnosticLogger::isAuthEventEnabled() { return m_fileLogger->isAuthEventEnabled(); }
void DiagnosticLogger::enableAuthMessage(bool on) { m_fileLogger->enableAuthMessage(on); }
bool DiagnosticLogger::isAuthMessageEnabled() { return m_fileLogger->isAuthMessageEnabled(); }
void DiagnosticLogger::enableFile(bool on) { m_fileLogger->enableFile(on); }
bool DiagnosticLogger::isFileEnabled() { return m_fileLogger->isFileEnabled(); }
void DiagnosticLogger::enableAccess(bool on) { m_fileLogger->enableAccess(on); }
bool DiagnosticLogger::isAccessEnabled() { return m_fileLogger->isAccessEnabled(); }
void DiagnosticLogger::enableDiagnostic(bool on) { m_fileLogger->enableDiagnostic(on); }
bool DiagnosticLogger::isDiagnosticEnabled() { return m_fileLogger->isDiagnosticEnabled(); }
void DiagnosticLogger::enableAppLog(bool on) { m_fileLogger->enableAppLog(on); }
bool DiagnosticLogger::isAppLogEnabled() { return m_fileLogger->isAppLogEnabled(); }
void DiagnosticLogger::setScope(WDXLogConstants::Scope scope) { m_fileLogger->setScope(scope); }
WDXLogConstants::Scope DiagnosticLogger::getScope() { return m_fileLogger->getScope(); }
void DiagnosticLogger::setUTC(bool utc) { m_fileLogger->setUTC(utc); }
bool DiagnosticLogger::getUTC() { return m_fileLogger->getUTC(); }
void DiagnosticLogger::setTerminatingCharacters(const ZQString& text) { m_fileLogger->setTerminatingCharacters(text); }
void DiagnosticLogger::setAuthEventConf(const ZQString& dir) { m_fileLogger->setAuthEventConf(dir); }
void DiagnosticLogger::setAuthMessageConf(const ZQString& name, const ZQString& dir)
{
    // Both parameters are strings of one type, so the compiler would not notice a swap: the name
    // goes first, then the directory.
    m_fileLogger->setAuthMessageConf(name, dir);
}
void DiagnosticLogger::setFileConf(const ZQString& name, const ZQString& dir) { m_fileLogger->setFileConf(name, dir); }
void DiagnosticLogger::setAccessConf(const ZQString& name, const ZQString& dir)
{
    m_fileLogger->setAccessConf(name, dir);
}
// With a single argument the string is the directory, not the name as in the first position of the
// overload above.
void DiagnosticLogger::setAccessConf(const ZQString& dir) { m_fileLogger->setAccessConf(dir); }
void DiagnosticLogger::setDiagnosticConf(const ZQString& name, const ZQString& dir)
{
    m_fileLogger->setDiagnosticConf(name, dir);
}
void DiagnosticLogger::setAppLogConf(const ZQString& name, const ZQString& dir)
{
    m_fileLogger->setAppLogConf(name, dir);
}
// This setter and the four after it are not virtual, so a derived logger cannot intercept them
// through a DiagnosticLogger pointer.
void DiagnosticLogger::setUpdateInterval(int n) { m_fileLogger->setUpdateInterval(n); }
void DiagnosticLogger::setRetryNumber(int n) { m_fileLogger->setRetryNumber(n); }
void DiagnosticLogger::setRetrySleep(int ms) { m_fileLogger->setRetrySleep(ms); }
void DiagnosticLogger::setRecordsNumber(int n) { m_fileLogger->setRecordsNumber(n); }
void DiagnosticLogger::allowLeaksHack(bool on) { m_fileLogger->allowLeaksHack(on); }
