// Channel-security primitives over OpenSSL's libcrypto, for the digest
// handshake and the encrypted variant of the chunk stream: Diffie-Hellman
// on the RFC 2409 1024-bit group with generator 2 (keys and secrets as
// 128-byte big-endian values), RC4 (separate encrypting and decrypting
// objects), HMAC-SHA256, random bytes, and AES-128 in counter mode.
//
// No exception leaves these classes; failures are results (false) or
// assertion reports. No lock inside: one object is used by one thread at a
// time (the connection's writer or reader). CalcHMACSHA256 and
// GetRandomBytes keep no state and may run on any thread.
#ifndef KVR_PLQMGUTILS_ZQCHANNELSECURITY_H
#define KVR_PLQMGUTILS_ZQCHANNELSECURITY_H

#include <cstddef>
#include <cstdint>

class DiffieHellman {
public:
    // Size of the group, of public keys and of secrets.
    static const int KEY_SIZE = 128;

    // Generates a key pair; a failure is reported as an assertion and
    // leaves an object whose operations fail.
    DiffieHellman();
    virtual ~DiffieHellman();
    DiffieHellman(const DiffieHellman&) = delete;
    DiffieHellman& operator=(const DiffieHellman&) = delete;

    // Writes the public key as exactly 128 bytes (zero bytes first when it
    // is shorter) and sets *length to 128. False without a key pair or when
    // *length is below 128 (nothing written).
    [[nodiscard]] bool getPublicKey(uint8_t* out, int* length) const;
    // Writes the shared secret with the peer's public key as exactly 128
    // bytes, left-padded with zeros, and sets *outLength to 128. False
    // without a key pair, for a peer key that is not 128 bytes long (also
    // reported) or outside 2 .. p - 2 (so a peer cannot force a known
    // secret), when *outLength is below 128, or when OpenSSL refuses.
    [[nodiscard]] bool computeSecret(const uint8_t* peerKey, int peerLength, uint8_t* out, int* outLength) const;

private:
    // EVP_PKEY of the key pair; null when its creation failed.
    void* m_key;
};

class RC4 {
public:
    // Initialises the cipher with the key (its first 16 bytes; a shorter
    // key is used at its own length) for one direction; a failure is
    // reported as an assertion and the object's operations then fail.
    RC4(const uint8_t* key, int keyLength, bool encrypting);
    virtual ~RC4();
    RC4(const RC4&) = delete;
    RC4& operator=(const RC4&) = delete;

    // Runs the keystream over the input into out (which may be the input
    // itself) and sets *outLength. Successive calls continue the keystream.
    // False for an object of the other direction, when *outLength is below
    // length, or when OpenSSL fails (its state is then as OpenSSL left it).
    [[nodiscard]] bool encrypt(const uint8_t* in, int length, uint8_t* out, int* outLength);
    [[nodiscard]] bool decrypt(const uint8_t* in, int length, uint8_t* out, int* outLength);
    const uint8_t* getKey() const { return m_key; }
    int getKeyLen() const { return m_keyLength; }

private:
    bool run(const uint8_t* in, int length, uint8_t* out, int* outLength);

    bool m_encrypting;
    // EVP_CIPHER_CTX; null when it could not be made.
    void* m_context;
    uint8_t* m_key;
    int m_keyLength;
};

// HMAC with SHA-256 of data under key into out (32 bytes). False (also
// reported) when OpenSSL fails or the digest is not 32 bytes long.
bool CalcHMACSHA256(const void* data, size_t dataLength, const void* key, size_t keyLength, uint8_t* out);

// Fills buffer from OpenSSL's default random generator; a failure is
// reported as an assertion.
void GetRandomBytes(void* buffer, size_t count);
// Frees what the crypto library keeps for the calling thread (its random
// generator). A thread whose end another thread waits for calls it before it
// reports that end: the library would otherwise free it only after the
// report, perhaps after the process has begun to exit.
void ReleaseThreadCryptoState();

class AES128CTR {
public:
    // AES-128 encryption key from key (16 bytes), counter = the 16-byte
    // initial block, position 0; a failed key setup is reported.
    AES128CTR(const uint8_t* key, const uint8_t* counter, bool flag);
    virtual ~AES128CTR();
    AES128CTR(const AES128CTR&) = delete;
    AES128CTR& operator=(const AES128CTR&) = delete;

    // XORs count bytes of in with the keystream into out (in and out may
    // be the same buffer).
    void process(const uint8_t* in, uint8_t* out, size_t count);
    unsigned getPosition() const { return m_position; }
    bool getFlag() const { return m_flag; }

    // The counter-mode step on explicit state: at position 0 the counter
    // is encrypted into the keystream block and incremented as one 128-bit
    // big-endian number; each byte is XORed with keystream[position];
    // position = (position + 1) mod 16. in, out and position must be given
    // and the position below 16 (reported otherwise, nothing done).
    static void process(const uint8_t* in, uint8_t* out, size_t count, void* schedule, uint8_t* counter,
                        uint8_t* keystream, unsigned* position);

private:
    bool m_flag;
    // EVP_CIPHER_CTX of AES-128-ECB encryption: the key schedule.
    void* m_schedule;
    uint8_t m_counter[16];
    uint8_t m_keystream[16];
    unsigned m_position;
};

#endif
