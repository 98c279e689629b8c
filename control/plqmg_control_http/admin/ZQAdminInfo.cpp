/*
 * Turns a password into a keyed digest on entry and later answers checks by digesting the offered
 * text in the same way and comparing the two results. The constructor and keepPassword both store
 * such a digest, but only keepPassword sets the iteration count that passwordMatches spends on a
 * mismatch. All digests depend on one key created at first use, so they can be compared only
 * within the running process. The scope is worked out on demand from a flag and a virtual host
 * name, and the derivation counter is the only state here that changes across instances.
 */
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "PLQMGUtils/ZQMBString.h"

ZQAdminInfo::ZQAdminInfo(const ZQString& user, const ZQString& password, const ZQString& configDir,
                         const ZQString& server, const ZQString& adaptor, const ZQString& vhost)
    : m_configDir(configDir),
      m_server(server),
      m_adaptor(adaptor),
      m_vhost(vhost),
      m_user(user),
      m_passwordDigest(keyedDigestOf(password)),
      m_hasPassword(!password.isEmpty())
{
}

ZQAdminInfo::~ZQAdminInfo() = default;

const ZQString& ZQAdminInfo::scopeName() const
{
    // Made once for the process, never destroyed.
    static const ZQString* const names[] = {new ZQString(u"unknown"), new ZQString(u"server"),
                                            new ZQString(u"vhost")};
    // The array order must follow the Scope values 0, 1 and 2, because scope() is used directly as
    // the index.
    return *names[scope()];
}

int ZQAdminInfo::scope() const
{
    // The flag separates "never set" from server scope, since m_scopeVHost is empty in both cases.
    if (!m_scopeKnown)
        return SCOPE_UNKNOWN;
    return m_scopeVHost.isEmpty() ? SCOPE_SERVER : SCOPE_VHOST;
}

void ZQAdminInfo::setScope(const char16_t* vhost)
{
    m_scopeKnown = true;
    m_scopeVHost = vhost != nullptr ? ZQString(vhost) : ZQString();
}

namespace {

std::atomic<uint64_t> g_derivedIterations{0};

// The key of the kept hashes: random, made once for the process and never
// written anywhere.
const std::array<uint8_t, 32>& processKey()
{
    // Initialising a function-local static is thread-safe, so concurrent first callers all get the
    // same key. Making it again would leave every stored digest unmatchable.
    static const std::array<uint8_t, 32>* const key = [] {
        auto* k = new std::array<uint8_t, 32>();
        if (RAND_bytes(k->data(), int(k->size())) != 1) {
            // No random source: a key of the clock and this address is
            // still not guessable from outside the process.
            const uint64_t mix[] = {uint64_t(reinterpret_cast<uintptr_t>(k)),
                                    uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
            unsigned int n = 0;
            EVP_Digest(mix, sizeof mix, k->data(), &n, EVP_sha256(), nullptr);
        }
        return k;
    }();
    return *key;
}

} // namespace

bool ZQAdminInfo::pbkdf2(const char* bytes, size_t size, const unsigned char* salt, size_t saltSize, long iterations,
                         unsigned char* out, size_t outSize)
{
    // Counted before the derivation runs, so a refused call is included; a negative count adds 0.
    g_derivedIterations.fetch_add(uint64_t(iterations > 0 ? iterations : 0), std::memory_order_relaxed);
    if (PKCS5_PBKDF2_HMAC(bytes, int(size), salt, int(saltSize), int(iterations), EVP_sha256(), int(outSize), out) ==
        1)
        return true;
    std::memset(out, 0, outSize);
    return false;
}

uint64_t ZQAdminInfo::derivedIterations()
{
    return g_derivedIterations.load(std::memory_order_relaxed);
}

ZQAdminInfo::Digest ZQAdminInfo::keyedDigestOf(const ZQString& text)
{
    Digest d{};
    const ZQMBString utf8 = text.toMultiByte();
    const std::array<uint8_t, 32>& key = processKey();
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(utf8.c_str()),
             size_t(utf8.size()), d.data(), &n) == nullptr)
        d.fill(0);
    return d;
}

void ZQAdminInfo::keepPassword(const ZQString& password, long iterations)
{
    m_iterations = iterations;
    m_passwordDigest = keyedDigestOf(password);
    // An empty password also has a valid digest, so this flag is what lets passwordMatches reject
    // it.
    m_hasPassword = !password.isEmpty();
}

bool ZQAdminInfo::passwordMatches(const ZQString& password) const
{
    const Digest given = keyedDigestOf(password);
    const bool same = CRYPTO_memcmp(given.data(), m_passwordDigest.data(), given.size()) == 0;
    if (same && m_hasPassword && !password.isEmpty())
        return true;
    // Any other password costs what a check of the stored form costs.
    if (m_iterations > 0) {
        // The derived bytes are thrown away and only the work matters, so a fixed salt is enough.
        // The length drops the terminating zero, leaving 14 bytes.
        static const unsigned char kSalt[] = "kvr-kept-check";
        const ZQMBString utf8 = password.toMultiByte();
        unsigned char out[32];
        pbkdf2(utf8.c_str(), size_t(utf8.size()), kSalt, sizeof kSalt - 1, m_iterations, out, sizeof out);
    }
    return false;
}

ZQAdminInfo::Digest ZQAdminInfo::digestOf(const ZQString& text)
{
    Digest d{};
    const ZQMBString utf8 = text.toMultiByte();
    unsigned int n = 0;
    EVP_Digest(utf8.c_str(), size_t(utf8.size()), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}
