/*
 * Holds what the threads around a leg share: flags, cause, profile, variables, DTMF digits and
 * codecs, kept consistent by several small locks and a few atomics. Names are looked up in the
 * leg's variables, then in its profile and, for getVariable, in the runtime. An indication goes to
 * the event distributor first and then to the protocol side, whose reply decides whether answer
 * marks the leg as answered. The destructor frees buffers and frames that other threads may be
 * using, so waitUntilUnused has to return before the leg is deleted.
 */
#include "core/PLQMGCallLeg.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQLocaleString.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRCauseNames.h"
#include "core/KVREventDistributor.h"
#include "core/KVRLogger.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGBuffer.h"
#include "platform/zqUuid.h"

namespace {

// Indexed by the state's number, so the order must follow KVRCallLegState; a new state needs its
// name at the same position.
const char* const kStateNames[CS_STOP + 1] = {"ALLOC", "START",  "RING",   "SENDRECV", "EXEC",
                                               "HOLD",  "RESET", "HANGUP", "STOP"};

const unsigned int kDtmfCapacity = 128;
const unsigned int kDecodedFrameBytes = 4096;
const unsigned int kEncodedFrameBytes = 1024;
const unsigned int kReadFrameBytes = 100000;

void kvrAssert(const char* file, int line)
{
    // Only writes a log line. Callers go on after it and have to deal with the bad value
    // themselves.
    KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", file, line);
}

ZQString makeUuid()
{
    // One byte more than the text, for the terminating zero.
    char text[ZQ_UUID_TEXT_LENGTH + 1];
    zqCreateUuidText(text);
    return ZQString(text);
}

// Milliseconds of "${SERVER.DUMPAUDIO.DURATION}" (seconds): positive values
// scaled, -1 kept (no limit), anything else 0.
int32_t readDumpDuration()
{
    int seconds = ZQConfig::doSubstitution(ZQString("${SERVER.DUMPAUDIO.DURATION}")).atoi();
    if (seconds == -1)
        return -1;
    if (seconds <= 0)
        return 0;
    // Keeps the multiplication below from overflowing: 30 seconds give 30000, while 2147484
    // seconds would pass the 32-bit limit and give INT32_MAX instead.
    if (seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return seconds * 1000;
}

bool isDtmfChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd') || c == '#' || c == '*' ||
           c == 'W' || c == 'w';
}

void sendIndication(const ZQString& uuid, KVRCallLegIndications indication)
{
    KVREventDistributor::getInstance()->createAndSendEvent(uuid, KVR_EVENT_INDICATION, indication, CS_ALLOC);
}

} // namespace

// ---------------------------------------------------------------- KVRFrame

KVRFrame::KVRFrame(unsigned int cap)
    : data(new unsigned char[cap > 0 ? cap : 1]()),
      length(0),
      capacity(cap),
      samples(0),
      codecId(0),
      timestamp(0),
      flags(0),
      duration(0),
      activityLevel(-1),
      activityCheck(false),
      activityThreshold(0),
      quiet(false),
      videoMarker(0)
{
}

KVRFrame::~KVRFrame()
{
    delete[] data;
}

KVRFrame& KVRFrame::operator=(const KVRFrame& other)
{
    if (this == &other)
        return *this;
    // getCodec releases the other frame's lock before setCodec takes this one's. The two are never
    // held together, so two threads copying in opposite directions cannot block each other. The
    // cast is needed because getCodec locks.
    setCodec(const_cast<KVRFrame&>(other).getCodec());
    // Cut to this frame's own capacity: 5000 bytes copied into a frame of 4096 leave a length of
    // 4096.
    length = other.length < capacity ? other.length : capacity;
    if (length > 0)
        std::memcpy(data, other.data, length);
    samples = other.samples;
    codecId = other.codecId;
    timestamp = other.timestamp;
    flags = other.flags;
    duration = other.duration;
    activityLevel = other.activityLevel;
    activityCheck = other.activityCheck;
    activityThreshold = other.activityThreshold;
    quiet = other.quiet;
    videoMarker = other.videoMarker;
    return *this;
}

KVRCodecPtr KVRFrame::getCodec()
{
    ZQMutexLock guard(lock);
    return codec;
}

void KVRFrame::setCodec(const KVRCodecPtr& newCodec)
{
    ZQMutexLock guard(lock);
    codec = newCodec;
}

// ---------------------------------------------------------- KVRCallerExten

KVRCallerExten::KVRCallerExten(const ZQString& exten)
    : extension(exten), current(nullptr), last(nullptr), first(nullptr), reserved(0)
{
}

KVRCallerExten::~KVRCallerExten()
{
    KVRCallerApp* app = first;
    while (app != nullptr) {
        // Deleting an entry does not delete the one behind it, so the link is saved before the
        // entry goes.
        KVRCallerApp* next = app->next;
        delete app;
        app = next;
    }
}

void KVRCallerExten::addApp(const ZQString& app, const ZQString& args, int32_t sequenceId)
{
    KVRCallerApp* entry = new KVRCallerApp(app, args, sequenceId);
    if (last != nullptr)
        last->next = entry;
    else
        first = entry;
    last = entry;
    // Each addition sends current back to the first entry, so the list has to be complete before a
    // run starts to advance through it.
    current = first;
}

// -------------------------------------------------------- KVRCallerProfile

KVRCallerProfile::KVRCallerProfile()
    : username("N/A"),
      callerIdName("N/A"),
      callerIdNumber("N/A"),
      destNum("N/A"),
      uuid("N/A"),
      context("N/A"),
      m_privacy(false),
      m_propertyLock(false),
      callerExten(nullptr)
{
}

KVRCallerProfile::KVRCallerProfile(const ZQString& user, const ZQString& idName, const ZQString& idNumber,
                                   const ZQString& ctx, const ZQString& dest)
    : username(user),
      callerIdName(idName),
      callerIdNumber(idNumber),
      destNum(dest),
      context(ctx),
      m_privacy(false),
      m_propertyLock(false),
      callerExten(nullptr)
{
}

KVRCallerProfile::KVRCallerProfile(const KVRCallerProfile& other)
    : username(other.username),
      callerIdName(other.callerIdName),
      callerIdNumber(other.callerIdNumber),
      destNum(other.destNum),
      context(other.context),
      m_privacy(other.m_privacy),
      m_propertyLock(false),
      callerExten(nullptr)
{
    // The properties are copied here and not in the initializer list because the source's property
    // lock must be held meanwhile. The texts above are read without that lock; for an attached
    // profile the caller holds the leg's profile lock, as copyCallerProfile does. The extension
    // stays null, since two profiles owning one would both delete it.
    KVRCallerProfile& source = const_cast<KVRCallerProfile&>(other);
    ZQMutexLock guard(source.m_propertyLock);
    m_properties = source.m_properties;
}

KVRCallerProfile::~KVRCallerProfile()
{
    delete callerExten;
}

void KVRCallerProfile::setProperty(const ZQString& name, const ZQString& value)
{
    ZQMutexLock guard(m_propertyLock);
    m_properties.hashInsert(name, value);
}

ZQString KVRCallerProfile::getProperty(const ZQString& name)
{
    ZQMutexLock guard(m_propertyLock);
    return m_properties.hashFind(name);
}

ZQString KVRCallerProfile::getFieldbyName(const ZQString& name)
{
    if (name == u"username")
        return username;
    if (name == u"callerIdName")
        return callerIdName;
    if (name == u"callerIdNumber")
        return callerIdNumber;
    if (name == u"destNum")
        return destNum;
    if (name == u"uuid")
        return uuid;
    if (name == u"context")
        return context;
    // Any other name is a property. A property stored through setProperty under one of the six
    // names above is hidden here by the field.
    return getProperty(name);
}

void KVRCallerProfile::setFieldbyName(const ZQString& name, const ZQString& value)
{
    if (name == u"username")
        username = value;
    else if (name == u"callerIdName")
        callerIdName = value;
    else if (name == u"callerIdNumber")
        callerIdNumber = value;
    else if (name == u"destNum")
        destNum = value;
    else if (name == u"uuid")
        uuid = value;
    else if (name == u"context")
        context = value;
    else
        setProperty(name, value);
}

// -------------------------------------------------------------- KVRCallLeg

KVRCallLeg::KVRCallLeg()
    : m_id(0),
      m_flags(0),
      m_writeBuffer(nullptr),
      m_writeLock(false),
      m_decodedFrame(new KVRFrame(kDecodedFrameBytes)),
      m_encodedFrame(new KVRFrame(kEncodedFrameBytes)),
      m_readFrame(new KVRFrame(kReadFrameBytes)),
      m_legLock(new ZQThreadOnlyMutex(false)),
      m_condition(new ZQConditionSignal()),
      m_dumpStart(0),
      m_dumpDuration(readDumpDuration()),
      m_uuid(makeUuid()),
      m_currentAppNode("N/A"),
      m_inUse(0),
      m_unusedLock(false),
      m_nextActionId(-1),
      m_lastStatus(0),
      m_activityLevelRequired(false),
      m_activityLock(false),
      m_writeGain(1.0),
      m_failureCount(0),
      m_dtmfBuffer(new KVRBuffer(kDtmfCapacity)),
      m_dtmfLock(false),
      m_flagLock(false),
      m_profileLock(false),
      m_state(CS_ALLOC),
      m_callerProfile(nullptr),
      m_cause(KVR_CAUSE_NONE),
      m_stateLock(false),
      m_created(ZQTime::getCurrentTime()),
      m_answered(0.0)
{
    // The array has no entry in the initializer list, so without this loop its pointers would hold
    // indeterminate values.
    for (KVRStateHandler& handler : m_handlers)
        handler = nullptr;
}

KVRCallLeg::~KVRCallLeg()
{
    {
        // Waits for a thread that still holds the write lock before the buffer is freed.
        ZQMutexLock guard(m_writeLock);
        delete m_writeBuffer;
        m_writeBuffer = nullptr;
    }
    delete m_legLock;
    m_legLock = nullptr;
    delete m_condition;
    m_context.reset();
    delete m_dtmfBuffer;
    delete m_callerProfile;
    delete m_decodedFrame;
    delete m_encodedFrame;
    delete m_readFrame;
    // A writer's deleter closes its file.
    m_dumpWriters.clear();
}

void KVRCallLeg::legLog(int category, int level, const char* format, ...)
{
    KVRLogger* logger = KVRLogger::getInstance();
    // Tested first so that a suppressed line costs no formatting.
    if (!logger->shouldLog(static_cast<KVRLogLevel>(level)))
        return;
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text beyond 4095 characters is cut, and the result is still terminated. It is then passed as
    // an argument for "%s", so a percent sign in it is not taken as a format again.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger->log(static_cast<KVRLogCategory>(category), static_cast<KVRLogLevel>(level), "[LEG ID:%u] - %s", m_id,
                text);
}

void KVRCallLeg::reset(bool flushDtmf)
{
    {
        // The inner block releases the write lock before the DTMF lock is taken, so this method
        // never holds both.
        ZQMutexLock guard(m_writeLock);
        if (m_writeBuffer != nullptr)
            m_writeBuffer->zero();
    }
    if (!flushDtmf)
        return;
    ZQMutexLock guard(m_dtmfLock);
    char discard[256];
    while (m_dtmfBuffer->read(discard, sizeof discard) > 0) {
    }
    // The count that hasDTMF reads without a lock has to be refreshed before the DTMF lock is
    // released.
    m_dtmfHeld.store(m_dtmfBuffer->inuse(), std::memory_order_release);
}

void KVRCallLeg::waitUntilUnused(long stepMs)
{
    ZQMutexLock guard(m_unusedLock);
    // The count is tested under the lock that decreaseInUse holds while lowering it, so a holder
    // leaving between the test and the wait is not missed. increaseInUse does not take this lock,
    // so before this call the leg must be out of reach of new holders.
    while (getInUse() > 0)
        m_unused.waitForCondition(m_unusedLock, stepMs);
}

// ------------------------------------------------------------------ flags

void KVRCallLeg::setFlag(uint32_t flags)
{
    // The atomic lets testFlag read without a lock. The lock keeps other flag changes out while
    // answer sets ANSWERED together with the answer time.
    ZQMutexLock guard(m_flagLock);
    m_flags.fetch_or(flags, std::memory_order_acq_rel);
}

void KVRCallLeg::clearFlag(uint32_t flags)
{
    ZQMutexLock guard(m_flagLock);
    m_flags.fetch_and(~flags, std::memory_order_acq_rel);
}

// ------------------------------------------------------------------ state

KVRCallLegState KVRCallLeg::getState()
{
    return m_state.load(std::memory_order_acquire);
}

uint8_t KVRCallLeg::ready()
{
    // Read once, so that the three comparisons judge the same state even if another thread changes
    // it meanwhile.
    KVRCallLegState state = getState();
    return (state == CS_SENDRECV || state == CS_EXEC || state == CS_HOLD) ? 1 : 0;
}

const char* KVRCallLeg::stateName(KVRCallLegState state)
{
    if (state < CS_ALLOC || state > CS_STOP) {
        kvrAssert(__FILE__, __LINE__);
        return "UNKNOWN";
    }
    return kStateNames[state];
}

const char* KVRCallLeg::presentStateName()
{
    return stateName(getState());
}

KVRCallLegState KVRCallLeg::nameState(const ZQString& name)
{
    for (int i = CS_ALLOC; i <= CS_STOP; ++i) {
        if (name.equalsIgnoreCase(ZQString(kStateNames[i])))
            return static_cast<KVRCallLegState>(i);
    }
    // A caller cannot tell an unknown name from "STOP" by the result.
    return CS_STOP;
}

int KVRCallLeg::getPendingStateCount()
{
    ZQMutexLock guard(m_stateLock);
    return static_cast<int>(m_pendingStates.size());
}

void KVRCallLeg::signalStateChange()
{
    m_condition->signalCondition();
}

void KVRCallLeg::setCause(KVRCause cause)
{
    KVRCause none = KVR_CAUSE_NONE;
    // The exchange succeeds only while the stored cause is still KVR_CAUSE_NONE. Of two threads
    // setting a cause at once, one wins and the other's value is dropped without notice.
    m_cause.compare_exchange_strong(none, cause, std::memory_order_acq_rel);
}

void KVRCallLeg::setType(const ZQString& type)
{
    ZQMutexLock guard(m_typeLock);
    m_type = type;
}

ZQString KVRCallLeg::getType() const
{
    ZQMutexLock guard(m_typeLock);
    return m_type;
}

// ---------------------------------------------------------------- profile

void KVRCallLeg::setCallerProfile(KVRCallerProfile* profile)
{
    ZQMutexLock guard(m_profileLock);
    // A null profile is refused and the one set earlier stays in place.
    if (profile == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return;
    }
    // This also replaces the "N/A" that the default constructor puts in the uuid. The context
    // below is treated differently: only an empty one becomes "default", and "N/A" is kept.
    if (profile->uuid.isEmpty() || !profile->uuid.equals(m_uuid))
        profile->uuid = m_uuid;
    if (profile->context.isEmpty())
        profile->context = "default";
    // A profile set earlier would otherwise be lost.
    if (m_callerProfile != nullptr && m_callerProfile != profile)
        delete m_callerProfile;
    // From here the leg owns the profile and deletes it in its destructor. Pointers obtained
    // earlier to a replaced profile are no longer valid.
    m_callerProfile = profile;
}

KVRCallerProfile* KVRCallLeg::getCallerProfile()
{
    ZQMutexLock guard(m_profileLock);
    return m_callerProfile;
}

bool KVRCallLeg::hasCallerProfile()
{
    ZQMutexLock guard(m_profileLock);
    return m_callerProfile != nullptr;
}

ZQString KVRCallLeg::getProfileField(const ZQString& name)
{
    ZQMutexLock guard(m_profileLock);
    // The value is fetched while the lock is held, so another thread's setProfileField cannot
    // change the text during the read.
    return m_callerProfile != nullptr ? m_callerProfile->getFieldbyName(name) : ZQString();
}

bool KVRCallLeg::setProfileField(const ZQString& name, const ZQString& value)
{
    ZQMutexLock guard(m_profileLock);
    if (m_callerProfile == nullptr)
        return false;
    m_callerProfile->setFieldbyName(name, value);
    return true;
}

KVRCallerProfile* KVRCallLeg::copyCallerProfile()
{
    ZQMutexLock guard(m_profileLock);
    if (m_callerProfile == nullptr)
        return nullptr;
    KVRCallerProfile* copy = new KVRCallerProfile(*m_callerProfile);
    // The copy constructor leaves the uuid out, so it is added here, still under the profile lock.
    copy->uuid = m_callerProfile->uuid;
    return copy;
}

void KVRCallLeg::setCallerExtension(KVRCallerExten* exten)
{
    // The leg takes over exten in every case; without a profile it is deleted at once, so the
    // caller must not use it afterwards.
    ZQMutexLock guard(m_profileLock);
    if (m_callerProfile == nullptr) {
        // Nobody could own it.
        delete exten;
        return;
    }
    // Storing the extension already in place must not delete it. Passing null deletes the present
    // one and leaves none.
    if (m_callerProfile->callerExten != exten)
        delete m_callerProfile->callerExten;
    m_callerProfile->callerExten = exten;
}

KVRCallerExten* KVRCallLeg::getCallerExtension()
{
    ZQMutexLock guard(m_profileLock);
    return m_callerProfile != nullptr ? m_callerProfile->callerExten : nullptr;
}

void KVRCallLeg::setCurrentAppNode(const ZQString& app, const ZQString& args)
{
    // Put together before the lock is taken, so the lock covers only the assignment. For "play"
    // and "a.wav" the text is "play [a.wav]".
    ZQString node = app;
    node += " [";
    node += args;
    node += "]";
    ZQMutexLock guard(m_profileLock);
    m_currentAppNode = node;
}

void KVRCallLeg::clearCurrentAppNode()
{
    ZQMutexLock guard(m_profileLock);
    m_currentAppNode = "N/A";
}

ZQString KVRCallLeg::getCurrentAppNode()
{
    ZQMutexLock guard(m_profileLock);
    return m_currentAppNode;
}

void KVRCallLeg::setNextMoveNode(ZQString first, ZQString second)
{
    // Both parts change under one lock, so getNextMoveNode never returns the name of one request
    // with the arguments of another.
    ZQMutexLock guard(m_profileLock);
    m_nextMoveNode.appName = first;
    m_nextMoveNode.arguments = second;
}

KVRCallerApp KVRCallLeg::getNextMoveNode()
{
    ZQMutexLock guard(m_profileLock);
    return m_nextMoveNode;
}

void KVRCallLeg::setActivityLevelRequired(bool required)
{
    ZQMutexLock guard(m_activityLock);
    m_activityLevelRequired = required;
}

bool KVRCallLeg::isActivityLevelRequired()
{
    ZQMutexLock guard(m_activityLock);
    return m_activityLevelRequired;
}

// -------------------------------------------------------------- variables

KVRStatus KVRCallLeg::setVariable(const ZQString& name, const ZQString& value)
{
    {
        // The block ends before the log call, so the profile lock is not held while the line is
        // written.
        ZQMutexLock guard(m_profileLock);
        m_variables.hashInsert(name, value);
    }
    legLog(CALLLEG, DEBUG, " Variable Value Set (%s=%s)\n", name.toMultiByte().c_str(),
           KVRIsSecretName(name) ? "***" : value.toMultiByte().c_str());
    return 0;
}

ZQString KVRCallLeg::getVariable(const ZQString& name)
{
    ZQString value;
    {
        ZQMutexLock guard(m_profileLock);
        value = m_variables.hashFind(name);
        // An empty value counts as not set: a leg variable set to "" does not hide a profile field
        // or a runtime variable of the same name.
        if (value.isEmpty() && m_callerProfile != nullptr)
            value = m_callerProfile->getFieldbyName(name);
    }
    // The runtime has a lock of its own; it is not taken under ours.
    if (value.isEmpty())
        value = KVRRuntime::getInstance()->getVariable(name);
    return value;
}

KVRTHash<ZQString> KVRCallLeg::getVarHash()
{
    ZQMutexLock guard(m_profileLock);
    return m_variables;
}

void KVRCallLeg::setVarHash(KVRTHash<ZQString> variables)
{
    ZQMutexLock guard(m_profileLock);
    m_variables = variables;
}

bool KVRIsSecretName(const ZQString& name)
{
    ZQString upper = name;
    upper.toUpperCase();
    for (const char16_t* word : {u"PASS", u"PSWD", u"SECRET", u"KEY"}) {
        // The word may stand anywhere in the name, so "dbPassword" matches, and so does "monkey"
        // because it contains "KEY". Choose names for ordinary variables with this in mind.
        if (upper.indexOf(word) >= 0)
            return true;
    }
    return false;
}

// Works from left to right, moving finished text to result and keeping the remainder in rest. With
// a set to "Bo", "Hi ${a}, ${b" first gives "Hi Bo" and leaves ", ${b"; that has no closing brace,
// so it is appended unchanged. Unlike getVariable, this does not ask the runtime.
ZQString KVRCallLeg::replaceVariables(const ZQString& text)
{
    ZQString result;
    ZQString rest = text;
    for (;;) {
        int open = rest.indexOf(u"${");
        if (open < 0)
            break;
        // The reference ends at the first "}" behind its "${".
        ZQString afterOpen = rest.substring(open + 2, rest.length());
        // References do not nest: in "${a${b}}" the name looked up is "a${b", and the last brace
        // stays in the text.
        int close = afterOpen.indexOf(u'}');
        if (close < 0)
            break;
        ZQString name = afterOpen.substring(0, close);
        ZQString value;
        // Tested before the environment form, so "${%API_KEY%}" expands to nothing as well.
        if (KVRIsSecretName(name)) {
            // A secret expands to nothing.
        } else if (name.length() >= 3 && name.charAt(0) == u'%' && name.charAt(name.length() - 1) == u'%') {
            // A length of at least 3 guarantees a character between the percent signs; "%%" is
            // looked up as an ordinary name.
            ZQString envName = name.substring(1, name.length() - 2);
            const char* env = std::getenv(envName.toMultiByte().c_str());
            // An environment variable that is not set is logged as an error, and its reference
            // expands to nothing.
            if (env != nullptr)
                value = ZQLocaleString(env).toZQString();
            else
                legLog(CALLLEG, ERROR, "Invalid substitution string");
        } else {
            // Held for one lookup at a time, so a text with two references can combine values from
            // before and after another thread's change.
            ZQMutexLock guard(m_profileLock);
            value = m_variables.hashFind(name);
            if (value.isEmpty() && m_callerProfile != nullptr)
                value = m_callerProfile->getFieldbyName(name);
        }
        result += rest.substring(0, open);
        result += value;
        // The value went into result and not back into rest, so a "${" inside it is never searched
        // for again.
        rest = afterOpen.substring(close + 1, afterOpen.length());
    }
    result += rest;
    return result;
}

// ------------------------------------------------------------------- DTMF

KVRStatus KVRCallLeg::queueDTMF(const char* digits)
{
    if (digits == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return 3;
    }
    unsigned int given = static_cast<unsigned int>(std::strlen(digits));
    unsigned int valid = 0;
    // Stops at the first other character: "12x3" has 4 characters given and 2 valid, and only "12"
    // is queued.
    while (valid < given && isDtmfChar(digits[valid]))
        ++valid;

    // Room is made by the length given, not by the shortfall. With 120 of 128 bytes held, 10
    // digits exceed the 8 free, so 10 old ones go, 110 stay and the queue ends at 120 again.
    ZQMutexLock guard(m_dtmfLock);
    // A full queue loses its oldest digits, never the new ones.
    if (given > m_dtmfBuffer->len() - m_dtmfBuffer->inuse())
        m_dtmfBuffer->remove(given);
    unsigned int held = m_dtmfBuffer->write(digits, valid);
    m_dtmfHeld.store(m_dtmfBuffer->inuse(), std::memory_order_release);
    // The write returns 0 when the digits do not fit. More than 128 valid digits in one call
    // exceed even an empty queue, so the result is then 3.
    if (held == 0 || m_dtmfBuffer->inuse() == 0)
        return 3;
    return 0;
}

unsigned int KVRCallLeg::dequeueDTMF(char* buffer, unsigned int size)
{
    unsigned int count;
    {
        // Released before the digits are logged; by then they are in the caller's buffer and no
        // longer in the queue.
        ZQMutexLock guard(m_dtmfLock);
        count = m_dtmfBuffer->read(buffer, size);
        m_dtmfHeld.store(m_dtmfBuffer->inuse(), std::memory_order_release);
    }
    for (unsigned int i = 0; i < count; ++i)
        legLog(CALLLEG, DEBUG, "Read DTMF %c\n", buffer[i]);
    return count;
}

unsigned int KVRCallLeg::hasDTMF()
{
    // Reads the mirrored count without the DTMF lock. It can be out of date by the time the caller
    // acts, so the number dequeueDTMF returns is the one to rely on.
    return m_dtmfHeld.load(std::memory_order_acquire);
}

void KVRCallLeg::flushDTMF()
{
    ZQMutexLock guard(m_dtmfLock);
    char piece[kDtmfCapacity];
    unsigned int count;
    // The queue holds bytes, not a terminated text.
    while ((count = m_dtmfBuffer->read(piece, sizeof piece)) > 0)
        legLog(CALLLEG, DEBUG, "Flushed DTMF %.*s\n", static_cast<int>(count), piece);
    // Puts the positions back to the start of the storage as well; the reads above only moved the
    // front forward.
    m_dtmfBuffer->zero();
    m_dtmfHeld.store(0, std::memory_order_release);
}

KVRStatus KVRCallLeg::receiveDTMF(const char* /*digits*/)
{
    return 0;
}

KVRStatus KVRCallLeg::sendDTMF(const char* digits)
{
    return SendDtmfEvent(digits);
}

// ------------------------------------------------------------ indications

KVRStatus KVRCallLeg::progress()
{
    // Relies on the numeric order of the states: HANGUP and STOP are the two highest, so this
    // covers both.
    if (getState() >= CS_HANGUP || testFlag(ANSWERED))
        return 0;
    sendIndication(m_uuid, KVR_IND_PROGRESS);
    // The protocol side's reply is ignored here, and progress returns 0 whatever it was; ringing
    // and answer pass a refusal on.
    indicate(KVR_IND_PROGRESS);
    uint32_t before;
    {
        ZQMutexLock guard(m_flagLock);
        // fetch_or returns the bits as they were, so of several callers just one finds the bit
        // clear and logs. The indication itself is sent on each call.
        before = m_flags.fetch_or(PROGRESS_SENT, std::memory_order_acq_rel);
    }
    if ((before & PROGRESS_SENT) == 0)
        legLog(CALLLEG, INFO, "Ringing\n");
    return 0;
}

KVRStatus KVRCallLeg::ringing()
{
    if (getState() >= CS_HANGUP || testFlag(ANSWERED))
        return 0;
    sendIndication(m_uuid, KVR_IND_RINGING);
    KVRStatus status = indicate(KVR_IND_RINGING);
    // No flag is kept for ringing, so every accepted call logs the line again.
    if (status == 0)
        legLog(CALLLEG, INFO, "Ringing\n");
    return status;
}

KVRStatus KVRCallLeg::answer()
{
    // Tested before ANSWERED, so a leg that was answered and has since hung up returns 1, not 0.
    if (getState() >= CS_HANGUP)
        return 1;
    if (testFlag(ANSWERED))
        return 0;
    // The event goes out before the protocol side is asked, so receiving it does not prove that
    // the leg was answered.
    sendIndication(m_uuid, KVR_IND_ANSWER);
    if (indicate(KVR_IND_ANSWER) != 0)
        return 1;
    // Another thread may have hung the leg up while indicate ran. The second look keeps such a leg
    // from being marked as answered.
    if (getState() >= CS_HANGUP)
        return 1;
    uint32_t before;
    {
        ZQMutexLock guard(m_flagLock);
        before = m_flags.fetch_or(ANSWERED, std::memory_order_acq_rel);
        // Only the caller that turned the flag on stores the time, so a later one cannot shift it.
        // Two racing callers may still both have sent the indication.
        if ((before & ANSWERED) == 0)
            m_answered.store(ZQTime::getCurrentTime(), std::memory_order_release);
    }
    // Two callers that raced past the first test answer once.
    if ((before & ANSWERED) == 0)
        legLog(CALLLEG, INFO, "Leg has been answered\n");
    return 0;
}

// ----------------------------------------------------------------- codecs

KVRStatus KVRCallLeg::setReadCodec(KVRCodecPtr codec)
{
    // A null codec is reported but still stored, so it replaces the present one. The other two
    // setters do the same.
    if (codec.Ptr() == nullptr)
        kvrAssert(__FILE__, __LINE__);
    ZQMutexLock guard(*m_legLock);
    m_readCodec = codec;
    // Takes the frame's lock while the leg lock is held. Code that needs both must keep this
    // order, or two threads can block each other.
    m_readFrame->setCodec(codec);
    return 0;
}

KVRStatus KVRCallLeg::setWriteCodec(KVRCodecPtr codec)
{
    if (codec.Ptr() == nullptr)
        kvrAssert(__FILE__, __LINE__);
    ZQMutexLock guard(*m_legLock);
    // Unlike the read codec, this one is not copied into a frame here.
    m_writeCodec = codec;
    return 0;
}

KVRStatus KVRCallLeg::setVideoCodec(KVRCodecPtr codec)
{
    if (codec.Ptr() == nullptr)
        kvrAssert(__FILE__, __LINE__);
    ZQMutexLock guard(*m_legLock);
    m_videoCodec = codec;
    return 0;
}

KVRCodecPtr KVRCallLeg::getReadCodec()
{
    // The pointer is copied under the leg lock, so a setter on another thread cannot replace it
    // halfway through. A later change does not reach the copy returned.
    ZQMutexLock guard(*m_legLock);
    return m_readCodec;
}

KVRCodecPtr KVRCallLeg::getWriteCodec()
{
    ZQMutexLock guard(*m_legLock);
    return m_writeCodec;
}

KVRCodecPtr KVRCallLeg::getVideoCodec()
{
    ZQMutexLock guard(*m_legLock);
    return m_videoCodec;
}
