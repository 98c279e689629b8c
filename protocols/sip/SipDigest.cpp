#include "protocols/sip/SipDigest.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipProfile.h"

namespace {

const size_t kNonceBytes = 8 + 16 + 32;

void toHex(const unsigned char* digest, char out[33])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    out[32] = '\0';
}

void md5Hex(const std::string& text, char out[33])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        std::memset(out, 0, 33);
        return;
    }
    toHex(digest, out);
}

std::string text(const char* s)
{
    return s != nullptr ? std::string(s) : std::string();
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

void computeDigestHA1(const char*, const char* userName, const char* realm, const char* password, const char*,
                      const char*, char out[33])
{
    md5Hex(text(userName) + ":" + text(realm) + ":" + text(password), out);
}

void computeDigestResponse(const char* ha1, const char* nonce, const char* nonceCount, const char* clientNonce,
                           const char* qop, const char* method, const char* digestUri, const char*, char out[33])
{
    char ha2[33];
    md5Hex(text(method) + ":" + text(digestUri), ha2);
    std::string h1 = text(ha1).substr(0, 32);
    if (qop != nullptr && *qop != '\0')
        md5Hex(h1 + ":" + text(nonce) + ":" + text(nonceCount) + ":" + text(clientNonce) + ":" + qop + ":" + ha2,
               out);
    else
        md5Hex(h1 + ":" + text(nonce) + ":" + ha2, out);
}

std::string md5Hex(const void* bytes, size_t length)
{
    char out[33];
    md5Hex(std::string(static_cast<const char*>(bytes), length), out);
    return out;
}

bool digestEquals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool parseDigestCredentials(const std::string& value, DigestCredentials& out)
{
    out = DigestCredentials();
    size_t pos = value.find_first_not_of(" \t");
    if (pos == std::string::npos || lower(value.substr(pos, 6)) != "digest")
        return false;
    pos += 6;
    if (pos >= value.size() || (value[pos] != ' ' && value[pos] != '\t'))
        return false;
    bool any = false;
    while (pos < value.size()) {
        pos = value.find_first_not_of(" \t\r\n,", pos);
        if (pos == std::string::npos)
            break;
        size_t eq = value.find('=', pos);
        if (eq == std::string::npos)
            return false;
        std::string name = value.substr(pos, eq - pos);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        name = lower(name);
        pos = value.find_first_not_of(" \t", eq + 1);
        if (pos == std::string::npos)
            return false;
        std::string v;
        if (value[pos] == '"') {
            size_t i = pos + 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                v += value[i];
            }
            if (i >= value.size())
                return false;
            pos = i + 1;
        } else {
            size_t end = value.find_first_of(", \t", pos);
            if (end == std::string::npos)
                end = value.size();
            v = value.substr(pos, end - pos);
            pos = end;
        }
        if (name.empty())
            return false;
        any = true;
        if (name == "username")
            out.userName = v;
        else if (name == "realm")
            out.realm = v;
        else if (name == "nonce")
            out.nonce = v;
        else if (name == "uri")
            out.uri = v;
        else if (name == "response")
            out.response = v;
        else if (name == "algorithm")
            out.algorithm = v;
        else if (name == "qop")
            out.qop = v;
        else if (name == "nc")
            out.nonceCount = v;
        else if (name == "cnonce")
            out.clientNonce = v;
    }
    return any;
}

bool realmAccepted(const SIPProfiles& profile, const std::string& realm)
{
    std::string domain = lower(toBytes(profile.sipDomain));
    std::string host = lower(toBytes(profile.getRemoteAddressPart(1)));
    if (domain.empty() && host.empty())
        return true;
    std::string r = lower(realm);
    return (!domain.empty() && r == domain) || (!host.empty() && r == host);
}

// ---------------------------------------------------------------- nonces

SipNonceVerifier::SipNonceVerifier(size_t maxEntries, long long maxAgeMs)
    : m_maxEntries(maxEntries > 0 ? maxEntries : 1), m_maxAgeMs(maxAgeMs)
{
    GetRandomBytes(m_key, sizeof m_key);
}

std::string SipNonceVerifier::issue(long long nowMs)
{
    unsigned char raw[kNonceBytes];
    uint64_t t = static_cast<uint64_t>(nowMs);
    for (int i = 0; i < 8; ++i)
        raw[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
    GetRandomBytes(raw + 8, 16);
    if (!CalcHMACSHA256(raw, 24, m_key, sizeof m_key, raw + 24))
        return std::string();
    Base64 codec(true);
    int length = static_cast<int>(kNonceBytes);
    char* encoded = codec.encode(raw, &length);
    if (encoded == nullptr)
        return std::string();
    std::string result(encoded, static_cast<size_t>(length));
    std::free(encoded);
    return result;
}

bool SipNonceVerifier::decode(const std::string& nonce, long long& issued) const
{
    // Exactly the text issue writes: 76 characters of the standard alphabet
    // with one '=' at the end.
    if (nonce.size() != 76 || nonce.back() != '=')
        return false;
    for (size_t i = 0; i + 1 < nonce.size(); ++i) {
        if (Base64::lookup(nonce[i]) >= 64)
            return false;
    }
    Base64 codec(true);
    int size = 0;
    unsigned char* raw = codec.decode(nonce.c_str(), &size);
    if (raw == nullptr)
        return false;
    bool ok = size == static_cast<int>(kNonceBytes);
    uint8_t mac[32];
    if (ok)
        ok = CalcHMACSHA256(raw, 24, m_key, sizeof m_key, mac) && CRYPTO_memcmp(mac, raw + 24, 32) == 0;
    if (ok) {
        uint64_t t = 0;
        for (int i = 0; i < 8; ++i)
            t = (t << 8) | raw[i];
        issued = static_cast<long long>(t);
    }
    std::free(raw);
    return ok;
}

SipNonceVerifier::Result SipNonceVerifier::check(const std::string& nonce, long long nowMs) const
{
    long long issued = 0;
    if (!decode(nonce, issued))
        return NONCE_BAD;
    if (issued > nowMs + 1000)
        return NONCE_BAD;
    if (nowMs - issued >= m_maxAgeMs)
        return NONCE_STALE;
    return NONCE_OK;
}

void SipNonceVerifier::expire(long long nowMs)
{
    while (!m_order.empty()) {
        bool old = nowMs - m_order.front().first >= m_maxAgeMs;
        if (!old && m_used.size() < m_maxEntries)
            break;
        auto it = m_used.find(m_order.front().second);
        if (it != m_used.end()) {
            if (!old && it->second.issued > m_floor)
                m_floor = it->second.issued;
            m_used.erase(it);
        }
        m_order.pop_front();
    }
}

SipNonceVerifier::Result SipNonceVerifier::accept(const std::string& nonce, bool withQop,
                                                  const std::string& nonceCount, long long nowMs)
{
    Result r = check(nonce, nowMs);
    if (r != NONCE_OK)
        return r;
    uint64_t count = 0;
    if (withQop) {
        if (nonceCount.empty() || nonceCount.size() > 8)
            return NONCE_REPLAYED;
        for (char c : nonceCount) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return NONCE_REPLAYED;
        }
        count = std::strtoull(nonceCount.c_str(), nullptr, 16);
        if (count == 0)
            return NONCE_REPLAYED;
    }
    ZQMutexLock lock(m_mutex);
    expire(nowMs);
    auto it = m_used.find(nonce);
    if (it != m_used.end()) {
        // Without qop a nonce serves once; with it the count must grow.
        if (!withQop || count <= it->second.lastCount)
            return NONCE_REPLAYED;
        it->second.lastCount = count;
        return NONCE_OK;
    }
    long long issued = 0;
    (void)decode(nonce, issued);
    if (issued <= m_floor)
        return NONCE_STALE;
    Entry entry;
    entry.issued = issued;
    entry.lastCount = withQop ? count : UINT64_MAX;
    m_used[nonce] = entry;
    m_order.emplace_back(nowMs, nonce);
    return NONCE_OK;
}

size_t SipNonceVerifier::size() const
{
    ZQMutexLock lock(m_mutex);
    return m_used.size();
}
