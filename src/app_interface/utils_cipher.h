#pragma once
// AES-128-CTR payload ciphers. Key and initial counter are the two halves of
// the hex HMAC-MD5 of a message (peer name or product id) under a key (token
// or device name); they are derived afresh, never stored.

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

struct utils_stream_cipher_t {
  mbedtls_aes_context aes;
  size_t offset;             // next key-stream byte within `block`
  uint8_t counter[16];
  uint8_t block[16];         // current key-stream block
};

// Uninitialised context from malloc; null when out of memory.
utils_stream_cipher_t* utils_stream_cipher_context();
// 0; -1 null argument; -2 the key cannot be set (AES state released).
int utils_stream_cipher_start(utils_stream_cipher_t* ctx, const uint8_t key[16], const uint8_t counter[16]);
// Consecutive calls continue one key stream whatever their sizes; in == out
// is allowed. The mbedtls result, or -1 for a null argument or a zero length.
int utils_stream_cipher_update(utils_stream_cipher_t* ctx, size_t len, const uint8_t* in, uint8_t* out);
void utils_stream_cipher_stop(utils_stream_cipher_t* ctx);
// Context keyed for (token as key, peer name as message); null on failure.
utils_stream_cipher_t* utils_stream_cipher_init(const char* peerName, const char* token);

// One-shot transformation; in == out allowed, len 0 transforms nothing.
// 0; -1 null argument or key error; -2 the transformation failed.
int utils_data_cipher_ot(const uint8_t* in, size_t len, uint8_t* out, const char* message, const char* key);

// Mode 0: Base64 text (1..60 chars) -> plain text; mode 1: text (1..40 chars)
// -> Base64, where buf must hold 61 bytes. In place; 0 or -1.
int utils_text_cipher_conv(char* buf, const char* productId, const char* deviceName, int mode);

// Swaps bytes pairwise (0<->1, 2<->3, ...); an odd last byte stays.
void _byte_shift(uint8_t* buf, size_t len);
