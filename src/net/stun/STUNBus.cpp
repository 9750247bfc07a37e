/*
 * Frames one STUN exchange on a socket. Requests go to aim_ while answers are claimed from
 * remote_, which differs when a test asks the server to reply from elsewhere; receive() strips the
 * header, so Bus::receive gets the attributes alone.
 */
#include "net/stun/STUNBus.h"

#include <event2/buffer.h>
#include <event2/util.h>

#include <cstring>

#include "framework/logger.h"
#include "net/Socket.h"

namespace p2p {
namespace net {

STUNBus::STUNBus(Socket* socket, const Address& to, const Address& from) : Bus(socket) {
  aim_ = to;
  remote_ = from;
  // One id serves the whole life of the bus, so an answer to any retry of the request still
  // matches.
  evutil_secure_rng_get_bytes(id_, sizeof id_);
  socket_->regist(remote_, &feature_, 1, this);
  P2P_LOG_IF("net", debug, "recv addr %s", remote_.toString().c_str());
}

STUNBus::~STUNBus() { socket_->unregist(remote_, &feature_, 1, this); }

ssize_t STUNBus::send(evbuffer* buf) {
  stun::prependHeader(buf, id_);
  P2P_LOG_IF("net", debug, "[STUN] send to %s", aim_.toString().c_str());
  const ssize_t ret = Bus::send(buf, kDefaultTTL);
  evbuffer_drain(buf, evbuffer_get_length(buf));
  return ret;
}

int STUNBus::receive(const uint8_t* data, size_t len) {
  if (!data || len < stun::kHeaderSize) {
    P2P_WARN("invalid stun packet");
    return 0;
  }
  // Only a binding success answer completes a request: an error answer
  // (0x0111) carries no mapping and must not count as one.
  const uint16_t type = uint16_t(data[0] << 8 | data[1]);
  if (type != stun::kBindingAnswer) {
    P2P_LOG_IF("net", debug, "[STUN] drop message type 0x%04x from %s", type, remote_.toString().c_str());
    return 0;
  }
  // Bytes 8 to 19 carry the id back; an answer to another exchange ends here.
  if (std::memcmp(data + 8, id_, sizeof id_) != 0) return 0;
  P2P_LOG_IF("net", debug, "[STUN] receive from %s", remote_.toString().c_str());
  return Bus::receive(data + stun::kHeaderSize, len - stun::kHeaderSize);
}

}  // namespace net
}  // namespace p2p
