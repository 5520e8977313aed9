/*
 * Encrypts or decrypts bytes in place by XOR with a keystream made from AES over counter blocks,
 * and keeps an HMAC-SHA1 over the encrypted form. aes_cipher_begin splits one PBKDF2 output into
 * both keys and the verifier; then come the encrypt or decrypt calls in stream order,
 * aes_cipher_code for the code, and aes_cipher_end. The counter, the unused rest of a keystream
 * block and the HMAC state live in the cipher between calls, so a stream may be cut at any byte.
 */
#include "aes_cipher.h"

#include <cstdlib>
#include <cstring>

#include <QRandomGenerator>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "zip_status.h"

struct aes_cipher {
    EVP_CIPHER_CTX *blocks; // AES-ECB over counter blocks: the counter mode's keystream
    EVP_MD_CTX *mac;        // HMAC-SHA1 over the encrypted bytes
    // Reference-counted: a copied cipher shares the key, and each cipher releases its own
    // reference.
    EVP_PKEY *mac_key;
    unsigned char counter[16]; // little-endian, the value of the next keystream block
    unsigned char stream[16];  // keystream of the current block
    uint32_t stream_used;      // bytes of stream already used; 16 when none is left
};

namespace {

const uint32_t kBlock = 16;
// Counter blocks encrypted per library call.
const uint32_t kBatchBlocks = 32;

const EVP_CIPHER *blockCipherFor(int strength) {
    switch (strength) {
    case AES_STRENGTH_128:
        return EVP_aes_128_ecb();
    case AES_STRENGTH_192:
        return EVP_aes_192_ecb();
    case AES_STRENGTH_256:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

uint32_t keySizeFor(int strength) {
    // The format's salt is half as long as its key: 8, 12 and 16 bytes of salt go with keys of 16,
    // 24 and 32 bytes.
    return aes_salt_size(strength) * 2;
}

// The format counts from 1 upwards, least significant byte first, over all 16 bytes.
void stepCounter(unsigned char *counter) {
    for (uint32_t i = 0; i < kBlock; ++i) {
        // A byte that wraps to 0 carries into the next one: FF 00 becomes 00 01, while 01 00
        // becomes 02 00 and stops at once.
        if (++counter[i] != 0)
            break;
    }
}

// Keystream for count whole blocks into out, advancing the counter.
int makeKeystream(aes_cipher *cipher, unsigned char *out, uint32_t blocks) {
    // The counter values are laid out in out first and then encrypted in place, so one library
    // call serves the whole batch.
    for (uint32_t b = 0; b < blocks; ++b) {
        memcpy(out + b * kBlock, cipher->counter, kBlock);
        stepCounter(cipher->counter);
    }
    int produced = 0;
    const int length = static_cast<int>(blocks * kBlock);
    if (EVP_EncryptUpdate(cipher->blocks, out, &produced, out, length) != 1 || produced != length)
        return ZA_INTERNAL_ERROR;
    return ZA_OK;
}

// With no rest from before, 40 bytes take one batch of two blocks (32 bytes) and 8 bytes of a
// fresh block kept in stream; stream_used is then 8, and the next call begins with the other 8.
int applyKeystream(aes_cipher *cipher, unsigned char *bytes, uint32_t count) {
    uint32_t done = 0;
    // What is left of a block begun in an earlier call.
    while (done < count && cipher->stream_used < kBlock)
        bytes[done++] ^= cipher->stream[cipher->stream_used++];
    unsigned char batch[kBatchBlocks * kBlock];
    // A whole block can only be left here once the old rest is used up, so each batch starts on a
    // block boundary of the keystream. A batch is at most 32 blocks, or 512 bytes.
    while (count - done >= kBlock) {
        uint32_t blocks = (count - done) / kBlock;
        if (blocks > kBatchBlocks)
            blocks = kBatchBlocks;
        if (makeKeystream(cipher, batch, blocks) != ZA_OK)
            return ZA_INTERNAL_ERROR;
        for (uint32_t i = 0; i < blocks * kBlock; ++i)
            bytes[done + i] ^= batch[i];
        done += blocks * kBlock;
    }
    if (done < count) {
        if (makeKeystream(cipher, cipher->stream, 1) != ZA_OK)
            return ZA_INTERNAL_ERROR;
        cipher->stream_used = 0;
        while (done < count)
            bytes[done++] ^= cipher->stream[cipher->stream_used++];
    }
    OPENSSL_cleanse(batch, sizeof batch);
    return ZA_OK;
}

int addToCode(aes_cipher *cipher, const unsigned char *bytes, uint32_t count) {
    if (count == 0)
        return ZA_OK;
    return EVP_DigestSignUpdate(cipher->mac, bytes, count) == 1 ? ZA_OK : ZA_INTERNAL_ERROR;
}

bool startPrimitives(aes_cipher *cipher, const EVP_CIPHER *blockCipher, const unsigned char *keys,
                     uint32_t keySize) {
    cipher->blocks = EVP_CIPHER_CTX_new();
    cipher->mac = EVP_MD_CTX_new();
    // The derived bytes hold the AES key first and the HMAC key, of the same size, right after it.
    cipher->mac_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, keys + keySize, keySize);
    if (cipher->blocks == nullptr || cipher->mac == nullptr || cipher->mac_key == nullptr)
        return false;
    // The context is set up to encrypt for both directions, since XOR with the same keystream
    // undoes itself. Padding is off because only whole counter blocks go in. On false, whatever
    // was created stays in the cipher for the caller to release.
    if (EVP_EncryptInit_ex(cipher->blocks, blockCipher, nullptr, keys, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher->blocks, 0) != 1)
        return false;
    return EVP_DigestSignInit(cipher->mac, nullptr, EVP_sha1(), nullptr, cipher->mac_key) == 1;
}

} // namespace

uint32_t aes_salt_size(int strength) {
    switch (strength) {
    case AES_STRENGTH_128:
        return 8;
    case AES_STRENGTH_192:
        return 12;
    case AES_STRENGTH_256:
        return 16;
    default:
        return 0;
    }
}

int aes_derive_keys(const char *password, size_t password_length, const unsigned char *salt,
                    size_t salt_length, int iterations, unsigned char *out, size_t out_length) {
    // Passes on OpenSSL's own result, 1 for success, and not a ZA_ status; out_length may span
    // several keys, as it does in aes_cipher_begin.
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_length), salt,
                             static_cast<int>(salt_length), iterations, EVP_sha1(),
                             static_cast<int>(out_length), out);
}

aes_cipher *aes_cipher_begin(int strength, const char *password, const unsigned char *salt,
                             unsigned char *verifier) {
    const EVP_CIPHER *blockCipher = blockCipherFor(strength);
    if (blockCipher == nullptr || password == nullptr || salt == nullptr)
        return nullptr;
    const uint32_t keySize = keySizeFor(strength);
    // AES key, HMAC key, verifier: at most 32 + 32 + 2 bytes.
    unsigned char keys[2 * 32 + AES_VERIFIER_SIZE];
    // 34 bytes for AES-128 (16 + 16 + 2), 50 for AES-192 and 66 for AES-256, which fills the
    // buffer exactly.
    const uint32_t derived = 2 * keySize + AES_VERIFIER_SIZE;
    if (aes_derive_keys(password, strlen(password), salt, aes_salt_size(strength),
                        AES_KEY_ITERATIONS, keys, derived) != 1)
        return nullptr;
    // Zeroed, so that after a partial start aes_cipher_end finds null for what was not created,
    // which the OpenSSL free functions accept.
    aes_cipher *cipher = static_cast<aes_cipher *>(calloc(1, sizeof(aes_cipher)));
    if (cipher != nullptr) {
        cipher->counter[0] = 1;
        // Marks stream as used up, so the first bytes make a fresh block from counter value 1
        // instead of using the zeroed one.
        cipher->stream_used = kBlock;
        if (!startPrimitives(cipher, blockCipher, keys, keySize)) {
            aes_cipher_end(cipher);
            cipher = nullptr;
        }
    }
    // The verifier is written only when the cipher is ready, and has to be copied out before the
    // derived bytes are wiped; a caller may pass null for it.
    if (cipher != nullptr && verifier != nullptr)
        memcpy(verifier, keys + 2 * keySize, AES_VERIFIER_SIZE);
    OPENSSL_cleanse(keys, sizeof keys);
    return cipher;
}

int aes_cipher_encrypt(aes_cipher *cipher, unsigned char *bytes, uint32_t count) {
    // The XOR comes first so that the code covers the encrypted bytes. After a failure, some of
    // the bytes may already be changed.
    if (cipher == nullptr || applyKeystream(cipher, bytes, count) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    return addToCode(cipher, bytes, count);
}

int aes_cipher_decrypt(aes_cipher *cipher, unsigned char *bytes, uint32_t count) {
    // The reverse order of encrypting: the bytes are still encrypted now, and applyKeystream
    // overwrites them with the plain ones.
    if (cipher == nullptr || addToCode(cipher, bytes, count) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    return applyKeystream(cipher, bytes, count);
}

int aes_cipher_code(aes_cipher *cipher, unsigned char *code) {
    if (cipher == nullptr)
        return ZA_INTERNAL_ERROR;
    unsigned char full[EVP_MAX_MD_SIZE];
    // Goes in as the room in full and comes back as the code's length: 20 bytes for HMAC-SHA1, of
    // which the format keeps the first 10.
    size_t length = sizeof full;
    if (EVP_DigestSignFinal(cipher->mac, full, &length) != 1 || length < AES_CODE_SIZE)
        return ZA_INTERNAL_ERROR;
    memcpy(code, full, AES_CODE_SIZE);
    OPENSSL_cleanse(full, sizeof full);
    return ZA_OK;
}

aes_cipher *aes_cipher_copy(const aes_cipher *cipher) {
    if (cipher == nullptr)
        return nullptr;
    aes_cipher *copy = static_cast<aes_cipher *>(calloc(1, sizeof(aes_cipher)));
    if (copy == nullptr)
        return nullptr;
    // The counter alone would not do: a copy taken in the middle of a block also needs that
    // block's keystream and how much of it is used.
    memcpy(copy->counter, cipher->counter, sizeof copy->counter);
    memcpy(copy->stream, cipher->stream, sizeof copy->stream);
    copy->stream_used = cipher->stream_used;
    copy->blocks = EVP_CIPHER_CTX_new();
    copy->mac = EVP_MD_CTX_new();
    // If the reference cannot be taken, mac_key stays null, so the check below fails and
    // aes_cipher_end does not release a reference the copy never had.
    if (EVP_PKEY_up_ref(cipher->mac_key) == 1)
        copy->mac_key = cipher->mac_key;
    if (copy->blocks == nullptr || copy->mac == nullptr || copy->mac_key == nullptr ||
        EVP_CIPHER_CTX_copy(copy->blocks, cipher->blocks) != 1 ||
        EVP_MD_CTX_copy_ex(copy->mac, cipher->mac) != 1) {
        aes_cipher_end(copy);
        return nullptr;
    }
    return copy;
}

bool aes_codes_match(const unsigned char *code1, const unsigned char *code2) {
    // Both pointers must have AES_CODE_SIZE readable bytes.
    return CRYPTO_memcmp(code1, code2, AES_CODE_SIZE) == 0;
}

void aes_cipher_end(aes_cipher *cipher) {
    if (cipher == nullptr)
        return;
    // The contexts are freed before the wipe, which zeroes the pointers to them along with the
    // counter and keystream.
    EVP_CIPHER_CTX_free(cipher->blocks);
    EVP_MD_CTX_free(cipher->mac);
    EVP_PKEY_free(cipher->mac_key);
    OPENSSL_cleanse(cipher, sizeof *cipher);
    free(cipher);
}

void aes_random_salt(unsigned char *out, uint32_t count) {
    QRandomGenerator *source = QRandomGenerator::system();
    // The bound is exclusive, so each draw lies in 0 to 255 and the cast loses nothing.
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(source->bounded(256));
}
