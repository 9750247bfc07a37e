#pragma once
// The buses of hole punching and of the paths it finds. Each prepends a
// header naming the pair of endpoints and registers a feature (byte prefix)
// so the socket's router hands it exactly the datagrams of that pair.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "net/Bus.h"
#include "net/Common.h"
#include "net/Peer.h"
#include "net/Socket.h"

struct evbuffer;

namespace p2p {
namespace net {

namespace busfmt {
constexpr uint8_t kFC = 0xFC;
constexpr uint8_t kFB = 0xFB;
constexpr uint8_t kWovpFeature = 0x05;
constexpr size_t kMaxHeader = 76;
constexpr size_t kMaxFeature = 58;
// 6 for a UDP Character, 7 for TCP.
inline uint8_t kindOf(const Character* c) { return c->protocol == TCP ? 7 : 6; }
}  // namespace busfmt

// Punch messages straight between the two peers.
class DirectBus : public Bus {
 public:
  // Whether a datagram from this source may speak for the peer.
  using SourceFilter = function<bool(const Address&)>;

  DirectBus(Socket* socket, Character* src, Character* dest);
  ~DirectBus() override;
  void aimAt(const Address& addr) override;
  using Bus::send;
  ssize_t send(evbuffer* packet, uint32_t ttl) override;
  int receive(const uint8_t* data, size_t len) override;

  const uint8_t* feature() const { return feature_; }
  size_t featlen() const { return featlen_; }
  const uint8_t* header() const { return header_; }
  size_t hdrlen() const { return hdrlen_; }
  Character* src() const { return src_; }
  Character* dest() const { return dest_; }
  // A refused datagram neither re-aims the bus nor reaches its callback.
  void setSourceFilter(const SourceFilter& f) { filter_ = f; }

 private:
  uint8_t feature_[busfmt::kMaxFeature] = {};
  size_t featlen_ = 0;
  uint8_t header_[busfmt::kMaxHeader] = {};
  size_t hdrlen_ = 0;
  Character* src_;
  Character* dest_;
  SourceFilter filter_;
  Address heard_;  // the last source the filter let through
};

// The buses whose datagrams go through a relay agent: the header tells the
// agent where to deliver, and the feature is registered for the own agent,
// from which every relayed datagram arrives.
class RelayedBus : public Bus {
 public:
  ~RelayedBus() override;

  const uint8_t* feature() const { return feature_; }
  size_t featlen() const { return featlen_; }
  const uint8_t* header() const { return header_; }
  size_t hdrlen() const { return hdrlen_; }
  Character* src() const { return src_; }
  Character* dest() const { return dest_; }
  // The socket the feature is registered on, and for which source.
  Socket* registry() const { return master_; }
  Address remote() const { return remote_; }

 protected:
  RelayedBus(Socket* socket, Character* src, Character* dest);
  // Registers the feature once the derived constructor has built it.
  void enroll();

  uint8_t feature_[busfmt::kMaxFeature] = {};
  size_t featlen_ = 0;
  uint8_t header_[busfmt::kMaxHeader] = {};
  size_t hdrlen_ = 0;
  Character* src_;
  Character* dest_;

 private:
  Socket* master_ = nullptr;  // a reference
};

// Punch messages through a relay agent.
class ForwardBus : public RelayedBus {
 public:
  ForwardBus(Socket* socket, Character* src, Character* dest);
  using Bus::send;
  // Sends with the header in front, then takes it off again: the caller's
  // packet can be sent again unchanged.
  ssize_t send(evbuffer* packet) override;
  int receive(const uint8_t* data, size_t len) override;
};

// The relay path handed to the connection.
class TURNBus : public RelayedBus {
 public:
  TURNBus(Socket* socket, Character* src, Character* dest);
  ~TURNBus() override;
  using Bus::send;
  // Prepends the header to packet, where it stays.
  ssize_t send(evbuffer* packet) override;
  int receive(const uint8_t* data, size_t len) override;
};

// The direct path of the transport: datagrams begin with 05 themselves.
class WOVPBus : public Bus {
 public:
  WOVPBus(Socket* socket, const Address& dest);
  ~WOVPBus() override;
  int receive(const uint8_t* data, size_t len) override;
  // A bare KNOCK after every 30 s without a send to the aim.
  void keepAlive();
  // The idle period of new keep-alives (30 s; shorter only in tests).
  static void setKeepAlivePeriod(const timeval& period);

 private:
  bool keeping_ = false;
};

}  // namespace net
}  // namespace p2p
