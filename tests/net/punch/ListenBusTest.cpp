// Listen keys and handshake packets computed independently with python3.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "net/NetLog.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/UdpSocket.h"
#include "net/punch/ListenBus.h"

using namespace p2p::net;

namespace {

// Two digits make one byte, so an odd last digit is dropped; std::stoi throws if a pair does not
// start with a hex digit.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A parse failure is only an EXPECT: the test is marked failed but goes on with whatever address a
// then holds.
Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

const char* kKey = "06fc1b58cb007105";                   // own agent 203.0.113.5:7000, UDP
// 14 bytes: protocol, IP version flag, then agent and outer as port and address (2 + 4 each); 1b59
// is 7001 and 1388 is 5000.
const char* kId = "00001b59cb0071091388c6336414";         // agent 203.0.113.9:7001, outer 198.51.100.20:5000
const char* kName = "b0xcAw47Z2Vi0MhS";                   // python: base62 of kId

struct Accepted {
  std::string name, aim, message;
};

// Runs listen() against a real master socket but hands it packets by direct calls, so no datagram
// has to travel and each result is known at once.
struct ListenBuses : ::testing::Test {
  event_base* base = nullptr;
  UdpSocket* master = nullptr;
  std::vector<Accepted> accepted;
  int result = 0;

  void SetUp() override {
    base = event_base_new();
    p2p::kEngine = base;
    master = UdpSocket::create();
    master->bind(addr("127.0.0.1:0"));
    ASSERT_EQ(master->prepare(), 0);
    master->incref();
    kMaster = master;
    initState();
    kMyself = Peer::create();
    kMyself->addCharacter(addr("203.0.113.5:7000"), 63, UDP);
    kMyself->addCharacter(addr("198.51.100.7:4000"), 62, UDP);
  }
  void TearDown() override {
    // The loop leaves dangling pointers in the set, so clear() must follow before anything else
    // reads it.
    for (Bus* b : *kMonitors) delete b;
    kMonitors->clear();
    destroyState();
    delete kMyself;
    kMyself = nullptr;
    kMaster = nullptr;
    master->decref();
    p2p::kEngine = nullptr;
    event_base_free(base);
  }
  // The callback holds this and reads result when it runs, so a test may change result after
  // listen().
  AcceptFn acceptor() {
    return [this](const std::string& name, const Address& aim, const uint8_t* d, size_t n) {
      accepted.push_back({name, aim.toString(), p2p::conv::toHex(d, n)});
      return result;
    };
  }
  // Returns what the socket's dispatch returns, which is how the tests see the acceptor's result
  // come back.
  int dispatch(const std::string& h, const char* from) {
    auto b = hex(h);
    return master->dispatch(b.data(), static_cast<ssize_t>(b.size()), addr(from), addr("127.0.0.1:1"), 64);
  }
};

TEST_F(ListenBuses, KeyAndAcceptedTypes) {
  listen(63, kIPv4, UDP, acceptor());
  listen(0, kIPv4, UDP, acceptor());  // no inner Character: no bus
  ASSERT_EQ(kMonitors->size(), 1u);
  auto* bus = static_cast<ListenBus*>(*kMonitors->begin());
  EXPECT_EQ(p2p::conv::toHex(bus->key(), bus->keylen()), kKey);
  EXPECT_EQ(bus->aim().toString(), "203.0.113.5:7000");

  const std::string head = std::string(kKey) + kId;
  struct Case {
    const char* name;
    std::string bytes;
    const char* from;
    bool accepted;
  } cases[] = {
      {"INIT through the agent, 30 bytes", head + "04ff0004" "01020304", "203.0.113.5:7000", true},
      {"TECHO straight from the peer", head + "04310000", "198.51.100.20:5000", true},
      {"SYN is ignored", head + "04010004" "01020304", "203.0.113.5:7000", false},
      {"23 bytes: no room for the type", head + "04", "203.0.113.5:7000", false},
      {"just the type", head + "04ff", "203.0.113.5:7000", true},
  };
  NetLog log;
  for (const auto& c : cases) {
    accepted.clear();
    // A nonzero result tells an accepted packet (5) from an ignored one (0).
    result = 5;
    int r = dispatch(c.bytes, c.from);
    ASSERT_EQ(accepted.size(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(r, c.accepted ? 5 : 0) << c.name;
    if (c.accepted) {
      EXPECT_EQ(accepted[0].name, kName) << c.name;
      EXPECT_EQ(accepted[0].aim, "203.0.113.5:7000") << c.name;
      // Key and id are stripped: 8 + 14 bytes are 44 hex digits, so the message starts at its
      // type.
      EXPECT_EQ(accepted[0].message, c.bytes.substr(2 * (8 + 14))) << c.name;
    }
  }
  // Exactly one line for five packets: the short one is logged, while the SYN is dropped without
  // this message.
  EXPECT_EQ(NetLog::count("invalid handshake packet, data:"), 1u);
  EXPECT_EQ(NetLog::count("len:23"), 1u);
}

// Each id keeps the right length and spoils one field, so the key still matches and only the id
// can cause the drop.
TEST_F(ListenBuses, InvalidPeerIdsAreDropped) {
  listen(63, kIPv4, UDP, acceptor());
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"protocol 2", "02001b59cb0071091388c6336414"},
      {"IPv6 version in a 14-byte id", "00011b59cb0071091388c6336414"},
      {"agent port 0", "00000000cb0071091388c6336414"},
      {"outer address 0.0.0.0", "00001b59cb0071091388" "00000000"},
  };
  for (const auto& c : cases) {
    accepted.clear();
    EXPECT_EQ(dispatch(std::string(kKey) + c.id + "04ff0000", "203.0.113.5:7000"), 0) << c.name;
    EXPECT_TRUE(accepted.empty()) << c.name;
  }
  EXPECT_EQ(handshakeName(hex(kId).data(), 14), kName);
  // One byte short of an IPv4 id gives an empty name.
  EXPECT_EQ(handshakeName(hex(kId).data(), 13), "");
}

TEST_F(ListenBuses, NegativeAcceptResultReachesTheSocket) {
  listen(62, kIPv4, UDP, acceptor());
  ASSERT_EQ(kMonitors->size(), 1u);
  result = -1;
  // This key carries the level 62 address: 0fa0 is 4000 and c6336407 is 198.51.100.7.
  EXPECT_EQ(dispatch(std::string("06fc0fa0c6336407") + kId + "04ff0000", "198.51.100.20:5000"), -1);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].aim, "198.51.100.7:4000");
}

TEST_F(ListenBuses, IPv6OwnAddressTakesTheLongKeyAndId) {
  // The fixture's peer has only IPv4 addresses, so it is replaced; TearDown deletes the new one.
  delete kMyself;
  kMyself = Peer::create();
  kMyself->addCharacter(addr("[2001:db8::5]:7000"), 63, UDP);
  kMyself->addCharacter(addr("[2001:db8::7]:4000"), 62, UDP);
  listen(63, kIPv6, UDP, acceptor());
  ASSERT_EQ(kMonitors->size(), 1u);
  auto* bus = static_cast<ListenBus*>(*kMonitors->begin());
  const std::string key = "06fc1b5820010db8000000000000000000000005";
  EXPECT_EQ(p2p::conv::toHex(bus->key(), bus->keylen()), key);
  // The same layout with 16-byte addresses: 1 + 1 + 2 + 16 + 2 + 16 = 38 bytes, after a key of 2 +
  // 2 + 16 = 20.
  const std::string id = "00011b5920010db8000000000000000000000009138820010db8000000000000000000000020";
  EXPECT_EQ(dispatch(key + id + "04ff0000", "[2001:db8::5]:7000"), 0);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].name, "54ZXLvTvItrGmdqYKhE8QaJU786rpiGU9VZeHHHNVYvRjZJNC");  // python
  EXPECT_EQ(accepted[0].message, "04ff0000");
  accepted.clear();
  // 20 + 38 + 1 bytes: too short; an IPv4 id in the IPv6 place fails the name check.
  EXPECT_EQ(dispatch(key + id + "04", "[2001:db8::5]:7000"), 0);
  // The 48 zeros pad the 14-byte id with 24 bytes to 38, so the length is sufficient and the
  // version flag 00 is what fails.
  EXPECT_EQ(dispatch(key + "00001b59cb0071091388c6336414" + std::string(48, '0') + "04ff", "[2001:db8::5]:7000"), 0);
  EXPECT_TRUE(accepted.empty());
}

}  // namespace
