// Log file configuration: Logger.xml readers, file names, and the file work
// of the writer thread (open, rotate, write, state file).
#include "PLQMGUtils/WDXLogConfig.h"

#include <fcntl.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/WDXLogServer.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQCronEntry.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/zqSplitString.h"

using plq::util::ZQFileHandle;
using plq::util::ZQFileUtil;

// Stands for "no rotation by time": computeNextRotation stores it when the schedule yields no next
// date, and the test t >= nextRotation then fails for any present-day time. It is a finite number,
// so writeStateFile can print it as plain digits and readStateFile can read it back.
const double WDXLogConfig::NEVER = 253402300799.0; // 9999-12-31 23:59:59 UTC

namespace {

const int kFacility = 258;
const int kMsgPlainText = 0x40000495;
const int kMsgSyntax = static_cast<int>(0x800004BEu);
const int kMsgUnwritten = static_cast<int>(0xC00004C1u);
const int kMsgScheduleRefused = static_cast<int>(0xC000044Fu);
// Read and write for the owner, nothing for group and others. The mode counts when open creates a
// file; one that already exists keeps its own.
const int kFileMode = 0600;
// Lines are gathered into writes of about this many bytes.
const size_t kWriteChunk = 64 * 1024;

// Stamps, file names and rotation take their time from here, so a replaced clock moves them
// together. It is a plain pointer without a lock, so it has to be set before other threads log.
double (*g_clock)() = &ZQTime::getCurrentTime;

// The optional present flag tells a missing element apart from one that is there but empty; the
// returned text alone cannot.
ZQString nodeText(const ZQConfigNodePtr& node, const char16_t* name, bool* present = nullptr)
{
    ZQConfigNodePtr child = ZQConfigNode::SafeFindNode(node, ZQString(name));
    if (present != nullptr)
        *present = child.Ptr() != nullptr;
    ZQString text;
    ZQConfigNode::GetNodeDataStr(child, text);
    return text;
}

void traceWarning(const ZQString& text)
{
    DiagnosticLogger::Instance()->trace(WarningMessage(kFacility, kMsgPlainText, text), 2);
}

// Works from calendar fields instead of adding seconds to midnight, so 03:00 stays 03:00 on a day
// that is an hour shorter or longer.
ZQTime atTimeOfDay(const ZQTime& day, int hour, int minute)
{
    return ZQTime(day.getYear(), day.getMonth(), day.getDay(), static_cast<short>(hour),
                  static_cast<short>(minute), 0);
}

// The pattern must hold exactly one int conversion, such as the "%02d" that parseFileName builds.
// The width is a minimum: 7 gives "07" but 100 gives "100", so a name grows by a digit instead of
// losing one. snprintf cuts the result at 63 characters.
ZQString numberText(const ZQString& pattern, int value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern.toMultiByte().c_str(), value);
    return ZQString(buf);
}

} // namespace

void WDXLogConfig::setClock(double (*clock)())
{
    // A null clock puts the system time back, so a caller that replaced the clock need not
    // remember the old one.
    g_clock = clock != nullptr ? clock : &ZQTime::getCurrentTime;
}

double WDXLogConfig::now()
{
    return g_clock();
}

// Sets usable defaults without reading Logger.xml. The pattern is stored but not parsed:
// nameTokens stays empty, and buildFileName would give an empty name, until a reader has run
// parseFileName or setDefaultFileName.
WDXLogConfig::WDXLogConfig()
{
    initDefaults();
    try {
        directory = ZQFileUtil::getCurDir() + u"log";
    } catch (const ZQException&) {
        directory = u"log";
    }
    fileNamePattern = u"access.[YYYYMMDDNN].log";
    events = {0, 1, 2, 4, 5, 7, 9, 10, 15, 16, 17, 24, 25, 31, 32, 33, 34, 39};
    for (const char16_t* name : {u"x-category", u"x-event", u"date", u"time", u"x-status", u"c-ip", u"cs-bytes",
                                 u"sc-bytes", u"c-connect-type", u"x-sname", u"x-file-size", u"x-file-length",
                                 u"cs-stream-bytes", u"sc-stream-bytes", u"x-service-name"})
        fields.push_back(findField(ZQString(name)));
}

// Takes the settings and nothing that belongs to a running log. initDefaults has to come first: it
// points m_fillList and m_drainList at this object's own m_lists and sets processMutex and
// logServer to null. The destructor deletes those two, so two objects must not share them.
WDXLogConfig::WDXLogConfig(const WDXLogConfig& other) : ZQObject(other), WDXLogConstants(other)
{
    initDefaults();
    copySettings(other);
}

// Goes further than the copy constructor and also takes the rotation and header state, but starts
// again at sequence 0 and enabled. Queued lines, the process mutex and the log server stay those
// of this object. No lock is taken, so neither object may be in use by another thread meanwhile.
WDXLogConfig& WDXLogConfig::operator=(const WDXLogConfig& other)
{
    if (this == &other)
        return *this;
    copySettings(other);
    lastRecordTime = other.lastRecordTime;
    nextRotation = other.nextRotation;
    headersPending = other.headersPending;
    newDay = other.newDay;
    fieldsWritten = other.fieldsWritten;
    dateWritten = other.dateWritten;
    maxQueueSize = other.maxQueueSize;
    currentFileName = other.currentFileName;
    baseFileName = other.baseFileName;
    enabled = true;
    serverRecordCount = 0;
    fieldsHeaderEvery = 0;
    sequence = 0;
    return *this;
}

// Both pointers are owned here. Lines still queued are not written, so a last flush has to come
// before destruction if they are to reach the file.
WDXLogConfig::~WDXLogConfig()
{
    delete logServer;
    delete processMutex;
}

void WDXLogConfig::initDefaults()
{
    // One reading of the clock serves both the day and lastRecordTime, so the two cannot fall on
    // different sides of midnight.
    double t = now();
    ZQTime today(t);
    useUTC = false;
    maxSizeKB = 10240;
    durationMinutes = 1440;
    dailyTime = atTimeOfDay(today, 0, 0);
    history = 100;
    sequence = 0;
    rename = true;
    lastRecordTime = ZQTime(t);
    // A time long past, which would make a file due at once. openCurrentFile replaces it, from the
    // state file or through computeNextRotation, before it compares.
    nextRotation = ZQTime(0.0);
    delimiter = u"\t";
    scheduleType = SCHEDULE_DAILY;
    quoteFields = false;
    escapeFields = false;
    processMutex = nullptr;
    headersPending = true;
    newDay = true;
    fieldsWritten = false;
    dateWritten = false;
    maxQueueSize = 20;
    enabled = true;
    firstRecord = true;
    logServer = nullptr;
    serverRecordCount = 0;
    fieldsHeaderEvery = 0;
    terminator = u"\n";
    pendingInLogger = false;
    // With two queues logRecord can fill one while the writer drains the other; flush swaps the
    // pointers. They point into this object, which is why no copy takes them over.
    m_fillList = &m_lists[0];
    m_drainList = &m_lists[1];
    m_lostLines = 0;
    m_wakeGiven = false;
    // No real second equals this value, so the first call of stamp formats its texts instead of
    // handing out empty ones.
    m_stampSecond = INT64_MIN;
    m_stampUTC = false;
    m_stampDay = -1;
    m_lastRecordDay = today.getDay();
    m_refusedSchedule = ZQString();
}

void WDXLogConfig::copySettings(const WDXLogConfig& other)
{
    useUTC = other.useUTC;
    directory = other.directory;
    fileNamePattern = other.fileNamePattern;
    maxSizeKB = other.maxSizeKB;
    durationMinutes = other.durationMinutes;
    dailyTime = other.dailyTime;
    cronText = other.cronText;
    history = other.history;
    rename = other.rename;
    events = other.events;
    fields = other.fields;
    configRoot = other.configRoot;
    delimiter = other.delimiter;
    scheduleType = other.scheduleType;
    nameTokens = other.nameTokens;
    quoteFields = other.quoteFields;
    escapeFields = other.escapeFields;
    fieldsHeader = other.fieldsHeader;
    terminator = other.terminator;
}

// ---------------------------------------------------------------- readers

ZQConfigNodePtr WDXLogConfig::readLoggerXml(const ZQString& dir)
{
    ZQString path = ZQFileUtil::fixPathName(dir) + ZQFileUtil::DIR_SEP + u"Logger.xml";
    return ZQConfig::processFile(path, true, false);
}

void WDXLogConfig::setProcessMutex(const ZQString& name)
{
    // The readers call this with m_fileMutex held. flush and checkRotation lock and unlock through
    // this pointer under that same mutex; a change in between would unlock another mutex than the
    // one that was locked.
    delete processMutex;
    processMutex = new ZQProcessMutex(name, 0);
}

// "utc" and "gmt" mean the same here and case does not matter. Other text, or none, leaves useUTC
// as it was.
void WDXLogConfig::readTime(const ZQConfigNodePtr& node)
{
    ZQString text = nodeText(node, u"Time");
    if (text.equalsIgnoreCase(u"utc") || text.equalsIgnoreCase(u"gmt"))
        useUTC = true;
    else if (text.equalsIgnoreCase(u"local"))
        useUTC = false;
}

// Reads the settings of a log whose file name, events and fields can be configured. The result
// tells whether Logger.xml could be read; without it the defaults stay in force, and the file name
// is parsed all the same.
bool WDXLogConfig::readAccessFamily(const char16_t* element, const char16_t* stateFile, const ZQString& dir,
                                    const ZQString& mutexName)
{
    ZQString refused;
    bool read = false;
    bool patternOk = true;
    {
        // m_fileMutex is taken before mutex, the order the other methods here keep when they hold
        // both. Taking them the other way round in one place could lock up against flush.
        ZQMutexLock fileLock(m_fileMutex);
        stateFileName = stateFile;
        if (!mutexName.isEmpty())
            setProcessMutex(mutexName);
        // Parsed while only m_fileMutex is held. logRecord needs just mutex, so logging threads do
        // not wait for this disk access.
        ZQConfigNodePtr root = readLoggerXml(dir);
        if (root.Ptr() != nullptr) {
            read = true;
            configRoot = root;
            ZQMutexLock lock(mutex);
            ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(root, ZQString(element));
            readDirectory(node);
            ZQConfigNodePtr nameNode = ZQConfigNode::SafeFindNode(node, ZQString(u"FileName"));
            if (nameNode.Ptr() != nullptr) {
                ZQConfigNode::GetNodeDataStr(nameNode, fileNamePattern);
                ZQString enable;
                // A FileName element switches the file off only with a non-empty enable value
                // other than "true". A missing or empty attribute leaves it on.
                enabled = !nameNode->getAttribute(ZQString(u"enable"), enable) || enable.isEmpty() ||
                          enable.equalsIgnoreCase(u"true");
            }
            readTime(node);
            readRotation(node);
            readEvents(node);
            readFields(node);
            readDelimiter(node);
            readLogServer(node);
            // Has to follow readFields and readDelimiter, because the header line is put together
            // from both.
            buildFieldsHeader();
            if (nodeText(node, u"QuoteFields").equalsIgnoreCase(u"enable"))
                quoteFields = true;
            if (nodeText(node, u"EscapeFields").equalsIgnoreCase(u"enable"))
                escapeFields = true;
        }
        ZQMutexLock lock(mutex);
        // Done outside the block above so that the constructor's pattern is parsed too when there
        // is no Logger.xml. If the pattern is refused, the default tokens name the file while
        // fileNamePattern keeps the configured text, which the warning below quotes.
        if (!parseFileName()) {
            patternOk = false;
            setDefaultFileName();
        }
        // Moved to a local and cleared under the lock, so a refused schedule is reported once and
        // not again by the next read.
        refused = m_refusedSchedule;
        m_refusedSchedule = ZQString();
    }
    // Reported with no lock held: the report may come back to this log.
    if (!patternOk)
        DiagnosticLogger::Instance()->log(WarningMessage(kFacility, kMsgSyntax, u"syntax error in " + fileNamePattern));
    if (!refused.isEmpty())
        DiagnosticLogger::Instance()->log(ErrorMessage(kFacility, kMsgScheduleRefused, refused));
    return read;
}

// Reads the settings of a log with a fixed name and fixed columns; Logger.xml gives it just the
// time zone, directory, rotation, queue size and log server. For "fileio" the pattern is
// fileio.[NN].log, the first file is fileio.00.log and the state file is fileio.rot. The name
// holds no date, so a new day by itself does not start a new series.
bool WDXLogConfig::readMessageFamily(const char16_t* element, const ZQString& typeName, const ZQString& dir,
                                     const ZQString& mutexName, bool diagnostic)
{
    ZQString refused;
    bool read = false;
    {
        ZQMutexLock fileLock(m_fileMutex);
        stateFileName = typeName + u".rot";
        if (!mutexName.isEmpty())
            setProcessMutex(mutexName);
        // Held while Logger.xml is parsed as well, so records logged during the read wait until it
        // is done.
        ZQMutexLock lock(mutex);
        fileNamePattern = typeName + u".[NN].log";
        parseFileName();
        events.clear();
        fields = {FIELD_DATE, FIELD_TIME, FIELD_X_PID, FIELD_X_STATUS, FIELD_X_CTX, FIELD_X_COMMENT};
        ZQConfigNodePtr root = readLoggerXml(dir);
        if (root.Ptr() != nullptr) {
            read = true;
            configRoot = root;
            ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(root, ZQString(element));
            readTime(node);
            readDirectory(node);
            readRotation(node);
            readMaxQueueSize(node);
            // The diagnostic log's server is named inside its own element.
            readLogServer(diagnostic ? ZQConfigNode::SafeFindNode(node, typeName) : node);
            buildFieldsHeader();
        }
        refused = m_refusedSchedule;
        m_refusedSchedule = ZQString();
    }
    if (!refused.isEmpty())
        DiagnosticLogger::Instance()->log(ErrorMessage(kFacility, kMsgScheduleRefused, refused));
    return read;
}

bool WDXLogConfig::readAuthEventConfig(const ZQString& dir, const ZQString& mutexName)
{
    return readAccessFamily(u"AuthEvent", u"authEvent.rot", dir, mutexName);
}

bool WDXLogConfig::readAccessConfig(const ZQString& dir, const ZQString& mutexName)
{
    return readAccessFamily(u"Access", u"access.rot", dir, mutexName);
}

bool WDXLogConfig::readAuthMessageConfig(const ZQString& dir, const ZQString& mutexName)
{
    return readMessageFamily(u"AuthMessage", ZQString(u"authMessage"), dir, mutexName, false);
}

bool WDXLogConfig::readFileIOConfig(const ZQString& dir, const ZQString& mutexName)
{
    return readMessageFamily(u"FileIO", ZQString(u"fileio"), dir, mutexName, false);
}

bool WDXLogConfig::readApplicationConfig(const ZQString& dir, const ZQString& mutexName)
{
    return readMessageFamily(u"Application", ZQString(u"application"), dir, mutexName, false);
}

bool WDXLogConfig::readDiagnosticConfig(const ZQString& name, const ZQString& dir, const ZQString& mutexName)
{
    return readMessageFamily(u"Diagnostic", name, dir, mutexName, true);
}

// A missing or empty element means "logs" below the current directory. If the path cannot be
// resolved, the base directory itself is used; base stays empty when getCurDir throws.
void WDXLogConfig::readDirectory(const ZQConfigNodePtr& node)
{
    ZQString text = nodeText(node, u"Directory");
    if (text.isEmpty())
        text = u"logs";
    ZQString base;
    try {
        base = ZQFileUtil::getCurDir();
    } catch (const ZQException&) {
    }
    ZQString resolved;
    if (ZQFileUtil::resolvePath(base, text, resolved, true, false))
        directory = ZQFileUtil::fixPathName(resolved);
    else
        directory = ZQFileUtil::fixPathName(base);
    ZQFileUtil::createFileDir(directory + ZQFileUtil::DIR_SEP);
}

void WDXLogConfig::readVhostDirectory(const ZQConfigNodePtr& node, const ZQString& vhost)
{
    ZQFileUtil::createFileDir(directory + ZQFileUtil::DIR_SEP);
    ZQConfigNodePtr dirNode = ZQConfigNode::SafeFindNode(node, ZQString(u"Directory"));
    // An absolute path is taken as it stands, so the virtual hosts then share that directory
    // instead of getting one each.
    if (dirNode.Ptr() != nullptr && dirNode->getAttribute(ZQString(u"path")).equalsIgnoreCase(u"absolute"))
        return;
    ZQMutexLock fileLock(m_fileMutex);
    ZQMutexLock lock(mutex);
    // Builds on the directory that readDirectory has set, so that has to run first, and a second
    // call would nest one level deeper. The state file lives in this directory too and moves
    // along.
    directory = directory + ZQFileUtil::DIR_SEP + vhost;
    ZQFileUtil::nameToNative(directory);
    ZQFileUtil::createFileDir(directory + ZQFileUtil::DIR_SEP);
}

// Without a Rotation element nothing changes. A schedule that no date satisfies is not reported
// here, because callers hold locks: it is left in m_refusedSchedule for them to report afterwards.
void WDXLogConfig::readRotation(const ZQConfigNodePtr& node)
{
    ZQConfigNodePtr rotation = ZQConfigNode::SafeFindNode(node, ZQString(u"Rotation"));
    if (rotation.Ptr() == nullptr)
        return;
    ZQConfigNodePtr maxSize = ZQConfigNode::SafeFindNode(rotation, ZQString(u"MaxSize"));
    // Loaded with the present limit, so that this value stands if nothing is read over it. A limit
    // of 0 turns the whole log off: logRecord then refuses records and isActive is false.
    unsigned long long kb = static_cast<unsigned long long>(maxSizeKB);
    ZQConfigNode::GetNodeDataNum(maxSize, kb);
    maxSizeKB = static_cast<int64_t>(kb);

    ZQConfigNodePtr schedule = ZQConfigNode::SafeFindNode(rotation, ZQString(u"Schedule"));
    if (schedule.Ptr() != nullptr) {
        ZQString type = schedule->getAttribute(ZQString(u"type"));
        ZQString text = schedule->getData();
        text.trim();
        if (type.equalsIgnoreCase(u"Duration")) {
            scheduleType = SCHEDULE_DURATION;
            ZQConfigNode::GetNodeDataNum(schedule, durationMinutes);
        } else if (type.equalsIgnoreCase(u"Daily")) {
            scheduleType = SCHEDULE_DAILY;
            int hour = dailyTime.getHour();
            int minute = dailyTime.getMinute();
            // Fewer than six characters leaves room for "HH:MM" at most. Hour and minute are
            // checked apart, and a bad one keeps its former value: from a start of 00:00, "7"
            // gives 07:00 and "25:30" gives 00:30.
            if (!text.isEmpty() && text.length() < 6) {
                int h = -1;
                int m = -1;
                int n = std::sscanf(text.toMultiByte().c_str(), "%d:%d", &h, &m);
                // 0 is a valid hour and minute: "0:00" is midnight.
                if (n >= 1 && h >= 0 && h <= 23)
                    hour = h;
                if (n >= 2 && m >= 0 && m <= 59)
                    minute = m;
            }
            dailyTime = atTimeOfDay(dailyTime, hour, minute);
        } else if (type.equalsIgnoreCase(u"Cron")) {
            // An entry that is not valid leaves scheduleType as it was, so the earlier schedule
            // goes on.
            cronText = text;
            ZQCronEntry entry(cronText);
            if (entry.isValid()) {
                ZQTime next;
                if (entry.getNextMatchingDate(ZQTime(now()), next)) {
                    scheduleType = SCHEDULE_CRON;
                } else {
                    // A schedule no date satisfies would make every flush
                    // rotate; refuse it and rotate by size only.
                    scheduleType = SCHEDULE_NONE;
                    m_refusedSchedule = cronText;
                }
            }
        }
    }
    ZQConfigNodePtr historyNode = ZQConfigNode::SafeFindNode(rotation, ZQString(u"History"));
    ZQConfigNode::GetNodeDataNum(historyNode, history);
    ZQConfigNodePtr renameNode = ZQConfigNode::SafeFindNode(rotation, ZQString(u"Rename"));
    // Renaming is the default when the element is missing; a present element turns it off unless
    // it says "true".
    rename = renameNode.Ptr() == nullptr || renameNode->getData().equalsIgnoreCase(u"true");
}

// A delimiter can stand in single quotes, which lets a blank be given: "' '" is cut down to one
// space. The first byte alone counts. It must be printable ASCII and not a letter, a digit or one
// of the listed signs, several of which occur in dates and times. Otherwise the delimiter stays as
// it was.
void WDXLogConfig::readDelimiter(const ZQConfigNodePtr& node)
{
    ZQString text = nodeText(node, u"Delimiter");
    if (text.length() > 2 && text.charAt(0) == u'\'' && text.charAt(text.length() - 1) == u'\'')
        text = text.substring(1, text.length() - 2);
    ZQMBString bytes = text.toMultiByte();
    if (bytes.isEmpty())
        return;
    unsigned char c = static_cast<unsigned char>(bytes.charAt(0));
    if (c < 0x80 && std::isprint(c) && !std::isalnum(c) && c != '\'' && c != '"' && c != '.' && c != ':' &&
        c != '-' && c != '\\')
        delimiter = ZQString(static_cast<char16_t>(c));
}

void WDXLogConfig::readMaxQueueSize(const ZQConfigNodePtr& node)
{
    ZQConfigNodePtr sizeNode = ZQConfigNode::SafeFindNode(node, ZQString(u"MaxQueueSize"));
    if (sizeNode.Ptr() == nullptr || sizeNode->getData().isEmpty())
        return;
    int size = maxQueueSize;
    ZQConfigNode::GetNodeDataNum(sizeNode, size);
    // A size below 1 falls back to 20. The queue has to exceed this number before logRecord asks
    // for a wake-up, so 20 means the 21st line.
    maxQueueSize = size < 1 ? 20 : size;
}

namespace {

std::vector<ZQString> splitList(const ZQString& text)
{
    std::vector<ZQString> pieces;
    zqSplitString(text, pieces, u';', false);
    for (ZQString& piece : pieces)
        piece.trim();
    return pieces;
}

} // namespace

// "*" selects the ids from 0 to EVENT_COUNT - 1 and ends the list. Unknown names are passed over,
// and if nothing is left the former selection stays, so a list of misspelt names does not silence
// the log.
void WDXLogConfig::readEvents(const ZQConfigNodePtr& node)
{
    std::set<int> selected;
    for (const ZQString& piece : splitList(nodeText(node, u"Events"))) {
        if (piece == u"*") {
            for (int i = 0; i < EVENT_COUNT; ++i)
                selected.insert(i);
            break;
        }
        int id = findEvent(piece);
        if (id < 0 || piece.isEmpty())
            continue;
        selected.insert(id);
        // The two ids go together: choosing this one also turns on EVENT_SEEK, though not the
        // other way round.
        if (id == EVENT_SEEK_2)
            selected.insert(EVENT_SEEK);
    }
    if (!selected.empty())
        events = selected;
}

// The order of the names is the order of the columns. Unlike readEvents, this replaces the former
// list even when no name matched; FIELD_X_COMMENT is then the one column left.
void WDXLogConfig::readFields(const ZQConfigNodePtr& node)
{
    std::vector<int> list;
    bool all = false;
    for (const ZQString& piece : splitList(nodeText(node, u"Fields"))) {
        if (piece == u"*") {
            list.clear();
            for (int i = 0; i < FIELD_COUNT; ++i)
                list.push_back(i);
            all = true;
            break;
        }
        int id = findField(piece);
        if (id >= 0)
            list.push_back(id);
    }
    if (!all)
        list.push_back(FIELD_X_COMMENT);
    fields = list;
}

// The result depends on fields, delimiter and terminator and is kept as text. It has to be built
// again when one of them changes, or the header no longer fits the lines.
void WDXLogConfig::buildFieldsHeader()
{
    ZQString header = u"#Fields: ";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            header += delimiter;
        header += getFieldName(fields[i]);
    }
    fieldsHeader = header + terminator;
}

ZQString WDXLogConfig::getDelimiter() const
{
    return delimiter;
}

// ------------------------------------------------------------- file names

bool WDXLogConfig::parseFileName()
{
    // Returns before nameTokens is cleared, so a pattern that is too long leaves the former tokens
    // in place. A later failure leaves them half filled, which is why readAccessFamily calls
    // setDefaultFileName after it.
    if (fileNamePattern.length() > 250)
        return false;
    nameTokens.clear();
    noSequenceText = ZQString();
    bool hasSequence = false;
    ZQString rest = fileNamePattern;
    int open;
    while ((open = rest.indexOf(u'[')) >= 0) {
        // With "access.[YYYYMMDDNN].log" the tokens become "access.", year, month, day, sequence
        // and ".log". On 7 March 2024 with sequence 0 that names access.2024030700.log.
        nameTokens.push_back({TOKEN_LITERAL, rest.substring(0, open)});
        int close = rest.indexOf(u']');
        // Catches both a bracket that is not closed, where close is -1, and a "]" that comes
        // before the "[".
        if (close < open)
            return false;
        ZQString group = rest.substring(open + 1, close - open - 1);
        group.toUpperCase();
        int i = 0;
        // Takes one run of equal letters per round. Y must come exactly four times and M and D at
        // most twice, while a run of N may have any length and sets the digits of the sequence
        // number. Other characters inside brackets refuse the whole pattern.
        while (i < group.length()) {
            char16_t c = group.charAt(i);
            int run = 1;
            while (i + run < group.length() && group.charAt(i + run) == c)
                ++run;
            ZQString width = u"%0" + ZQString::toString(run) + u"d";
            if (c == u'Y' && run == 4)
                nameTokens.push_back({TOKEN_YEAR, ZQString(u"%04d")});
            else if (c == u'M' && run <= 2)
                nameTokens.push_back({TOKEN_MONTH, width});
            else if (c == u'D' && run <= 2)
                nameTokens.push_back({TOKEN_DAY, width});
            else if (c == u'N') {
                nameTokens.push_back({TOKEN_SEQUENCE, width});
                for (int k = 0; k < run; ++k)
                    noSequenceText += u'-';
                hasSequence = true;
            } else
                return false;
            i += run;
        }
        rest = rest.substring(close + 1, -1);
    }
    // Rotation needs a number to tell files apart, so a pattern without N gets two digits before
    // its last literal: "a[DD].log" gives a0700.log on the 7th.
    if (!hasSequence) {
        nameTokens.push_back({TOKEN_SEQUENCE, ZQString(u"%02d")});
        noSequenceText = u"--";
    }
    nameTokens.push_back({TOKEN_LITERAL, rest});
    return true;
}

// Sets the tokens and the placeholder but leaves fileNamePattern alone, so the state file goes on
// comparing the configured text.
void WDXLogConfig::setDefaultFileName()
{
    nameTokens = {{TOKEN_LITERAL, ZQString(u"access.")}, {TOKEN_YEAR, ZQString(u"%04d")},
                  {TOKEN_MONTH, ZQString(u"%02d")},      {TOKEN_DAY, ZQString(u"%02d")},
                  {TOKEN_SEQUENCE, ZQString(u"%02d")},   {TOKEN_LITERAL, ZQString(u".log")}};
    noSequenceText = u"--";
}

// A sequence of -1 puts dashes in place of the number. That gives the name of the series, such as
// access.20240307--.log, which changes with the date but not with the rotation count;
// openCurrentFile uses it to notice a new series.
void WDXLogConfig::buildFileName(ZQString& out, const ZQTime& time, int seq) const
{
    out = ZQString();
    for (const NameToken& token : nameTokens) {
        switch (token.kind) {
        case TOKEN_LITERAL: out += token.text; break;
        case TOKEN_YEAR: out += numberText(token.text, time.getYear()); break;
        // getMonth counts from 0, so January has to become 1 here.
        case TOKEN_MONTH: out += numberText(token.text, time.getMonth() + 1); break;
        case TOKEN_DAY: out += numberText(token.text, time.getDay()); break;
        case TOKEN_SEQUENCE: out += seq == -1 ? noSequenceText : numberText(token.text, seq); break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------- records

void WDXLogConfig::setUTC(bool utc)
{
    // Both locks are needed for a change: logRecord reads useUTC under mutex alone, and the
    // writer's date lines read it under m_fileMutex alone. Holding either one is therefore enough
    // to read it.
    ZQMutexLock fileLock(m_fileMutex);
    ZQMutexLock lock(mutex);
    useUTC = utc;
}

void WDXLogConfig::setTerminator(const ZQString& text)
{
    ZQMutexLock fileLock(m_fileMutex);
    ZQMutexLock lock(mutex);
    // Applies to lines made from now on. Lines already queued keep their old ending, and so does
    // fieldsHeader until it is built again.
    terminator = text;
}

bool WDXLogConfig::isEnabled() const
{
    // The lock object needs a mutex it can change, hence the cast in a const method.
    ZQMutexLock lock(const_cast<ZQThreadOnlyMutex&>(mutex));
    return enabled;
}

bool WDXLogConfig::isActive() const
{
    ZQMutexLock lock(const_cast<ZQThreadOnlyMutex&>(mutex));
    // Not the same as isEnabled: a limit of 0 means no record is taken at all. reportUnwritten
    // sets it when a flush meets a file that is switched off.
    return maxSizeKB != 0;
}

long long WDXLogConfig::getLostLines() const
{
    ZQMutexLock lock(const_cast<ZQThreadOnlyMutex&>(mutex));
    return m_lostLines;
}

ZQString WDXLogConfig::dateText(const ZQTime& t) const
{
    return t.format(u"%Y-%m-%d", useUTC);
}

ZQString WDXLogConfig::timeText(const ZQTime& t) const
{
    return t.format(u"%H:%M:%S", useUTC);
}

ZQString WDXLogConfig::startDateLine(const ZQTime& t) const
{
    return u"#Start-Date: " + dateText(t) + u" " + timeText(t) + terminator;
}

ZQString WDXLogConfig::endDateLine(const ZQTime& t) const
{
    return u"#End-Date: " + dateText(t) + u" " + timeText(t) + terminator;
}

ZQString WDXLogConfig::softwareBlock() const
{
    return u"#Software: Kivara 2,0,1,19 release" + terminator + u"#Fields:\tDATE\t\tLEVEL\tTYPE\tTHREAD\tCOMMENT" +
           terminator;
}

// Fills m_stampDate, m_stampTime and m_stampDay and returns the milliseconds, so it must run
// before those members are used. logRecord calls it with mutex held, which guards them. A change
// of useUTC counts like a new second, because the cached texts would show the wrong zone.
int WDXLogConfig::stamp(double t)
{
    // Formatting the calendar fields is the dearest part of a record; it is
    // done once per second.
    long long second = static_cast<long long>(std::floor(t));
    if (second != m_stampSecond || m_stampUTC != useUTC) {
        ZQTime whole(static_cast<double>(second));
        m_stampDate = dateText(whole);
        m_stampTime = timeText(whole);
        m_stampDay = whole.getDay();
        m_stampSecond = second;
        m_stampUTC = useUTC;
    }
    // For t = 100.25 the second is 100 and the result 250. The limits below keep the value in 0 to
    // 999, so that it fits the three digits logRecord prints.
    int millis = static_cast<int>((t - static_cast<double>(second)) * 1000.0);
    if (millis > 999)
        millis = 999;
    if (millis < 0)
        millis = 0;
    return millis;
}

// Queues one record and returns the number of lines waiting, or -1 when the log is off. No file is
// touched here; flush does that later. wake becomes true when the caller should wake the writer.
int WDXLogConfig::logRecord(const ZQString& text, short level, int facility, int messageNumber, bool* wake)
{
    // The text, the largest part of a record, is made UTF-8 before the lock:
    // the writer waits for that lock to take the queue.
    const WDXUtf8Text textBytes(text.c_str(), text.length());

    ZQMutexLock lock(mutex);
    if (wake != nullptr)
        *wake = false;
    if (maxSizeKB == 0)
        return -1;
    // An empty text queues nothing and just reports the length of the queue.
    if (text.isEmpty())
        return m_fillList->count();
    double t = now();
    const int millis = stamp(t);
    if (!newDay && m_stampDay != m_lastRecordDay)
        newDay = true;
    m_lastRecordDay = m_stampDay;
    lastRecordTime = ZQTime(t);
    // The header lines are queued ahead of the day's first record under the same lock, so no other
    // record can slip between them. They count as lines: the first record in an empty queue makes
    // it four long.
    if (newDay) {
        newDay = false;
        ZQTime whole(std::floor(t));
        m_fillList->pushBack(startDateLine(whole));
        m_fillList->pushBack(softwareBlock());
        dateWritten = true;
        m_fillList->pushBack(fieldsHeader);
        fieldsWritten = true;
    }
    const char16_t* levelText = nullptr;
    switch (level) {
    case 1: levelText = u"INFO"; break;
    case 2: levelText = u"WARNING"; break;
    case 3: levelText = u"ERROR"; break;
    case 4: levelText = u"DEBUG"; break;
    case 5: levelText = u"SCRIPT"; break;
    default: break;
    }
    // Declared outside the branch because levelText may point into it until the line is appended.
    // For level 0, facility 258 and message 17 the text is "(_)2580017".
    ZQString code;
    if (levelText == nullptr) {
        code.format(u"(_)%03d%04d", facility, messageNumber);
        levelText = code.c_str();
    }
    int levelLength = 0;
    while (levelText[levelLength] != 0)
        ++levelLength;
    // date "::" time ".mmm" delimiter level delimiter text terminator
    const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10)};
    // The pieces form one line only when endLine is called, and mutex is held until then, so two
    // threads cannot mix their pieces. A millisecond value of 47 gives ".047".
    m_fillList->append(m_stampDate);
    m_fillList->appendBytes("::", 2);
    m_fillList->append(m_stampTime);
    m_fillList->appendBytes(fraction, 4);
    m_fillList->append(delimiter);
    m_fillList->append(levelText, levelLength);
    m_fillList->append(delimiter);
    m_fillList->appendBytes(textBytes.data(), textBytes.size());
    m_fillList->append(terminator);
    m_fillList->endLine();
    int queued = m_fillList->count();
    // Asks for one wake-up per flush: m_wakeGiven stays set until flush takes the queue, so a
    // burst of records does not signal the writer again for each line.
    if (wake != nullptr && queued > maxQueueSize && !m_wakeGiven) {
        *wake = true;
        m_wakeGiven = true;
    }
    return queued;
}

// ------------------------------------------------------------ file writing

ZQString WDXLogConfig::filePath(const ZQString& name) const
{
    return directory + ZQFileUtil::DIR_SEP + name;
}

// Used for date and header lines, which go around the queue. A short write counts as failure.
bool WDXLogConfig::writeLine(int fd, const ZQString& text, bool toServer)
{
    // The log server is attached by its own unit; without one a line goes
    // to the file only.
    (void)toServer;
    if (!enabled || fd == -1)
        return false;
    ZQMBString bytes = text.toMultiByte();
    return ZQFileUtil::writeUntilDone(fd, bytes.c_str(), static_cast<unsigned int>(bytes.size())) ==
           bytes.size();
}

// Writes the draining queue to fd and removes what was written, returning false if a write failed.
// Runs without mutex, so logRecord can go on filling the other queue.
bool WDXLogConfig::writeQueued(int fd)
{
    // The queued bytes are written as they lie, in pieces of about
    // kWriteChunk that end at a line's end.
    const int lines = m_drainList->count();
    int written = 0;
    bool ok = true;
    while (written < lines) {
        int n = 0;
        size_t bytes = 0;
        // The size is checked before a line is added, so a piece can pass the limit by part of a
        // line: two lines of 40000 bytes go out as one write of 80000. A single very long line is
        // still taken whole.
        while (written + n < lines && bytes < kWriteChunk) {
            bytes += m_drainList->lineSize(written + n);
            ++n;
        }
        const char* data = m_drainList->lineData(written);
        if (bytes > 0 &&
            ZQFileUtil::writeUntilDone(fd, data, static_cast<unsigned int>(bytes)) != static_cast<int>(bytes)) {
            ok = false;
            break;
        }
        written += n;
    }
    // Lines of a failed write stay queued; a part of one that reached the
    // file is written again whole, rather than lost.
    if (logServer != nullptr) {
        // Just the lines that reached the file are sent. Those that stay queued are sent once a
        // later flush has written them, so the server does not get them twice.
        for (int i = 0; i < written; ++i)
            sendToServer(m_drainList->line(i));
    }
    // Has to come after the sending, which still reads these lines from the queue.
    m_drainList->popFront(written);
    return ok;
}

// Limits the memory used while the file cannot be written. The oldest lines go first: with 5 lines
// over the limit, the front 5 are dropped and added to m_lostLines.
void WDXLogConfig::dropOverflow()
{
    int excess = m_drainList->count() - MAX_UNWRITTEN_LINES;
    if (excess <= 0)
        return;
    m_drainList->popFront(excess);
    {
        // Held just for the counter. The report below comes after the release, because it may lead
        // back to logRecord, which takes this lock.
        ZQMutexLock lock(mutex);
        m_lostLines += excess;
    }
    DiagnosticLogger::Instance()->log(ErrorMessage(
        kFacility, kMsgUnwritten,
        ZQString::toString(excess) + u" lines of " + filePath(currentFileName) + u" dropped"));
}

// Moves the waiting lines to the file. It takes the filled queue under mutex, then works under
// m_fileMutex so that logging goes on during slow disk access. False means nothing was waiting or
// the file could not be opened.
bool WDXLogConfig::flush(int retries, int sleepMs, int recordsNumber)
{
    {
        ZQMutexLock lock(mutex);
        // With nothing left over, the queues simply change places. Lines kept from a failed write
        // are older, so the new ones are appended behind them to hold the order.
        if (m_drainList->isEmpty())
            std::swap(m_fillList, m_drainList);
        else
            m_drainList->splice(*m_fillList);
        m_wakeGiven = false;
        if (m_drainList->isEmpty())
            return false;
    }
    bool opened = false;
    {
        ZQMutexLock fileLock(m_fileMutex);
        if (processMutex != nullptr)
            processMutex->lockMutex();
        // The file is opened anew for each flush, because another process that shares the log may
        // have rotated it since. openCurrentFile also does the rotation when it is due.
        ZQFileHandle fd(openCurrentFile(retries, sleepMs));
        opened = fd.get() != -1;
        bool complete = opened && writeQueued(fd.get());
        // Closed while the process mutex is still held, so the next process does not rotate a file
        // this one has open.
        fd.reset();
        if (!complete)
            reportUnwritten(recordsNumber);
        if (processMutex != nullptr)
            processMutex->unlockMutex();
        // openCurrentFile has refused a switched-off file, so the queue is still complete at this
        // point. It is emptied here, or it would grow with no file to take it.
        if (!enabled) {
            // Records of a switched-off file still reach the log server.
            if (logServer != nullptr) {
                for (int i = 0; i < m_drainList->count(); ++i)
                    sendToServer(m_drainList->line(i));
            }
            m_drainList->clear();
        }
        dropOverflow();
        ZQMutexLock lock(mutex);
        fieldsWritten = true;
        dateWritten = true;
    }
    return opened;
}

// Called after a failed open or write with m_fileMutex held. For a switched-off file it stops the
// log by setting the limit to 0.
void WDXLogConfig::reportUnwritten(int recordsNumber)
{
    if (!enabled) {
        // A file switched off in Logger.xml: it takes no further records.
        ZQMutexLock lock(mutex);
        maxSizeKB = 0;
        return;
    }
    // recordsNumber is the threshold for a report, and a negative one turns reports off. With 100,
    // a failure with 99 lines waiting stays quiet and one with 100 is reported.
    if (recordsNumber >= 0 && m_drainList->count() >= recordsNumber)
        DiagnosticLogger::Instance()->log(ErrorMessage(
            kFacility, kMsgUnwritten,
            ZQString::toString(m_drainList->count()) + u" lines of " + filePath(currentFileName) + u" waiting"));
}

// Rotates a log that gets no records: openCurrentFile does the work, and the handle is closed
// again without a line being written.
void WDXLogConfig::checkRotation(int retries, int sleepMs, int recordsNumber)
{
    ZQMutexLock fileLock(m_fileMutex);
    if (processMutex != nullptr)
        processMutex->lockMutex();
    ZQFileHandle fd(openCurrentFile(retries, sleepMs));
    if (fd.get() == -1)
        reportUnwritten(recordsNumber);
    if (processMutex != nullptr)
        processMutex->unlockMutex();
}

// Called after a first open has failed. The caller passes the error number in, because later calls
// could change it. The sleeps add up to retries times sleepMs, spent with m_fileMutex and perhaps
// the process mutex held, so large values hold up other processes too. With retries 0 it just
// warns and returns -1.
int WDXLogConfig::openWithRetry(const ZQString& path, int flags, int mode, int retries, int sleepMs, int error)
{
    ZQString text;
    text.format(u"Failed to open log file %S errno=%d", path.c_str(), error);
    if (retries > 0)
        text += u" retrying";
    traceWarning(text);
    for (int i = 0; i < retries; ++i) {
        plq::util::msleep(sleepMs);
        int fd = ZQFileUtil::open(path, flags, mode);
        if (fd != -1) {
            traceWarning(u"Recovered log " + path);
            return fd;
        }
    }
    return -1;
}

// Opens the file that lines go to now, first starting a new series or rotating if one is due.
// Callers hold m_fileMutex, and the process mutex if there is one, because the state file is read,
// changed and written back.
int WDXLogConfig::openCurrentFile(int retries, int sleepMs)
{
    if (!enabled)
        return -1;
    ZQTime t(now());
    double stateTime = 0;
    ZQString statePattern;
    // Also replaces currentFileName, baseFileName and sequence by what the state file holds, so
    // the names have to be built after it. That is how processes sharing a log agree on the
    // current file.
    if (readStateFile(stateTime, statePattern))
        nextRotation = ZQTime(stateTime);
    ZQString seriesName;
    ZQString name;
    buildFileName(seriesName, t, -1);
    buildFileName(name, t, sequence);
    // No state yet: this is the first use of the log in this directory. The names and the sequence
    // are set before computeNextRotation, since that writes them to the state file.
    if (statePattern.isEmpty()) {
        baseFileName = seriesName;
        sequence = 0;
        buildFileName(name, t, 0);
        currentFileName = name;
        computeNextRotation(t);
    } else if (statePattern != fileNamePattern || (!baseFileName.isEmpty() && baseFileName != seriesName)) {
        // A new pattern or a new date has changed the series. currentFileName still names the old
        // file here, so the end line has to be written before it is replaced below.
        if (!currentFileName.isEmpty()) {
            ZQString old = filePath(currentFileName);
            int fd = ZQFileUtil::open(old, O_RDWR | O_APPEND | O_CLOEXEC, 0);
            if (fd == -1)
                fd = openWithRetry(old, O_RDWR | O_APPEND | O_CLOEXEC, 0, retries, sleepMs,
                                   DiagnosticLogger::getLastNativeError());
            ZQFileHandle handle(fd);
            if (fd != -1)
                writeLine(fd, endDateLine(t), false);
        }
        baseFileName = seriesName;
        sequence = 0;
        buildFileName(name, t, 0);
        currentFileName = name;
        computeNextRotation(t);
    }
    ZQString path = filePath(name);
    bool fresh;
    if (!ZQFileUtil::fileExists(path)) {
        computeNextRotation(t);
        fresh = true;
    } else {
        plq::util::FilePos size = ZQFileUtil::getFileLen(path);
        // The size is cut to whole KB: with a limit of 10240, a file of 10485759 bytes counts as
        // 10239 and stays, and one byte more rotates it. The time test rotates even a small file.
        if (size / 1024 >= maxSizeKB || t >= nextRotation) {
            rotate(path, t);
            path = filePath(currentFileName);
            fresh = false;
        } else {
            fresh = size == 0;
        }
    }
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ZQFileUtil::open(path, flags, kFileMode);
    if (fd == -1)
        fd = openWithRetry(path, flags, kFileMode, retries, sleepMs, DiagnosticLogger::getLastNativeError());
    if (fd == -1)
        return -1;
    if (fresh)
        sequence = 0;
    return fd;
}

bool WDXLogConfig::needsRotation(long long size) const
{
    return size >= maxSizeKB || ZQTime(now()) >= nextRotation;
}

// Closes the old file with an end line, makes room for a new one and creates it. The old handle is
// closed before the files are renamed.
void WDXLogConfig::rotate(const ZQString& path, const ZQTime& t)
{
    {
        ZQFileHandle old(ZQFileUtil::open(path, O_RDWR | O_APPEND | O_CLOEXEC, 0));
        if (old.get() != -1)
            writeLine(old.get(), endDateLine(t), false);
    }
    ZQString newName;
    if (rename) {
        ZQString p;
        buildFileName(p, t, history);
        p = filePath(p);
        // Goes from the highest number down, so that no file is renamed onto one still needed.
        // With history 3, number 3 is removed, then 2 becomes 3, 1 becomes 2 and 0 becomes 1,
        // which leaves number 0 free for the new file.
        for (int k = history - 1; k >= 0; --k) {
            ZQString q;
            buildFileName(q, t, k);
            q = filePath(q);
            ZQFileUtil::removeFile(p);
            ZQFileUtil::rename(q, p);
            p = q;
        }
        ZQFileUtil::removeFile(p);
        buildFileName(newName, t, 0);
    } else {
        // Without renaming the number goes up instead and the newest file has the highest. With
        // history 3 and sequence 3, number 0 is removed and number 4 is created.
        if (sequence >= history) {
            ZQString old;
            buildFileName(old, t, sequence - history);
            ZQFileUtil::removeFile(filePath(old));
        }
        ++sequence;
        buildFileName(newName, t, sequence);
    }
    ZQFileHandle created(ZQFileUtil::open(filePath(newName), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (created.get() != -1) {
        bool dateDone;
        bool fieldsDone;
        {
            // logRecord sets these flags under mutex, so they are copied here and the lock is let
            // go before the file is written.
            ZQMutexLock lock(mutex);
            dateDone = dateWritten;
            fieldsDone = fieldsWritten;
        }
        ZQString headers = startDateLine(t) + softwareBlock();
        if (!dateDone)
            headers += u"#Date: " + dateText(t) + terminator;
        if (!fieldsDone)
            headers += fieldsHeader;
        writeLine(created.get(), headers, false);
        // Changes only once the new file exists; if it could not be created, the caller goes on
        // with the old name. It has to be set before computeNextRotation writes the state file.
        currentFileName = newName;
    }
    computeNextRotation(t);
}

// Sets nextRotation from t and saves it. The state file is written on each call, so names and
// sequence must be up to date beforehand.
void WDXLogConfig::computeNextRotation(const ZQTime& t)
{
    switch (scheduleType) {
    case SCHEDULE_DURATION:
        // Counted from t and not from the last planned time, so a late rotation moves the later
        // ones along. The default of 1440 minutes gives 86400 seconds.
        nextRotation = ZQTime(t.getTime() + static_cast<double>(durationMinutes) * 60.0);
        break;
    case SCHEDULE_CRON: {
        ZQCronEntry entry(cronText);
        ZQTime next;
        nextRotation = entry.getNextMatchingDate(t, next) ? next : ZQTime(NEVER);
        break;
    }
    case SCHEDULE_DAILY: {
        // The first time after t at the configured hour and minute.
        short hour = dailyTime.getHour();
        short minute = dailyTime.getMinute();
        // With a time of 00:00 and t at 14:30 on the 5th, this first gives 00:00 on the 5th, which
        // is past, and the loop then moves it to the 6th. A next equal to t counts as past, or the
        // file would be due again at once.
        ZQTime next = atTimeOfDay(t, hour, minute);
        // Calendar steps, not 86400 s, so a change of daylight saving time
        // keeps the hour.
        for (int day = 1; next <= t && day <= 2; ++day)
            next = ZQTime(t.getYear(), t.getMonth(), static_cast<short>(t.getDay() + day), hour, minute, 0);
        dailyTime = next;
        nextRotation = next;
        break;
    }
    default: nextRotation = ZQTime(NEVER); break;
    }
    writeStateFile(nextRotation);
}

// Five lines in a fixed order: next rotation, pattern, current file, series name, sequence.
// readStateFile goes by position, so both have to change together.
void WDXLogConfig::writeStateFile(const ZQTime& time)
{
    ZQString text;
    text.format(u"%f\n%S\n%S\n%S\n%u\n", time.getTime(), fileNamePattern.c_str(), currentFileName.c_str(),
                baseFileName.c_str(), static_cast<unsigned int>(sequence));
    ZQFileHandle fd(ZQFileUtil::open(filePath(stateFileName), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (fd.get() == -1)
        return;
    ZQMBString bytes = text.toMultiByte();
    ZQFileUtil::writeUntilDone(fd.get(), bytes.c_str(), static_cast<unsigned int>(bytes.size()));
}

// Creates the state file if there is none; it is then empty and the result is false, which makes
// openCurrentFile start a new series. Values for which a line is missing keep what they held.
bool WDXLogConfig::readStateFile(double& time, ZQString& pattern)
{
    // One byte more than is read at most, which leaves room for the closing zero when the file
    // fills the buffer.
    char buffer[4097];
    int n;
    {
        ZQFileHandle fd(ZQFileUtil::open(filePath(stateFileName), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
        if (fd.get() == -1)
            return false;
        n = ZQFileUtil::readUntilDone(fd.get(), buffer, 4096);
    }
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    std::vector<ZQString> pieces;
    zqSplitString(ZQString(buffer), pieces, u'\n', false);
    for (ZQString& piece : pieces) {
        if (!piece.isEmpty() && piece.charAt(piece.length() - 1) == u'\r')
            piece = piece.substring(piece.length() - 1);
    }
    if (pieces.size() > 0)
        time = pieces[0].atof();
    if (pieces.size() > 1)
        pattern = pieces[1];
    if (pieces.size() > 2)
        currentFileName = pieces[2];
    if (pieces.size() > 3)
        baseFileName = pieces[3];
    if (pieces.size() > 4)
        sequence = static_cast<int>(static_cast<unsigned int>(pieces[4].atoi64()));
    return true;
}
