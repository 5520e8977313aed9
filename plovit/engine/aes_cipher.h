#ifndef PLOVIT_ENGINE_AES_CIPHER_H
#define PLOVIT_ENGINE_AES_CIPHER_H

#include <cstddef>
#include <cstdint>

// WinZip AES: keys from PBKDF2-HMAC-SHA1 over a per-entry salt, AES in a
// little-endian counter mode, and an HMAC-SHA1 code over the encrypted data.
// The primitives are OpenSSL's; this file only arranges them as the format does.

enum {
    AES_STRENGTH_128 = 1,
    AES_STRENGTH_192 = 2,
    AES_STRENGTH_256 = 3,
    AES_VERIFIER_SIZE = 2,
    AES_CODE_SIZE = 10,
    AES_MAX_SALT_SIZE = 16,
    AES_KEY_ITERATIONS = 1000
};

// Salt bytes for a strength (8, 12 or 16), 0 for a strength the format lacks.
uint32_t aes_salt_size(int strength);

struct aes_cipher;

// Derives the keys for password and salt (aes_salt_size(strength) bytes) and
// gives the 2-byte password verifier. Null for an unknown strength or when
// memory or the library fails. The cipher encrypts or decrypts, not both.
aes_cipher *aes_cipher_begin(int strength, const char *password, const unsigned char *salt,
                             unsigned char *verifier);
// Transform in place, in any split; the code covers the encrypted bytes.
// ZA_OK or ZA_INTERNAL_ERROR.
int aes_cipher_encrypt(aes_cipher *cipher, unsigned char *bytes, uint32_t count);
int aes_cipher_decrypt(aes_cipher *cipher, unsigned char *bytes, uint32_t count);
// The 10-byte authentication code of the bytes seen so far. ZA_OK or ZA_INTERNAL_ERROR.
int aes_cipher_code(aes_cipher *cipher, unsigned char *code);
// A cipher that goes on from where this one stands, apart from it: a reader
// that cannot tell yet where the encrypted bytes end keeps one to go back
// to, or takes the code of the bytes so far from one. Null when memory or
// the library fails.
aes_cipher *aes_cipher_copy(const aes_cipher *cipher);
// Whether two codes agree, in time that does not depend on where they differ.
bool aes_codes_match(const unsigned char *code1, const unsigned char *code2);
// Wipes the keys and releases the cipher; null is accepted.
void aes_cipher_end(aes_cipher *cipher);

// PBKDF2-HMAC-SHA1; 1 on success, 0 on failure.
int aes_derive_keys(const char *password, size_t password_length, const unsigned char *salt,
                    size_t salt_length, int iterations, unsigned char *out, size_t out_length);

// Fills out with bytes from the operating system's secure random source.
void aes_random_salt(unsigned char *out, uint32_t count);

#endif
