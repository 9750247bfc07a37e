#include "net/punch/ListenBus.h"

#include <cstring>

#include "framework/Util.h"
#include "framework/logger.h"
#include "net/LogLimit.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/punch/Codec.h"
#include "net/punch/Layout.h"

namespace p2p {
namespace net {

ListenBus::ListenBus(Socket* socket, const Address& aim, const Address& agent, uint8_t protocol)
    : Bus(socket), listened_(aim), agent_(agent) {
  key_[0] = protocol == TCP ? 7 : 6;
  key_[1] = 0xFC;
  // 8 bytes for an IPv4 aim (2 + 6), 20 for IPv6 (2 + 18), well within kMaxKey.
  keylen_ = 2 + layout::fillAddrInfo(key_ + 2, aim);
  P2P_LOG_IF("net", debug, "[NET]%p create listen Bus aim %s agent %s", static_cast<void*>(this),
             aim.toString().c_str(), agent.toString().c_str());
  // Relayed through our agent, or straight from the peer.
  socket_->regist(agent_, key_, keylen_, this);
  socket_->regist(kEmptyAddr, key_, keylen_, this);
}

ListenBus::~ListenBus() {
  // Needs the same addresses, key bytes and length as the constructor used, so these fields must
  // not change during the life of the bus.
  socket_->unregist(agent_, key_, keylen_, this);
  socket_->unregist(kEmptyAddr, key_, keylen_, this);
  P2P_LOG_IF("net", debug, "[NET]destroy %p", static_cast<void*>(this));
}

size_t ListenBus::idLength() {
  return kMyself && kMyself->outer().isIPv6() ? kIdLen6 : kIdLen4;
}

int ListenBus::receive(const uint8_t* data, size_t len) {
  const size_t idlen = idLength();
  if (!data || len < keylen_ + idlen + 2) {
    P2P_LOG_LIMITED(warn, "invalid handshake packet, data:%p, len:%zu", static_cast<const void*>(data), len);
    return 0;
  }
  const uint8_t* msg = data + keylen_ + idlen;
  uint16_t type = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
  P2P_LOG_LIMITED_IF("net", debug, "[NET]listen Bus recv from %s data %s%s, type %x", rspaddr().toString().c_str(),
                     conv::toHex(data, static_cast<unsigned long>(keylen_ + idlen)).c_str(),
                     punch::Codec::hexForLog(msg, len - keylen_ - idlen).c_str(), static_cast<unsigned>(type));
  if (type != punch::INIT && type != punch::TECHO) return 0;
  return Bus::receive(data + keylen_, len - keylen_);
}

std::string handshakeName(const uint8_t* id, size_t idlen) {
  // The length check also bounds the copy into the 38-byte buffer.
  if (!id || (idlen != ListenBus::kIdLen4 && idlen != ListenBus::kIdLen6)) return std::string();
  uint8_t bytes[ListenBus::kIdLen6];
  std::memcpy(bytes, id, idlen);  // encoding consumes its input
  std::string name = base62::encode(bytes, idlen);
  // Checks protocol, IP version against the id's length and both endpoints.
  if (!Peer::isValidName(name)) return std::string();
  return name;
}

void listen(int8_t level, uint8_t ipver, uint8_t protocol, const AcceptFn& accept) {
  if (!kMyself || !kMaster || !kMonitors) return;
  Character* c = kMyself->characterOf(level, ipver, protocol);
  if (!c) return;
  auto* bus = new ListenBus(kMaster, c->aim, c->agent, protocol);
  Address aim = c->aim;
  bus->onReceive([aim, accept](Bus* b, const uint8_t* data, size_t len) -> int {
    P2P_LOG_LIMITED_IF("net", debug, "[NET]bus %p  aim %s", static_cast<void*>(b), aim.toString().c_str());
    const size_t idlen = ListenBus::idLength();
    if (len < idlen) return 0;
    std::string name = handshakeName(data, idlen);
    if (name.empty()) {
      P2P_LOG_LIMITED(warn, "[NET]drop handshake with invalid peer id %s",
                      conv::toHex(data, static_cast<unsigned long>(idlen)).c_str());
      return 0;
    }
    if (!accept) return 0;
    return accept(name, aim, data + idlen, len - idlen);
  });
  bus->onError([](Bus* b, int code, const std::string& text) {
    P2P_WARN("[NET]bus %p error:%d %s", static_cast<void*>(b), code, text.c_str());
  });
  kMonitors->insert(bus);
}

}  // namespace net
}  // namespace p2p
