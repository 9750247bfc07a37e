/*
 * Wraps mbedtls SHA-256 so that calls with null pointers do nothing; a context goes through init,
 * starts, updates, finish and free in that order.
 */
#include "app_interface/utils_sha256.h"

void utils_sha256_init(utils_sha256_context* ctx) {
  if (ctx) mbedtls_sha256_init(ctx);
}

void utils_sha256_starts(utils_sha256_context* ctx) {
  // The 0 selects SHA-256 rather than SHA-224.
  if (ctx) mbedtls_sha256_starts_ret(ctx, 0);
}

void utils_sha256_update(utils_sha256_context* ctx, const uint8_t* data, size_t len) {
  // mbedtls would dereference a null buffer however short.
  if (ctx && data && len) mbedtls_sha256_update_ret(ctx, data, len);
}

void utils_sha256_finish(utils_sha256_context* ctx, uint8_t out[32]) {
  if (ctx && out) mbedtls_sha256_finish_ret(ctx, out);
}

void utils_sha256_free(utils_sha256_context* ctx) {
  if (ctx) mbedtls_sha256_free(ctx);
}

// Null or empty data adds nothing, which yields the digest of the empty message.
void utils_sha256(const uint8_t* data, size_t len, uint8_t out[32]) {
  utils_sha256_context ctx;
  utils_sha256_init(&ctx);
  utils_sha256_starts(&ctx);
  utils_sha256_update(&ctx, data, len);
  utils_sha256_finish(&ctx, out);
  utils_sha256_free(&ctx);
}
