/*
 * Ties a packet channel to a socket: the constructor takes a reference and registers, sends go
 * through the socket to aim_, and incoming packets and errors are handed to the callbacks.
 */
#include "net/Bus.h"

#include <event2/buffer.h>

#include "framework/logger.h"
#include "net/Socket.h"

namespace p2p {
namespace net {

Bus::Bus(Socket* socket) : socket_(socket) {
  socket_->incref();
  socket_->regist(this);
  P2P_LOG_IF("net", debug, "[NET]%p, bus create", static_cast<void*>(this));
}

Bus::~Bus() {
  if (logger::canLog("net")) {
    std::string a = aim_.toString();
    P2P_DEBUG("[NET]%p, bus destroy, addr:%s", static_cast<void*>(this), a.c_str());
  }
  // Unregistering comes first, because giving up the reference may end the socket's life.
  socket_->unregist(this);
  socket_->decref();
}

void Bus::aimAt(const Address&) {}

ssize_t Bus::send(evbuffer* packet) { return send(packet, kDefaultTTL); }

ssize_t Bus::send(evbuffer* packet, u32 ttl) { return socket_->sendto(packet, aim_, ttl); }

ssize_t Bus::send(const u8* data, size_t len) { return send(data, len, kDefaultTTL); }

ssize_t Bus::send(const u8* data, size_t len, u32 ttl) { return socket_->sendto(data, len, aim_, ttl); }

// Without data or a callback the packet is dropped with 0, which does not ask the socket to pause
// reading.
int Bus::receive(const u8* data, size_t len) {
  if (!data || !receivecb_) return 0;
  // A copy, so the callback may replace or clear itself.
  ReceiveCb cb = receivecb_;
  return cb(this, data, len);
}

void Bus::error(int code, const std::string& msg) {
  if (!errorcb_) return;
  ErrorCb cb = errorcb_;
  cb(this, code, msg);
}

}  // namespace net
}  // namespace p2p
