#include "control/plqmg_control_http/admin/ZQAdminInfo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "PLQMGUtils/ZQMBString.h"

ZQAdminInfo::ZQAdminInfo(const ZQString& user, const ZQString& password, const ZQString& configDir,
                         const ZQString& server, const ZQString& adaptor, const ZQString& vhost)
    : m_configDir(configDir),
      m_server(server),
      m_adaptor(adaptor),
      m_vhost(vhost),
      m_user(user),
      m_passwordDigest(digestOf(password)),
      m_hasPassword(!password.isEmpty())
{
}

ZQAdminInfo::~ZQAdminInfo() = default;

const ZQString& ZQAdminInfo::scopeName() const
{
    // Made once for the process, never destroyed.
    static const ZQString* const names[] = {new ZQString(u"unknown"), new ZQString(u"server"),
                                            new ZQString(u"vhost")};
    return *names[scope()];
}

int ZQAdminInfo::scope() const
{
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

ZQAdminInfo::Digest derive(const ZQString& text, const std::array<uint8_t, 16>& salt, long iterations)
{
    if (iterations <= 0)
        return ZQAdminInfo::digestOf(text);
    ZQAdminInfo::Digest d{};
    const ZQMBString utf8 = text.toMultiByte();
    if (PKCS5_PBKDF2_HMAC(utf8.c_str(), int(utf8.size()), salt.data(), int(salt.size()), int(iterations),
                          EVP_sha256(), int(d.size()), d.data()) != 1)
        d.fill(0);
    return d;
}

} // namespace

void ZQAdminInfo::keepPassword(const ZQString& password, long iterations)
{
    if (iterations > 0 && RAND_bytes(m_salt.data(), int(m_salt.size())) != 1)
        iterations = 0;
    m_iterations = iterations;
    m_passwordDigest = derive(password, m_salt, iterations);
    m_hasPassword = !password.isEmpty();
}

bool ZQAdminInfo::passwordMatches(const ZQString& password) const
{
    const Digest given = derive(password, m_salt, m_iterations);
    const bool same = CRYPTO_memcmp(given.data(), m_passwordDigest.data(), given.size()) == 0;
    return same && m_hasPassword && !password.isEmpty();
}

ZQAdminInfo::Digest ZQAdminInfo::digestOf(const ZQString& text)
{
    Digest d{};
    const ZQMBString utf8 = text.toMultiByte();
    unsigned int n = 0;
    EVP_Digest(utf8.c_str(), size_t(utf8.size()), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}
