#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/Object.h"
#include "net/ExternalOption.h"
#include "net/NetLog.h"
#include "net/Peer.h"

using namespace p2p::net;

namespace {

// Takes the port in host order and converts it, while s_addr already comes out of inet_pton in
// network order. ip has to be a valid dotted literal.
Address v4(const char* ip, uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return Address::ipv4(a.s_addr, htons(port));
}

Address v6(const char* ip, uint16_t port) {
  in6_addr a;
  inet_pton(AF_INET6, ip, &a);
  return Address::ipv6(a.s6_addr, htons(port));
}

// Passed to on() as its third argument, it also holds the counter that the callback raises by
// reference, so it has to outlive the last event of the peer.
struct Listener : p2p::Object {
  int events = 0;
};

}  // namespace

// Names from python3: the 14 or 38 bytes read as one big-endian number in base 62.
TEST(PeerName, ComputedNamesMatchIndependentVectors) {
  Peer* p = Peer::create();
  auto& info = p->infos()[UDP][kIPv4];
  info.agent = v4("203.0.113.5", 7000);
  info.outer = v4("198.51.100.7", 4000);
  EXPECT_EQ(p->name(), "b0r9SheXcd3tHpu7");
  // 14 bytes hold values below 2^112, which is less than 62^19, so 19 digits are enough for any
  // IPv4 name.
  EXPECT_LE(p->name().size(), 19u);
  // Cached: later address changes leave it alone until reset.
  info.outer = v4("198.51.100.8", 4000);
  EXPECT_EQ(p->name(), "b0r9SheXcd3tHpu7");
  p->reset();
  // After the reset there is neither a cached name nor a valid outer address to build one from.
  EXPECT_EQ(p->name(), "");
  delete p;

  Peer* q = Peer::create();
  auto& i6 = q->infos()[UDP][kIPv6];
  i6.agent = v6("2001:db8::5", 3478);
  i6.outer = v6("2001:db8:1::7", 4000);
  EXPECT_EQ(q->name(), "4PHqxJkvdCHXMtpEIdGVvS6thk4g9NjLcfPTNCKd7TLLDKWIn");
  EXPECT_TRUE(Peer::isValidName(q->name()));
  delete q;

  // Same addresses as the first peer, stored under TCP: the protocol is part of the encoded
  // number, so the name differs.
  Peer* t = Peer::create();
  t->infos()[TCP][kIPv4].agent = v4("203.0.113.5", 7000);
  t->infos()[TCP][kIPv4].outer = v4("198.51.100.7", 4000);
  EXPECT_EQ(t->name(), "6RD9g73rori2mdFI4n");
  EXPECT_EQ(Peer::protocolOf(t->name()), TCP);
  delete t;
}

TEST(PeerName, EmptyWithoutValidOuter) {
  NetLog log;
  Peer* p = Peer::create();
  p->infos()[UDP][kIPv4].agent = v4("203.0.113.5", 7000);
  // A valid agent address alone does not make a name; the failed attempt logs one line.
  EXPECT_EQ(p->name(), "");
  EXPECT_EQ(NetLog::count("peer address empty"), 1u);
  delete p;
}

TEST(PeerName, ValidityTable) {
  struct Case {
    const char* name;
    bool valid;
    const char* why;
  } cases[] = {
      {"b0r9SheXcd3tHpu7", true, "UDP/IPv4"},
      {"6RD9g73rori2mdFI4n", true, "TCP/IPv4"},
      {"4PHqxJkvdCHXMtpEIdGVvS6thk4g9NjLcfPTNCKd7TLLDKWIn", true, "UDP/IPv6"},
      {"", false, "empty"},
      {"dJ5i54eBxVnREXE0ED", false, "protocol byte 2"},
      {"4N8AXpwjqD6Ird", false, "agent port 0"},
      {"skIcqom5Vag3PnOYJI4", false, "overflows 14 bytes in 19 characters"},
      {"1Q2OETaAYADd6RNia", false, "14 bytes claiming IPv6"},
      {"f6s7S3glFg1I1DPwlJX3jUCvH3VBC5im7BsEZZVJJzLWZp2f", false, "38 bytes claiming IPv4"},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", false, "overflows 38 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Peer::isValidName(c.name), c.valid) << c.why;
  EXPECT_EQ(Peer::protocolOf("b0r9SheXcd3tHpu7"), UDP);
  // 255 is the answer for a name whose protocol byte is neither UDP nor TCP.
  EXPECT_EQ(Peer::protocolOf("dJ5i54eBxVnREXE0ED"), 255);
}

TEST(PeerName, SetNameRestoresAddressesAndCharacters) {
  Peer* p = Peer::create();
  Listener l;
  p->on("new_character", [&](Peer*) { ++l.events; }, &l);
  ASSERT_EQ(p->setName("b0r9SheXcd3tHpu7"), 0);
  EXPECT_EQ(p->name(), "b0r9SheXcd3tHpu7");
  auto& info = p->infos()[UDP][kIPv4];
  EXPECT_EQ(info.agent, v4("203.0.113.5", 7000));
  EXPECT_EQ(info.outer, v4("198.51.100.7", 4000));
  EXPECT_EQ(p->outer(), v4("198.51.100.7", 4000));
  // One name yields two Characters, agent before outer in the list, and one event for each of
  // them.
  ASSERT_EQ(info.characters.size(), 2u);
  auto it = info.characters.begin();
  EXPECT_EQ((*it)->level, kLevelAgent);
  EXPECT_EQ((*it)->netType, 0x04);
  EXPECT_EQ((*it)->aim, v4("203.0.113.5", 7000));
  ++it;
  EXPECT_EQ((*it)->level, kLevelOuter);
  // The outer Character carries 0x80, the netType of an Information that nobody has changed, while
  // the agent Character has 0x04.
  EXPECT_EQ((*it)->netType, 0x80);
  EXPECT_EQ((*it)->peer, p);
  EXPECT_EQ(l.events, 2);
  // newchar() is the agent Character here, although the outer one stands last in the list.
  EXPECT_EQ(p->newchar()->level, kLevelAgent);
  delete p;

  Peer* q = Peer::create();
  ASSERT_EQ(q->setName("4PHqxJkvdCHXMtpEIdGVvS6thk4g9NjLcfPTNCKd7TLLDKWIn"), 0);
  EXPECT_EQ(q->infos()[UDP][kIPv6].outer, v6("2001:db8:1::7", 4000));
  EXPECT_EQ(q->infos()[UDP][kIPv6].characters.size(), 2u);
  delete q;
}

TEST(PeerName, SetNameRefusesMalformedNames) {
  NetLog log;
  for (const char* bad : {"dJ5i54eBxVnREXE0ED", "skIcqom5Vag3PnOYJI4", "1Q2OETaAYADd6RNia",
                          "f6s7S3glFg1I1DPwlJX3jUCvH3VBC5im7BsEZZVJJzLWZp2f"}) {
    Peer* p = Peer::create();
    EXPECT_EQ(p->setName(bad), 1) << bad;
    EXPECT_EQ(p->name(), "") << bad;
    for (auto& proto : p->infos())
      for (auto& ver : proto.second) EXPECT_TRUE(ver.second.characters.empty()) << bad;
    delete p;
  }
  EXPECT_GE(NetLog::count("invalid name"), 4u);
  // A name over an existing one is replaced, with a warning.
  Peer* p = Peer::create();
  EXPECT_EQ(p->setName("b0r9SheXcd3tHpu7"), 0);
  EXPECT_EQ(p->setName("6RD9g73rori2mdFI4n"), 0);
  EXPECT_EQ(p->name(), "6RD9g73rori2mdFI4n");
  EXPECT_EQ(NetLog::count("peer has name b0r9...(16 chars)"), 1u);  // names are masked in lines
  EXPECT_EQ(NetLog::count("b0r9SheXcd3tHpu7"), 0u);
  delete p;
}

TEST(PeerCharacters, ReplaceFillAndLookUp) {
  NetLog log;
  Peer* p = Peer::create();
  Listener l;
  p->on("new_character", [&](Peer*) { ++l.events; }, &l);
  // Set before the outer Character is added, because that Character takes its netType from the
  // Information: 0x24 here instead of 0x80.
  p->infos()[UDP][kIPv4].netType = 0x24;
  p->addCharacter(v4("198.51.100.7", 4000), kLevelOuter, UDP);
  EXPECT_EQ(l.events, 1);
  EXPECT_EQ(p->infos()[UDP][kIPv4].outer, v4("198.51.100.7", 4000));
  Character* outer = p->characterOf(kLevelOuter, kIPv4, UDP);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->netType, 0x24);

  // A second outer replaces the aim of the first, without an event.
  p->addCharacter(v4("198.51.100.9", 4001), kLevelOuter, UDP);
  EXPECT_EQ(l.events, 1);
  // The same object is reused, so a pointer obtained before the replacement still sees the new
  // aim.
  EXPECT_EQ(p->characterOf(kLevelOuter, kIPv4, UDP), outer);
  EXPECT_EQ(outer->aim, v4("198.51.100.9", 4001));
  EXPECT_EQ(p->newchar(), outer);
  EXPECT_EQ(p->infos()[UDP][kIPv4].outer, v4("198.51.100.7", 4000));  // the Information keeps the first

  // The depth has to be set first, as the Character receives the peer's depth when it is added.
  p->setDepth(3);
  p->addCharacter(v4("192.168.1.5", 5000), kLevelInner, UDP);
  EXPECT_EQ(l.events, 2);
  EXPECT_EQ(p->infos()[UDP][kIPv4].inner, v4("192.168.1.5", 5000));
  Character* inner = p->characterOf(kLevelInner, kIPv4, UDP);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->depth, 3);
  EXPECT_EQ(inner->netType, 0x04);
  // Filled from the Information, hence the first outer address ending in .7 and not the replaced
  // aim ending in .9.
  EXPECT_EQ(inner->outer, v4("198.51.100.7", 4000));
  EXPECT_EQ(inner->inner, v4("192.168.1.5", 5000));

  EXPECT_EQ(p->characterOf(v4("192.168.1.5", 5000), UDP), inner);
  // The lookups report a miss differently: characterOf() by address returns the shared null
  // Character, findCharacter() returns nullptr, and so does characterOf() by level. The port
  // counts too, so 5001 misses the entry for 5000.
  const Character* none = p->characterOf(v4("192.168.1.5", 5001), UDP);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none, Peer::nullCharacter());
  EXPECT_EQ(none->level, 0);
  EXPECT_FALSE(none->aim.isValid());
  EXPECT_EQ(p->findCharacter(v4("192.168.1.5", 5001), UDP), nullptr);
  EXPECT_EQ(p->characterOf(kLevelAgent, kIPv4, UDP), nullptr);

  // An unspecified IP and an unknown protocol are both turned away with the same log text and
  // without an event.
  p->addCharacter(v4("0.0.0.0", 5000), kLevelInner, UDP);
  p->addCharacter(v4("1.2.3.4", 5000), kLevelInner, 7);
  EXPECT_EQ(NetLog::count("add character address invalid "), 2u);
  EXPECT_EQ(l.events, 2);

  // The clone is a separate object which the caller has to delete.
  Character* copy = Character::clone(inner);
  EXPECT_EQ(copy->aim, inner->aim);
  EXPECT_EQ(copy->level, inner->level);
  delete copy;

  p->reset();
  EXPECT_EQ(p->newchar(), Peer::nullCharacter());
  EXPECT_EQ(p->characterOf(kLevelInner, kIPv4, UDP), nullptr);
  EXPECT_EQ(p->infos()[UDP][kIPv4].netType, 0x80);
  delete p;
}

TEST(PeerInfo, FirstValidOuterInFixedOrder) {
  NetLog log;
  Peer* p = Peer::create();
  // With no valid outer address anywhere, UDP over IPv4 is the fallback, and a log line tells that
  // it was used.
  EXPECT_EQ(&p->getInfo(), &p->infos()[UDP][kIPv4]);
  EXPECT_EQ(NetLog::count("info empty"), 1u);
  // Filled from the lowest rank upwards so that each new address must overtake the previous
  // answer: TCP/IPv6, then TCP/IPv4, then UDP/IPv6.
  p->infos()[TCP][kIPv6].outer = v6("2001:db8::1", 1);
  EXPECT_EQ(&p->getInfo(), &p->infos()[TCP][kIPv6]);
  p->infos()[TCP][kIPv4].outer = v4("8.8.8.8", 1);
  EXPECT_EQ(&p->getInfo(), &p->infos()[TCP][kIPv4]);
  p->infos()[UDP][kIPv6].outer = v6("2001:db8::2", 1);
  EXPECT_EQ(&p->getInfo(), &p->infos()[UDP][kIPv6]);
  EXPECT_EQ(p->depth(), 255);
  delete p;
}

TEST(CrossStunTurn, ProcessWideFlag) {
  EXPECT_FALSE(option::isCrossStunTurnEnabled());
  // Setting the flag on another thread shows that it is not thread-local; join() makes sure the
  // write has happened before it is read.
  std::thread([] { option::setCrossStunTurn(true); }).join();
  EXPECT_TRUE(option::isCrossStunTurnEnabled());
  option::setCrossStunTurn(false);
  EXPECT_FALSE(option::isCrossStunTurnEnabled());
}
