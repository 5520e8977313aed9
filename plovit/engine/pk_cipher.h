#ifndef PLOVIT_ENGINE_PK_CIPHER_H
#define PLOVIT_ENGINE_PK_CIPHER_H

#include <cstdint>

#include <zlib.h>

// The traditional PKWARE stream cipher of the ZIP application note. It is weak:
// it keeps out the casual reader, not a determined attacker.

enum { CIPHER_HEADER_SIZE = 12 };

struct cipher_keys {
    uint32_t key0;
    uint32_t key1;
    uint32_t key2;
};

// Sets the keys from the password (null or empty: the initial keys alone);
// crc_table is zlib's CRC-32 table.
void pk_cipher_init(const char *password, cipher_keys *keys, const z_crc_t *crc_table);
// Advances the keys by one plaintext byte; returns that byte.
unsigned char pk_cipher_update(cipher_keys *keys, const z_crc_t *crc_table, unsigned char plain);
// The byte the keys mask the next plaintext byte with; the keys stay as they are.
unsigned char pk_cipher_stream_byte(const cipher_keys *keys);
// Encrypts one byte and advances the keys by it; returns the encrypted byte.
unsigned char pk_cipher_encode_byte(cipher_keys *keys, const z_crc_t *crc_table,
                                    unsigned char plain);
// Decrypts one byte and advances the keys by the plaintext; returns the plaintext.
unsigned char pk_cipher_decode_byte(cipher_keys *keys, const z_crc_t *crc_table,
                                    unsigned char cipher);

// Makes the 12-byte encryption header: ten random bytes and the two high bytes
// of check. Returns 12, or 0 (nothing changed) when size is less than 12. The
// keys are left ready to encrypt the entry's data.
int pk_cipher_make_header(const char *password, unsigned char *out, int size, cipher_keys *keys,
                          const z_crc_t *crc_table, uint32_t check);

// The byte the encryption header ends in under the right password, as
// Info-ZIP checks it: the CRC's high byte, or where a data descriptor follows
// the data (the CRC was not known when the header was written) the high byte
// of the local header's DOS time. flags are the entry's general-purpose flags.
unsigned char pk_cipher_check_byte(uint32_t flags, uint32_t dos_datetime, uint32_t crc);

// Number of headers made in this process.
uint32_t pk_cipher_headers_made();

#endif
