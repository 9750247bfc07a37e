#include "app_interface/utils_cipher.h"

#include <mbedtls/base64.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_interface/app_common.h"
#include "framework/Util.h"

namespace {

// Both arrays hold hex digits as text, not decoded bytes, so the letter case of the digest is part
// of the key.
struct KeyMaterial {
  uint8_t key[16];
  uint8_t counter[16];
};

// Characters 0-15 of the hex HMAC are the AES key, 16-31 the initial counter.
bool derive(const char* message, const char* key, KeyMaterial* km) {
  std::string mac = p2p::crypt::hmac(message, key);
  // A digest of 16 bytes is 32 hex digits; any other length is refused because the copies below
  // read exactly 32 characters.
  if (mac.size() != 32) return false;
  std::memcpy(km->key, mac.data(), 16);
  std::memcpy(km->counter, mac.data() + 16, 16);
  return true;
}

// The counter as a 128-bit big-endian number, as mbedtls counts it.
inline void nextCounter(uint8_t c[16]) {
  for (int i = 15; i >= 0; --i)
    if (++c[i] != 0) break;
}

inline void xorWords(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
}

// Key-stream blocks made at a time: mbedtls' CTR goes a byte at a time, a
// stream pays that for every byte it carries.
constexpr size_t kRunBlocks = 32;

}  // namespace

// The AES state is indeterminate until utils_stream_cipher_start has run, so neither update nor
// stop may come before it.
utils_stream_cipher_t* utils_stream_cipher_context() {
  return static_cast<utils_stream_cipher_t*>(std::malloc(sizeof(utils_stream_cipher_t)));
}

int utils_stream_cipher_start(utils_stream_cipher_t* ctx, const uint8_t key[16], const uint8_t counter[16]) {
  if (!ctx || !key || !counter) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return -1;
  }
  mbedtls_aes_init(&ctx->aes);
  std::memcpy(ctx->counter, counter, 16);
  std::memset(ctx->block, 0, sizeof(ctx->block));
  // Offset 0 means no key stream is left over, so the first update encrypts the counter to fill
  // `block`.
  ctx->offset = 0;
  int rc = mbedtls_aes_setkey_enc(&ctx->aes, key, 128);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]set key error: %d\n", rc);
    mbedtls_aes_free(&ctx->aes);
    return -2;
  }
  return 0;
}

int utils_stream_cipher_update(utils_stream_cipher_t* ctx, size_t len, const uint8_t* in, uint8_t* out) {
  if (!ctx || !in || !out || len == 0) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return -1;
  }
  // The rest of the current key-stream block first.
  while (len > 0 && ctx->offset != 0) {
    *out++ = static_cast<uint8_t>(*in++ ^ ctx->block[ctx->offset]);
    ctx->offset = (ctx->offset + 1) & 0x0F;
    --len;
  }
  uint8_t ks[kRunBlocks * 16];
  while (len >= 16) {
    const size_t blocks = std::min(len / 16, kRunBlocks);
    for (size_t b = 0; b < blocks; ++b) {
      if (int rc = mbedtls_aes_crypt_ecb(&ctx->aes, MBEDTLS_AES_ENCRYPT, ctx->counter, ks + 16 * b)) return rc;
      nextCounter(ctx->counter);
    }
    xorWords(out, in, ks, blocks * 16);
    in += blocks * 16;
    out += blocks * 16;
    len -= blocks * 16;
  }
  if (len > 0) {
    if (int rc = mbedtls_aes_crypt_ecb(&ctx->aes, MBEDTLS_AES_ENCRYPT, ctx->counter, ctx->block)) return rc;
    nextCounter(ctx->counter);
    xorWords(out, in, ctx->block, len);
    ctx->offset = len;
  }
  return 0;
}

// Frees the context itself too, so it must come from malloc and must not be used afterwards.
void utils_stream_cipher_stop(utils_stream_cipher_t* ctx) {
  if (!ctx) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return;
  }
  mbedtls_aes_free(&ctx->aes);
  std::free(ctx);
}

utils_stream_cipher_t* utils_stream_cipher_init(const char* peerName, const char* token) {
  KeyMaterial km;
  if (!peerName || !token || !derive(peerName, token, &km)) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return nullptr;
  }
  utils_stream_cipher_t* ctx = utils_stream_cipher_context();
  if (!ctx) return nullptr;
  int rc = utils_stream_cipher_start(ctx, km.key, km.counter);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]stream cipher init error: %d\n", rc);
    std::free(ctx);  // the failed start released the AES state already
    return nullptr;
  }
  return ctx;
}

int utils_data_cipher_ot(const uint8_t* in, size_t len, uint8_t* out, const char* message, const char* key) {
  KeyMaterial km;
  if (!in || !out || !message || !key || !derive(message, key, &km)) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return -1;
  }
  // Tested after the arguments, so a null pointer gives -1 even with a zero length.
  if (len == 0) return 0;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int rc = mbedtls_aes_setkey_enc(&aes, km.key, 128);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]set cipher key error: %d\n", rc);
    mbedtls_aes_free(&aes);
    return -1;
  }
  size_t offset = 0;
  uint8_t block[16] = {0};
  rc = mbedtls_aes_crypt_ctr(&aes, len, &offset, km.counter, block, in, out);
  mbedtls_aes_free(&aes);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]cipher (len %zu) error: %d\n", len, rc);
    return -2;
  }
  return 0;
}

void _byte_shift(uint8_t* buf, size_t len) {
  if (!buf) return;
  // Writing i + 1 < len keeps a length of 0 from wrapping around. The bytes a b c d e become b a d
  // c e, and a second pass restores them.
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint8_t t = buf[i];
    buf[i] = buf[i + 1];
    buf[i + 1] = t;
  }
}

namespace {

// 60 Base64 characters decode to at most 45 bytes, and 40 plain bytes encode to 56 characters plus
// a zero, so 61 bytes hold either result.
constexpr size_t kWorkSize = 61;
constexpr size_t kMaxBase64 = 60;
constexpr size_t kMaxPlain = 40;

int decryptText(char* buf, const char* productId, const char* deviceName) {
  // Looking one character past the limit tells a text that is too long from one of exactly 60,
  // without scanning further.
  size_t len = strnlen(buf, kMaxBase64 + 1);
  if (len < 1 || len > kMaxBase64) {
    RKLogMessageFunc("[ERR]invalid src len: %zu for decrypt mode\n", len);
    return -1;
  }
  uint8_t work[kWorkSize] = {0};
  size_t n = 0;
  // One byte kept back so the work buffer always ends in a zero.
  int rc = mbedtls_base64_decode(work, sizeof(work) - 1, &n, reinterpret_cast<const uint8_t*>(buf), len);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]decode failed: %d\n", rc);
    return -1;
  }
  // Encryption swaps last, so decryption has to swap first.
  _byte_shift(work, n);
  rc = utils_data_cipher_ot(work, n, work, productId, deviceName);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]decrypt failed: %d\n", rc);
    return -1;
  }
  // The text ends at the first zero byte, if there is one. It is shorter than its Base64 form, so
  // it fits back into buf.
  size_t out = strnlen(reinterpret_cast<const char*>(work), n);
  std::memcpy(buf, work, out);
  buf[out] = '\0';
  return 0;
}

int encryptText(char* buf, const char* productId, const char* deviceName) {
  size_t len = strnlen(buf, kMaxPlain + 1);
  if (len < 1 || len > kMaxPlain) {
    RKLogMessageFunc("[ERR]invalid src len: %zu for encrypt mode\n", len);
    return -1;
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(buf);
  int rc = utils_data_cipher_ot(bytes, len, bytes, productId, deviceName);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]encrypt failed: %d\n", rc);
    return -1;
  }
  // The encrypted bytes may contain zeros, so the length measured before encryption is used from
  // here on.
  _byte_shift(bytes, len);
  uint8_t work[kWorkSize] = {0};
  size_t n = 0;
  rc = mbedtls_base64_encode(work, sizeof(work), &n, bytes, len);
  if (rc != 0) {
    RKLogMessageFunc("[ERR]encode failed: %d\n", rc);
    return -1;
  }
  std::memcpy(buf, work, n);
  buf[n] = '\0';
  return 0;
}

}  // namespace

int utils_text_cipher_conv(char* buf, const char* productId, const char* deviceName, int mode) {
  if (!buf || !productId || !deviceName) {
    RKLogMessageFunc("[ERR]invalid params!\n");
    return -1;
  }
  if (mode == 0) return decryptText(buf, productId, deviceName);
  if (mode == 1) return encryptText(buf, productId, deviceName);
  RKLogMessageFunc("[ERR]invalid mode: %d\n", mode);
  return -1;
}
