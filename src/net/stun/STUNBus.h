#pragma once
// The bus of one STUN exchange: adds the header to requests and claims the
// answers from one server address under the prefix 0x01.

#include <cstdint>

#include "net/Bus.h"
#include "net/stun/Message.h"

namespace p2p {
namespace net {

class STUNBus : public Bus {
 public:
  // Aimed at `to`, accepting answers from `from` only.
  STUNBus(Socket* socket, const Address& to, const Address& from);
  ~STUNBus() override;

  using Bus::send;
  // `buf` holds the attributes; it is drained.
  ssize_t send(evbuffer* buf) override;
  int receive(const uint8_t* data, size_t len) override;

  const uint8_t* id() const { return id_; }

 private:
  uint8_t id_[stun::kIdSize];
  uint8_t feature_ = 0x01;
};

}  // namespace net
}  // namespace p2p
