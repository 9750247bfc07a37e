#pragma once
// The workhorse socket: dual-stack UDP on the thread's loop, each datagram
// routed with its source, local destination and TTL.

#include <deque>
#include <vector>

#include "net/Socket.h"

struct event;
struct msghdr;

namespace p2p {
namespace net {

struct SendQueue;

class UdpSocket : public Socket {
 public:
  P2P_CREATE(UdpSocket)
  // Bounds one readiness event, so a flood cannot starve the loop's timers.
  static constexpr int kMaxDatagramsPerEvent = 64;
  static constexpr size_t kRecvBufferSize = 1500;
  // The least receive buffer a socket keeps (the kernel's default is some
  // 200 KiB, less than one tick of a fast peer).
  static constexpr int kReceiveBuffer = 1 << 20;

  UdpSocket();
  ~UdpSocket() override;
  int init() override;
  int destroy() override;

  int prepare() override;
  ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) override;
  ssize_t sendto(const u8* data, size_t len, const Address& dest, u32 ttl) override;

  // While one lives on the thread, the thread's UDP sends are collected and
  // leave when the outermost ends: runs of equal-sized datagrams to one
  // address as one segmented send where the kernel takes it, the rest with
  // sendmmsg. Bytes, sizes, order and destinations are those of the single
  // sends; only sends due at the same moment belong in one (a pacing tick's).
  // A send on another socket, a TTL change or a full batch sends what was
  // collected first. A collected send reports its whole length; a failure
  // later is logged and told to error() as a single send's would be.
  class SendBatch {
   public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
    // Datagrams one batch holds (the kernel's segment limit).
    static constexpr int kMax = 64;
    static constexpr size_t kSlot = 1500;  // larger datagrams go alone
  };
  // Whether the kernel takes segmented sends and coalesces what we receive.
  bool segmenting() const { return gso_; }
  bool coalescing() const { return gro_; }
  // Reads the kernel handed over coalesced.
  u64 coalescedReads() const { return coalescedReads_; }
  // Tests: the next n segmented sends fail with err as an old kernel's would.
  static void failSegmentedSends(int n, int err);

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
  void keep(const u8* data, size_t n, const Address& src, const Address& dst, int ttl);
  void holdOn();
  template <class Batch>
  bool readBatched(Batch* batch, int budget);
  void dropTruncated(const msghdr& h);
  bool deliverRead(const msghdr& h, const u8* data, size_t n, int* budget);
  // Sends what the thread's batch holds for this socket.
  void flushBatch();
  ssize_t send(const u8* data, evbuffer* packet, size_t len, const Address& dest, u32 ttl);
  void sentOne(ssize_t n, int err, const Address& dest);
  void sendSegmented(SendQueue* q, int from, int count, bool* refused);
  void sendPlain(SendQueue* q, int from, int end);

  event* rev_ = nullptr;
  // What a stopped run left, and the event that hands it on at the loop's
  // next pass (the kernel's queue may have nothing to wake the read event).
  std::deque<Held> held_;
  event* heldEv_ = nullptr;
  u16 boundPort_ = 0;  // network order, 0 until asked
  bool gso_ = false;
  bool gro_ = false;
  // Segments of the last coalesced read: how many messages the next asks.
  int lastSegments_ = 1;
  u64 coalescedReads_ = 0;
};

}  // namespace net
}  // namespace p2p
