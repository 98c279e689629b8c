#include "control/plqmg_control_http/admin/ZQAdminInfo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

bool ZQAdminInfo::passwordMatches(const ZQString& password) const
{
    const Digest given = digestOf(password);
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
