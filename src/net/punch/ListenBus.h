#pragma once
// Listen buses: the first punch message of a peer we do not know yet reaches
// one of our own addresses with a prefix {kind, FC, own address} and the
// sender's peer id. One bus per own Character waits for it on the master
// socket and hands it to the module's accept.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/Function.h"
#include "net/Bus.h"
#include "net/Common.h"
#include "net/Socket.h"

namespace p2p {
namespace net {

// accept(sender's peer name, own address, punch message, its length); a
// negative result stops the socket's read loop for this run.
using AcceptFn = function<int(const std::string&, const Address&, const uint8_t*, size_t)>;

class ListenBus : public Bus {
 public:
  static constexpr size_t kMaxKey = 50;
  static constexpr size_t kIdLen4 = 14;
  static constexpr size_t kIdLen6 = 38;

  ListenBus(Socket* socket, const Address& aim, const Address& agent, uint8_t protocol);
  ~ListenBus() override;
  int receive(const uint8_t* data, size_t len) override;

  const Address& aim() const { return listened_; }
  const uint8_t* key() const { return key_; }
  size_t keylen() const { return keylen_; }
  // The peer id length of handshakes: by the family of the own outer address.
  static size_t idLength();

 private:
  uint8_t key_[kMaxKey] = {};
  size_t keylen_ = 0;
  Address listened_;
  Address agent_;
};

// The peer name in a handshake's peer id, or "" when it is not a valid name.
std::string handshakeName(const uint8_t* id, size_t idlen);

// When the own peer has a Character of that level, IP version and protocol,
// puts a listen bus for it on the master socket into kMonitors; handshakes
// go to accept.
void listen(int8_t level, uint8_t ipver, uint8_t protocol, const AcceptFn& accept);

}  // namespace net
}  // namespace p2p
