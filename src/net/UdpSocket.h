#pragma once
// The workhorse socket: dual-stack UDP on the thread's loop, each datagram
// routed with its source, local destination and TTL.

#include <deque>
#include <vector>

#include "net/Socket.h"

struct event;

namespace p2p {
namespace net {

struct RecvBatch;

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

  // Read but not yet dispatched when a bus stopped the run.
  struct Held {
    std::vector<u8> data;
    Address src, dst;
    int ttl = 0;
  };
  bool deliver(const u8* data, size_t n, const Address& src, const Address& dst, int ttl);
  bool readError(int err);
  bool readOneByOne(int budget);
  void keep(const RecvBatch& batch, int i);
  void holdOn();

  event* rev_ = nullptr;
  // What a stopped run left, and the event that hands it on at the loop's
  // next pass (the kernel's queue may have nothing to wake the read event).
  std::deque<Held> held_;
  event* heldEv_ = nullptr;
  u16 boundPort_ = 0;  // network order, 0 until asked
};

}  // namespace net
}  // namespace p2p
