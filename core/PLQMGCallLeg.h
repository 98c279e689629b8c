// KVRCallLeg: one side of a call (the RTMP user of a media server
// application, or a SIP peer). Each protocol plug-in derives its leg from it
// and fills the protocol slots; the core keeps what is common to legs:
// identity, flags, state with its queue of requested states and per-state
// handlers, the caller profile with the matched workflow result, leg
// variables and their substitution, a DTMF queue, the codecs, the media
// frames, audio gain and the audio-dump settings.
//
// The operations are implemented in three files: the object itself
// (PLQMGCallLeg.cpp), the leg thread and its state machine
// (PLQMGCallLegStates.cpp) and the media path (reading, writing and
// converting frames, gain, audio dumps).
//
// Also here: the caller profile (KVRCallerProfile), the workflow result it
// carries (KVRCallerExten with its KVRCallerApp entries) and the media frame
// (KVRFrame).
//
// Threads: a leg is touched by its own thread, the protocol plug-in's
// threads, the relay threads of bridges and control threads.
//  - flags: changed under the flag lock, read without it (atomic);
//  - state, handlers, pending states: the state lock;
//  - caller profile, its extension, leg variables, the current app node and
//    the move request: the profile lock;
//  - codec references and the idle wait: the leg lock;
//  - the DTMF queue: the DTMF lock;
//  - the in-use count and the cause are atomic.
// All locks are re-entrant. A leg holds the state lock while it sends a
// state event to the event distributor.
//
// Ownership: the call-leg manager owns every leg from its creation by a
// plug-in factory until it deletes it through the virtual destructor. The
// leg owns its caller profile (and through it the caller extension), its
// context copy, buffers, frames and dump writers.
#ifndef KVR_CORE_PLQMGCALLLEG_H
#define KVR_CORE_PLQMGCALLLEG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "PLQMGUtils/KVRTHash.h"
#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "core/KVRCodec.h"
#include "core/KVRTypes.h"

class KVRBuffer;
class KVRWFContext;
class CFLVWriter;
struct KVRAppInterface;

// Names in log lines and nameState: "ALLOC" ... "STOP", in this order.
enum KVRCallLegState : int32_t {
    CS_ALLOC = 0,
    CS_START = 1,
    CS_RING = 2,
    CS_SENDRECV = 3,
    CS_EXEC = 4,
    CS_HOLD = 5,
    CS_RESET = 6,
    CS_HANGUP = 7,
    CS_STOP = 8,
};

// Bits of a leg's flag set.
enum KVRCallLegFlag : uint32_t {
    // Answered; answer and progress do nothing more.
    ANSWERED = 0x2,
    // While set, playing waits and echo writes nothing back.
    MEDIA_SUSPENDED = 0x4,
    // The progress line was logged once.
    PROGRESS_SENT = 0x8,
    // Ends the current application run; the execute loop matches again.
    BREAK_APPS = 0x10,
    // A relay is reading from the leg.
    IN_BRIDGE = 0x20,
    // The calling side of a bridge.
    BRIDGE_CALLER = 0x80,
    // Created by the gateway toward a protocol side.
    ORIGINATED = 0x100,
    // Offered by a protocol side.
    INBOUND = 0x200,
    // A move to another context or application is pending.
    MOVED = 0x400,
    // A HOLD state ends after maxHoldTime.
    HOLD_LIMITED = 0x800,
    // An originated leg still matches the workflow in SENDRECV.
    RUN_WORKFLOW = 0x1000,
    // The leg's thread has left its run loop.
    THREAD_ENDED = 0x2000,
};

// Indications a leg hands to its protocol side (slot indicate) and to the
// event distributor.
enum KVRCallLegIndications : int32_t {
    KVR_IND_NONE = 0,
    KVR_IND_ANSWER = 1,
    KVR_IND_REMOTE_ANSWER = 2,
    KVR_IND_PROGRESS = 3,
    KVR_IND_RINGING = 4,
    KVR_IND_REMOTE_RINGING = 5,
};

// Kinds of call-leg event.
enum KVRCallLegEventType : int32_t {
    KVR_EVENT_STATE_CHANGE = 0,
    KVR_EVENT_INDICATION = 1,
};

// Dump streams of a leg.
enum TAudioType : int32_t {
    // The frame as it arrived at writeFrame.
    AUDIO_INCOMING = 0,
    // The PCM after decoding.
    AUDIO_DECODED = 1,
    // The frame after encoding.
    AUDIO_OUTGOING = 2,
};

// Media kinds of getReadFrame and readFrame.
enum KVRMediaType : int32_t {
    KVR_MEDIA_AUDIO = 0,
    KVR_MEDIA_VIDEO = 1,
};

// Bits of KVRFrame::flags.
enum : uint32_t {
    // An empty frame that stands for elapsed time; written even when empty.
    KVR_FRAME_SILENCE = 0x1,
    KVR_FRAME_NM22K = 0x2,
};

// A media frame handed between legs. The codec field is read and replaced
// only under the frame's lock (the protocol side may change it while
// another thread reads it); the other fields belong to the thread that
// fills or sends the frame.
class KVRFrame {
public:
    // A buffer of capacity bytes; activity level -1; everything else 0.
    explicit KVRFrame(unsigned int capacity = 100000);
    ~KVRFrame();
    // Copies the codec, the data (as much as fits) and every field; the
    // capacity stays.
    KVRFrame& operator=(const KVRFrame& other);
    KVRFrame(const KVRFrame&) = delete;

    KVRCodecPtr getCodec();
    void setCodec(const KVRCodecPtr& codec);

    // Null for PCM.
    KVRCodecPtr codec GUARDED_BY(lock);
    ZQThreadOnlyMutex lock;
    unsigned char* data;
    // Bytes of data present.
    uint32_t length;
    uint32_t capacity;
    // PCM samples the data stands for.
    uint32_t samples;
    uint8_t codecId;
    uint32_t timestamp;
    uint32_t flags;
    // Milliseconds the frame covers.
    uint64_t duration;
    // Mean absolute sample value of the PCM, -1 when not computed.
    int32_t activityLevel;
    // When set, a decoded frame below the threshold is not written.
    bool activityCheck;
    uint32_t activityThreshold;
    // Set when the activity check dropped the frame.
    bool quiet;
    // 1 video, 0 audio.
    int32_t videoMarker;
};

// One application entry of a workflow result; also a leg's pending move
// request. Copying copies all five fields, the next pointer included.
struct KVRCallerApp {
    KVRCallerApp() : sequenceId(-1), reserved(0), next(nullptr) {}
    KVRCallerApp(const ZQString& app, const ZQString& args, int32_t id = -1)
        : appName(app), arguments(args), sequenceId(id), reserved(0), next(nullptr)
    {
    }

    ZQString appName;
    ZQString arguments;
    // -1 when not set.
    int32_t sequenceId;
    uint32_t reserved;
    KVRCallerApp* next;
};

// The workflow result a leg runs. Owns its entries.
class KVRCallerExten {
public:
    explicit KVRCallerExten(const ZQString& exten = ZQString());
    ~KVRCallerExten();
    KVRCallerExten(const KVRCallerExten&) = delete;
    KVRCallerExten& operator=(const KVRCallerExten&) = delete;

    // Links a new entry behind the last one and makes the first entry the
    // current one.
    void addApp(const ZQString& app, const ZQString& args, int32_t sequenceId);

    // The destination number the result was made for.
    ZQString extension;
    KVRCallerApp* current;
    KVRCallerApp* last;
    KVRCallerApp* first;
    uint32_t reserved;
};

// The caller profile of a leg, owned by the leg once attached.
//
// Once attached, the text fields belong to the leg's profile lock: a
// ZQString assignment frees the old text, so a reader on another thread
// could otherwise be left with freed memory. Writes then go through
// KVRCallLeg::setProfileField, reads through getProfileField or
// copyCallerProfile (copies taken under the lock).
class KVRCallerProfile {
public:
    // Every text field "N/A".
    KVRCallerProfile();
    // uuid empty.
    KVRCallerProfile(const ZQString& username, const ZQString& callerIdName, const ZQString& callerIdNumber,
                     const ZQString& context, const ZQString& destNum);
    // Copies the texts (not the uuid), the privacy flag and the properties;
    // the copy has no caller extension.
    KVRCallerProfile(const KVRCallerProfile& other);
    KVRCallerProfile& operator=(const KVRCallerProfile&) = delete;
    // Deletes the caller extension with its entries.
    ~KVRCallerProfile();

    void setPrivacy(bool privacy) { m_privacy = privacy; }
    bool getPrivacy() const { return m_privacy; }

    void setProperty(const ZQString& name, const ZQString& value);
    // Empty when not set.
    ZQString getProperty(const ZQString& name);
    // "username", "callerIdName", "callerIdNumber", "destNum", "uuid",
    // "context", else the property of that name.
    ZQString getFieldbyName(const ZQString& name);
    // Stores the field or property of that name (names as getFieldbyName).
    void setFieldbyName(const ZQString& name, const ZQString& value);

    ZQString username;
    ZQString callerIdName;
    ZQString callerIdNumber;
    ZQString destNum;
    ZQString uuid;
    // "default" once attached with an empty one.
    ZQString context;

private:
    bool m_privacy;
    ZQThreadOnlyMutex m_propertyLock;
    KVRTHash<ZQString> m_properties GUARDED_BY(m_propertyLock);

public:
    // The workflow result the leg runs; owned. Set through the leg
    // (KVRCallLeg::setCallerExtension).
    KVRCallerExten* callerExten;
};

class KVRCallLeg;
// A per-state handler: 0 lets the next step of the state run.
typedef KVRStatus (*KVRStateHandler)(KVRCallLeg* leg);

class KVRCallLeg {
public:
    // Slot 0. Deletes what the leg owns and releases its codecs.
    virtual ~KVRCallLeg();

    // Slot 1. Empties the write re-framing buffer; with true also the DTMF
    // queue. A plug-in that replaces it calls this body.
    // Any thread: takes the write lock, so a relay still writing the leg
    // finishes its frame first.
    virtual void reset(bool flushDtmf);

    // Slots 2-8: the protocol's handler of a state, called on the leg's
    // thread. 0 lets the registered handler and the core's step run.
    virtual KVRStatus startHandler() = 0;
    virtual KVRStatus ringHandler() = 0;
    virtual KVRStatus hangupHandler() = 0;
    virtual KVRStatus resetHandler() = 0;
    virtual KVRStatus executeHandler() = 0;
    virtual KVRStatus sendrecvHandler() = 0;
    virtual KVRStatus holdHandler() = 0;
    // Slot 9. Places the call on the protocol side; 200 when it is on its
    // way.
    virtual KVRCause createCall(KVRCallerProfile* profile) = 0;
    // Slot 10. Asks the protocol side to end the call.
    virtual KVRStatus hangupCall(KVRCause cause) = 0;
    // Slot 11. Fills the frame with what the protocol side received, coded
    // in the read codec.
    virtual KVRStatus readRawFrame(KVRFrame* frame) = 0;
    // Slot 12. Sends a frame coded in the write codec.
    virtual KVRStatus writeRawFrame(KVRFrame* frame) = 0;
    // Slot 13. Digits as 8-bit text.
    virtual KVRStatus SendDtmfEvent(const char* digits) = 0;
    // Slot 14. 0 = accepted.
    virtual KVRStatus indicate(KVRCallLegIndications indication) = 0;
    // Slots 15-16: the directory of this leg's dump files.
    virtual void setAudioDumpDir(const ZQString& dir) = 0;
    virtual ZQString getAudioDumpDir() = 0;
    // Slots 17-20: full paths of the codec properties file and of the
    // incoming, decoded and outgoing dumps; empty without a directory.
    virtual ZQString getAudioPropsFileName() = 0;
    virtual ZQString getIncomingAudioFileName() = 0;
    virtual ZQString getDecodedAudioFileName() = 0;
    virtual ZQString getOutgoingAudioFileName() = 0;

    // --- Identity
    void setId(uint32_t id) { m_id = id; }
    uint32_t getId() const { return m_id; }
    // The type may be set after the manager filed the leg, while listings
    // read it from other threads: both go through a lock of their own.
    void setType(const ZQString& type);
    ZQString getType() const;
    ZQString getuuid() const { return m_uuid; }

    // --- Flags (bits of KVRCallLegFlag)
    void setFlag(uint32_t flags);
    void clearFlag(uint32_t flags);
    // 1 when any of the bits is set, else 0.
    int testFlag(uint32_t flags) const
    {
        return (m_flags.load(std::memory_order_acquire) & flags) != 0 ? 1 : 0;
    }

    // --- State
    KVRCallLegState getState();
    // 1 in SENDRECV, EXEC and HOLD, else 0.
    uint8_t ready();
    // A value above STOP is reported as an assertion and named "UNKNOWN".
    static const char* stateName(KVRCallLegState state);
    const char* presentStateName();
    // Case-insensitive; any other text gives STOP.
    static KVRCallLegState nameState(const ZQString& name);
    void lockStateMutex() ACQUIRE(m_stateLock) { m_stateLock.lockMutex(); }
    void unlockStateMutex() RELEASE(m_stateLock) { m_stateLock.unlockMutex(); }
    int getPendingStateCount();
    // Wakes the leg's thread.
    void signalStateChange();

    // The leg thread and its state machine (PLQMGCallLegStates.cpp).
    // Queues the state (HANGUP applies at once), sends the state event and
    // wakes the thread.
    void setState(KVRCallLegState state);
    // With the state lock held: applies the oldest queued state.
    KVRCallLegState processState();
    // Moves to HANGUP at once; the first cause wins. file may be null.
    KVRCallLegState hangup(KVRCause cause, const char* file, int line);
    // Starts the leg's thread: 0, or 1 when it cannot be created.
    KVRStatus launch();
    // The leg thread's loop.
    void run();
    KVRStatus addHandler(KVRStateHandler handler, KVRCallLegState state);
    void clearHandler();
    // Runs one application node (and any pending move).
    KVRStatus exec(KVRAppInterface* app, const ZQString& arguments);
    KVRStatus callLegOninit();
    KVRStatus callLegOnring();
    KVRStatus callLegOnsendrecv();
    KVRStatus callLegOnexecute();
    KVRStatus callLegOnhold();
    KVRStatus callLegOnreset();
    KVRStatus callLegOnhangup();

    // --- Cause
    KVRCause getCause() const { return m_cause.load(std::memory_order_acquire); }
    // Stores the cause only while the leg has none: the first cause wins.
    void setCause(KVRCause cause);

    // --- Caller profile and workflow result
    // Takes the profile: its uuid becomes the leg's, an empty context
    // becomes "default". Called before the leg is shared with other
    // threads (its creator, before launch).
    void setCallerProfile(KVRCallerProfile* profile);
    // The profile itself. The pointer is valid on the leg's own thread or
    // while the caller holds the profile lock (lockProfile); its text
    // fields may change on other threads, so read them only under that
    // lock, or use getProfileField / copyCallerProfile.
    KVRCallerProfile* getCallerProfile();
    bool hasCallerProfile();
    // A copy of the profile's field or property (names as
    // KVRCallerProfile::getFieldbyName) taken under the profile lock; empty
    // without a profile.
    ZQString getProfileField(const ZQString& name);
    // Writes a field or property under the profile lock; false without a
    // profile.
    bool setProfileField(const ZQString& name, const ZQString& value);
    // A copy of the whole profile (texts, uuid, privacy, properties; no
    // caller extension) taken under the profile lock; null without a
    // profile. The caller owns the copy.
    KVRCallerProfile* copyCallerProfile();
    void lockProfile() ACQUIRE(m_profileLock) { m_profileLock.lockMutex(); }
    void unlockProfile() RELEASE(m_profileLock) { m_profileLock.unlockMutex(); }
    // Deletes the profile's current extension, then stores the new one.
    void setCallerExtension(KVRCallerExten* exten);
    // Null without a profile.
    KVRCallerExten* getCallerExtension();

    // The leg's own copy of its workflow context, which the leg owns and
    // deletes: never delete it yourself; setContext(nullptr) drops it. The
    // template lets the code that knows the context type hand it over.
    template <class Context = KVRWFContext>
    void setContext(Context* context)
    {
        m_context = std::shared_ptr<KVRWFContext>(context);
    }
    void setContext(std::nullptr_t) { m_context.reset(); }
    KVRWFContext* getContext() const { return m_context.get(); }

    void setNextActionId(int id) { m_nextActionId = id; }
    int getNextActionId() const { return m_nextActionId; }
    void setLastStatus(KVRStatus status) { m_lastStatus.store(status, std::memory_order_relaxed); }
    // Read by a bridging peer's thread too, so the value is atomic.
    KVRStatus getLastStatus() const { return m_lastStatus.load(std::memory_order_relaxed); }
    int getFailureCount() const { return m_failureCount; }
    void setFailureCount(int count) { m_failureCount = count; }

    // "app [args]".
    void setCurrentAppNode(const ZQString& app, const ZQString& args);
    // Back to "N/A".
    void clearCurrentAppNode();
    ZQString getCurrentAppNode();

    // The pending move: ("context", name) or (application, arguments).
    void setNextMoveNode(ZQString first, ZQString second);
    KVRCallerApp getNextMoveNode();

    // --- Use by other threads
    int getInUse() const { return m_inUse.load(std::memory_order_acquire); }
    void increaseInUse() { m_inUse.fetch_add(1, std::memory_order_acq_rel); }
    // The last holder out wakes the clean-up waiting for it. Under the
    // wait's lock: the clean-up deletes the leg as soon as it sees the count
    // at 0, which it can only do once this holder has let go of the lock.
    void decreaseInUse()
    {
        ZQMutexLock guard(m_unusedLock);
        if (m_inUse.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_unused.signalCondition();
    }
    // Clean-up only: waits until no other thread holds the leg, waking when
    // the count falls to 0 and looking again every stepMs meanwhile.
    void waitUntilUnused(long stepMs);

    bool isVideoEnabled() const { return true; }
    void setActivityLevelRequired(bool required);
    bool isActivityLevelRequired();
    // Seconds since 1970; 0 before answer.
    double getAnswerTime() const { return m_answered.load(std::memory_order_acquire); }
    double getCreationTime() const { return m_created; }

    // --- Variables
    KVRStatus setVariable(const ZQString& name, const ZQString& value);
    // The leg variable, else the profile field or property, else the
    // runtime variable of that name.
    ZQString getVariable(const ZQString& name);
    KVRTHash<ZQString> getVarHash();
    void setVarHash(KVRTHash<ZQString> variables);
    // Replaces "${name}" by the leg variable or profile field and
    // "${%NAME%}" by the environment variable; values are not substituted
    // again. A name that KVRIsSecretName calls secret expands to nothing, so
    // no workflow text (nor a log line of one) ever carries a password.
    ZQString replaceVariables(const ZQString& text);

    // --- DTMF
    // Queues the leading run of DTMF characters; a full queue drops its
    // oldest bytes first. 0, or 3 when nothing was queued or the queue
    // stays empty.
    KVRStatus queueDTMF(const char* digits);
    // Moves up to size bytes out (no terminating zero); the count.
    unsigned int dequeueDTMF(char* buffer, unsigned int size);
    // Queued bytes.
    unsigned int hasDTMF();
    void flushDTMF();
    KVRStatus receiveDTMF(const char* digits);
    // Forwards to SendDtmfEvent.
    KVRStatus sendDTMF(const char* digits);

    // --- Indications
    KVRStatus progress();
    KVRStatus ringing();
    // 1 after HANGUP or when the protocol side refuses; 0 otherwise (also
    // when already answered).
    KVRStatus answer();

    // --- Codecs (under the leg lock). A null codec is reported as an
    // assertion. The read codec also becomes the read frame's codec.
    KVRStatus setReadCodec(KVRCodecPtr codec);
    KVRStatus setWriteCodec(KVRCodecPtr codec);
    KVRStatus setVideoCodec(KVRCodecPtr codec);
    KVRCodecPtr getReadCodec();
    KVRCodecPtr getWriteCodec();
    KVRCodecPtr getVideoCodec();

    // --- Media path (reading, writing and converting frames, gain, dumps)
    // The read frame, cleared of flags, length and activity check.
    KVRFrame* getReadFrame(KVRMediaType type);
    KVRStatus readFrame(KVRFrame* frame, KVRMediaType type);
    // Takes the write lock; any thread, one writer at a time.
    KVRStatus writeFrame(KVRFrame* frame) EXCLUDES(m_writeLock);
    KVRStatus doWrite(KVRFrame* frame, int ioFlags);
    bool setWriteAudioGain(int level);
    bool applyAudioGain(short* pcm, unsigned int bytes);
    int getActivityLevel(const short* pcm, unsigned int bytes);
    void DumpAudioData(TAudioType type, KVRFrame* frame, uint32_t nowMs);
    void CloseFlvWriters();
    // The codec properties file of the dump, written once per leg.
    void writeAudioPropsFile(const KVRCodecPtr& codec);

protected:
    KVRCallLeg();
    KVRCallLeg(const KVRCallLeg&) = delete;
    KVRCallLeg& operator=(const KVRCallLeg&) = delete;

    // setState without the event-callback check (hangup has made it).
    void queueState(KVRCallLegState state);

    // One log line "[LEG ID:%d] - " followed by the text; category and
    // level as KVRLogger takes them.
    void legLog(int category, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    uint32_t m_id;
    ZQString m_type GUARDED_BY(m_typeLock);
    mutable ZQThreadOnlyMutex m_typeLock;
    std::atomic<uint32_t> m_flags;
    KVRCodecPtr m_readCodec GUARDED_BY(*m_legLock);
    KVRCodecPtr m_writeCodec GUARDED_BY(*m_legLock);
    KVRCodecPtr m_videoCodec GUARDED_BY(*m_legLock);
    std::shared_ptr<KVRWFContext> m_context;
    // Re-framing buffer of writeFrame; made on first need. The write lock
    // covers a whole writeFrame and reset: one relay writes the leg while
    // the other relay, ending, may reset it. Taken before the leg lock, the
    // activity lock and the protocol's own locks (writeRawFrame).
    KVRBuffer* m_writeBuffer GUARDED_BY(m_writeLock);
    ZQThreadOnlyMutex m_writeLock;
    // Decoded PCM (4096 bytes), encoded (1024 bytes), read (100000 bytes).
    KVRFrame* m_decodedFrame;
    KVRFrame* m_encodedFrame;
    KVRFrame* m_readFrame;
    ZQThreadOnlyMutex* m_legLock;
    ZQConditionSignal* m_condition;
    // Milliseconds: origin of the dump, and how long it runs (-1 no limit).
    int32_t m_dumpStart;
    int32_t m_dumpDuration;
    // One writer per dump stream. Whoever makes a writer puts it here with
    // its deleter, so the leg can drop writers without knowing their type.
    std::map<TAudioType, std::shared_ptr<CFLVWriter>> m_dumpWriters;
    const ZQString m_uuid;
    ZQString m_currentAppNode GUARDED_BY(m_profileLock);
    std::atomic<int32_t> m_inUse;
    // Set when the in-use count falls to 0. Its lock is the wait's own and
    // the last one taken: nothing else is locked under it.
    ZQConditionSignal m_unused;
    ZQThreadOnlyMutex m_unusedLock;
    int32_t m_nextActionId;
    std::atomic<KVRStatus> m_lastStatus;
    bool m_activityLevelRequired GUARDED_BY(m_activityLock);
    ZQThreadOnlyMutex m_activityLock;
    double m_writeGain;
    // Samples short of a whole millisecond, carried from one frame's
    // duration to the next: of decoded and of encoded frames (the writing
    // thread only).
    uint32_t m_decodeSampleCarry = 0;
    uint32_t m_encodeSampleCarry = 0;
    int32_t m_failureCount;
    KVRCallerApp m_nextMoveNode GUARDED_BY(m_profileLock);
    KVRBuffer* m_dtmfBuffer GUARDED_BY(m_dtmfLock);
    // The digits the queue holds, set under m_dtmfLock after each change:
    // the relay asks on every pass without taking the lock.
    std::atomic<unsigned int> m_dtmfHeld{0};
    ZQThreadOnlyMutex m_dtmfLock;
    ZQThreadOnlyMutex m_flagLock;
    ZQThreadOnlyMutex m_profileLock;
    // Written under m_stateLock; read without it (the relays ask on every
    // frame). Stored with release after the cause a state brings (HANGUP's),
    // loaded with acquire: a reader that sees HANGUP sees its cause too.
    std::atomic<KVRCallLegState> m_state;
    KVRCallerProfile* m_callerProfile GUARDED_BY(m_profileLock);
    KVRStateHandler m_handlers[CS_STOP + 1] GUARDED_BY(m_stateLock);
    KVRTHash<ZQString> m_variables GUARDED_BY(m_profileLock);
    // Any thread sets it (first cause wins, acq_rel); read without a lock.
    // Set before the state it ends a leg with (see m_state).
    std::atomic<KVRCause> m_cause;
    std::deque<KVRCallLegState> m_pendingStates GUARDED_BY(m_stateLock);
    // Lock order: second of three, after the call-leg manager's lock
    // (hangupAllLegs), before the event distributor's (state events go out
    // under it). An event callback must therefore not wait for the manager.
    ZQThreadOnlyMutex m_stateLock;
    const double m_created;
    std::atomic<double> m_answered;
};

// Whether a variable or configuration name holds "pass", "pswd", "secret"
// or "key" (any case): its value is never expanded into texts, never logged
// and never shown to an administrator.
bool KVRIsSecretName(const ZQString& name);

#endif
