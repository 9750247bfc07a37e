/*
 * Exercises the helpers for time, text conversion, splitting, keyed hashing and decompression,
 * mostly by running tables of inputs against exact results. The decompression fixtures go through
 * one helper that feeds a two-chain input, checks that it is left whole, and returns the result
 * code together with the output. A positive code is the length of the output buffer, a negative
 * one is a zlib error.
 */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "framework/Util.h"

using namespace p2p;

namespace {

TEST(UtilTime, LiteralsAndScaling) {
  // Scaling carries full seconds out of the microseconds: {1, 600000} times 2 is 2 s and 1200000
  // us, which becomes {3, 200000}. In the same way 999999 times 3 is 2999997 us, giving {2,
  // 999997}.
  struct Case {
    timeval got;
    long sec, usec;
  } cases[] = {
      {500_ms, 0, 500000},          {0_ms, 0, 0},
      {1500_ms, 1, 500000},         {7_s, 7, 0},
      {timeval{1, 600000} * 2, 3, 200000},
      {timeval{1, 600000} * 0.5, 0, 300000},  // 1*0.5 truncates to 0 s
      {timeval{0, 999999} * 3, 2, 999997},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.tv_sec, c.sec);
    EXPECT_EQ(c.got.tv_usec, c.usec);
  }
}

TEST(UtilTime, Conversions) {
  // Values chosen to be exact in binary floating point.
  struct {
    double s;
    long sec, usec;
  } secs[] = {{1.5, 1, 500000}, {0.25, 0, 250000}, {2.125, 2, 125000}, {0.0, 0, 0}, {3.0, 3, 0}};
  for (auto& c : secs) {
    timeval tv = time::secondsToTimeval(c.s);
    EXPECT_EQ(tv.tv_sec, c.sec) << c.s;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.s;
  }
  // The last row is one day plus 1 us. That count does not fit in 32 bits, so the split into
  // seconds and rest has to be done in 64 bits.
  struct {
    unsigned long long us;
    long sec, usec;
  } micros[] = {{0, 0, 0}, {999999, 0, 999999}, {1000000, 1, 0}, {86400000001ULL, 86400, 1}};
  for (auto& c : micros) {
    timeval tv = time::microsToTimeval(c.us);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
  }
  EXPECT_EQ(time::momentToSecond(Moment{3, 250000}), 3.25);
  EXPECT_EQ(time::momentToSecond(Moment{0, 500000}), 0.5);

  // The result is compared byte by byte in memory order, so the expectation is the same on
  // little-endian and big-endian hosts. Each field is converted by itself, and sec stays in front
  // of usec.
  Moment n = time::hton(Moment{0x01020304, 0x0a0b0c0d});
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&n);
  const unsigned char want[8] = {1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), std::string(reinterpret_cast<const char*>(want), 8));

  // The two offsets bracket the tolerance: a difference of 5e-7 counts as equal, 2e-6 does not.
  EXPECT_TRUE(number::almostEquals(1.0, 1.0 + 5e-7));
  EXPECT_FALSE(number::almostEquals(1.0, 1.0 + 2e-6));
}

TEST(UtilTime, ClockReadsAgree) {
  Moment m{0, 0};
  // The reading is both written through the pointer and returned. The last check of this test
  // passes null, for callers that want just the return value.
  Moment r = time::current(&m);
  EXPECT_EQ(m.sec, r.sec);
  EXPECT_EQ(m.usec, r.usec);
  EXPECT_LT(m.usec, 1000000u);
  double s = time::currentSecond();
  uint64_t ms = time::currentMilliSecond();
  // This holds as long as the clock is not set back between the two readings.
  EXPECT_GE(s, time::momentToSecond(m));
  EXPECT_NEAR(static_cast<double>(ms) / 1000.0, s, 1.0);
  EXPECT_GE(time::current(nullptr).sec, m.sec);
}

TEST(UtilConv, Text) {
  EXPECT_EQ(conv::toString(-42), "-42");
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // in a signed long long literal.
  EXPECT_EQ(conv::toString(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(conv::toString(18446744073709551615UL), "18446744073709551615");
  EXPECT_EQ(conv::toHex(255ULL), "ff");
  EXPECT_EQ(conv::toHex(0ULL), "0");
  EXPECT_EQ(conv::toHex(0xffffffffffffffffULL), "ffffffffffffffff");
  const unsigned char bytes[] = {0x0a, 0xff};
  // The byte form keeps leading zeros with two digits per byte, so 0x0a becomes 0a, whereas the
  // number form above prints 0 as a single digit.
  EXPECT_EQ(conv::toHex(bytes, 2, false), "0aff");
  EXPECT_EQ(conv::toHex(bytes, 2, true), "0AFF");
  EXPECT_EQ(conv::toHex(bytes, 0, true), "");

  evbuffer* buf = evbuffer_new();
  evbuffer_add(buf, "\x01", 1);
  evbuffer_add(buf, "\xab\xcd", 2);  // two chains, made contiguous
  // Three bytes give six digits, and the length check after it shows that the buffer is read
  // without being drained.
  EXPECT_EQ(conv::toHex(buf), "01abcd");
  EXPECT_EQ(evbuffer_get_length(buf), 3u);
  evbuffer_free(buf);
}

TEST(UtilString, Split) {
  using V = std::vector<std::string>;
  // Empty pieces are kept at the front and in the middle, but none is added after a final
  // separator: "a,,b," gives a, an empty piece and b, and "," gives one empty piece. The separator
  // is matched as a whole, so "::" leaves "b:c" together. An empty input gives no pieces at all.
  struct {
    const char* s;
    const char* sep;
    V want;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"", ",", {}},
      {"a::b:c::", "::", {"a", "b:c"}},
      {"abc", ",", {"abc"}},
      {",", ",", {""}},
      {"abc", "", {"abc"}},  // must terminate
  };
  for (auto& c : cases) EXPECT_EQ(util::split(c.s, c.sep), c.want) << c.s << " / " << c.sep;
}

TEST(UtilString, GuidIsFreshLowerHex) {
  std::string a = util::genGUID(), b = util::genGUID();
  // 32 hex digits are 128 bits, written without dashes.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Turns each pair of hex digits into one byte and ignores an odd digit at the end. std::stoi
// throws on a pair it cannot read as a number.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(UtilCrypt, HmacMd5Rfc2202) {
  // HMAC with MD5 works on 64-byte blocks: longer keys are hashed first, shorter ones are padded
  // with zeros. The 80- and 100-byte keys take the first path, and the 64-byte key sits on the
  // boundary and is used as it is. The table lists the key before the message, while hmac takes
  // the message first.
  struct {
    std::string key, message, want;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {std::string(100, 'k'), "message", "f8eeb41003ac23a4d3d46d3ea22dd7cf"},
      {std::string(64, 'k'), "message", "5b3e99b172f3c3b5aed9a324c65ba911"},
  };
  for (auto& c : cases) EXPECT_EQ(crypt::hmac(c.message, c.key), c.want) << c.message;
}

// Fixtures made with python3 zlib (compressobj level 9, wbits 31 or 15).
const unsigned char kGz16k[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc9, 0xb7, 0x01, 0x80, 0x20, 0x00,
    0x00, 0xb0, 0x5b, 0xb1, 0x77, 0x11, 0xec, 0xd7, 0xfb, 0x85, 0x53, 0xb2, 0x26, 0x14, 0x65, 0x55, 0x37,
    0x6d, 0xd7, 0x0f, 0xe3, 0x34, 0x2f, 0x6b, 0xdc, 0x52, 0xde, 0x8f, 0xf3, 0xba, 0x9f, 0x37, 0x18, 0x63,
    0x8c, 0x31, 0xc6, 0x18, 0x63, 0x8c, 0x31, 0xc6, 0x18, 0x63, 0x8c, 0x31, 0xc6, 0x18, 0x63, 0x8c, 0x31,
    0xc6, 0x18, 0x63, 0x8c, 0x31, 0xc6, 0x18, 0x63, 0x8c, 0x31, 0xc6, 0x18, 0x63, 0x8c, 0x31, 0xc6, 0x18,
    0x63, 0x8c, 0x31, 0xe6, 0xa7, 0xf9, 0x00, 0x4a, 0x9d, 0xa3, 0x4a, 0x00, 0x40, 0x00, 0x00};
const unsigned char kGzHelloWorld[] = {  // two members: "hello " and "world"
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x00,
    0x00, 0xf6, 0xf9, 0x81, 0xed, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x03, 0x2b, 0xcf, 0x2f, 0xca, 0x49, 0x01, 0x00, 0x43, 0x11, 0x77, 0x3a, 0x05, 0x00, 0x00, 0x00};
const unsigned char kZlibHello[] = {0x78, 0xda, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
const unsigned char kGzHello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd,
                                  0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};

// Repeats a to z over 16384 bytes. The text has to match what kGz16k unpacks to, so the two can
// only be changed together.
std::string plain16k() {
  std::string s(16384, 0);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Carries the output even when rc is an error, so a test can check how much was produced before
// the failure.
struct Inflated {
  int rc;
  std::string out;
};

// Runs one decompression over fresh buffers and frees both before returning. With an empty input
// both halves are empty, so in stays at length 0.
Inflated run(bool gzip, const void* data, size_t len, size_t limit = compress::kDefaultLimit) {
  evbuffer* in = evbuffer_new();
  evbuffer* out = evbuffer_new();
  // Split the input over two chains so the pull-up path is exercised.
  size_t half = len / 2;
  evbuffer_add(in, data, half);
  evbuffer_add(in, static_cast<const char*>(data) + half, len - half);
  Inflated r;
  r.rc = gzip ? compress::gunzip(in, out, limit) : compress::inflate(in, out, limit);
  EXPECT_EQ(evbuffer_get_length(in), len) << "input must not be drained";
  // The string gets its size from the buffer first, since evbuffer_remove takes the bytes out and
  // the length would then read 0.
  r.out.resize(evbuffer_get_length(out));
  evbuffer_remove(out, &r.out[0], r.out.size());
  evbuffer_free(in);
  evbuffer_free(out);
  return r;
}

TEST(UtilCompress, Fixtures) {
  std::string corrupt(reinterpret_cast<const char*>(kGzHello), sizeof(kGzHello));
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
  // in the CRC and the compressed data stays intact.
  corrupt[sizeof(kGzHello) - 6] ^= 0x01;  // CRC byte
  // Input that ends too early gives Z_BUF_ERROR and keeps what was decoded: 14 bytes are the
  // 10-byte header and 4 bytes of data, enough for "hel". Wrong input gives Z_DATA_ERROR and
  // leaves no output, even for the bad CRC, which shows up after the whole text has been unpacked.
  // Joined gzip members are decoded one after the other, so 6 and 5 bytes give 11.
  struct {
    const char* name;
    bool gzip;
    std::string in;
    int rc;
    std::string out;
  } cases[] = {
      {"exact 16384", true, std::string(reinterpret_cast<const char*>(kGz16k), sizeof(kGz16k)), 16384, plain16k()},
      {"trailer cut", true, std::string(reinterpret_cast<const char*>(kGz16k), sizeof(kGz16k) - 4), Z_BUF_ERROR,
       plain16k()},
      {"data cut", true, std::string(reinterpret_cast<const char*>(kGzHello), 14), Z_BUF_ERROR, "hel"},
      {"two members", true, std::string(reinterpret_cast<const char*>(kGzHelloWorld), sizeof(kGzHelloWorld)), 11,
       "hello world"},
      {"zlib", false, std::string(reinterpret_cast<const char*>(kZlibHello), sizeof(kZlibHello)), 5, "hello"},
      {"gzip", true, std::string(reinterpret_cast<const char*>(kGzHello), sizeof(kGzHello)), 5, "hello"},
      {"gunzip of zlib", true, std::string(reinterpret_cast<const char*>(kZlibHello), sizeof(kZlibHello)),
       Z_DATA_ERROR, ""},
      {"inflate of gzip", false, std::string(reinterpret_cast<const char*>(kGzHello), sizeof(kGzHello)),
       Z_DATA_ERROR, ""},
      {"bad crc", true, corrupt, Z_DATA_ERROR, ""},
      {"empty", true, "", Z_BUF_ERROR, ""},
      {"zlib trailer cut", false, std::string(reinterpret_cast<const char*>(kZlibHello), sizeof(kZlibHello) - 1),
       Z_BUF_ERROR, "hello"},
  };
  for (auto& c : cases) {
    Inflated r = run(c.gzip, c.in.data(), c.in.size());
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(UtilCompress, OutputIsCapped) {
  // Above the limit the output stops at exactly 1000 bytes and is still handed back; Z_MEM_ERROR
  // is what tells the caller that it is incomplete.
  Inflated r = run(true, kGz16k, sizeof(kGz16k), 1000);
  EXPECT_EQ(r.rc, Z_MEM_ERROR);
  EXPECT_EQ(r.out, plain16k().substr(0, 1000));
  r = run(true, kGz16k, sizeof(kGz16k), 16384);  // exactly at the limit is fine
  EXPECT_EQ(r.rc, 16384);
}

TEST(UtilCompress, ResultCountsWhatOutHeldBefore) {
  evbuffer* in = evbuffer_new();
  evbuffer* out = evbuffer_new();
  evbuffer_add(in, kZlibHello, sizeof(kZlibHello));
  evbuffer_add(out, "xy", 2);
  // The 2 bytes already in out and the 5 of "hello" make 7. A caller that needs the number of
  // added bytes has to subtract the earlier length.
  EXPECT_EQ(compress::inflate(in, out), 7);
  evbuffer_free(in);
  evbuffer_free(out);
}

}  // namespace
