// Remote shared objects: states, the registry, incoming events and the
// ISharedObject operations.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.h"

#include <algorithm>
#include <cstring>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

namespace {

// The one-byte value put into sync records that have no previous value to report: a property the
// peer adds, a granted request or a removal.
const uint8_t kUndefined[1] = {AMF_UNDEFINED};

// The length of the one AMF0 value at the start of the bytes; false when
// they hold no whole value.
bool valueLength(const uint8_t* data, size_t length, size_t* consumed)
{
    // The marker and position checks below also refuse an object-end marker in place of a value
    // and a read that used no bytes, so a true result means that consumed is between 1 and length.
    // setProperty relies on this when it looks at the first byte of the stored value.
    if (length == 0)
        return false;
    AmfStream in(data, length);
    AmfValue value;
    int marker = in.value(value);
    if (in.overrun() || marker == AMF_OBJECT_END || in.position() == 0 || in.position() > length)
        return false;
    *consumed = in.position();
    return true;
}

// A 16-bit-length text at data[*pos], within end.
bool readName(const uint8_t* data, size_t end, size_t* pos, std::string* name)
{
    // Needs *pos <= end, as the subtraction is unsigned. Both checks compare against the bytes
    // that remain instead of adding to *pos, so a large length field cannot wrap past the end.
    // With 00 03 'f' 'o' 'o' the name is "foo" and *pos moves on by 5; on failure *pos and name
    // stay as they were.
    if (end - *pos < 2)
        return false;
    size_t n = readBE16(data + *pos);
    if (end - *pos - 2 < n)
        return false;
    name->assign(reinterpret_cast<const char*>(data + *pos + 2), n);
    *pos += 2 + n;
    return true;
}

void putName(std::vector<uint8_t>& out, const char* text, size_t length)
{
    // Only the low 16 bits of the length are written, high byte first (300 becomes 01 2C), while
    // all of the text is appended. That is why setProperty and send cap their lengths at 0xFFFF
    // before they call this.
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.insert(out.end(), text, text + length);
}

// One event of an incoming message, decoded but not yet applied. The value pointer leads into the
// caller's message bytes and is good only while onMessage runs.
struct ParsedEvent {
    uint8_t type = 0;
    std::string name;
    // change: the new value; send message: the bytes after the method.
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    std::vector<std::string> names; // success
};

// What one onSync call will report, copied out under the state's lock so that the sink can be
// called after the lock is released.
struct SyncRecord {
    std::string code;
    std::string name;
    std::vector<uint8_t> value;
};

struct MessageRecord {
    std::string method;
    std::vector<uint8_t> arguments;
};

// Checks every event's framing and fields before anything is applied.
bool parseEvents(const uint8_t* data, size_t length, size_t pos, std::vector<ParsedEvent>* events)
{
    // Each event is a type byte, a 32-bit big-endian size and that many bytes of fields. An event
    // of size 7 thus takes 12 bytes in the message.
    while (pos < length) {
        if (length - pos < 5)
            return false;
        ParsedEvent e;
        e.type = data[pos];
        size_t size = readBE32(data + pos + 1);
        pos += 5;
        if (length - pos < size)
            return false;
        size_t end = pos + size;
        size_t p = pos;
        switch (e.type) {
        case SO_CHANGE:
            // The value must end within this event, but it need not fill it: valueLength is the
            // size of the first AMF0 value and bytes after it are ignored.
            if (!readName(data, end, &p, &e.name) || !valueLength(data + p, end - p, &e.valueLength))
                return false;
            e.value = data + p;
            break;
        case SO_SUCCESS:
            while (p < end) {
                std::string name;
                if (!readName(data, end, &p, &name))
                    return false;
                e.names.push_back(std::move(name));
            }
            break;
        case SO_SEND_MESSAGE:
            if (!readName(data, end, &p, &e.name))
                return false;
            // The arguments run to the end of the message, as the server's
            // peers have always read them.
            e.value = data + p;
            e.valueLength = length - p;
            break;
        case SO_STATUS: {
            std::string ignored;
            if (!readName(data, end, &p, &ignored) || !readName(data, end, &p, &ignored))
                return false;
            break;
        }
        case SO_REMOVE:
            if (!readName(data, end, &p, &e.name))
                return false;
            break;
        // Types without fields that matter here, such as SO_CLEAR and SO_USE_SUCCESS, and unknown
        // types pass with their framing checked only. The unknown ones are ignored later, when
        // onMessage applies the events.
        default:
            break;
        }
        events->push_back(std::move(e));
        // The next event starts where the size field says, even when the fields used fewer bytes.
        pos = end;
    }
    return true;
}

} // namespace

// ---- state ----

RtmpSharedObjectState::RtmpSharedObjectState(const char* name_, const std::string& url_, bool persistent_,
                                             RtmpConnectionCore* core_, ISharedObjectSink* sink_)
    : name(name_), url(url_), persistent(persistent_), core(core_), sink(sink_)
{
}

// Returns a pointer into the properties vector, so an insertion or erasure there can make it
// invalid. Use it only under the same hold of the lock and look it up again after such a change.
RtmpSharedObjectProperty* RtmpSharedObjectState::find(const std::string& property)
{
    for (RtmpSharedObjectProperty& p : properties)
        if (p.name == property)
            return &p;
    return nullptr;
}

// Layout: the name with its 16-bit length, then version, flags and a zero word of 4 bytes each,
// then the event's type, 32-bit size and data. For an object named "abc" and an event without data
// that is 5 + 12 + 5 = 22 bytes. It reads only constant fields of the state, so it takes no lock;
// the result is null when the buffer refuses the bytes.
RtmpMessagePtr RtmpSharedObjectState::message(uint32_t version, uint8_t eventType, const uint8_t* data,
                                              uint32_t length) const
{
    std::vector<uint8_t> out;
    putName(out, name.data(), name.size());
    uint8_t header[12];
    writeBE32(header, version);
    writeBE32(header + 4, flags());
    writeBE32(header + 8, 0);
    out.insert(out.end(), header, header + 12);
    uint8_t event[5];
    event[0] = eventType;
    writeBE32(event + 1, length);
    out.insert(out.end(), event, event + 5);
    if (length > 0)
        out.insert(out.end(), data, data + length);
    auto m = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_AMF0_SHARED_OBJECT, 0, 0, uint32_t(out.size()));
    if (!m->append(out.data(), uint32_t(out.size())))
        return nullptr;
    return m;
}

// ---- registry ----

RtmpSharedObjectStatePtr RtmpSharedObjectRegistry::findOrCreate(const char* name, const std::string& url,
                                                                bool persistent, RtmpConnectionCore* core,
                                                                ISharedObjectSink* sink)
{
    // Search and insertion happen under one hold of the lock, so two callers with the same key
    // cannot register two states. When the key exists, core and sink of this call are ignored and
    // the state keeps those it was made with.
    ZQMutexLock lock(m_lock);
    for (const RtmpSharedObjectStatePtr& s : m_states)
        if (s->name == name && s->url == url && s->persistent == persistent)
            return s;
    auto state = std::make_shared<RtmpSharedObjectState>(name, url, persistent, core, sink);
    m_states.push_back(state);
    return state;
}

void RtmpSharedObjectRegistry::clear()
{
    std::vector<RtmpSharedObjectStatePtr> states;
    {
        ZQMutexLock lock(m_lock);
        // The list is taken out under the registry lock and each state is closed under its own
        // lock afterwards, so the two are not held together here. Objects that still hold a state
        // find it closed on their next call.
        states.swap(m_states);
    }
    for (const RtmpSharedObjectStatePtr& s : states) {
        ZQMutexLock lock(s->lock);
        s->closed = true;
        s->properties.clear();
    }
}

size_t RtmpSharedObjectRegistry::size()
{
    ZQMutexLock lock(m_lock);
    return m_states.size();
}

void RtmpSharedObjectRegistry::onMessage(const std::string& url, const uint8_t* data, uint32_t length)
{
    size_t pos = 0;
    std::string name;
    // Checked before the reads below: the 12 bytes after the name are version, flags and one more
    // word, of which only the flags at offset 4 are used.
    if (!readName(data, length, &pos, &name) || length - pos < 12) {
        log(LOG_DEBUG, "shared-object message shorter than its header dropped");
        return;
    }
    uint32_t flags = readBE32(data + pos + 4);
    pos += 12;
    std::vector<ParsedEvent> events;
    if (!parseEvents(data, length, pos, &events)) {
        log(LOG_DEBUG, "malformed shared-object message for \"%s\" dropped", name.c_str());
        return;
    }
    RtmpSharedObjectStatePtr state;
    {
        // The persistence bit is part of the key, so a persistent and a non-persistent object of
        // the same name and url are told apart. The shared pointer copied here keeps the state
        // alive once the registry lock is gone.
        ZQMutexLock lock(m_lock);
        bool persistent = (flags & 2) != 0;
        for (const RtmpSharedObjectStatePtr& s : m_states)
            if (s->name == name && s->url == url && s->persistent == persistent)
                state = s;
    }
    if (!state)
        return;

    std::vector<SyncRecord> syncs;
    std::vector<MessageRecord> messages;
    {
        ZQMutexLock lock(state->lock);
        // clear() may have closed the state between the lookup and this lock.
        if (state->closed)
            return;
        auto& props = state->properties;
        for (const ParsedEvent& e : events) {
            // Tested for each event, so the position within a message counts: of SO_CHANGE,
            // SO_USE_SUCCESS, SO_CHANGE in a first message, only the second change is applied.
            if (state->awaitingUseSuccess && e.type != SO_USE_SUCCESS)
                continue;
            switch (e.type) {
            case SO_CHANGE: {
                SyncRecord record{"change", e.name, {}};
                RtmpSharedObjectProperty* p = state->find(e.name);
                if (p == nullptr) {
                    RtmpSharedObjectProperty created;
                    created.name = e.name;
                    created.value.assign(e.value, e.value + e.valueLength);
                    props.push_back(std::move(created));
                    record.value.assign(kUndefined, kUndefined + 1);
                } else {
                    // The record takes the value being replaced, so this must come before the
                    // assignment. The sink gets the old value in the event and can read the new
                    // one through getProperty.
                    record.value = p->value;
                    p->value.assign(e.value, e.value + e.valueLength);
                    ++p->version;
                    // REQUESTED and CONFIRMED both count as a local write that the incoming value
                    // overrides, so the sink sees "reject" instead of "change". The property is
                    // then back in step, and a further change is reported as "change".
                    if (p->state != RtmpSharedObjectProperty::SYNCHRONISED) {
                        record.code = "reject";
                        p->state = RtmpSharedObjectProperty::SYNCHRONISED;
                    }
                }
                syncs.push_back(std::move(record));
                break;
            }
            case SO_SUCCESS:
                for (const std::string& n : e.names) {
                    RtmpSharedObjectProperty* p = state->find(n);
                    if (p == nullptr)
                        continue;
                    if (p->state == RtmpSharedObjectProperty::REQUESTED) {
                        syncs.push_back({"success", n, std::vector<uint8_t>(kUndefined, kUndefined + 1)});
                        // A stored null is a removal request that has now been granted, so the
                        // property goes only at this point. The erase makes p invalid, hence the
                        // continue past the state update below.
                        if (!p->value.empty() && p->value[0] == AMF_NULL) {
                            props.erase(props.begin() + (p - props.data()));
                            continue;
                        }
                    }
                    // Clears the request bit alone: REQUESTED (1) becomes CONFIRMED (0), while
                    // SYNCHRONISED (4) stays 4.
                    p->state &= ~1;
                }
                break;
            case SO_SEND_MESSAGE:
                if (state->sink != nullptr)
                    messages.push_back({e.name, std::vector<uint8_t>(e.value, e.value + e.valueLength)});
                break;
            case SO_CLEAR:
                props.clear();
                break;
            case SO_REMOVE:
                if (state->find(e.name) != nullptr)
                    syncs.push_back({"delete", e.name, std::vector<uint8_t>(kUndefined, kUndefined + 1)});
                break;
            case SO_USE_SUCCESS:
                state->awaitingUseSuccess = false;
                break;
            default:
                break;
            }
        }
    }
    if (state->sink == nullptr)
        return;
    // Messages go out first, in order of arrival, whatever their place among the other events.
    for (const MessageRecord& m : messages)
        state->sink->onMessage(m.method.c_str(), m.arguments.data(), uint32_t(m.arguments.size()));
    // Sync records are delivered last first: changes to a, b and c reach the sink as c, b, a. The
    // event's pointers lead into the record, so they hold only as long as this function runs.
    for (auto it = syncs.rbegin(); it != syncs.rend(); ++it) {
        SharedObjectSyncEvent event{it->code.c_str(), it->name.c_str(), it->value.data(), uint32_t(it->value.size())};
        state->sink->onSync(&event);
    }
}

// ---- names ----

bool rtmpSharedObjectNameAllowed(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        // The loop ends before the terminator, which matters because strchr would find a zero
        // character in any string.
        if (strchr("\x07\x08\x09\x0A\x0C\x0D\x1B~&\\;:\"',<>?#", *p) != nullptr)
            return false;
        if (p[0] == '/' && p[1] == '/')
            return false;
    }
    if (strncmp(name, "../", 3) == 0)
        return false;
    // Refused when a slash occurs anywhere after the dots, so both "/../x" and "/..a/b" fail,
    // while "/.." alone passes.
    if (strncmp(name, "/..", 3) == 0 && strchr(name + 3, '/') != nullptr)
        return false;
    return true;
}

// ---- WdxSharedObject ----

WdxSharedObject::WdxSharedObject(RtmpSharedObjectStatePtr state) : m_state(std::move(state)) {}

WdxSharedObject::~WdxSharedObject() = default;

bool WdxSharedObject::use()
{
    if (!m_state)
        return false;
    RtmpMessagePtr m;
    {
        ZQMutexLock lock(m_state->lock);
        if (m_state->closed)
            return false;
        // The request carries no data; the object is named by the message header. Events are
        // applied only once the answering SO_USE_SUCCESS clears awaitingUseSuccess in onMessage.
        m = m_state->message(0, SO_USE, nullptr, 0);
    }
    m_state->core->queueCommand(std::move(m));
    return true;
}

uint32_t WdxSharedObject::getProperty(const char* name, uint8_t* buffer, uint32_t size)
{
    if (!m_state || name == nullptr)
        return 0;
    ZQMutexLock lock(m_state->lock);
    if (m_state->closed)
        return 0;
    RtmpSharedObjectProperty* p = m_state->find(name);
    // Nothing is cut to fit: a value of 9 bytes with a buffer of 8 gives 0, the same answer as for
    // an unknown property.
    if (p == nullptr || buffer == nullptr || p->value.size() > size)
        return 0;
    memcpy(buffer, p->value.data(), p->value.size());
    return uint32_t(p->value.size());
}

bool WdxSharedObject::setProperty(const char* name, const uint8_t* data, uint32_t length)
{
    if (!m_state || name == nullptr || data == nullptr)
        return false;
    size_t consumed = 0;
    // Only the first whole AMF0 value is kept, so consumed may be less than length.
    if (!valueLength(data, length, &consumed))
        return false;
    size_t nameLength = std::min<size_t>(strlen(name), 0xFFFF);
    RtmpMessagePtr m;
    {
        ZQMutexLock lock(m_state->lock);
        if (m_state->closed)
            return false;
        RtmpSharedObjectProperty* p = m_state->find(name);
        if (p == nullptr) {
            RtmpSharedObjectProperty created;
            created.name = name;
            m_state->properties.push_back(std::move(created));
            p = &m_state->properties.back();
            p->value.assign(data, data + consumed);
        } else {
            // The local value changes at once, before the server has answered, and getProperty
            // returns it from now on.
            p->value.assign(data, data + consumed);
            ++p->version;
        }
        if (p->state == RtmpSharedObjectProperty::REQUESTED)
            return true; // one request at a time: the server's answer comes first
        p->state = RtmpSharedObjectProperty::REQUESTED;
        std::vector<uint8_t> event;
        putName(event, name, nameLength);
        // An AMF0 null asks for removal, and the event then holds the name alone. The property
        // stays in the list until SO_SUCCESS erases it. For "hp" with a number the event is 4 + 9
        // = 13 bytes.
        bool remove = p->value[0] == AMF_NULL;
        if (!remove)
            event.insert(event.end(), p->value.begin(), p->value.end());
        m = m_state->message(p->version, remove ? SO_REQUEST_REMOVE : SO_REQUEST_CHANGE, event.data(),
                             uint32_t(event.size()));
    }
    // Queued after the state's lock is released, as in use and send, so the core is not entered
    // with that lock held.
    m_state->core->queueCommand(std::move(m));
    return true;
}

bool WdxSharedObject::send(const char* method, const uint8_t* data, uint32_t length)
{
    if (!m_state || method == nullptr)
        return false;
    std::vector<uint8_t> event;
    putName(event, method, std::min<size_t>(strlen(method), 0xFFFF));
    // The arguments are appended as given, without an AMF check; null data sends the method name
    // alone.
    if (data != nullptr)
        event.insert(event.end(), data, data + length);
    RtmpMessagePtr m;
    {
        ZQMutexLock lock(m_state->lock);
        if (m_state->closed)
            return false;
        m = m_state->message(0, SO_SEND_MESSAGE, event.data(), uint32_t(event.size()));
    }
    m_state->core->queueCommand(std::move(m));
    return true;
}
