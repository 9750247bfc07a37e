#pragma once
// SHA-256 over mbedtls, in the incremental and the one-shot form.

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>

typedef mbedtls_sha256_context utils_sha256_context;

void utils_sha256_init(utils_sha256_context* ctx);
void utils_sha256_starts(utils_sha256_context* ctx);
void utils_sha256_update(utils_sha256_context* ctx, const uint8_t* data, size_t len);
void utils_sha256_finish(utils_sha256_context* ctx, uint8_t out[32]);
// Zeroes the context.
void utils_sha256_free(utils_sha256_context* ctx);

void utils_sha256(const uint8_t* data, size_t len, uint8_t out[32]);
