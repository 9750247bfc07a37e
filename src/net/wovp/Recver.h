#pragma once
// Receiving half of a transmission: an arrival window by sequence number, a
// reorder set by data index, the receive rate per sender tick, the loss event
// rate of RFC 5348 and the FEEDBACK replies. Events: "readable", "complete",
// "error" (2, "invalid recver packet").

#include <cstdint>
#include <set>

#include "framework/Observable.h"
#include "net/wovp/Common.h"
#include "net/wovp/CycleQueue.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {
namespace wovp {

class Transmission;

class Recver : public Observable {
 public:
  struct Arrive_ {
    double time;
    bool received;
  };
  struct Compare_ {
    using is_transparent = void;
    bool operator()(const Datagram* a, const Datagram* b) const { return wheel::lt(a->index(), b->index()); }
    bool operator()(const Datagram* a, uint32_t b) const { return wheel::lt(a->index(), b); }
    bool operator()(uint32_t a, const Datagram* b) const { return wheel::lt(a, b->index()); }
  };
  using Window = CycleQueue<Arrive_, 1024, 81920>;
  static const double Weights[8];
  static constexpr uint32_t kWindowMax = 81920;
  // Data indexes parked ahead of delivery: twice the sender's in-flight limit.
  static constexpr uint32_t kReorderSpan = 2 * 40959;
  // Bytes delivered in order but not yet read (here and in the transmission's
  // receive buffer) beyond which new data is refused.
  static constexpr size_t kMaxUnread = 2u << 20;
  // Payload bytes parked ahead of delivery beyond which out-of-order data is
  // refused; a loss at 20 Mbit/s and 200 ms parks about 5 MB.
  static constexpr size_t kMaxParked = 16u << 20;
  // Sequence numbers a sender can have in flight past its ack floor.
  static constexpr uint32_t kSenderSpan = 40959;

  P2P_CREATE(Recver)
  P2P_OBSERVABLE_ON(Recver)
  Recver();
  ~Recver() override;
  int init() override;
  int destroy() override;

  int receive(const unsigned char* bytes, size_t len);
  // The same with the arrival time already read by the caller.
  int receive(const unsigned char* bytes, size_t len, double now);
  // One FEEDBACK datagram in a new buffer; the caller frees it.
  evbuffer* feedback();
  void start();
  void reset();
  // Where the peer's counters start (tests of the wrap; 0 on the wire): the
  // window's first feedback describes everything from there.
  void seed(uint32_t sequence, uint32_t index) {
    origin_ = sequence;
    nextIndex_ = index;
  }
  evbuffer* content() const { return content_; }

  // Timer entry point.
  void reply();

  event_base* base() const { return base_; }
  void setBase(event_base* b) { base_ = b; }
  void setTrans(Transmission* t) { trans_ = t; }

  uint32_t nextIndex() const { return nextIndex_; }
  uint32_t windowBase() const { return windowBase_; }
  size_t windowSize() { return window_.size(); }
  const Arrive_& position(size_t i) { return window_[i]; }
  uint32_t firstSequence() const { return firstSeq_; }
  size_t reorderCount() const { return reorder_.size(); }
  uint32_t heldBytes() const { return held_; }
  // DATA left unacknowledged for want of room.
  uint64_t refusedCount() const { return refused_; }
  uint32_t intervalCount() const { return intervalCount_; }
  uint32_t interval(int i) const { return intervals_[i]; }
  double lossRate() const { return lossRate_; }
  double receiveRate() const { return recvRate_; }
  double rtt() const { return rtt_; }
  uint32_t ackEnd() const { return ackEnd_; }
  bool started() const { return started_; }
  bool finished() const { return finished_; }

 private:
  // Error 2 for a refused DATA, its log lines rate-limited.
  void invalid();
  bool hasRoom(uint32_t index, size_t len);
  bool deliver(uint32_t index, const unsigned char* bytes, size_t len);
  bool didLost();
  double weightedPmiss();
  void replyAfter(double seconds);
  void finish();

  event_base* base_ = nullptr;
  Transmission* trans_ = nullptr;
  uint32_t intervalCount_ = 0;
  uint32_t intervals_[8] = {0};
  std::set<Datagram*, Compare_> reorder_;
  uint32_t nextIndex_ = 0;
  evbuffer* content_ = nullptr;
  uint32_t held_ = 0;
  uint64_t refused_ = 0;
  Window window_;
  uint32_t firstSeq_ = 0;
  uint32_t origin_ = 0;
  uint32_t windowBase_ = 0;
  uint32_t lastAckFloor_ = 0;
  uint32_t lastLossSeq_ = 0;
  double lastLossTime_ = 0;
  double lossRate_ = 0;
  bool lastReplySent_ = false;
  double lastFeedback_ = 0;
  uint32_t checkMark_ = 1;
  uint64_t tickBytes_ = 0;
  double tickFirst_ = 0;
  double tickLast_ = 0;
  uint32_t tick_ = 0;
  uint32_t prevTickCount_ = 0;
  uint32_t sentEcho_ = 0;
  uint32_t tickCount_ = 0;
  uint32_t ackEnd_ = 0;
  bool ackEndValid_ = false;
  double recvRate_ = 0;
  double rtt_ = 0.1;
  Moment echo_{0, 0};
  double newestArrival_ = 0;
  event* replyTimer_ = nullptr;
  bool started_ = false;
  bool endSeen_ = false;
  uint32_t endIndex_ = 0;
  bool finished_ = false;
  double now_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace wovp
}  // namespace net
}  // namespace p2p
