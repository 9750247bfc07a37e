/*
 * Checks the cipher functions against fixed vectors: the key derivation, the one-shot data cipher,
 * the stream cipher, the base64 text cipher and a byte swap, then the refusals with the log lines
 * they write. The stream tests feed the same bytes in pieces of different sizes and expect the
 * same result, which holds only if a context keeps its place in the key stream between calls. A
 * context is therefore used for one run, updated in order and then stopped. The refusal test reads
 * the captured log after each call, so that a line can be matched to the call that wrote it.
 */
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "app_interface/utils_cipher.h"
#include "framework/Util.h"

namespace {

// Vectors made with python3 hmac/hashlib and `openssl enc -aes-128-ctr`:
// key = hmac-md5 hex[0:16], iv = hex[16:32], as ASCII bytes.
const char kPeer[] = "PPCS-017843-TKRNL";
const char kToken[] = "1734579600123";

using Bytes = std::vector<uint8_t>;

// Comparing hex text rather than vectors makes a failed expectation print bytes that can be
// checked against the output of other tools.
std::string hexOf(const Bytes& b) { return p2p::conv::toHex(b.data(), b.size(), false); }

TEST(Cipher, DerivationUsesTokenAsKey) {
  // The digest is used as text, not decoded to 16 bytes. Its last character is '0', which is where
  // the 0x30 in the counter test below comes from.
  EXPECT_EQ(p2p::crypt::hmac(kPeer, kToken), "66e5816235c2fa5ad5112ce9ed918960");
}

TEST(Cipher, DataCipherVector) {
  // 25 bytes are one 16-byte block and 9 bytes of the next, so a length that is no multiple of the
  // block is covered, and the output is as long as the input.
  const std::string plain = "hello, camera! 0123456789";
  const Bytes want = {0xbf, 0xa2, 0x3c, 0x8f, 0x8d, 0xe1, 0x86, 0xd6, 0x79, 0x0a, 0x29, 0x4e, 0x9f,
                      0x47, 0x6b, 0xc5, 0x23, 0x0c, 0x0a, 0x11, 0x1f, 0x96, 0x30, 0xca, 0x3a};
  Bytes out(plain.size());
  ASSERT_EQ(utils_data_cipher_ot(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out.data(), kPeer,
                                 kToken),
            0);
  EXPECT_EQ(hexOf(out), hexOf(want));
  // In place, and the same transformation undoes it.
  ASSERT_EQ(utils_data_cipher_ot(out.data(), out.size(), out.data(), kPeer, kToken), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
}

TEST(Cipher, StreamCipherContinuesAcrossUnevenCalls) {
  const Bytes want = {0xd7, 0xc6, 0x52, 0xe0, 0xe6, 0xc8, 0xa0, 0xb2, 0x10, 0x6e, 0x46, 0x37, 0xf2, 0x6b, 0x45, 0xfa,
                      0x02, 0x2f, 0x2b, 0x36, 0x3e, 0xb5, 0x11, 0xe5, 0x1b, 0x39, 0x01, 0xb8, 0x32, 0xf7, 0x52, 0x3d,
                      0xf6, 0x6d, 0x57, 0x11, 0x14, 0x33, 0xcf, 0xa4, 0x69, 0xe9, 0xe8, 0xa0, 0x6d, 0xe1, 0x72, 0x79};
  Bytes plain(48);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  // Each row adds up to the 48 bytes of three blocks. 5 + 11 meets the block boundary at 16, while
  // 17 + 17 stops at 17 and 34, inside the second and third block.
  const std::vector<std::vector<size_t>> splits = {{48}, {5, 11, 32}, {1, 15, 1, 30, 1}, {17, 17, 14}};
  for (const auto& pieces : splits) {
    // Each split needs a new context: a used one would go on from byte 48 of the key stream.
    utils_stream_cipher_t* ctx = utils_stream_cipher_init(kPeer, kToken);
    ASSERT_NE(ctx, nullptr);
    Bytes out(plain.size());
    size_t at = 0;
    for (size_t n : pieces) {
      ASSERT_EQ(utils_stream_cipher_update(ctx, n, plain.data() + at, out.data() + at), 0);
      at += n;
    }
    utils_stream_cipher_stop(ctx);
    EXPECT_EQ(hexOf(out), hexOf(want)) << "pieces " << pieces.size();
  }
}

TEST(Cipher, LongStreamCarriesTheCounter) {
  // The counter's last byte is 0x30: block 208 of 256 carries into the next byte.
  utils_stream_cipher_t* ctx = utils_stream_cipher_init(kPeer, kToken);
  ASSERT_NE(ctx, nullptr);
  // Zeros as input make the output the key stream itself. 4096 bytes are 256 blocks, so the carry
  // at block 208, counted from 0, happens at byte 3328, well before the end.
  Bytes buf(4096, 0);
  // 1000 bytes are 62 and a half blocks, so the second piece starts in the middle of one. The last
  // piece is cut to the 96 bytes left after 4000.
  for (size_t at = 0; at < buf.size(); at += 1000)
    ASSERT_EQ(utils_stream_cipher_update(ctx, std::min<size_t>(1000, buf.size() - at), buf.data() + at,
                                         buf.data() + at),
              0);
  utils_stream_cipher_stop(ctx);
  uint8_t digest[16];
  ASSERT_EQ(mbedtls_md5_ret(buf.data(), buf.size(), digest), 0);
  EXPECT_EQ(p2p::conv::toHex(digest, 16, false), "b28e7e3f7876635b264e8e8e77dcbf11");
  EXPECT_EQ(hexOf(Bytes(buf.end() - 16, buf.end())), "d4d37a48d18b9ffd53635d18452c757a");
}

// The key stream is the same however the bytes are split (in place, as the
// proxy deciphers), and the counter carries across its 64-bit halves and
// wraps at 2^128. Vectors: `openssl enc -aes-128-ctr -K 000102...0f -iv COUNTER`
// over bytes i*7 mod 256, i < 4099.
TEST(Cipher, StreamCipherCountersAndSplitsAgreeWithOpenssl) {
  struct Case {
    const char* counter;
    const char* md5;
    const char* tail;  // the last 19 bytes
  };
  // The first counter's low half ends in fd, so blocks 0 to 2 use fd, fe and ff and block 3, at
  // byte 48, carries into the high half. The second is all ones and wraps to zero at block 1, byte
  // 16.
  const Case cases[] = {
      {"0011223344556677fffffffffffffffd", "ed98d75fa99b6f0b627d3e3f5862cdd9", "c0db3e86ebe9b9efe332c02176dcee49a7f0ad"},
      {"ffffffffffffffffffffffffffffffff", "d1be3957b14d3b7c682499419195b9ea", "f25b9c7f50d7382c313d7b178e50412b39bcd7"},
  };
  // Pieces that start and end inside key-stream blocks and across the
  // 32-block runs of the key stream.
  const std::vector<std::vector<size_t>> splits = {{4099},
                                                   {1, 15, 16, 17, 127, 129, 3, 144, 3647},
                                                   {16 * 7, 16 * 8, 16 * 9 + 5, 3710},
                                                   {2049, 2050},
                                                   {7, 121, 135, 513, 511, 9, 2803}};
  auto unhex = [](const char* h) {
    Bytes b;
    // Takes two digits at a time, so 32 digits give the 16 bytes of a counter; a single digit left
    // over would be dropped.
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return b;
  };
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // 4099 is 256 blocks and 3 bytes, so the stream ends inside a block. The 19-byte tail in the
  // table is the last whole block and those 3 bytes.
  Bytes plain(4099);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    for (const auto& pieces : splits) {
      utils_stream_cipher_t* ctx = utils_stream_cipher_context();
      ASSERT_NE(ctx, nullptr);
      // Start takes the key and counter as raw bytes, without the derivation from peer and token,
      // which is what lets the test choose a counter just before a carry. The counter's bytes are
      // a temporary that is gone after this statement.
      ASSERT_EQ(utils_stream_cipher_start(ctx, key.data(), unhex(c.counter).data()), 0);
      // In place, as the proxy deciphers, and every other split into a
      // buffer of its own.
      const bool apart = (&pieces - splits.data()) % 2 == 1;
      // Splits 1 and 3 fill a zeroed buffer; 0, 2 and 4 overwrite a copy of the plain text. The
      // index comes from the address of pieces, so the loop must bind a reference and not a copy.
      Bytes out = apart ? Bytes(plain.size(), 0) : plain;
      const uint8_t* from = apart ? plain.data() : out.data();
      size_t at = 0;
      for (size_t n : pieces) {
        ASSERT_EQ(utils_stream_cipher_update(ctx, n, from + at, out.data() + at), 0);
        at += n;
      }
      // Guards the table: a row that does not add up to 4099 would leave bytes unprocessed and
      // look like a cipher error.
      ASSERT_EQ(at, plain.size());
      utils_stream_cipher_stop(ctx);
      uint8_t digest[16];
      ASSERT_EQ(mbedtls_md5_ret(out.data(), out.size(), digest), 0);
      const std::string where = std::string(c.counter) + " pieces " + std::to_string(pieces.size());
      EXPECT_EQ(p2p::conv::toHex(digest, 16, false), c.md5) << where;
      EXPECT_EQ(hexOf(Bytes(out.end() - 19, out.end())), c.tail) << where;
    }
  }
}

TEST(Cipher, TextCipherVectors) {
  struct {
    const char* plain;
    const char* base64;
  } cases[] = {
      {"PLOM:peer=ABC;key=0123456789", "OOB/COG4NyujYgn4yGP5tZAggVNXgNCyRzAoug=="},
      {"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "LOhqH8naChbGSBPhq3jEhvUB6Ds86r3eKF5J2tDyFha05H7+hzpWdw=="},
  };
  for (auto& c : cases) {
    // The text is replaced in its own buffer, which must hold the longer base64 form: 28
    // characters become 40, and 40 become 56, plus the final zero.
    char buf[61] = {0};
    std::strcpy(buf, c.plain);
    ASSERT_EQ(utils_text_cipher_conv(buf, "PRODX1", "cam-0001", 1), 0);
    EXPECT_STREQ(buf, c.base64);
    // Decrypting starts from the table's text and not from the result above, so a fault in one
    // direction does not hide or cause one in the other.
    std::strcpy(buf, c.base64);
    ASSERT_EQ(utils_text_cipher_conv(buf, "PRODX1", "cam-0001", 0), 0);
    EXPECT_STREQ(buf, c.plain);
  }
}

TEST(Cipher, ByteShift) {
  struct {
    std::string in, want;
  } cases[] = {{"ABCDE", "BADCE"}, {"ABCD", "BADC"}, {"A", "A"}, {"", ""}};
  // Neighbours are swapped in pairs and an odd last byte stays: ABCDE gives BA, DC and E.
  for (auto& c : cases) {
    std::string s = c.in;
    _byte_shift(reinterpret_cast<uint8_t*>(&s[0]), s.size());
    EXPECT_EQ(s, c.want);
  }
  // There is no result to compare; the test passes if a null pointer with a length of 4 is not
  // followed.
  _byte_shift(nullptr, 4);
}

TEST(Cipher, RefusalsAndTheirLines) {
  LogCapture capture;
  uint8_t b[16] = {0};
  char text61[62];
  std::memset(text61, 'A', 61);
  text61[61] = '\0';
  char text41[42];
  std::memset(text41, 'a', 41);
  text41[41] = '\0';
  char notBase64[] = "!!!!";
  char empty[61] = "";
  char ok[61] = "abc";
  // A working context lets the update and start rows fail on one bad argument alone.
  utils_stream_cipher_t* ctx = utils_stream_cipher_init(kPeer, kToken);
  ASSERT_NE(ctx, nullptr);

  // An empty line means that nothing may be logged. Length 0 differs between the calls: the stream
  // update refuses it with -1, the one-shot cipher returns 0 silently.
  struct {
    const char* name;
    std::function<int()> call;
    int rc;
    std::string line;
  } cases[] = {
      {"update len 0", [&] { return utils_stream_cipher_update(ctx, 0, b, b); }, -1, "[ERR]invalid params!\n"},
      {"update null ctx", [&] { return utils_stream_cipher_update(nullptr, 4, b, b); }, -1, "[ERR]invalid params!\n"},
      {"update null in", [&] { return utils_stream_cipher_update(ctx, 4, nullptr, b); }, -1, "[ERR]invalid params!\n"},
      {"start null key", [&] { return utils_stream_cipher_start(ctx, nullptr, b); }, -1, "[ERR]invalid params!\n"},
      {"init null token", [&] { return utils_stream_cipher_init(kPeer, nullptr) ? 0 : -1; }, -1,
       "[ERR]invalid params!\n"},
      {"data null key", [&] { return utils_data_cipher_ot(b, 4, b, kPeer, nullptr); }, -1, "[ERR]invalid params!\n"},
      {"data null out", [&] { return utils_data_cipher_ot(b, 4, nullptr, kPeer, kToken); }, -1,
       "[ERR]invalid params!\n"},
      {"data len 0", [&] { return utils_data_cipher_ot(b, 0, b, kPeer, kToken); }, 0, ""},
      {"text null buf", [&] { return utils_text_cipher_conv(nullptr, "p", "d", 0); }, -1, "[ERR]invalid params!\n"},
      {"text mode 2", [&] { return utils_text_cipher_conv(ok, "p", "d", 2); }, -1, "[ERR]invalid mode: 2\n"},
      {"decrypt 61", [&] { return utils_text_cipher_conv(text61, "p", "d", 0); }, -1,
       "[ERR]invalid src len: 61 for decrypt mode\n"},
      {"decrypt empty", [&] { return utils_text_cipher_conv(empty, "p", "d", 0); }, -1,
       "[ERR]invalid src len: 0 for decrypt mode\n"},
      {"encrypt 41", [&] { return utils_text_cipher_conv(text41, "p", "d", 1); }, -1,
       "[ERR]invalid src len: 41 for encrypt mode\n"},
      {"not base64", [&] { return utils_text_cipher_conv(notBase64, "p", "d", 0); }, -1,
       "[ERR]decode failed: -44\n"},  // MBEDTLS_ERR_BASE64_INVALID_CHARACTER
  };
  for (auto& c : cases) {
    // The rows hold lambdas, so the calls run here, one between two reads of the log, and not
    // while the table is built.
    EXPECT_EQ(c.call(), c.rc) << c.name;
    std::vector<std::string> lines = LogCapture::lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      // The fatal check comes first because lines[0] must exist for the comparison below.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(afterStamp(lines[0]), c.line) << c.name;
    }
  }
  EXPECT_STREQ(text61, std::string(61, 'A').c_str()) << "a refused text stays as it was";
  utils_stream_cipher_stop(ctx);
  // Stopping null must return normally, and the two stops together write one line.
  utils_stream_cipher_stop(nullptr);
  ASSERT_EQ(LogCapture::lines().size(), 1u);
}

}  // namespace
