#include <dlfcn.h>
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "http/Common.h"

using namespace p2p::http;

// zlib's set-up, failing on demand as it does when it cannot allocate its
// state; these definitions take the place of the shared library's.
namespace {
bool gFailInflateInit = false;
}

extern "C" int inflateInit_(z_streamp s, const char* version, int size) {
  if (gFailInflateInit) return Z_MEM_ERROR;
  using Fn = int (*)(z_streamp, const char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "inflateInit_"));
  return real(s, version, size);
}

extern "C" int inflateInit2_(z_streamp s, int bits, const char* version, int size) {
  if (gFailInflateInit) return Z_MEM_ERROR;
  using Fn = int (*)(z_streamp, int, const char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "inflateInit2_"));
  return real(s, bits, version, size);
}

namespace {

// Takes two digits per byte; an odd digit at the end is ignored.
std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the content and leaves it in the buffer, so the caller still has to free a full buffer.
std::string drain(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  evbuffer_copyout(b, &s[0], s.size());
  return s;
}

TEST(HttpCommon, MethodAndStatusTexts) {
  EXPECT_STREQ(strHttpMethod(METHOD_GET), "GET");
  EXPECT_STREQ(strHttpMethod(512), "M-SEARCH");
  EXPECT_STREQ(strHttpMethod(1024), "NOTIFY");
  // A value with two bits set, or none, has no method text. The result is null, as it is for the
  // status 202 below, so callers must check before printing.
  EXPECT_EQ(strHttpMethod(3), nullptr);
  EXPECT_EQ(strHttpMethod(0), nullptr);
  EXPECT_STREQ(strHttpStatus(500), "Internal Server Error");
  EXPECT_STREQ(strHttpStatus(416), "Range Not Satisfiable");
  EXPECT_EQ(strHttpStatus(202), nullptr);
  // The index is the error code, so the order of this table matters: decode, tested below, returns
  // 11 for a coding it does not know.
  EXPECT_STREQ(REQUEST_ERROR_MSG[11], "Unknow encoding");
  EXPECT_STREQ(REQUEST_ERROR_MSG[6], "Body is greater then max body size!");
  EXPECT_STREQ(REQUEST_ERROR_MSG[16], "Dns Error");
  // Codes outside the table on either side give a text instead of reading past the array.
  EXPECT_STREQ(errorText(99), "None");
  EXPECT_STREQ(errorText(-1), "None");
}

TEST(HttpCommon, VersionParse) {
  // Text after the version is accepted, but a missing minor number, major version 3 and a
  // lower-case prefix are refused with 1. The zeros in refused rows are not compared.
  struct {
    const char* text;
    int result, major, minor;
  } cases[] = {{"HTTP/1.1", 0, 1, 1}, {"HTTP/2.0", 0, 2, 0}, {"HTTP/1.0 trailing", 0, 1, 0},
               {"HTTP/3.0", 1, 0, 0}, {"HTTP/1", 1, 0, 0},     {"http/1.1", 1, 0, 0}};
  for (const auto& c : cases) {
    Version v{0, 0};
    EXPECT_EQ(v.parseForm(c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(v.major, c.major);
      EXPECT_EQ(v.minor, c.minor);
    }
  }
  EXPECT_EQ(kVersion.major, 1);
  EXPECT_EQ(Version().toString(), "HTTP/1.1");
}

TEST(HttpCommon, Ranges) {
  // A to of 0 stands for an open end. That is why {0, 0} prints without a last byte and {20, 0} is
  // valid, while {20, 10} is not.
  EXPECT_EQ((Range{0, 0}).toString(), "bytes=0-");
  EXPECT_EQ((Range{10, 20}).toString(), "bytes=10-20");
  EXPECT_FALSE((Range{20, 10}).isValid());
  EXPECT_TRUE((Range{20, 0}).isValid());
  Range r{5, 9};
  EXPECT_EQ(r.parseFrom("bytes=100-", 0), 0);
  EXPECT_EQ(r.from, 100);
  EXPECT_EQ(r.to, 9) << "to keeps its value when only from is read";
  // Index 0 expects the "bytes=" prefix; a higher index reads a bare piece such as 7-8.
  EXPECT_EQ(r.parseFrom("7-8", 1), 0);
  EXPECT_EQ(r.from, 7);
  EXPECT_EQ(r.to, 8);
  EXPECT_EQ(r.parseFrom("bytes=x", 0), 1);
  ContentRange cr;
  EXPECT_EQ(cr.parseFrom("bytes 0-99/1000"), 0);
  EXPECT_EQ(cr.first, 0);
  EXPECT_EQ(cr.last, 99);
  EXPECT_EQ(cr.total, 1000);
  ContentRange star;
  // The total has to be a number, so the form with an unknown length is refused.
  EXPECT_EQ(star.parseFrom("bytes 0-99/*"), 1);
}

TEST(HttpCommon, RangeTextsReadAsScanfReadsThem) {
  // Expected values are what sscanf gives for the same texts (checked with a
  // small C program); `to` starts at 77 and `from` at 33 to show what is kept.
  struct {
    // A missing second number leaves to at 77, and a text whose first number cannot be read leaves
    // both fields alone. "bytes=-5" is read as from = -5, since the minus belongs to the number,
    // and not as a request for the last 5 bytes. Text after the second number, like the x in
    // "5-6x", is ignored.
    const char* text;
    int index, result;
    int64_t from, to;
  } cases[] = {
      {"bytes=0-", 0, 0, 0, 77},
      {"bytes=10-20", 0, 0, 10, 20},
      {"bytes= 5-6", 0, 0, 5, 6},
      {"bytes=5-6x", 0, 0, 5, 6},
      {"bytes=5- 9", 0, 0, 5, 9},
      {"bytes=+5-", 0, 0, 5, 77},
      {"bytes=7", 0, 0, 7, 77},
      {"bytes=-5", 0, 0, -5, 77},
      {"bytes=12345678901234567-1", 0, 0, 12345678901234567LL, 1},
      {"bytes=123456789012345678-2", 0, 0, 123456789012345678LL, 2},
      {"bytes=1-2, 3-4", 0, 0, 1, 2},
      {"bytes=x", 0, 1, 33, 77},
      {"Bytes=1-2", 0, 1, 33, 77},
      {"20-29", 1, 0, 20, 29},
      {"40-", 2, 0, 40, 77},
      {" 3-4", 1, 0, 3, 4},
      {"5", 1, 0, 5, 77},
      {"x-1", 1, 1, 33, 77},
  };
  for (const auto& c : cases) {
    Range r{33, 77};
    EXPECT_EQ(r.parseFrom(c.text, c.index), c.result) << c.text;
    EXPECT_EQ(r.from, c.from) << c.text;
    EXPECT_EQ(r.to, c.to) << c.text;
  }
}

TEST(HttpCommon, DecodeCodings) {
  // python3: gzip.compress(b'hello hello hello', mtime=0), zlib.compress(...), gzip of b''
  const std::string gz = hexToBytes("1f8b0800000000000203cb48cdc9c957c84090008088f9e511000000");
  const std::string zl = hexToBytes("789ccb48cdc9c957c84090003a2e067d");
  const std::string emptyGz = hexToBytes("1f8b080000000000020303000000000000000000");
  struct {
    const char* coding;
    std::string in;
    int result;
    std::string out;
    bool setupFails = false;
  } cases[] = {
      {"", "raw", 0, "raw"},
      {"identity", "raw", 0, "raw"},
      {"gzip", gz, 0, "hello hello hello"},
      {"x-gzip", gz, 0, "hello hello hello"},
      {"deflate", zl, 0, "hello hello hello"},
      {"GZIP", gz, 11, gz},
      {"br", "x", 11, "x"},
      {"gzip", "not gzip at all", 12, "not gzip at all"},
      {"deflate", gz, 12, gz},
      {"gzip", emptyGz, 0, ""},  // empty content is not a failure
      {"gzip", "", 0, ""},       // nothing to decode
      // a decoder that cannot start fails; the body stays as it came
      {"gzip", gz, 12, gz, true},
      {"deflate", zl, 12, zl, true},
  };
  for (const auto& c : cases) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, c.in.data(), c.in.size());
    gFailInflateInit = c.setupFails;
    EXPECT_EQ(decode(c.coding, b), c.result) << c.coding << (c.setupFails ? " without set-up" : "");
    gFailInflateInit = false;
    EXPECT_EQ(drain(b), c.out) << c.coding;
    evbuffer_free(b);
  }
}

TEST(HttpCommon, ReferenceFollowsRfc3986) {
  // RFC 3986 section 5.4 examples.
  const std::string base = "http://a/b/c/d;p?q";
  // For "../g" the base path is first cut to /b/c/, then the dots remove c, giving /b/g. Climbing
  // past the root stops there, so "../../../g" is still /g. A bare query keeps the last segment
  // d;p, and a bare fragment keeps the query as well.
  std::vector<std::pair<const char*, const char*>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x?y", "https://other:8443/x?y"},
  };
  for (const auto& c : cases) EXPECT_EQ(reference(base, c.first), c.second) << c.first;
  // The base has no path at all, so a slash has to be put in before the segment.
  EXPECT_EQ(reference("http://a", "g"), "http://a/g");
  EXPECT_EQ(reference("http://h:81/p/q?x=1", "/new"), "http://h:81/new");
  EXPECT_EQ(reference("http://h/p/q?x=1", "r"), "http://h/p/r");
}

TEST(HttpCommon, LenientQuery) {
  std::map<std::string, std::string> q;
  // A later key wins, so a ends as 2. A key without = gets an empty value, and pieces with no key
  // are skipped. The split is at the first =, so d keeps "e=f"; plus signs become spaces, and the
  // broken escape %zz stays as it is.
  parseQuery("a=1&b&c=x%20y+z&&=v&a=2&d=e=f&u=%zz", q);
  std::map<std::string, std::string> want = {{"a", "2"}, {"b", ""}, {"c", "x y z"}, {"d", "e=f"}, {"u", "%zz"}};
  EXPECT_EQ(q, want);
  std::map<std::string, std::string> empty;
  parseQuery("", empty);
  EXPECT_TRUE(empty.empty());
  // A form body may hold a NUL: the decoder reads a value as a C string.
  std::map<std::string, std::string> form;
  // The length of 19 is passed because building the string from the literal alone would stop at
  // the NUL after "a=x". The value of a ends there too, but b and c must still be read.
  parseQuery(std::string("a=x\0y&b=1+2&c=plain", 19), form);
  std::map<std::string, std::string> formWant = {{"a", "x"}, {"b", "1 2"}, {"c", "plain"}};
  EXPECT_EQ(form, formWant);
}

TEST(HttpCommon, RedactKeepsKeysDropsSecrets) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET /app.ombo/ipc.flv?_token=123&a=1&_sig=abc HTTP/1.1", "GET /app.ombo/ipc.flv?_token=***&a=1&_sig=*** HTTP/1.1"},
      {"http://h/p?_peername=XYZ", "http://h/p?_peername=***"},
      {"Authorization: Bearer s3cret", "Authorization: ***"},
      {"authorization:x", "authorization: ***"},
      {"x_token=keep&my_sig=keep", "x_token=keep&my_sig=keep"},
      {"plain line", "plain line"},
      // A peer name as the relay's host; the library's own short names stay.
      {"http://17R5ycsYbksSHSNgt.ombo/plom.ombo/ipc.flv?a=1",
       "http://17R5...(17 chars).ombo/plom.ombo/ipc.flv?a=1"},
      {"Host: 17R5ycsYbksSHSNgt.ombo", "Host: 17R5...(17 chars).ombo"},
      {"GET /app.ombo/plom.ombo/x HTTP/1.1", "GET /app.ombo/plom.ombo/x HTTP/1.1"},
      {"http://local_192.168.1.9:8000.ombo/x", "http://loca...(22 chars).ombo/x"},
      {"http://A2.ombo/x", "http://A2.ombo/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
  EXPECT_EQ(redactHeader("Authorization", "Basic Zm9v"), "***");
  EXPECT_EQ(redactHeader("Host", "a.b"), "a.b");
  EXPECT_EQ(redactHeader("x-forwarded-for", "10.0.0.2, 17R5ycsYbfyBAWCeR"), "10.0...(8 chars), 17R5...(17 chars)");
  EXPECT_EQ(redactHeader("X-Forwarded-For", "17R5ycsYbfyBAWCeR"), "17R5...(17 chars)");
  // A name that is not text (decoded under a wrong key) shows only its length.
  EXPECT_EQ(p2p::logger::masked(std::string("\x9c\x01" "ab\xff", 5)), "(5 bytes, not text)");
  EXPECT_EQ(p2p::logger::masked("ab"), "ab...(2 chars)");
  EXPECT_EQ(p2p::logger::masked(""), "");
}

}  // namespace
