/*
 * Computes HMAC-SHA256 through a single mbedtls call.
 */
#include "app_interface/utils_hmac.h"

#include <mbedtls/md.h>

#include <cstring>

int utils_hmac_sha256(const uint8_t* message, size_t messageLen, uint8_t out[32], const uint8_t* key, size_t keyLen) {
  if (!out) return -1;
  static const uint8_t kEmpty[1] = {0};
  // A null message or key with length 0 counts as empty and is replaced by a valid pointer, while
  // null with a length is an error.
  if (!message) {
    if (messageLen) return std::memset(out, 0, 32), -1;
    message = kEmpty;
  }
  if (!key) {
    if (keyLen) return std::memset(out, 0, 32), -1;
    key = kEmpty;
  }
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!sha256 || mbedtls_md_hmac(sha256, key, keyLen, message, messageLen, out) != 0) {
    std::memset(out, 0, 32);
    return -1;
  }
  return 0;
}
