#pragma once
// Sending half of a transmission: a send queue, in-flight records by sequence
// number, 5 ms pacing at a rate learnt from feedback, and resends of losses.
// Events: "writeable" (queue ran dry), "lost" (silent peer), "closed".

#include <cstdint>
#include <deque>
#include <vector>

#include "framework/Observable.h"
#include "net/wovp/Common.h"
#include "net/wovp/CycleQueue.h"

struct event;
struct event_base;

namespace p2p {
namespace net {
namespace wovp {

class Transmission;

class Sender : public Observable {
 public:
  using Records = CycleQueue<Datagram*, 1024, 40960>;
  static constexpr int PacingInterval = 5;  // ms
  static const double Scale[8];
  static constexpr size_t kMaxQueue = 10485760;  // datagrams
  static constexpr uint32_t kMaxInflight = 40959;
  static constexpr uint32_t kMaxPerTick = 200;

  P2P_CREATE(Sender)
  P2P_OBSERVABLE_ON(Sender)
  Sender();
  ~Sender() override;
  int init() override;
  int destroy() override;

  // Queues d and returns its data index, or -1 (d stays with the caller).
  int write(Datagram* d);
  // Whether write would take a datagram now.
  bool writable() const { return !closed_ && queue_.size() <= kMaxQueue; }
  void close();
  void probe();
  void start();
  int onFBK(const unsigned char* bytes, size_t len);
  void reset();
  // Starts the counters elsewhere on the circle (tests of the wrap); only
  // before anything was written.
  void seed(uint32_t sequence, uint32_t index) {
    nextSeq_ = ackFloor_ = sequence;
    nextIndex_ = index;
  }

  // Timer entry points.
  void pacing();
  void onFBKTimeout();

  event_base* base() const { return base_; }
  void setBase(event_base* b) { base_ = b; }
  void setTrans(Transmission* t) { trans_ = t; }

  uint32_t nextIndex() const { return nextIndex_; }
  uint32_t nextSequence() const { return nextSeq_; }
  uint32_t ackFloor() const { return ackFloor_; }
  uint32_t inflightBytes() const { return inflight_; }
  size_t records() { return records_.size(); }
  Datagram* record(size_t i) { return records_[i]; }
  const std::deque<Datagram*>& queue() const { return queue_; }
  double rtt() const { return rtt_; }
  double minRtt() const { return minRtt_; }
  double rto() const { return rto_; }
  double instRate() const { return instRate_; }
  uint32_t nnextrnd() const { return nnextrnd_; }
  uint32_t sentCount() const { return sentCount_; }
  uint32_t tick() const { return tick_; }
  uint64_t ackedBytes() const { return acked_; }
  bool started() const { return started_; }
  bool closed() const { return closed_; }
  bool lost() const { return lost_; }

 private:
  int send(Datagram* d);
  double nextScale();
  void updateACK(const unsigned char* vec, size_t len, uint32_t base);
  void updateRTT(double sample);
  void updateRate(uint32_t sent, uint32_t received);
  void updateRTO();
  void resend(Datagram* d);
  void armFeedbackTimer();
  void markLost(size_t pos);
  void installDefaults();

  event_base* base_ = nullptr;
  Transmission* trans_ = nullptr;
  uint32_t nextIndex_ = 0;
  uint32_t nextSeq_ = 0;
  std::deque<Datagram*> queue_;
  Records records_;
  uint32_t inflight_ = 0;
  uint32_t ackFloor_ = 0;
  bool rttSampled_ = false;
  double lastFeedback_ = 0;
  double silentSince_ = 0;
  double instRate_ = 0;
  double recvRate_ = 0;
  double rtt_ = 0.3;
  double minRtt_ = 10.0;
  double minRttTime_ = 0;
  double rto_ = 2.0;
  uint32_t tick_ = 0;
  uint32_t sentCount_ = 0;
  uint32_t nnextrnd_ = 0;
  double nremain_ = 0;
  double now_ = 0;
  event* fbkTimer_ = nullptr;
  event* pacingTimer_ = nullptr;
  double lastPacing_ = 0;
  bool started_ = false;
  uint32_t scaleIndex_ = 0;
  bool closed_ = false;
  bool lost_ = false;
  double lastSend_ = 0;
  double probeIdle_ = 2.0;
  double lostTimeout_ = 5.0;
  uint32_t minPerTick_ = 5;
  uint64_t acked_ = 0;
  uint64_t ackedAtSample_ = 0;
  uint32_t sentAckedRate_ = 0;
  uint64_t sampleMs_ = 0;

  // Bumped by reset, so a handler that resets us ends the caller's loop.
  uint32_t generation_ = 0;
  evbuffer* scratch_ = nullptr;
  std::vector<Datagram*> lostList_;
};

}  // namespace wovp
}  // namespace net
}  // namespace p2p
