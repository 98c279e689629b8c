// The Milenage functions (TS 35.206) the AKA exports are built on; visible
// to the library's tests, which check f1* and f5* directly.
#ifndef SIPSTACKCFG_SIPSTACKCFGAKA_INTERNAL_H
#define SIPSTACKCFG_SIPSTACKCFGAKA_INTERNAL_H

#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES-128 encryption under one key (E_K); all-zero output if the cipher
// cannot be set up.
class MilenageAes {
public:
    explicit MilenageAes(const uint8_t key[16]);
    ~MilenageAes();
    MilenageAes(const MilenageAes&) = delete;
    MilenageAes& operator=(const MilenageAes&) = delete;
    void encrypt(const uint8_t in[16], uint8_t out[16]);

private:
    EVP_CIPHER_CTX* m_ctx;
};

// OPc = E_K(OP) xor OP.
void milenageOpc(MilenageAes& aes, const uint8_t op[16], uint8_t opc[16]);
// f1 (MAC-A) and f1* (MAC-S); either output may be null.
void milenageF1(MilenageAes& aes, const uint8_t opc[16], const uint8_t rand[16], const uint8_t sqn[6],
                const uint8_t amf[2], uint8_t macA[8], uint8_t macS[8]);
// f2 (RES), f3 (CK), f4 (IK), f5 (AK) and f5* (AK*); any output may be null.
void milenageF2345(MilenageAes& aes, const uint8_t opc[16], const uint8_t rand[16], uint8_t res[8],
                   uint8_t ck[16], uint8_t ik[16], uint8_t ak[6], uint8_t akStar[6]);

#endif
