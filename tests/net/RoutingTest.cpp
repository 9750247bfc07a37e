/*
 * Exercises the path of a received packet from Socket::dispatch through the per-source tries to
 * the Bus registered for the longest matching prefix, using a socket that records sends instead of
 * making them. Buses register when constructed and unregister when deleted, so the tests drive the
 * tries by creating and destroying them. The fixture sets up the engine and module state before
 * the buses exist and releases the socket before that state goes. Keepalive timers, socket errors
 * and the hash table for trie children are tested on their own.
 */
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "net/Bus.h"
#include "net/HashTable.h"
#include "net/NetLog.h"
#include "net/TestBus.h"
#include "net/Socket.h"
#include "net/Trie.h"
#include "net/module.h"

using namespace p2p::net;

namespace {

Address v4(const char* ip, uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return Address::ipv4(a.s_addr, htons(port));
}

// Records what it is asked to send; never touches the OS.
class FakeSocket : public Socket {
 public:
  int prepare() override { return 0; }
  // evbuffer_copyout leaves the packet undrained, and passing the copy on keeps recording and
  // touch() in a single place.
  ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) override {
    std::vector<u8> b(evbuffer_get_length(packet));
    evbuffer_copyout(packet, b.data(), b.size());
    return sendto(b.data(), b.size(), dest, ttl);
  }
  ssize_t sendto(const u8* data, size_t len, const Address& dest, u32 ttl) override {
    sent.push_back({std::vector<u8>(data, data + len), dest, ttl});
    // Tells the base class that something went to dest, which restarts its keepalive watcher;
    // without this the keepalive test would fire between its sends.
    touch(dest);
    return static_cast<ssize_t>(len);
  }
  struct Sent {
    std::vector<u8> bytes;
    Address dest;
    u32 ttl;
  };
  std::vector<Sent> sent;
};

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    p2p::kEngine = base_;
    sock_ = new FakeSocket();
    sock_->incref();  // the test's own reference
    initState();
  }
  void TearDown() override {
    sock_->decref();
    destroyState();
    p2p::kEngine = nullptr;
    event_base_free(base_);
  }
  // The local address is fixed, and tests find it again in inaddr(). A ttl of 0 stands for a
  // packet that came without one.
  int send(const std::vector<u8>& pkt, const Address& src, u8 ttl = 0) {
    return sock_->dispatch(pkt.data(), static_cast<ssize_t>(pkt.size()), src, v4("10.9.9.9", 1234), ttl);
  }
  event_base* base_ = nullptr;
  FakeSocket* sock_ = nullptr;
  Address A = v4("198.51.100.1", 1000);
  Address B = v4("198.51.100.2", 2000);
};

std::string label(const Trie* t) { return p2p::conv::toHex(t->feat(), t->featlen()); }

// Scans the slots because the key of the child is unknown, and returns the first entry found or
// nullptr. It identifies the child only while the table holds one, so tests check the size
// beforehand.
const Trie* onlyChild(const Trie* t) {
  auto** b = t->table()->elements();
  for (size_t i = 0; i < t->table()->capacity(); ++i)
    if (b[i]) return b[i]->value;
  return nullptr;
}

}  // namespace

TEST_F(Routing, OwnSourceTrieBeatsLongerWildcardMatch) {
  NetLog log;
  FeatureBus own(sock_, A, {0x05});
  FeatureBus any(sock_, kEmptyAddr, {0x05, 0x01});
  // One reference from the fixture and one from each of the two buses.
  EXPECT_EQ(sock_->refs(), 3u);

  send({0x05, 0x01, 0xAA}, A, 60);
  // The source's own trie is asked first, so its one-byte match wins over the two-byte match in
  // the wildcard trie.
  ASSERT_EQ(own.got.size(), 1u);
  EXPECT_EQ(any.got.size(), 0u);
  // Hops are counted down from 64: 64 - 60 = 4.
  EXPECT_EQ(own.hops(), 4);
  EXPECT_EQ(own.rspaddr(), A);
  EXPECT_EQ(own.inaddr(), v4("10.9.9.9", 1234));

  send({0x05, 0x01, 0xAA}, B);
  ASSERT_EQ(any.got.size(), 1u);
  EXPECT_EQ(any.hops(), 64);  // no TTL came with it
  EXPECT_EQ(any.rspaddr(), B);

  // Same IP, other port: not the source's trie.
  send({0x05, 0x01}, v4("198.51.100.1", 1001));
  EXPECT_EQ(any.got.size(), 2u);

  // B has no trie of its own and the wildcard trie knows just 0501, so the packet is logged and
  // dispatch returns 0.
  EXPECT_EQ(send({0x05, 0x02}, B), 0);
  EXPECT_EQ(own.got.size(), 1u);
  EXPECT_EQ(any.got.size(), 2u);
  EXPECT_EQ(NetLog::count("[NET]packet of unknown protocal: 0502, src 198.51.100.2:2000"), 1u);

  // A bus only sees packets at least as long as its feature.
  EXPECT_EQ(send({0x05}, B), 0);
  EXPECT_EQ(any.got.size(), 2u);

  // A negative result reaches the caller.
  own.result = -1;
  EXPECT_EQ(send({0x05, 0x07}, A), -1);
}

TEST_F(Routing, UnroutedLogIsShortAndRateLimited) {
  NetLog log;
  std::vector<u8> big(200, 0xAB);
  for (int i = 0; i < 50; ++i) send(big, B);
  auto lines = NetLog::all();
  size_t n = 0;
  for (auto& l : lines) {
    if (l.find("unknown protocal") == std::string::npos) continue;
    ++n;
    EXPECT_NE(l.find(", src 198.51.100.2:2000"), std::string::npos);
    // 32 bytes as 64 hex digits, no more.
    size_t p = l.find("protocal: ") + 10;
    // p lies behind the 10 characters of "protocal: ", so the distance to the comma is the number
    // of hex digits.
    EXPECT_EQ(l.find(',', p) - p, 64u) << l;
  }
  // How many of the 50 lines get through depends on timing, so the test asks for a range: at least
  // one, at most ten.
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 10u);
}

TEST_F(Routing, SplitOnInsertMergeOnErase) {
  auto* b1 = new FeatureBus(sock_, A, {0x06, 0xFC, 0x00, 0x50});
  auto* b2 = new FeatureBus(sock_, A, {0x06, 0xFC, 0x00, 0x51});
  ASSERT_EQ(sock_->tries().count(A), 1u);
  const Trie* root = sock_->tries().at(A);
  ASSERT_EQ(root->table()->size(), 1u);
  const Trie* mid = onlyChild(root);
  // The features differ in their last byte alone, so the shared 06fc00 becomes a node without a
  // bus, with children keyed by 0x50 and 0x51.
  EXPECT_EQ(label(mid), "06fc00");
  EXPECT_EQ(mid->bus(), nullptr);
  ASSERT_EQ(mid->table()->size(), 2u);
  EXPECT_EQ(label(mid->table()->find(0x50)), "50");
  EXPECT_EQ(label(mid->table()->find(0x51)), "51");

  send({0x06, 0xFC, 0x00, 0x50, 0x01}, A);
  send({0x06, 0xFC, 0x00, 0x51}, A);
  EXPECT_EQ(b1->got.size(), 1u);
  EXPECT_EQ(b2->got.size(), 1u);

  delete b1;
  ASSERT_EQ(root->table()->size(), 1u);
  const Trie* merged = onlyChild(root);
  // With one child left and no bus of its own, the middle node is joined with that child: 06fc00
  // and 51 become 06fc0051.
  EXPECT_EQ(label(merged), "06fc0051");
  EXPECT_EQ(merged->table()->size(), 0u);
  EXPECT_EQ(merged->bus(), b2);

  delete b2;
  // The last bus takes the whole trie with it, so root must not be used from here on.
  EXPECT_EQ(sock_->tries().count(A), 0u);
  EXPECT_EQ(sock_->refs(), 1u);
}

TEST_F(Routing, NestedPrefixesAndShorterRegistrationUntouched) {
  FeatureBus shortBus(sock_, A, {0x01});
  auto* longBus = new FeatureBus(sock_, A, {0x01, 0x02, 0x03});
  send({0x01, 0x02, 0x03, 0x04}, A);
  send({0x01, 0x02, 0x04}, A);  // falls back to the shorter prefix
  EXPECT_EQ(longBus->got.size(), 1u);
  EXPECT_EQ(shortBus.got.size(), 1u);
  // Unregistering a feature that resolves to another bus does nothing.
  EXPECT_EQ(sock_->unregist(A, std::vector<u8>{0x01, 0x02}.data(), 2, longBus), 1);
  delete longBus;
  const Trie* root = sock_->tries().at(A);
  EXPECT_EQ(label(onlyChild(root)), "01");
  send({0x01, 0x02, 0x03, 0x04}, A);
  EXPECT_EQ(shortBus.got.size(), 2u);
  // Shorter than every label: the root's bus, which is none.
  EXPECT_EQ(root->search(nullptr, 0), nullptr);
  std::vector<u8> twoByte{0x07, 0x01};
  // The length counts, not the vector: just 0x07 is looked at, and no child begins with it.
  EXPECT_EQ(root->search(twoByte.data(), 1), nullptr);
}

TEST_F(Routing, RetiredWaitBusIsReplacedLiveBusIsNot) {
  bool waitGone = false;
  auto* wait = new FeatureBus(sock_, A, {0x01}, &waitGone);
  // Being in kWaitBuses marks a bus as retired. A new registration of the same feature then
  // deletes it, which sets waitGone and takes it out of the set.
  kWaitBuses->insert(wait);
  FeatureBus b(sock_, A, {0x01});
  EXPECT_TRUE(waitGone);
  EXPECT_EQ(kWaitBuses->count(wait), 0u);
  send({0x01, 0x00}, A);
  EXPECT_EQ(b.got.size(), 1u);

  bool liveGone = false;
  auto* live = new FeatureBus(sock_, B, {0x01}, &liveGone);
  {
    FeatureBus over(sock_, B, {0x01});
    // A live bus merely loses its route to the newcomer. It still belongs to the test, which
    // deletes it after the newcomer has gone.
    EXPECT_FALSE(liveGone);
    send({0x01}, B);
    EXPECT_EQ(over.got.size(), 1u);
    EXPECT_EQ(live->got.size(), 0u);
  }
  delete live;
}

TEST_F(Routing, BusSendsThroughItsSocket) {
  FeatureBus b(sock_, A, {0x09});
  u8 data[] = {1, 2, 3};
  EXPECT_EQ(b.send(data, 3), 3);
  evbuffer* buf = evbuffer_new();
  evbuffer_add(buf, data, 2);
  EXPECT_EQ(b.send(buf, 7), 2);
  EXPECT_EQ(evbuffer_get_length(buf), 2u);  // not drained
  evbuffer_free(buf);
  ASSERT_EQ(sock_->sent.size(), 2u);
  EXPECT_EQ(sock_->sent[0].ttl, 64u);
  EXPECT_EQ(sock_->sent[0].dest, A);
  EXPECT_EQ(sock_->sent[1].ttl, 7u);

  // A receive callback may clear itself.
  b.onReceive([](Bus* self, const u8*, size_t) {
    self->onReceive(nullptr);
    return 5;
  });
  // The callback removes itself while it runs and its result still comes back; without a callback
  // receive() returns 0.
  EXPECT_EQ(b.receive(data, 1), 5);
  EXPECT_EQ(b.receive(data, 1), 0);
  EXPECT_EQ(b.receive(nullptr, 0), 0);
}

TEST_F(Routing, KeepAliveFiresOnlyWithoutSends) {
  int fired = 0;
  // Wide margins: a loaded machine can stall a pass for tens of milliseconds.
  EXPECT_EQ(sock_->keepalive(A, timeval{0, 300000}, [&] { ++fired; }), 0);
  // A second watcher for the same address is refused with 1 and must not replace the first. Its
  // step of 100 would show in the final check of fired.
  EXPECT_EQ(sock_->keepalive(A, timeval{0, 1000}, [&] { fired += 100; }), 1);
  EXPECT_EQ(sock_->disinterest(B), 1);

  // Sends every 50 ms for longer than one period keep the 300 ms watcher
  // quiet: each send restarts it.
  u8 d = 1;
  for (int i = 0; i < 10; ++i) {
    timeval fifty{0, 50000};
    event_base_loopexit(base_, &fifty);
    event_base_dispatch(base_);
    sock_->sendto(&d, 1, A, 64);
  }
  EXPECT_EQ(fired, 0);
  timeval wait{1, 0};
  event_base_loopexit(base_, &wait);
  event_base_dispatch(base_);
  // One second of silence has room for firings near 300, 600 and 900 ms; asking for two leaves
  // slack for a slow machine.
  EXPECT_GE(fired, 2);
  EXPECT_LT(fired, 100);
  EXPECT_EQ(sock_->disinterest(A), 0);
  EXPECT_EQ(sock_->disinterest(A), 1);
}

TEST_F(Routing, BaseErrorIgnoresUnreachable) {
  sock_->error(EHOSTUNREACH, "x", AF_INET);
  sock_->error(ENETUNREACH, "x", AF_INET);
  sock_->error(EPERM, "x", AF_INET);
  // All three errors leave the code at 0, EPERM included, so a later real error can be told apart.
  EXPECT_EQ(sock_->errcode(), 0);
  sock_->error(ECONNREFUSED, "x", AF_INET6);
  EXPECT_EQ(sock_->errcode(), ECONNREFUSED);
  EXPECT_EQ(sock_->errfamily(), AF_INET6);
}

TEST(HashTableCapacity, GrowsAndShrinksThroughPrimes) {
  using Table = p2p::HashTable<int>;
  Table* t = Table::create();
  int v[8] = {0};
  EXPECT_EQ(t->capacity(), 2u);
  std::vector<size_t> caps;
  for (u8 k = 0; k < 4; ++k) {
    t->insert(k, &v[k]);
    caps.push_back(t->capacity());
  }
  // Capacities after 1, 2, 3 and 4 entries: the table moves to the next prime as it fills up.
  EXPECT_EQ(caps, (std::vector<size_t>{2, 3, 5, 7}));
  for (u8 k = 0; k < 4; ++k) EXPECT_EQ(t->find(k), &v[k]);
  t->insert(2, &v[7]);  // replaced in place
  EXPECT_EQ(t->size(), 4u);
  EXPECT_EQ(t->find(2), &v[7]);

  caps.clear();
  // Stops at 1, so the unsigned key never wraps below zero and key 0 stays for the erase further
  // down.
  for (u8 k = 3; k >= 1; --k) {
    EXPECT_EQ(t->erase(k), 1);
    caps.push_back(t->capacity());
  }
  EXPECT_EQ(caps, (std::vector<size_t>{5, 3, 2}));
  EXPECT_EQ(t->erase(9), 0);
  EXPECT_EQ(t->erase(0), 1);
  EXPECT_EQ(t->capacity(), 2u);
  EXPECT_EQ(t->size(), 0u);

  // Full range of keys, then clear: the table must stay usable.
  for (int k = 0; k < 256; ++k) t->insert(static_cast<u8>(k), &v[k % 8]);
  EXPECT_EQ(t->size(), 256u);
  // The capacity stops at 251, the largest prime below 256. With 256 entries some must share a
  // slot, so the lookups below cover collisions too.
  EXPECT_EQ(t->capacity(), 251u);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(t->find(static_cast<u8>(k)), &v[k % 8]);
  t->clear();
  EXPECT_EQ(t->size(), 0u);
  EXPECT_EQ(t->capacity(), 2u);
  t->insert(200, &v[1]);
  EXPECT_EQ(t->find(200), &v[1]);
  delete t;
}
