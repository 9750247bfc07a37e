/*
 * Sends queued datagrams at a paced rate and keeps each one until the peer's FEEDBACK acknowledges
 * it. write gives a datagram its data index and queues it; the pacing timer passes it through
 * send, which stamps a fresh sequence number, into records_. onFBK and the feedback timer both run
 * updateACK, which frees what arrived and puts what was lost back at the front of queue_.
 * records_[i] stands for sequence ackFloor_ + i, so the two must move together. Handlers may call
 * reset, so code compares generation_ after a trigger before it touches state again.
 */
#include "net/wovp/Sender.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "framework/logger.h"
#include "net/UdpSocket.h"
#include "net/wovp/Stats.h"
#include "net/wovp/Transmission.h"

namespace p2p {
namespace net {
namespace wovp {

// Added to the loss cap in pacing: with a cap of 5, eight capped ticks allow 6, 4, then 5 six
// times, so the steps cancel out over a round.
const double Sender::Scale[8] = {1.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

namespace {
std::atomic<uint32_t> recordsFullCount{0};

// Peer-supplied doubles: anything not finite or negative counts as 0.
double sane(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

constexpr double kMaxRtt = 60.0;

void onPacing(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->pacing(); }
void onFeedbackTimer(evutil_socket_t, short, void* arg) { static_cast<Sender*>(arg)->onFBKTimeout(); }

uint64_t monoMillis() { return static_cast<uint64_t>(clock::seconds() * 1000.0); }
}  // namespace

Sender::Sender() { P2P_OBJECT_INIT(Sender); }
Sender::~Sender() { Sender::destroy(); }

int Sender::init() {
  scratch_ = evbuffer_new();
  reset();
  return scratch_ ? 0 : -1;
}

int Sender::destroy() {
  reset();
  if (scratch_) evbuffer_free(scratch_);
  scratch_ = nullptr;
  base_ = nullptr;
  trans_ = nullptr;
  return 0;
}

void Sender::installDefaults() {
  on("writeable", [](Sender*) {});
  on("lost", [](Sender*) { P2P_WARN("[WOVP]5 consecutive FBK lost!"); });
}

void Sender::reset() {
  ++generation_;
  started_ = false;
  if (fbkTimer_) event_free(fbkTimer_);
  if (pacingTimer_) event_free(pacingTimer_);
  fbkTimer_ = pacingTimer_ = nullptr;
  for (Datagram* d : queue_) delete d;
  queue_.clear();
  const size_t n = records_.size();
  // A null slot is a lost datagram that moved to queue_ and was freed with it, so nothing is
  // deleted twice.
  for (size_t i = 0; i < n; ++i) delete records_[i];
  records_.reset();
  nextIndex_ = nextSeq_ = 0;
  ackFloor_ = 0;
  inflight_ = 0;
  rtt_ = 0.3;
  minRtt_ = 10.0;
  minRttTime_ = 0;
  rto_ = 2.0;
  instRate_ = recvRate_ = 0;
  tick_ = sentCount_ = nnextrnd_ = 0;
  nremain_ = 0;
  scaleIndex_ = 0;
  acked_ = ackedAtSample_ = 0;
  sentAckedRate_ = 0;
  sampleMs_ = 0;
  lastPacing_ = 0;
  lastFeedback_ = clock::seconds();
  silentSince_ = 0;
  rttSampled_ = false;
  lost_ = false;
  installDefaults();
}

// On -1 the datagram still belongs to the caller; otherwise queue_ owns it. The index given here
// stays the same through resends, while each send takes a new sequence number.
int Sender::write(Datagram* d) {
  if (!started_) start();
  if (queue_.size() > kMaxQueue) {
    P2P_WARN("[WOVP]datagrams size :%zu bigger than max size:%u", queue_.size(),
             static_cast<unsigned>(kMaxQueue));
    return -1;
  }
  if (closed_) {
    P2P_WARN("[WOVP]sender closed");
    return -1;
  }
  d->setIndex(nextIndex_++);
  queue_.push_back(d);
  return static_cast<int>(d->index());
}

void Sender::close() {
  if (closed_) return;
  DataCache* end = DataCache::create();
  end->setopt(kFlagEnd, 1);
  if (write(end) == -1 && !closed_) delete end;
  closed_ = true;
}

// Bypasses write, so it takes no data index and still works after close. It does use up a sequence
// number, which gives the peer something to acknowledge.
void Sender::probe() {
  DataCache* p = DataCache::create();
  p->setopt(kFlagProbe, 1);
  queue_.push_back(p);
}

void Sender::start() {
  if (started_) return;
  if (!base_) {
    P2P_WARN("[WOVP]sender has no base");
    return;
  }
  started_ = true;
  // With rtt_ at its reset value of 0.3 this is 14600 bytes per second. It has to precede
  // updateRTO, which divides by it, and rto_ has to be set before the timer is armed.
  instRate_ = 4380 / rtt_;
  updateRTO();
  fbkTimer_ = evtimer_new(base_, onFeedbackTimer, this);
  armFeedbackTimer();
  sampleMs_ = monoMillis();
  lastSend_ = clock::seconds();
  pacingTimer_ = event_new(base_, -1, EV_PERSIST, onPacing, this);
  timeval period = time::microsToTimeval(PacingInterval * 1000ULL);
  event_add(pacingTimer_, &period);
}

// The timer fires once per arming, and adding it while pending moves its deadline, so each
// accepted FEEDBACK puts the timeout off by a full rto_.
void Sender::armFeedbackTimer() {
  if (!fbkTimer_) return;
  timeval tv = time::secondsToTimeval(rto_);
  event_add(fbkTimer_, &tv);
}

double Sender::nextScale() { return Scale[scaleIndex_++ % 8]; }

int Sender::send(Datagram* d) {
  DataHeader h;
  h.length = static_cast<uint16_t>(kDataHeader + d->size());
  h.seq = nextSeq_++;
  h.index = d->index();
  h.ackFloor = ackFloor_;
  h.tick = tick_;
  // Still the previous tick's count, because pacing stores sentCount_ after its loop. The peer
  // echoes it beside its own count for that tick, and updateRate compares the two.
  h.sentCount = sentCount_;
  // One reading of the clock: the stamp on the wire is also the record's.
  h.sendTime = clock::moment();
  h.rttUs = static_cast<uint32_t>(rtt_ * 1000000.0);
  h.flags = d->flag();
  unsigned char hdr[kDataHeader];
  encodeData(hdr, h);
  evbuffer_add(scratch_, hdr, kDataHeader);
  d->cloneTo(scratch_, time::momentToSecond(h.sendTime));
  // pacing ignores this result: a datagram that fails to leave is recorded all the same and comes
  // back as lost.
  int r = trans_ ? trans_->send(scratch_) : 1;
  evbuffer_drain(scratch_, evbuffer_get_length(scratch_));
  stat::add(stat::kSent, kDataHeader + d->size());
  return r;
}

void Sender::pacing() {
  const uint32_t gen = generation_;
  const double now = clock::seconds();
  const uint64_t ms = monoMillis();
  if (ms - sampleMs_ >= 1000) {
    sentAckedRate_ = static_cast<uint32_t>(acked_ - ackedAtSample_);
    ackedAtSample_ = acked_;
    sampleMs_ = ms;
    if (sentAckedRate_ != 0)
      P2P_LOG_IF("wovp", debug, "instRate_: %f \t sentAckedRate_: %u", instRate_, sentAckedRate_);
  }
  const double pass = lastPacing_ > 0 ? now - lastPacing_ : 0.01;
  lastPacing_ = now;
  // With minRtt_ 0.1, recvRate_ 1000000 and feedback 0.02 s old, 50000 + 70000 bytes plus three
  // kMTU may be in flight before the budget shrinks.
  const double half = minRtt_ / 2;
  // Bytes in flight beyond what the path should have drained by now.
  const double diff = std::max(0.0, inflight_ - recvRate_ * half - 3.0 * kMTU -
                                        (half + (now - lastFeedback_)) * recvRate_);
  const double sendData = instRate_ * pass / kMTU + nremain_;
  double nshould = std::max(0.0, sendData - diff / kMTU);
  if (nshould >= 10000000)
    P2P_WARN(
        "unbelieable send rate:%f, instRate:%f, pass:%f, nremain:%f, diff:%f, sendData:%f, nnextrnd:%u, "
        "nextScale:%f",
        nshould, instRate_, pass, nremain_, diff, sendData, nnextrnd_, Scale[scaleIndex_ % 8]);
  // A result of 2.6 sends 2 and carries 0.6 to the next tick. Only the fraction is kept, so budget
  // cut by the limits below does not build up into a burst.
  nremain_ = nshould - std::floor(nshould);
  if (nnextrnd_ != 0) nshould = std::min(nextScale() + nnextrnd_, nshould);
  // The minimum comes after the loss cap and overrides it; kMaxPerTick comes last and bounds both.
  nshould = std::max(nshould, static_cast<double>(minPerTick_));
  nshould = std::min(nshould, static_cast<double>(kMaxPerTick));
  const uint32_t budget = static_cast<uint32_t>(nshould);
  uint32_t n = budget;
  ++tick_;
  // The tick's datagrams are due together: they leave in one batch.
  UdpSocket::SendBatch batch;
  while (n > 0) {
    if (records_.size() >= kMaxInflight) {
      if (recordsFullCount.fetch_add(1) % 20 == 0) P2P_WARN("[WOVP]records is full");
      break;
    }
    if (queue_.empty() && !closed_) {
      trigger("writeable");
      if (gen != generation_) return;
    }
    if (queue_.empty()) break;
    Datagram* d = queue_.front();
    queue_.pop_front();
    send(d);
    if (gen != generation_) {
      // Here d is in neither queue_ nor records_, so the reset could not free it.
      delete d;
      return;
    }
    lastSend_ = now;
    records_.push_back(d);
    inflight_ += static_cast<uint32_t>(d->size() + kDataHeader + kIpUdpOverhead);
    --n;
  }
  sentCount_ = budget - n;
  if (now - lastSend_ > probeIdle_) {
    probe();
    lastSend_ = now;
  }
}

int Sender::onFBK(const unsigned char* bytes, size_t len) {
  if (!started_) {
    P2P_WARN("[WOVP]sender no actived");
    return 0;
  }
  if (len < 4) return 0;
  stat::add(stat::kFeedbackRecv, len);
  now_ = clock::seconds();
  FeedbackHeader h;
  if (!decodeFeedback(bytes, len, &h)) return 0;
  lastFeedback_ = now_;
  if (wheel::gt(h.ackEnd, nextSeq_)) {
    P2P_WARN("[WOVP]onFeedback ackend:%d > packetindex:%d", static_cast<int>(h.ackEnd),
             static_cast<int>(nextSeq_));
    return 0;
  }
  const uint32_t gen = generation_;
  // Runs before the new RTT is taken in, so datagrams beyond the vector are aged against the
  // previous rto_.
  updateACK(bytes + kFeedbackHeader, h.vectorLength, h.base);
  if (gen != generation_) return static_cast<int>(len);
  recvRate_ = sane(h.rate);
  // A zero echo carries no time stamp of ours: no sample.
  if (h.echo.sec != 0 || h.echo.usec != 0) {
    double sample = now_ - time::momentToSecond(h.echo) - sane(h.hold);
    if (!std::isfinite(sample) || sample < 0.01) sample = 0.01;
    if (sample > kMaxRtt) sample = kMaxRtt;
    updateRTT(sample);
  }
  updateRate(h.sentEcho, h.recvCount);
  updateRTO();
  armFeedbackTimer();
  silentSince_ = 0;
  rttSampled_ = true;
  return static_cast<int>(len);
}

void Sender::updateRTT(double sample) {
  // The first sample replaces the initial guess; later ones are smoothed, so 0.1 with a sample of
  // 0.2 becomes 0.11.
  rtt_ = rttSampled_ ? 0.9 * rtt_ + 0.1 * sample : sample;
  // A minimum older than 10 seconds is replaced even by a larger sample, so a path that became
  // slower is not judged by its old delay.
  if (now_ - minRttTime_ > 10.0 || sample < minRtt_) {
    minRtt_ = sample;
    minRttTime_ = now_;
  }
}

void Sender::updateRate(uint32_t sent, uint32_t received) {
  instRate_ = std::max(recvRate_, static_cast<double>(kMTU));
  // On loss the cap moves halfway to what arrived: 10 sent and 6 received sets it to 6, then 4
  // received makes it 5. It stays at least 1 because 0 means no cap. Ticks of fewer than 5
  // datagrams are too small to change it.
  if (sent >= 5 && sent > received) {
    nnextrnd_ = nnextrnd_ == 0 ? received : static_cast<uint32_t>(0.5 * nnextrnd_ + 0.5 * received);
    if (nnextrnd_ == 0) nnextrnd_ = 1;
  } else if (sent >= 5 && sent == received && nnextrnd_ > 0) {
    nnextrnd_ = std::max(nnextrnd_, received);
  }
}

void Sender::updateRTO() {
  const double rate = instRate_ > 0 ? instRate_ : static_cast<double>(kMTU);
  // Four round trips, or the time five kMTU take at the current rate if longer: 5 seconds at the
  // lowest rate of one kMTU per second.
  rto_ = std::max(4 * rtt_, 5.0 * kMTU / rate);
}

void Sender::markLost(size_t pos) {
  Datagram*& r = records_[pos];
  if (!r) return;
  lostList_.push_back(r);
  inflight_ -= static_cast<uint32_t>(r->size() + kDataHeader + kIpUdpOverhead);
  // The slot stays, as removing it would shift later sequences; null marks it as already requeued
  // and taken out of inflight_.
  r = nullptr;
}

// Offsets from the ack floor keep every comparison on the circle, and the
// clamp to [floor, next sequence] keeps a stale or hostile vector from
// releasing what was never acknowledged or scanning from far below the floor.
void Sender::updateACK(const unsigned char* vec, size_t len, uint32_t base) {
  const int64_t nrec = static_cast<int64_t>(records_.size());
  int64_t cur = static_cast<int32_t>(base - ackFloor_);
  lostList_.clear();
  for (size_t i = 0; i < len; ++i) {
    const int64_t run = vec[i];
    // Even bytes are received runs, odd bytes lost runs. With floor 100, base 99 and vector 3, 2,
    // 4, cur goes from -1 to 2, positions 2 and 3 (sequences 102 and 103) are lost, and cur ends
    // at 8, making the floor 108.
    if (i % 2 == 0) {
      cur += run;
      continue;
    }
    int64_t from = std::max<int64_t>(cur, 0);
    const int64_t to = std::min<int64_t>(cur + run, nrec);
    for (int64_t pos = from; pos < to; ++pos) markLost(static_cast<size_t>(pos));
    cur += run;
  }
  if (cur < 0) cur = 0;
  if (cur > nrec) cur = nrec;
  // Past the vector only age decides: slots already lost or at least rto_ old are passed, and the
  // first younger datagram stops the scan.
  while (cur < nrec) {
    Datagram* r = records_[static_cast<size_t>(cur)];
    if (r && now_ - r->time() < rto_) break;
    markLost(static_cast<size_t>(cur));
    ++cur;
  }
  // Lowest sequence ends at the front of the send queue.
  for (auto it = lostList_.rbegin(); it != lostList_.rend(); ++it) resend(*it);
  lostList_.clear();
  // What is left below cur was received and is freed here; lost slots are null by now, their
  // datagrams owned by queue_.
  for (int64_t k = 0; k < cur; ++k) {
    Datagram* r = records_.first();
    records_.pop_front();
    if (r) {
      inflight_ -= static_cast<uint32_t>(r->size() + kDataHeader + kIpUdpOverhead);
      acked_ += r->size();
      delete r;
    }
  }
  ackFloor_ += static_cast<uint32_t>(cur);
  // Comes last because a handler may reset the sender.
  if (closed_ && ackFloor_ == nextSeq_ && queue_.empty()) trigger("closed");
}

void Sender::resend(Datagram* d) {
  stat::add(stat::kResent, d->size() + kDataHeader);
  d->setResend(d->resend() + 1);
  const uint32_t n = d->resend();
  if (n == 10 || n == 50)
    P2P_WARN("[%p] %d sender resend too many times %u data:%d, size:%zu to index:%d", static_cast<void*>(this),
             id(), n, d->id(), d->size(), static_cast<int>(d->index()));
  else if (n >= 100)
    P2P_ERROR("[%p] %d sender resend too many times %u data:%d, size:%zu to index:%d", static_cast<void*>(this),
              id(), n, d->id(), d->size(), static_cast<int>(d->index()));
  queue_.push_front(d);
}

void Sender::onFBKTimeout() {
  now_ = clock::seconds();
  updateRTO();
  armFeedbackTimer();
  const uint32_t gen = generation_;
  // An empty vector at the floor acknowledges nothing, so this only requeues datagrams that have
  // timed out.
  updateACK(nullptr, 0, ackFloor_);
  if (gen != generation_) return;
  if (queue_.empty() && wheel::lt(ackFloor_, nextSeq_)) probe();
  if (wheel::lt(ackFloor_, nextSeq_)) {
    if (silentSince_ == 0) silentSince_ = now_;
    const double lastRecv = trans_ ? trans_->lastRecvTime() : 0;
    // Needs both no FEEDBACK since the first timeout with data outstanding and nothing received by
    // the transmission, each for longer than lostTimeout_. lost_ limits the event to one until
    // reset.
    if (!lost_ && now_ - silentSince_ > lostTimeout_ && now_ - lastRecv > lostTimeout_) {
      P2P_WARN("[WOVP]sender:%d last feed back too late , set to eof", id());
      lost_ = true;
      trigger("lost");
    }
  }
}

}  // namespace wovp
}  // namespace net
}  // namespace p2p
