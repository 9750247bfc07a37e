// Wire form of binding requests and answers. The byte vectors were written
// with python3's struct and socket modules, not with this code.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/stun/Message.h"

using namespace p2p::net;
using namespace p2p::net::stun;

namespace {

// Reads two digits per byte. An empty string gives an empty vector, and a digit without a partner
// at the end is dropped.
std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexOf(evbuffer* buf) {
  const size_t n = evbuffer_get_length(buf);
  // Pullup with -1 makes the whole buffer contiguous, so p can be indexed up to n. It drains
  // nothing, so a test that reuses the buffer must empty it itself.
  const uint8_t* p = evbuffer_pullup(buf, -1);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value. A
// bad text is recorded as a failure and the caller still gets an Address.
Address addr(const char* text) {
  Address a;
  EXPECT_EQ(0, a.parseFrom(text)) << text;
  return a;
}

struct Buf {
  evbuffer* b = evbuffer_new();
  ~Buf() { evbuffer_free(b); }
};

const uint8_t kId[kIdSize] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

}  // namespace

TEST(StunMessage, RequestWithoutAttributesIsTwentyBytes) {
  Buf buf;
  prependHeader(buf.b, kId);
  // Type 0001, length 0000, the fixed word 12213443 and the 12 id bytes: 2 + 2 + 4 + 12 = 20. The
  // length does not count the header itself.
  EXPECT_EQ("0001000012213443000102030405060708090a0b", hexOf(buf.b));
}

TEST(StunMessage, OpenTestRequestCarriesChangeAndResponseAddress) {
  Buf buf;
  packChangeRequest(buf.b, kChangeIpAndPort);
  ASSERT_EQ(0, packAddress(buf.b, kResponseAddress, addr("127.0.0.2:3479")));
  // The header goes in last because its length field covers what the buffer already holds: 8 bytes
  // of change request plus 12 of address make 20, or 0x14.
  prependHeader(buf.b, kId);
  EXPECT_EQ(
      "0001001412213443000102030405060708090a0b"
      "0003000400000006"
      "0002000800010d977f000002",
      hexOf(buf.b));
}

TEST(StunMessage, AddressAttributes) {
  Buf buf;
  packChangeRequest(buf.b, kChangePort);
  EXPECT_EQ("0003000400000002", hexOf(buf.b));
  evbuffer_drain(buf.b, evbuffer_get_length(buf.b));
  ASSERT_EQ(0, packAddress(buf.b, kResponseAddress, addr("[2001:db8::1]:3478")));
  // Length 0x14 is 4 bytes of family and port plus 16 of address; the IPv4 form above has 4 + 4 =
  // 8.
  EXPECT_EQ("0002001400020d9620010db8000000000000000000000001", hexOf(buf.b));
  evbuffer_drain(buf.b, evbuffer_get_length(buf.b));
  // An unset address is refused before anything is written, so no partial attribute stays behind
  // for a later header to count.
  EXPECT_EQ(1, packAddress(buf.b, kResponseAddress, Address()));
  EXPECT_EQ(0u, evbuffer_get_length(buf.b));
}

TEST(StunMessage, ParseAnswers) {
  struct Case {
    const char* name;
    const char* hex;
    int result;
    const char* mapped;  // nullptr: none
    const char* changed;
  };
  // The bytes begin after the message header, so an empty string is a valid answer without
  // attributes. In the first row 9c40 is port 40000 and c6336407 is 198.51.100.7. The 8022
  // attribute has 6 value bytes and the next type follows at once, without padding to a multiple
  // of four. One bad attribute rejects the whole answer, even after a good mapped address.
  const Case cases[] = {
      {"ipv4 mapped source changed",
       "0001000800019c40c63364070004000800010d96c00002010005000800010d97c0000202", 0, "198.51.100.7:40000",
       "192.0.2.2:3479"},
      {"ipv6", "0001001400029c4120010db80000000000000000000000070005001400020d9720010db8000000000000000000000002", 0,
       "[2001:db8::7]:40001", "[2001:db8::2]:3479"},
      {"unknown attribute of odd length skipped by its length", "802200066162636465660001000800019c40c6336407", 0,
       "198.51.100.7:40000", nullptr},
      {"no attributes", "", 0, nullptr, nullptr},
      {"first of two mapped counts", "0001000800019c40c63364070001000800011a0acb007142", 0, "198.51.100.7:40000",
       nullptr},
      // Declared 20 bytes for an IPv4 value that hides a forged attribute.
      {"address length does not match family", "0001001400019c40c63364070001000800011a0acb007142", 1, nullptr,
       nullptr},
      {"family says ipv6, length says ipv4", "0001000800029c40c6336407", 1, nullptr, nullptr},
      {"last attribute claims more than follows",
       "0001000800019c40c63364070004000800010d96c00002010005000800010d97c00002028022001074657374", 1, nullptr,
       nullptr},
      {"header cut short", "000100", 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = unhex(c.hex);
    // A new Answer for each row, so flags set by one row can't satisfy the next.
    Answer answer;
    ASSERT_EQ(c.result, parseAnswer(bytes.data(), bytes.size(), &answer));
    // After a rejection the fields of the answer are not checked; callers should not rely on them.
    if (c.result != 0) continue;
    EXPECT_EQ(c.mapped != nullptr, answer.hasMapped);
    if (c.mapped) {
      EXPECT_EQ(addr(c.mapped), answer.mapped);
    }
    EXPECT_EQ(c.changed != nullptr, answer.hasChanged);
    if (c.changed) {
      EXPECT_EQ(addr(c.changed), answer.changed);
    }
  }
}
