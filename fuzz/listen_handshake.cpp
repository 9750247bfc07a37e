// The first punch message of an unknown peer as the master socket sees it:
// any datagram, from any address, routed by the socket's tries to the listen
// buses of the own addresses and checked there, up to accept. accept sees
// only a valid peer name that the datagram carries, one of our own addresses
// that the datagram names, and an INIT or TECHO message inside the datagram.
// First byte: bit 0 picks the own peer (IPv4 outer, or IPv6 outer with IPv4
// TCP addresses: 38-byte peer ids), bit 1 the source family; the rest is the
// datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/Common.h"
#include "net/Peer.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Codec.h"
#include "net/punch/Layout.h"
#include "net/punch/ListenBus.h"

using namespace p2p::net;

namespace {

Address addr(const char* text) {
  Address a;
  a.parseFrom(text);
  return a;
}

// The own addresses as the detectors leave them: agent, outer and inner.
void assign(Peer* me, uint8_t protocol, const char* agent, const char* outer, const char* inner) {
  const Address a = addr(agent), o = addr(outer), i = addr(inner);
  Peer::Information& info = me->infos()[protocol][o.isIPv4() ? kIPv4 : kIPv6];
  info.protocol = protocol;
  info.ipver = o.isIPv4() ? kIPv4 : kIPv6;
  info.agent = a;
  info.outer = o;
  info.inner = i;
  me->addCharacter(a, kLevelAgent, protocol);
  me->addCharacter(o, kLevelOuter, protocol);
  if (i != o) me->addCharacter(i, kLevelInner, protocol);
}

struct Own {
  Peer* peer = nullptr;
  UdpSocket* socket = nullptr;
  std::vector<Address> aims;
};

const uint8_t* gData = nullptr;
size_t gSize = 0;
const Own* gOwn = nullptr;

int accepted(const std::string& name, const Address& aim, const uint8_t* msg, size_t len) {
  const size_t idlen = ListenBus::idLength();
  const uint8_t* end = gData + gSize;
  if (msg < gData || msg + len != end || len < 2) __builtin_trap();
  const uint16_t type = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
  if (type != punch::INIT && type != punch::TECHO) __builtin_trap();
  // The key names the address: kind, 0xFC, then the address as laid out.
  uint8_t key[ListenBus::kMaxKey];
  const size_t keylen = 2 + layout::fillAddrInfo(key + 2, aim);
  if (static_cast<size_t>(msg - gData) != keylen + idlen) __builtin_trap();
  if (gData[1] != 0xFC || std::memcmp(gData + 2, key + 2, keylen - 2) != 0) __builtin_trap();
  bool own = false;
  for (const Address& a : gOwn->aims) own = own || a == aim;
  if (!own) __builtin_trap();
  if (!Peer::isValidName(name)) __builtin_trap();
  uint8_t id[ListenBus::kIdLen6];
  std::memcpy(id, gData + keylen, idlen);
  if (base62::encode(id, idlen) != name) __builtin_trap();
  return 0;
}

const Own& own(bool v6) {
  static Own owns[2];
  Own& o = owns[v6];
  if (o.peer) return o;
  initState();
  o.peer = Peer::create();
  if (v6) {
    assign(o.peer, UDP, "[2001:db8::9]:3478", "[2001:db8::5]:7000", "[2001:db8::5]:7000");
    assign(o.peer, TCP, "198.51.100.9:443", "203.0.113.5:7100", "10.0.0.5:7100");
  } else {
    assign(o.peer, UDP, "198.51.100.9:3478", "203.0.113.5:7000", "10.0.0.5:7000");
    assign(o.peer, TCP, "198.51.100.9:443", "203.0.113.5:7100", "10.0.0.5:7100");
  }
  // Never opened: the datagrams come in through dispatch, as readLoop hands them.
  o.socket = UdpSocket::create();
  kMyself = o.peer;
  kMaster = o.socket;
  for (uint8_t protocol : {UDP, TCP})
    for (int8_t level : {kLevelAgent, kLevelOuter, kLevelInner}) {
      if (Character* c = o.peer->characterOf(level, kIPv4, protocol)) o.aims.push_back(c->aim);
      listen(level, kIPv4, protocol, AcceptFn(accepted));
    }
  kMaster = nullptr;
  kMyself = nullptr;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v6 = data[0] & 1;
  static const Address from4 = addr("198.51.100.20:5000"), from6 = addr("[2001:db8::77]:5000");
  static const Address to = addr("10.0.0.5:7000");
  const Address& src = data[0] & 2 ? from6 : from4;
  ++data;
  --size;
  // What readLoop passes on: no truncated datagram, none shorter than 2.
  if (size < 2 || size > UdpSocket::kRecvBufferSize) return 0;
  const Own& o = own(v6);
  kMyself = o.peer;
  gOwn = &o;
  gData = data;
  gSize = size;
  const int r = o.socket->dispatch(data, static_cast<ssize_t>(size), src, to, 60);
  if (r != 0) __builtin_trap();
  kMyself = nullptr;
  return 0;
}
