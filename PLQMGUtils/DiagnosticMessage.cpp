// Diagnostic messages, the catalogue wrappers and the run-once utility.
#include "PLQMGUtils/DiagnosticMessage.h"

#include <atomic>
#include <map>
#include <mutex>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

namespace {

// Marks a flag whose initialiser has run.
constexpr int32_t kOnceDone = static_cast<int32_t>(0xC15730E2u);

// The parameters as the formatter takes them, each cut to 1023 units; the
// cut copies live as long as this object. Messages carry at most four
// parameters in practice, so those need no allocation here.
class InsertList {
public:
    explicit InsertList(const std::vector<ZQString>& values) : m_count(values.size())
    {
        const char16_t** args = m_inline;
        if (m_count > kInline) {
            m_heap.resize(m_count);
            args = m_heap.data();
        }
        for (size_t i = 0; i < m_count; ++i) {
            const ZQString& v = values[i];
            if (v.length() > ZQMessageCatalogue::MAX_INSERT_LENGTH) {
                if (m_cut.empty())
                    m_cut.reserve(m_count); // pointers into it must stay valid
                m_cut.push_back(v.substring(ZQMessageCatalogue::MAX_INSERT_LENGTH));
                args[i] = m_cut.back().c_str();
            } else {
                args[i] = v.c_str();
            }
        }
        m_args = args;
    }
    InsertList(const InsertList&) = delete;
    InsertList& operator=(const InsertList&) = delete;

    ZQString format(const ZQString& templ) const
    {
        // Without parameters inserts stay in the text as written.
        if (m_count == 0)
            return ZQMessageCatalogue::format(templ.c_str(), nullptr, 0);
        return ZQMessageCatalogue::format(templ.c_str(), m_args, static_cast<int>(m_count));
    }

private:
    static const size_t kInline = 8;
    size_t m_count;
    const char16_t* m_inline[kInline] = {};
    std::vector<const char16_t*> m_heap;
    std::vector<ZQString> m_cut;
    const char16_t* const* m_args = nullptr;
};

ZQString catalogueText(int id)
{
    const ZQString* text = ZQMessageCatalogue::lookup(id);
    return text != nullptr ? *text : ZQString();
}

// Creates the guard mutex of a catalogue once and hands it to its caller.
// The mutex is never deleted: threads may still log while the process exits.
class LocalOnce : public plq::util::hidden::IOnce {
public:
    explicit LocalOnce(ZQThreadOnlyMutex** target) : m_target(target) {}
    void operator()() override { *m_target = new ZQThreadOnlyMutex(false); }

private:
    ZQThreadOnlyMutex** m_target;
};

// Creates a catalogue once, under a guard mutex made through callOnce.
template <class Make>
IResourceMap* catalogueOnce(IResourceMap*& slot, int32_t& flag, ZQThreadOnlyMutex*& guard, Make make)
{
    std::atomic_ref<IResourceMap*> published(slot);
    if (IResourceMap* map = published.load(std::memory_order_acquire))
        return map;
    LocalOnce once(&guard);
    plq::util::callOnce(flag, once);
    ZQMutexLock lock(*guard);
    if (published.load(std::memory_order_relaxed) == nullptr)
        published.store(make(), std::memory_order_release);
    return slot;
}

int32_t g_mapOnceFlag = 0;
ZQThreadOnlyMutex* g_mapGuard = nullptr;
int32_t g_defaultOnceFlag = 0;
ZQThreadOnlyMutex* g_defaultGuard = nullptr;

} // namespace

// ---- DiagnosticMessage

IResourceMap* DiagnosticMessage::m_map = nullptr;

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id)
    : m_id(id), m_severity(severity), m_facility(facility)
{
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a)
    : m_id(id), m_severity(severity), m_facility(facility), m_values{a}
{
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, ZQString&& a)
    : m_id(id), m_severity(severity), m_facility(facility)
{
    m_values.push_back(std::move(a));
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a,
                                     const ZQString& b)
    : m_id(id), m_severity(severity), m_facility(facility), m_values{a, b}
{
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a,
                                     const ZQString& b, const ZQString& c)
    : m_id(id), m_severity(severity), m_facility(facility), m_values{a, b, c}
{
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a,
                                     const ZQString& b, const ZQString& c, const ZQString& d)
    : m_id(id), m_severity(severity), m_facility(facility), m_values{a, b, c, d}
{
}

DiagnosticMessage::DiagnosticMessage(Severity severity, int facility, int id, const std::vector<ZQString>& values)
    : m_id(id), m_severity(severity), m_facility(facility), m_values(values)
{
}

DiagnosticMessage::DiagnosticMessage(const DiagnosticMessage& other)
    : m_id(other.m_id), m_severity(other.m_severity), m_facility(other.m_facility), m_values(other.m_values)
{
}

DiagnosticMessage& DiagnosticMessage::operator=(const DiagnosticMessage& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

DiagnosticMessage::~DiagnosticMessage() = default;

void DiagnosticMessage::copyFrom(const DiagnosticMessage& other)
{
    m_id = other.m_id;
    m_severity = other.m_severity;
    m_facility = other.m_facility;
    m_values = other.m_values;
}

const ZQString DiagnosticMessage::getUnformatted() const
{
    return getMap().getString(m_id);
}

const ZQString DiagnosticMessage::getString() const
{
    // The plain-text message (every gateway log line) renders its one
    // parameter as it is when its catalogue text is "%1", which is read
    // once: the text up to its first zero unit, as the formatter copies it.
    static const int kPlainText = 0x40000495;
    if (m_id == kPlainText && m_values.size() == 1 &&
        m_values[0].length() <= ZQMessageCatalogue::MAX_INSERT_LENGTH) {
        static const bool plain = getMap().getString(kPlainText) == ZQString(u"%1");
        if (plain)
            return ZQString(m_values[0].c_str());
    }
    // What Format(getUnformatted()).substitute(m_values) gives, without the
    // template's copy.
    return InsertList(m_values).format(getUnformatted());
}

const ZQString DiagnosticMessage::getFacilityName() const
{
    ZQString name = getMap().getString(m_facility);
    if (name.isEmpty())
        return ZQString::toString(m_facility);
    return name;
}

void DiagnosticMessage::Swap(DiagnosticMessage& other)
{
    std::swap(m_id, other.m_id);
    std::swap(m_severity, other.m_severity);
    std::swap(m_facility, other.m_facility);
    m_values.swap(other.m_values);
}

IResourceMap& DiagnosticMessage::getMap()
{
    return *catalogueOnce(m_map, g_mapOnceFlag, g_mapGuard, [] {
        return new ResourceMap(DiagnosticLogger::Instance()->getLogMessageFileName());
    });
}

// ---- Format

Format::Format(const ZQString& templ) : m_template(templ) {}

Format::Format(const ResourceMap& map, int id) : m_template(const_cast<ResourceMap&>(map).getString(id)) {}

Format::~Format() = default;

const ZQString Format::substitute(const std::vector<ZQString>& values) const
{
    return InsertList(values).format(m_template);
}

// ---- ResourceMap

IResourceMap* ResourceMap::s_defaultModule = nullptr;

ResourceMap::ResourceMap(const ZQString& modulePath) : m_inner(new NTResourceMap(modulePath)) {}

ResourceMap::~ResourceMap()
{
    delete m_inner;
}

const ZQString ResourceMap::getString(int id)
{
    return m_inner->getString(id);
}

const ZQString ResourceMap::apply(int id, const ZQString& a, const ZQString& b, const ZQString& c)
{
    return m_inner->apply(id, a, b, c);
}

const ZQString ResourceMap::apply(int id, const ZQString& a, const ZQString& b)
{
    return m_inner->apply(id, a, b);
}

const ZQString ResourceMap::apply(int id, const ZQString& a)
{
    return m_inner->apply(id, a);
}

const ZQString ResourceMap::apply(int id, const std::vector<ZQString>& values)
{
    return m_inner->apply(id, values);
}

IResourceMap* ResourceMap::getResourceMap(Module)
{
    return catalogueOnce(s_defaultModule, g_defaultOnceFlag, g_defaultGuard,
                         [] { return new ResourceMap(getDefaultMessageModulePath()); });
}

ZQString ResourceMap::getDefaultMessageModulePath()
{
    // Tracing must never fail: without the program's directory the catalogue
    // is named by its file name alone.
    ZQString path;
    try {
        path = plq::util::ZQFileUtil::getCurDir();
        path += u"/";
    } catch (...) {
        path.clear();
    }
    path += u"libKVRCore.so";
    return path;
}

// ---- NTResourceMap

NTResourceMap::NTResourceMap(const ZQString& modulePath) : m_modulePath(modulePath) {}

NTResourceMap& NTResourceMap::operator=(const ZQString& modulePath)
{
    m_modulePath = modulePath;
    return *this;
}

NTResourceMap::~NTResourceMap() = default;

const ZQString NTResourceMap::getString(int id)
{
    ZQString text = catalogueText(id);
    int n = text.length();
    if (n > 2 && text.charAt(n - 2) == u'\r' && text.charAt(n - 1) == u'\n')
        return text.substring(n - 2);
    return text;
}

const ZQString NTResourceMap::apply(int id, const ZQString& a, const ZQString& b, const ZQString& c)
{
    return apply(id, std::vector<ZQString>{a, b, c});
}

const ZQString NTResourceMap::apply(int id, const ZQString& a, const ZQString& b)
{
    return apply(id, std::vector<ZQString>{a, b});
}

const ZQString NTResourceMap::apply(int id, const ZQString& a)
{
    return apply(id, std::vector<ZQString>{a});
}

const ZQString NTResourceMap::apply(int id, const std::vector<ZQString>& values)
{
    return InsertList(values).format(getString(id));
}

// ---- callOnce

void plq::util::callOnce(int32_t& flag, hidden::IOnce& init)
{
    std::atomic_ref<int32_t> done(flag);
    if (done.load(std::memory_order_acquire) == kOnceDone)
        return;
    // One lock per flag, as the named mutex of a flag's address would be; the
    // table only grows (flags are static words) and is never destroyed.
    static std::mutex* tableMutex = new std::mutex;
    static auto* table = new std::map<const void*, std::recursive_mutex*>;
    std::recursive_mutex* flagMutex;
    {
        std::lock_guard<std::mutex> lock(*tableMutex);
        std::recursive_mutex*& slot = (*table)[&flag];
        if (slot == nullptr)
            slot = new std::recursive_mutex;
        flagMutex = slot;
    }
    std::lock_guard<std::recursive_mutex> lock(*flagMutex);
    if (done.load(std::memory_order_acquire) != kOnceDone) {
        init();
        done.exchange(kOnceDone, std::memory_order_acq_rel);
    }
}
