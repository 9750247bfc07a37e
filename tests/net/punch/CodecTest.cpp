// Punch message vectors computed independently with python3 (struct, socket).
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Util.h"
#include "net/NetLog.h"
#include "net/Peer.h"
#include "net/punch/Codec.h"

using namespace p2p::net;
using namespace p2p::net::punch;

namespace {

// Reads two digits per byte and ignores an odd one at the end, so a cut message must be cut at a
// whole byte.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexOf(evbuffer* b) {
  size_t n = evbuffer_get_length(b);
  std::vector<uint8_t> v(n);
  evbuffer_copyout(b, v.data(), n);
  return p2p::conv::toHex(v.data(), n);
}

Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

const char* kAgent = "203.0.113.5:7000";
const char* kOuter = "198.51.100.7:4000";
const char* kInner = "192.168.1.10:5000";

// A worker's picture: own UDP/IPv4 outer endpoint with its three Characters.
struct Picture {
  // Both peers belong to the Picture and are freed with it, including the Characters that parsing
  // adds to remote.
  Peer* local = Peer::create();
  Peer* remote = Peer::create();
  Character me{};
  Character him{};
  Prediction mine, his;
  uint32_t token = 0;
  Codec codec;

  // The codec keeps pointers to the members of this very object, so a Picture must stay where it
  // was built; a copy's codec would still work on the original.
  explicit Picture(bool withInner = true) {
    local->addCharacter(addr(kAgent), 63, UDP);
    local->addCharacter(addr(kOuter), 62, UDP);
    if (withInner) local->addCharacter(addr(kInner), 0, UDP);
    me.aim = addr(kOuter);
    me.netType = 0x28;
    me.level = 62;
    me.protocol = UDP;
    me.agent = addr(kAgent);
    me.outer = addr(kOuter);
    if (withInner) me.inner = addr(kInner);
    him.netType = 0x30;
    mine = Prediction{0, 2, 4002, 8};
    codec.myself = &me;
    codec.target = &him;
    codec.local = local;
    codec.remote = remote;
    codec.myPrediction = &mine;
    codec.hisPrediction = &his;
    codec.token = &token;
  }
  ~Picture() {
    delete local;
    delete remote;
  }
  // Returns the message type, or 0 for a refused message. The attributes themselves land in him,
  // his, token and remote.
  uint16_t parse(const std::string& h) {
    auto b = hex(h);
    return codec.parsePacket(b.data(), b.size());
  }
};

TEST(PunchCodec, BareMessagesAndSingleAttributes) {
  struct Case {
    uint16_t type;
    const char* bytes;
  } bare[] = {{SYN, "04010000"}, {KNOCK, "04050000"}, {HIT, "04300000"}, {INIT, "04ff0000"}};
  for (const auto& c : bare) {
    evbuffer* b = Codec::bare(c.type);
    EXPECT_EQ(hexOf(b), c.bytes);
    evbuffer_free(b);
  }
  Picture p;
  evbuffer* b = evbuffer_new();
  Codec::appendToken(b, 0x12345678);
  EXPECT_EQ(hexOf(b), "0451000412345678");
  // Draining empties the shared buffer, so the next comparison sees only what the next call
  // appends.
  evbuffer_drain(b, evbuffer_get_length(b));
  p.me.netType = 0x30;
  p.him.netType = 0x24;
  // The own type is written first and the other side's second: 30, then 24.
  p.codec.appendNetType(b);
  EXPECT_EQ(hexOf(b), "040000023024");
  evbuffer_drain(b, evbuffer_get_length(b));
  {
    NetLog log;
    // An address that is not set adds no bytes, not even an attribute header. The 1094 in the log
    // line is INNER, 0x0446.
    Codec::appendAddr(Address(), INNER, b);  // left out
    EXPECT_EQ(evbuffer_get_length(b), 0u);
    EXPECT_EQ(NetLog::count("invalid addr:, type:1094"), 1u);
  }
  Codec::prependHeader(b, ECHO);
  EXPECT_EQ(hexOf(b), "04020000");
  evbuffer_free(b);
}

TEST(PunchCodec, InitCarriesTheFullAttributeBlock) {
  Picture p;
  evbuffer* b = p.codec.build(INIT, true, 0xA1B2C3D4);
  // The attributes take 8 + 6 + 10 + 5 + 10 + 10 + 10 + 11 bytes and three CHARACTERs of 20 each,
  // 130 in all. That is the 0082 in the header, which does not count its own 4 bytes.
  EXPECT_EQ(evbuffer_get_length(b), 134u);
  EXPECT_EQ(hexOf(b),
            "04ff008204510004a1b2c3d4040000022830044200060fa0c6336407044300013e044500061b58cb007105044400060fa0c6336"
            "407044600061388c0a8010a044800070100020fa20008045000100000043f1b58cb0071051b58cb007105045000100000803e0fa"
            "0c63364071b58cb00710504500010000004001388c0a8010a1b58cb007105");
  evbuffer_free(b);
  // Deeper states go bare.
  b = p.codec.build(CONFIRM, false, 1);
  EXPECT_EQ(hexOf(b), "04030000");
  evbuffer_free(b);
}

TEST(PunchCodec, InitWithoutInnerLeavesItOutAndCountsTheRest) {
  Picture p(false);
  evbuffer* b = p.codec.build(INIT, true, 7);
  std::string h = hexOf(b);
  size_t n = evbuffer_get_length(b);
  // 134 less the INNER attribute and less the inner CHARACTER.
  EXPECT_EQ(n, 134u - 10 - 20);
  // Digits 4 to 7 are the length field: 104 bytes in total, less the header's 4, gives 100.
  EXPECT_EQ(std::stoul(h.substr(4, 4), nullptr, 16), n - 4);
  // The search runs over hex text and ignores byte boundaries, so no value used here may happen to
  // contain 0446.
  EXPECT_EQ(h.find("0446"), std::string::npos);
  evbuffer_free(b);
}

TEST(PunchCodec, CachedMessageIsBuiltOnce) {
  Picture p;
  evbuffer* cache = nullptr;
  evbuffer* first = p.codec.cached(cache, INFORM, true, 0x01020304);
  std::string bytes = hexOf(first);
  p.me.netType = 0x80;
  // Once the cache is filled, type, flag, token and changed fields are all ignored. To get a fresh
  // message, the owner has to free the buffer and null the pointer.
  EXPECT_EQ(p.codec.cached(cache, WAIT, false, 0x05060708), first);
  EXPECT_EQ(hexOf(cache), bytes);
  EXPECT_EQ(bytes.substr(0, 4), "0404");
  // first and cache are the same buffer, so it is freed once.
  evbuffer_free(cache);
}

TEST(PunchCodec, ParsesAttributesIntoThePicture) {
  Picture p;
  EXPECT_EQ(p.parse("04ff000c040000023024" "04480007" "01000a1f40000a"), INIT);
  EXPECT_EQ(p.him.netType, 0x30);
  EXPECT_EQ(p.his.flag, 1);
  EXPECT_EQ(p.his.step, 10);
  EXPECT_EQ(p.his.start, 8000);
  EXPECT_EQ(p.his.number, 10);
  EXPECT_EQ(p.him.step, 10);

  EXPECT_EQ(p.parse("0404000b" "04480007" "00fff61f40000a"), INFORM);
  EXPECT_EQ(p.his.flag, 0);
  EXPECT_EQ(p.him.step, -10);

  EXPECT_EQ(p.parse("04310020" "0451000400000063" "044200060fa0c6336414" "04430001" "3f"
                    "044500061b58cb007105" "04440000"),
            TECHO);
  EXPECT_EQ(p.token, 0x63u);
  EXPECT_EQ(p.him.aim.toString(), "198.51.100.20:4000");
  EXPECT_EQ(p.him.level, 63);
  EXPECT_EQ(p.him.agent.toString(), kAgent);

  // A zero-length AIM is skipped; an unknown type after TOKEN stops the walk.
  NetLog log;
  EXPECT_EQ(p.parse("04ff0000" "04420000" "0451000400000009" "0999000101"), 0);
  // The line shows the datagram, its token masked.
  EXPECT_EQ(NetLog::count("unknown attribute type:2457, str:04ff00000442000004510004xxxxxxxx" "0999000101"), 1u);
  EXPECT_EQ(p.token, 9u);
  EXPECT_EQ(p.him.aim.toString(), "198.51.100.20:4000");
}

TEST(PunchCodec, CharacterAttributesReachTheRemotePeer) {
  Picture p;
  EXPECT_EQ(p.parse("04040014" "04500010" "0000043f" "1b58cb007105" "1b58cb007105"), INFORM);
  Character* c = p.remote->characterOf(63, kIPv4, UDP);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->aim.toString(), kAgent);
  EXPECT_EQ(c->netType, 0x04);
  // A Character of no known protocol or with an unusable aim is dropped.
  EXPECT_EQ(p.parse("04040014" "04500010" "0500043e" "0fa0c6336407" "1b58cb007105"), INFORM);
  EXPECT_EQ(p.parse("04040014" "04500010" "0000043e" "000000000000" "1b58cb007105"), INFORM);
  EXPECT_EQ(p.remote->characterOf(62, kIPv4, UDP), nullptr);
}

TEST(PunchCodec, OwnIPv6AimReadsAddressesAsEighteenBytes) {
  Picture p;
  // The family of the own aim sets the address size for parsing: 2 bytes of port and 16 of address
  // make the 18 (0012) in the AIM below.
  p.me.aim = addr("[2001:db8::1]:4000");
  EXPECT_EQ(p.parse("04ff0016" "04420012" "0fa0" "20010db8000000000000000000000002"), INIT);
  // The text form has no brackets around the IPv6 address, unlike the form given to parseFrom.
  EXPECT_EQ(p.him.aim.toString(), "2001:db8::2:4000");
  // The IPv4 form is a layout mismatch for this worker.
  EXPECT_EQ(p.parse("04ff000a" "044200060fa0c6336414"), 0);
}

TEST(PunchCodec, MalformedMessagesYieldZeroWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"shorter than a header", "04ff00"},
      {"attribute header cut", "04ff0004045100"},
      {"value cut", "04ff00080451000400"},
      {"token of 8 bytes", "04ff000c04510008000000010000000a"},
      {"AIM of 4 bytes", "04ff00080442000400000001"},
      {"LEVEL of 2 bytes", "04ff0006044300023f00"},
      {"NETTYPE of 1 byte", "04ff0005040000013f"},
      {"PREDICTION of 6 bytes", "04ff000a04480006010002000300"},
      {"CHARACTER shorter than its IPv4 layout", "04ff00130450000f0000043f1b58cb0071051b58cb0071"},
      {"CHARACTER claiming IPv6 in IPv4 size", "04ff0014" "04500010" "0001043f" "1b58cb007105" "1b58cb007105"},
      {"CHARACTER of 3 bytes", "04ff0007045000030000"},
  };
  for (const auto& c : cases) {
    // A new Picture for each case keeps values stored by one message out of the next.
    Picture p;
    auto b = hex(c.bytes);
    // Copy into an exact-size heap block so a read past the end is caught.
    std::vector<uint8_t> exact(b.begin(), b.end());
    EXPECT_EQ(p.codec.parsePacket(exact.data(), exact.size()), 0) << c.name;
  }
  Picture p;
  // Null data is refused even when the length claims 10 bytes.
  EXPECT_EQ(p.codec.parsePacket(nullptr, 10), 0);
}

// A known depth gives a TTL one higher, so 3 becomes 4 and 0 becomes 1. 255 stands for unknown and
// gives 5 instead of 256, which would not fit a TTL.
TEST(PunchCodec, KnockTtlFollowsTheDepth) {
  EXPECT_EQ(knockTtl(255), 5u);
  EXPECT_EQ(knockTtl(3), 4u);
  EXPECT_EQ(knockTtl(0), 1u);
}

}  // namespace

TEST(PunchCodec, LoggedMessagesShowNoTokenValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"04ff000e" "0451000401020304" "040000020600", "04ff000e" "04510004xxxxxxxx" "040000020600"},
      // a token after other attributes, and one cut short by the datagram's end
      {"04040010" "040000020600" "04510004deadbeef", "04040010" "040000020600" "04510004xxxxxxxx"},
      {"04ff0008" "04510004dead", "04ff0008" "04510004xxxx"},
      // a stated length other than four hides all it covers
      {"04ff000a" "045100060102030405060442", "04ff000a" "04510006xxxxxxxxxxxx0442"},
      // bare messages and headers stay as they are
      {"04050000", "04050000"},
      {"04ff", "04ff"},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> m = hex(c.first);
    EXPECT_EQ(Codec::hexForLog(m.data(), m.size()), c.second) << c.first;
  }
}
