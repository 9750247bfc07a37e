// Punch messages and listen handshakes from hostile peers: the first byte
// picks the path and the own address family, the rest is the datagram.
#include <cstddef>
#include <cstdint>

#include "net/Peer.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Codec.h"
#include "net/punch/ListenBus.h"

using namespace p2p::net;

namespace {

Address addr(const char* text) {
  Address a;
  a.parseFrom(text);
  return a;
}

// A listen bus on an unopened socket: receive runs the whole packet check.
ListenBus* listenBus(bool v6) {
  static ListenBus* buses[2] = {nullptr, nullptr};
  static Peer* peers[2] = {nullptr, nullptr};
  if (!buses[v6]) {
    peers[v6] = Peer::create();
    peers[v6]->addCharacter(addr(v6 ? "[2001:db8::5]:7000" : "203.0.113.5:7000"), 63, UDP);
    peers[v6]->addCharacter(addr(v6 ? "[2001:db8::7]:4000" : "198.51.100.7:4000"), 62, UDP);
    UdpSocket* s = UdpSocket::create();
    Character* c = peers[v6]->characterOf(63, v6 ? kIPv6 : kIPv4, UDP);
    buses[v6] = new ListenBus(s, c->aim, c->agent, UDP);
    buses[v6]->onReceive([](Bus*, const uint8_t* d, size_t n) -> int {
      size_t idlen = ListenBus::idLength();
      return n >= idlen && !handshakeName(d, idlen).empty() ? 1 : 0;
    });
  }
  kMyself = peers[v6];
  return buses[v6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool v6 = mode & 1;
  ++data;
  --size;
  if (mode & 0x80) {
    listenBus(v6)->receive(size ? data : nullptr, size);
    kMyself = nullptr;
    return 0;
  }
  Peer* remote = Peer::create();
  Character me{}, him{};
  me.aim = addr(v6 ? "[2001:db8::1]:4000" : "192.0.2.1:4000");
  punch::Prediction mine, his;
  uint32_t token = 0;
  punch::Codec codec;
  codec.myself = &me;
  codec.target = &him;
  codec.remote = remote;
  codec.myPrediction = &mine;
  codec.hisPrediction = &his;
  codec.token = &token;
  codec.parsePacket(size ? data : nullptr, size);
  delete remote;
  return 0;
}
