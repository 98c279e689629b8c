// Channel-security primitives on OpenSSL 3 through its EVP interfaces.
#include "PLQMGUtils/ZQChannelSecurity.h"

#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "PLQMGUtils/ZQAssert.h"

namespace {

// The RFC 2409 second Oakley group, generator 2, as EVP key parameters
// (with the public key when pub is given).
EVP_PKEY* makeGroupKey(const BIGNUM* pub)
{
    EVP_PKEY* key = nullptr;
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (p != nullptr && g != nullptr && build != nullptr && ctx != nullptr && BN_set_word(g, 2) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (pub == nullptr || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub) == 1) &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, pub == nullptr ? EVP_PKEY_KEY_PARAMETERS : EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(g);
    BN_free(p);
    return key;
}

// 2 <= y <= p - 2: 0, 1 and p - 1 give a secret the peer knows.
bool peerKeyInRange(const BIGNUM* y)
{
    BIGNUM* upper = BN_get_rfc2409_prime_1024(nullptr);
    bool ok = upper != nullptr && BN_sub_word(upper, 1) == 1 && BN_cmp(y, upper) < 0 && !BN_is_zero(y) &&
              !BN_is_one(y);
    BN_free(upper);
    return ok;
}

// OpenSSL 3 keeps RC4 in the "legacy" provider. Loading a provider
// explicitly stops the automatic loading of "default", so both are loaded,
// once per process, before the first RC4 context; never unloaded.
const EVP_CIPHER* rc4Cipher()
{
    static const EVP_CIPHER* cipher = [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        return static_cast<const EVP_CIPHER*>(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    }();
    return cipher;
}

EVP_MAC* hmacAlgorithm()
{
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

} // namespace

DiffieHellman::DiffieHellman() : m_key(nullptr)
{
    EVP_PKEY* domain = makeGroupKey(nullptr);
    EVP_PKEY_CTX* ctx = domain != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr) : nullptr;
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_generate(ctx, &key) != 1) {
        DumpAssertMessage(__FILE__, __LINE__);
        key = nullptr;
    }
    m_key = key;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(domain);
}

DiffieHellman::~DiffieHellman()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

bool DiffieHellman::getPublicKey(uint8_t* out, int* length) const
{
    if (m_key == nullptr || out == nullptr || length == nullptr || *length < KEY_SIZE)
        return false;
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(m_key), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1)
        return false;
    bool ok = BN_num_bytes(pub) <= KEY_SIZE && BN_bn2binpad(pub, out, KEY_SIZE) == KEY_SIZE;
    BN_free(pub);
    if (ok)
        *length = KEY_SIZE;
    return ok;
}

bool DiffieHellman::computeSecret(const uint8_t* peerKey, int peerLength, uint8_t* out, int* outLength) const
{
    if (m_key == nullptr || peerKey == nullptr || out == nullptr || outLength == nullptr)
        return false;
    if (peerLength != KEY_SIZE) {
        DumpAssertMessage(__FILE__, __LINE__);
        return false;
    }
    if (*outLength < KEY_SIZE)
        return false;
    BIGNUM* y = BN_bin2bn(peerKey, peerLength, nullptr);
    EVP_PKEY* peer = y != nullptr && peerKeyInRange(y) ? makeGroupKey(y) : nullptr;
    BN_free(y);
    if (peer == nullptr)
        return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(m_key), nullptr);
    uint8_t secret[KEY_SIZE];
    size_t secretLength = sizeof secret;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, secret, &secretLength) == 1 &&
              secretLength > 0 && secretLength <= sizeof secret;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok)
        return false;
    size_t pad = KEY_SIZE - secretLength;
    std::memset(out, 0, pad);
    std::memcpy(out + pad, secret, secretLength);
    OPENSSL_cleanse(secret, sizeof secret);
    *outLength = KEY_SIZE;
    return true;
}

RC4::RC4(const uint8_t* key, int keyLength, bool encrypting)
    : m_encrypting(encrypting), m_context(nullptr), m_key(nullptr), m_keyLength(keyLength < 0 ? 0 : keyLength)
{
    m_key = new uint8_t[m_keyLength > 0 ? m_keyLength : 1];
    if (m_keyLength > 0)
        std::memcpy(m_key, key, m_keyLength);
    const EVP_CIPHER* cipher = rc4Cipher();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int used = m_keyLength < 16 ? m_keyLength : 16;
    bool ok = cipher != nullptr && ctx != nullptr && used > 0 &&
              EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypting ? 1 : 0, nullptr) == 1 &&
              (used == 16 || EVP_CIPHER_CTX_set_key_length(ctx, used) == 1) &&
              EVP_CipherInit_ex2(ctx, nullptr, m_key, nullptr, encrypting ? 1 : 0, nullptr) == 1;
    if (!ok) {
        DumpAssertMessage(__FILE__, __LINE__);
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
    }
    m_context = ctx;
}

RC4::~RC4()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_context));
    OPENSSL_cleanse(m_key, m_keyLength > 0 ? m_keyLength : 1);
    delete[] m_key;
}

bool RC4::run(const uint8_t* in, int length, uint8_t* out, int* outLength)
{
    if (m_context == nullptr || outLength == nullptr || length < 0 || *outLength < length)
        return false;
    int n = 0;
    if (length > 0 && EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(m_context), out, &n, in, length) != 1)
        return false;
    *outLength = n;
    return true;
}

bool RC4::encrypt(const uint8_t* in, int length, uint8_t* out, int* outLength)
{
    return m_encrypting && run(in, length, out, outLength);
}

bool RC4::decrypt(const uint8_t* in, int length, uint8_t* out, int* outLength)
{
    return !m_encrypting && run(in, length, out, outLength);
}

bool CalcHMACSHA256(const void* data, size_t dataLength, const void* key, size_t keyLength, uint8_t* out)
{
    static const uint8_t kNoKey = 0;
    EVP_MAC* mac = hmacAlgorithm();
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t n = 0;
    // A null key would mean "the previous key" to OpenSSL.
    const void* k = keyLength > 0 ? key : &kNoKey;
    bool ok = ctx != nullptr &&
              EVP_MAC_init(ctx, static_cast<const unsigned char*>(k), keyLength, params) == 1 &&
              EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), dataLength) == 1 &&
              EVP_MAC_final(ctx, out, &n, 32) == 1 && n == 32;
    EVP_MAC_CTX_free(ctx);
    if (!ok)
        DumpAssertMessage(__FILE__, __LINE__);
    return ok;
}

void GetRandomBytes(void* buffer, size_t count)
{
    if (count > 0 && RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(count)) != 1)
        DumpAssertMessage(__FILE__, __LINE__);
}

void ReleaseThreadCryptoState()
{
    OPENSSL_thread_stop();
}

AES128CTR::AES128CTR(const uint8_t* key, const uint8_t* counter, bool flag)
    : m_flag(flag), m_schedule(nullptr), m_counter{}, m_keystream{}, m_position(0)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        DumpAssertMessage(__FILE__, __LINE__);
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
    }
    m_schedule = ctx;
    std::memcpy(m_counter, counter, sizeof m_counter);
}

AES128CTR::~AES128CTR()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_schedule));
    OPENSSL_cleanse(m_keystream, sizeof m_keystream);
}

void AES128CTR::process(const uint8_t* in, uint8_t* out, size_t count)
{
    process(in, out, count, m_schedule, m_counter, m_keystream, &m_position);
}

void AES128CTR::process(const uint8_t* in, uint8_t* out, size_t count, void* schedule, uint8_t* counter,
                        uint8_t* keystream, unsigned* position)
{
    if (in == nullptr || out == nullptr || position == nullptr || *position >= 16 || schedule == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    EVP_CIPHER_CTX* ctx = static_cast<EVP_CIPHER_CTX*>(schedule);
    unsigned pos = *position;
    for (size_t i = 0; i < count; ++i) {
        if (pos == 0) {
            int n = 0;
            if (EVP_EncryptUpdate(ctx, keystream, &n, counter, 16) != 1 || n != 16) {
                DumpAssertMessage(__FILE__, __LINE__);
                return;
            }
            for (int b = 15; b >= 0; --b)
                if (++counter[b] != 0)
                    break;
        }
        out[i] = in[i] ^ keystream[pos];
        pos = (pos + 1) % 16;
    }
    *position = pos;
}
