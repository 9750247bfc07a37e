#pragma once
// The workhorse socket: dual-stack UDP on the thread's loop, each datagram
// routed with its source, local destination and TTL.

#include "net/Socket.h"

struct event;

namespace p2p {
namespace net {

class UdpSocket : public Socket {
 public:
  P2P_CREATE(UdpSocket)
  // Bounds one readiness event, so a flood cannot starve the loop's timers.
  static constexpr int kMaxDatagramsPerEvent = 64;
  static constexpr size_t kRecvBufferSize = 1500;

  UdpSocket();
  ~UdpSocket() override;
  int init() override;
  int destroy() override;

  int prepare() override;
  ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) override;
  ssize_t sendto(const u8* data, size_t len, const Address& dest, u32 ttl) override;

 private:
  static void onReadable(evutil_socket_t fd, short what, void* arg);
  // False when the socket may be gone (a bus asked to stop).
  bool readLoop();
  void closeForGood();

  event* rev_ = nullptr;
};

}  // namespace net
}  // namespace p2p
