// SHA-256, HMAC-SHA256 and the small text helpers of the cloud signature,
// against FIPS 180-2 and RFC 4231 vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_interface/req_cloudAPI.h"
#include "app_interface/utils_hmac.h"
#include "app_interface/utils_sha256.h"

namespace {

// Feeds known messages and keys to the SHA-256 and HMAC functions and compares the results, as
// lowercase hex text, with fixed answers. The tests are table-driven and share hex, which turns
// raw digest bytes into text and fails the running test if utils_hexify reports an error. The
// incremental test instead walks one context through init, starts, update, finish and free, in
// that order. The last test checks the hex and date helpers on their own.
std::string hex(const uint8_t* data, size_t len) {
  std::vector<char> out(2 * len + 1);
  EXPECT_EQ(utils_hexify(data, len, out.data()), 0);
  return out.data();
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(CloudHash, Sha256Fips180Vectors) {
  struct {
    std::string message;
    const char* digest;
  } table[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (auto& t : table) {
    uint8_t out[32];
    // The length is passed explicitly, so the empty row hashes zero bytes rather than depending on
    // a terminator.
    utils_sha256(reinterpret_cast<const uint8_t*>(t.message.data()), t.message.size(), out);
    EXPECT_EQ(hex(out, 32), t.digest) << t.message;
  }
}

TEST(CloudHash, Sha256IncrementalMillionAsAndFreeZeroes) {
  std::vector<uint8_t> as(1000000, 'a');
  utils_sha256_context ctx;
  utils_sha256_init(&ctx);
  utils_sha256_starts(&ctx);
  // Uneven chunks cross the 64-byte block edges at every offset.
  size_t at = 0;
  // The chunk size runs 1, 2, ... 127 and then wraps to 1, since 127 % 127 + 1 is 1.
  for (size_t chunk = 1; at < as.size(); chunk = chunk % 127 + 1) {
    // The last chunk is clipped to what is left: 123 full rounds of 8128 bytes and chunks 1 to 22
    // leave 3 bytes where 23 were due. Without the clip the update would read past the vector.
    size_t n = std::min(chunk, as.size() - at);
    utils_sha256_update(&ctx, as.data() + at, n);
    at += n;
  }
  // An empty update with a null pointer must be accepted and must leave the digest unchanged.
  utils_sha256_update(&ctx, nullptr, 0);
  uint8_t out[32];
  utils_sha256_finish(&ctx, out);
  EXPECT_EQ(hex(out, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  utils_sha256_free(&ctx);
  // Freeing has to zero every byte of the context, which held state derived from the message. The
  // context is a local variable, so its bytes can still be read here.
  std::vector<uint8_t> zero(sizeof(ctx), 0);
  EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof(ctx)), 0);
}

TEST(CloudHash, HmacSha256Rfc4231AndLongKeys) {
  struct {
    std::vector<uint8_t> key;
    std::string message;
    const char* mac;  // case 5 is checked on its first 128 bits
  } table[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // 100-byte key: hashed first as well
      {std::vector<uint8_t>(100, 0x5a), "a key of 100 bytes",
       "40462cfae09c6c86f030eaabf15d846d3fc92003a6c9782b794b2d980f3017d7"},
  };
  for (auto& t : table) {
    uint8_t out[32];
    // Asserted rather than expected, because after a failure the digest buffer could be
    // uninitialised and comparing it would mean nothing.
    ASSERT_EQ(utils_hmac_sha256(reinterpret_cast<const uint8_t*>(t.message.data()), t.message.size(), out,
                                t.key.data(), t.key.size()),
              0);
    std::string got = hex(out, 32);
    // Only as many hex digits are compared as the expected text has: 32 digits, or 16 bytes, for
    // the truncated case and 64 for the others.
    EXPECT_EQ(got.substr(0, std::strlen(t.mac)), t.mac) << t.message;
  }
  uint8_t out[32];
  // A null message with a non-zero length is refused, and so is a null output buffer.
  EXPECT_EQ(utils_hmac_sha256(nullptr, 3, out, bytes("k").data(), 1), -1);
  EXPECT_EQ(utils_hmac_sha256(reinterpret_cast<const uint8_t*>("m"), 1, nullptr, nullptr, 0), -1);
}

TEST(CloudHash, HexifyAndUtcDate) {
  const uint8_t b[] = {0x0a, 0xff};
  // Two bytes give four digits, which with the terminator fill this array exactly.
  char out[5] = "xxxx";
  EXPECT_EQ(utils_hexify(b, 2, out), 0);
  EXPECT_STREQ(out, "0aff");
  EXPECT_EQ(utils_hexify(nullptr, 2, out), -1);
  EXPECT_EQ(utils_hexify(b, 2, nullptr), -1);

  // The rows sit on edges: 86399 is the last second of the first day and 86400 the first of the
  // next, while 951782400 falls on the leap day of a century year.
  struct {
    long ts;
    const char* date;
  } table[] = {{0, "1970-01-01"}, {86399, "1970-01-01"}, {86400, "1970-01-02"}, {1700000000, "2023-11-14"},
               {951782400, "2000-02-29"}};
  for (auto& t : table) {
    char date[20];
    utils_utc_date(t.ts, date);
    EXPECT_STREQ(date, t.date) << t.ts;
  }
}

}  // namespace
