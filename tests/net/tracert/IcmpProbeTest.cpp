// Byte vectors computed independently with python3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tracert/IcmpProbe.h"

using namespace p2p::net::icmp;

namespace {

// Two digits per byte; an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(IcmpChecksum, Rfc1071Vectors) {
  // The sum is the complement of the 16-bit words added with the carry folded back. First row:
  // 0001 + f203 + f4f5 + f6f7 = 2ddf0, folded to ddf2, complement 220d. Odd length: 0102 + 0300 =
  // 0402, complement fbfd.
  struct Case {
    const char* bytes;
    uint16_t sum;
  } cases[] = {
      {"0001f203f4f5f6f7", 0x220d},  // the worked example of RFC 1071
      {"010203", 0xfbfd},            // odd length: last byte padded low
      {"0000000000000000", 0xffff},
      {"", 0xffff},
      {"ffff", 0x0000},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    EXPECT_EQ(checksum(b.data(), b.size()), c.sum) << c.bytes;
  }
}

TEST(IcmpEcho, PacksTypeChecksumAndIdentifier) {
  // Only the type word and the identifier are nonzero, so 0800 + 1234 = 1a34 gives e5cb. With f7ff
  // the words add up to ffff, whose complement is 0; packEcho sends ffff instead, which is also
  // zero in ones' complement.
  struct Case {
    uint16_t id;
    const char* head;  // the first 8 bytes; the other 56 stay zero
  } cases[] = {
      {0x1234, "0800e5cb12340000"},
      {9999, "0800d0f0270f0000"},
      {0xF7FF, "0800fffff7ff0000"},  // checksum 0 goes out as ffff
  };
  for (const auto& c : cases) {
    uint8_t buf[kProbeSize] = {};
    packEcho(buf, sizeof(buf), c.id, 0);
    EXPECT_EQ(toHex(buf, 8), c.head);
    // 112 digits are the 56 bytes after the ICMP header.
    EXPECT_EQ(toHex(buf + 8, 56), std::string(112, '0'));
  }
}

TEST(IcmpParse, DatagramsWithIpHeader) {
  // An error holds an outer IP header, 8 ICMP bytes, the quoted IP header and the start of the
  // quoted echo. With 20-byte headers the identifier sits at 20 + 8 + 20 + 4 = 52, so 54 bytes are
  // the least that will do and the row with 53 fails. A first byte of 46 means 6 words, 24 bytes,
  // and moves it to 60. The checksum fields are zero here, so parsing must not depend on them.
  struct Case {
    const char* name;
    const char* bytes;
    // Rows with false carry zeros for type and id, which are not compared. Type 3 counts only with
    // code 3; code 1 is refused. A reply needs more than 20 + 8 bytes: 28 fails, 32 passes.
    bool ok;
    uint8_t type;
    uint16_t id;
  } cases[] = {
      {"time exceeded",
       "4500000000000000400100000a000001c0a800020b000000000000004500000000000000400100000a000001080808080800e5cb1234"
       "0000",
       true, 11, 0x1234},
      {"port unreachable",
       "4500000000000000400100000a000001c0a8000203030000000000004500000000000000400100000a000001080808080800e5cb1234"
       "0000",
       true, 3, 0x1234},
      {"host unreachable is not an end",
       "4500000000000000400100000a000001c0a8000203010000000000004500000000000000400100000a000001080808080800e5cb1234"
       "0000",
       false, 0, 0},
      {"echo reply", "4500000000000000400100000a000001c0a80002000000001234000000000000", true, 0, 0x1234},
      {"header options on both levels",
       "4600000000000000400100000a000001c0a80002000000000b000000000000004600000000000000400100000a00000108080808000000"
       "000800e5cb1234",
       true, 11, 0x1234},
      {"quote ends inside the identifier",
       "4500000000000000400100000a000001c0a800020b000000000000004500000000000000400100000a000001080808080800e5cb12",
       false, 0, 0},
      {"quote without its header",
       "4500000000000000400100000a000001c0a800020b00000000000000450000000000000040", false, 0, 0},
      {"no more than header plus 8", "4500000000000000400100000a000001c0a800020000000012340000", false, 0, 0},
      {"header length below 20", "4400000000000000400100000a000001c0a80002000000001234000000000000", false, 0, 0},
      {"echo request is ignored", "4500000000000000400100000a000001c0a80002080000001234000000000000", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Answer a;
    // The empty row passes a null pointer with size 0, so the length must be checked before the
    // first read.
    bool ok = parseWithIpHeader(b.empty() ? nullptr : b.data(), b.size(), a);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok && c.ok) {
      EXPECT_EQ(a.type, c.type) << c.name;
      EXPECT_EQ(a.id, c.id) << c.name;
    }
  }
}

TEST(IcmpParse, MessagesWithoutIpHeader) {
  Answer a;
  auto reply = hex("0000e5cb12340000");
  ASSERT_TRUE(parseMessage(reply.data(), reply.size(), a));
  EXPECT_EQ(a.type, kEchoReply);
  EXPECT_EQ(a.id, 0x1234);
  // Without the IP header 8 bytes are enough, as the reply above shows, and 7 are not.
  EXPECT_FALSE(parseMessage(reply.data(), 7, a));
  auto request = hex("0800e5cb12340000");
  // Type 8 is a request like the probe's own, not an answer to it.
  EXPECT_FALSE(parseMessage(request.data(), request.size(), a));
}

}  // namespace
