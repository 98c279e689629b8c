// Digest authentication (RFC 2617 as SIP uses it): HA1 and response, the
// Authorization header's fields, the realms the gateway answers, and the
// verifier of the gateway's own challenges with the nonces it issues.
//
// Threads: the functions keep no state and run anywhere; a SipNonceVerifier
// guards its table with its own lock (taken after every other SIP lock).
#ifndef KVR_PROTOCOLS_SIP_SIPDIGEST_H
#define KVR_PROTOCOLS_SIP_SIPDIGEST_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class SIPProfiles;

// hex(MD5(user ":" realm ":" password)) into out (32 lower-case digits and
// a NUL). algorithm, nonce and client nonce are not used (no MD5-sess).
void computeDigestHA1(const char* algorithm, const char* userName, const char* realm, const char* password,
                      const char* nonce, const char* clientNonce, char out[33]);
// HA2 = hex(MD5(method ":" uri)). With qop "auth": hex(MD5(HA1 ":" nonce ":"
// nc ":" cnonce ":" qop ":" HA2)); without a qop (null or empty):
// hex(MD5(HA1 ":" nonce ":" HA2)). The entity digest is not used (no
// auth-int).
void computeDigestResponse(const char* ha1, const char* nonce, const char* nonceCount, const char* clientNonce,
                           const char* qop, const char* method, const char* digestUri, const char* entityDigest,
                           char out[33]);
// hex(MD5(bytes)) of exactly length bytes.
std::string md5Hex(const void* bytes, size_t length);
// Equal texts, compared in time that depends on the lengths only.
bool digestEquals(const std::string& a, const std::string& b);

// The fields of a Digest Authorization header, quotes removed.
struct DigestCredentials {
    std::string userName;
    std::string realm;
    std::string nonce;
    std::string uri;
    std::string response;
    std::string algorithm;
    std::string qop;
    std::string nonceCount;
    std::string clientNonce;
};
// False when the value is not "Digest" followed by name=value pairs.
bool parseDigestCredentials(const std::string& value, DigestCredentials& out);

// Whether the profile's credentials may answer a challenge for realm: the
// realm equals its SIP domain or the host of its remote address (case
// ignored); any realm when both are empty.
bool realmAccepted(const SIPProfiles& profile, const std::string& realm);

// The gateway's nonces: base64 of {issue time (8 bytes, ms), 16 random
// bytes, HMAC-SHA256 of both under a key drawn at construction}. Accepted
// nonces are remembered with their highest nonce count, in a table bounded
// by size and age; a nonce pushed out of the table before its age ran out is
// no longer accepted.
class SipNonceVerifier {
public:
    enum Result {
        NONCE_OK = 0,
        NONCE_STALE = 1,    // genuine but too old: challenge again with stale=true
        NONCE_BAD = 2,      // not one of ours
        NONCE_REPLAYED = 3, // nonce count not above the last accepted, or a second use without qop
    };
    static const long long kMaxAgeMs = 300000;
    static const size_t kMaxEntries = 8192;

    explicit SipNonceVerifier(size_t maxEntries = kMaxEntries, long long maxAgeMs = kMaxAgeMs);
    SipNonceVerifier(const SipNonceVerifier&) = delete;
    SipNonceVerifier& operator=(const SipNonceVerifier&) = delete;

    std::string issue(long long nowMs);
    // Checks origin and age only.
    Result check(const std::string& nonce, long long nowMs) const;
    // Checks as check, then the nonce count (hex, required with qop) and
    // records the use when it is accepted. Call only after the response
    // matched.
    Result accept(const std::string& nonce, bool withQop, const std::string& nonceCount, long long nowMs);
    size_t size() const;

private:
    struct Entry {
        long long issued = 0;
        uint64_t lastCount = 0;
    };
    bool decode(const std::string& nonce, long long& issued) const;
    void expire(long long nowMs);

    uint8_t m_key[32];
    size_t m_maxEntries;
    long long m_maxAgeMs;
    mutable ZQThreadOnlyMutex m_mutex;
    std::map<std::string, Entry> m_used;
    std::deque<std::pair<long long, std::string>> m_order; // acceptance order
    long long m_floor = -1; // nonces issued at or before it are refused
};

#endif
