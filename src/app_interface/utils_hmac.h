#pragma once
// HMAC-SHA256 (64-byte block; longer keys are hashed first) over mbedtls.

#include <cstddef>
#include <cstdint>

// 0, or -1 for a null message or output (with a non-zero length) or when
// mbedtls fails; `out` is zeroed then.
int utils_hmac_sha256(const uint8_t* message, size_t messageLen, uint8_t out[32], const uint8_t* key, size_t keyLen);
