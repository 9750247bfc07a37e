#include "net/wovp/Recver.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>

#include "framework/logger.h"
#include "net/LogLimit.h"
#include "net/wovp/Stats.h"
#include "net/wovp/Transmission.h"

namespace p2p {
namespace net {
namespace wovp {

const double Recver::Weights[8] = {1.0, 1.0, 1.0, 1.0, 0.8, 0.6, 0.4, 0.2};

namespace {
void onReplyTimer(evutil_socket_t, short, void* arg) { static_cast<Recver*>(arg)->reply(); }
}  // namespace

// Anyone who reaches a relayed path can send DATA we refuse: a few lines a
// second per thread, each refusal still an error event.
void Recver::invalid() {
  static thread_local LogLimit limit;
  uint64_t left = 0;
  if (limit.allow(left)) {
    if (left) P2P_WARN("%llu lines like the next left out", static_cast<unsigned long long>(left));
    P2P_WARN("[WOVP]invalid packet");
    Observable::error(2, "invalid recver packet");
    return;
  }
  errcode_ = 2;
  errmsg_ = "invalid recver packet";
  trigger("error");
}

Recver::Recver() { P2P_OBJECT_INIT(Recver); }
Recver::~Recver() { Recver::destroy(); }

int Recver::init() {
  content_ = evbuffer_new();
  reset();
  return content_ ? 0 : -1;
}

int Recver::destroy() {
  reset();
  if (content_) evbuffer_free(content_);
  content_ = nullptr;
  base_ = nullptr;
  trans_ = nullptr;
  return 0;
}

void Recver::reset() {
  P2P_LOG_IF("wovp", debug, "[%p] recver reset", static_cast<void*>(this));
  ++generation_;
  started_ = false;
  if (replyTimer_) event_free(replyTimer_);
  replyTimer_ = nullptr;
  if (content_) evbuffer_drain(content_, evbuffer_get_length(content_));
  for (Datagram* d : reorder_) delete d;
  reorder_.clear();
  window_.reset();
  windowBase_ = firstSeq_ = lastAckFloor_ = origin_ = 0;
  nextIndex_ = held_ = endIndex_ = 0;
  ackEnd_ = 0;
  ackEndValid_ = false;
  lastLossSeq_ = 0;
  tickBytes_ = 0;
  tickFirst_ = tickLast_ = 0;
  tick_ = prevTickCount_ = sentEcho_ = tickCount_ = 0;
  lastLossTime_ = lossRate_ = recvRate_ = newestArrival_ = lastFeedback_ = 0;
  echo_ = Moment{0, 0};
  intervalCount_ = 0;
  std::memset(intervals_, 0, sizeof(intervals_));
  rtt_ = 0.1;
  checkMark_ = 1;
  lastReplySent_ = endSeen_ = finished_ = false;
  offAll();
  on("complete", [](Recver*) {});
  on("error", [](Recver* r) {
    P2P_WARN("[WOVP]recver onError:code:%d, msg:%s", r->errcode(), r->errmsg().c_str());
  });
}

void Recver::start() {
  if (started_) return;
  if (!base_) {
    P2P_WARN("[WOVP]recver has no base");
    return;
  }
  rtt_ = 0.1;
  started_ = true;
  replyAfter(0.1);
}

void Recver::replyAfter(double seconds) {
  if (!base_) return;
  if (!replyTimer_) replyTimer_ = event_new(base_, -1, EV_PERSIST, onReplyTimer, this);
  timeval tv = time::secondsToTimeval(seconds);
  event_add(replyTimer_, &tv);
}

// Every handler may reset us (the transmission does on "complete"), so each
// step that can reach one checks the generation and stops on a fresh state.
int Recver::receive(const unsigned char* bytes, size_t len) { return receive(bytes, len, clock::seconds()); }

int Recver::receive(const unsigned char* bytes, size_t len, double now) {
  if (len < 4) return 0;
  stat::add(stat::kRecv, len);
  now_ = now;
  DataHeader h;
  if (!decodeData(bytes, len, &h)) return 0;
  const int ret = static_cast<int>(len);
  // A sender's floor is never past the datagram it sends, nor more than its
  // in-flight records behind it: a DATA claiming otherwise, or one older than
  // the window (its sender gave it up already), is refused and changes
  // nothing.
  if (wheel::gt(h.ackFloor, h.seq) || !wheel::lt(h.seq, static_cast<uint32_t>(h.ackFloor + kSenderSpan))) {
    invalid();
    return 0;
  }
  if (window_.size() != 0) {
    if (wheel::lt(h.seq, windowBase_)) return 0;
    // Nor can a floor pass what we have seen by more than a sender holds in
    // flight: such a floor would drop the whole window.
    const uint32_t end = static_cast<uint32_t>(windowBase_ + window_.size());
    if (wheel::gt(h.ackFloor, end) && !wheel::lt(h.ackFloor, static_cast<uint32_t>(end + kSenderSpan))) {
      invalid();
      return 0;
    }
  }
  const uint32_t gen = generation_;
  if (newestArrival_ == 0) newestArrival_ = now_;
  if (!started_) start();
  lastAckFloor_ = h.ackFloor;
  sentEcho_ = h.sentCount;

  // Keep one position before the sender's ack floor.
  if (wheel::gt(h.ackFloor, windowBase_)) {
    window_.remove(h.ackFloor - windowBase_ - 1);
    windowBase_ = h.ackFloor - 1;
  }
  if (h.flags & kFlagEnd) {
    endSeen_ = true;
    endIndex_ = h.index;
  }
  if (wheel::gt(h.tick, tick_)) {
    if (tickFirst_ > 0 && tickLast_ - tickFirst_ > 0) recvRate_ = tickBytes_ / (tickLast_ - tickFirst_);
    prevTickCount_ = h.tick - tick_ > 1 ? 0 : tickCount_;
    reply();
    if (gen != generation_) return ret;
    tick_ = h.tick;
    tickBytes_ = 0;
    tickFirst_ = tickLast_ = 0;
    tickCount_ = 0;
  }
  rtt_ = std::max(0.01, h.rttUs / 1000000.0);
  const bool payload = !(h.flags & (kFlagEnd | kFlagProbe));
  // Left out of the receive rate too, so the sender slows to what is read.
  const bool full = payload && !hasRoom(h.index, len - kDataHeader);
  if (!full) {
    tickBytes_ += len + kIpUdpOverhead;
    tickCount_ += 1;
    if (tickFirst_ == 0) {
      tickFirst_ = now_;
      tickBytes_ = 0;
    }
    tickLast_ = now_;
  }
  const size_t size = window_.size();
  if (!wheel::lt(h.seq, static_cast<uint32_t>(windowBase_ + size))) {
    echo_ = h.sendTime;
    newestArrival_ = now_;
  }
  if (payload && !full) {
    // Refused (too far ahead): leave the position open so it is sent again.
    if (!deliver(h.index, bytes + kDataHeader, len - kDataHeader)) return ret;
    if (gen != generation_) return ret;
  }

  // A refused datagram is answered as not received (so it comes again) but
  // is no loss of the path: its position has a time.
  const Arrive_ arrived{now_, !full};
  const int32_t d = static_cast<int32_t>(h.seq - windowBase_);
  const size_t wsize = window_.size();
  if (wsize == 0) {
    firstSeq_ = windowBase_ = h.seq;
    window_.push_back(arrived);
    return ret;
  }
  if (d < 0) return ret;
  if (static_cast<size_t>(d) < wsize) {
    window_[static_cast<size_t>(d)] = arrived;
  } else if (static_cast<size_t>(d) < kWindowMax + wsize) {
    window_.append(static_cast<size_t>(d) - wsize, Arrive_{0, false});
    window_.push_back(arrived);
    // Positions a full window dropped off its front.
    windowBase_ += static_cast<uint32_t>(static_cast<size_t>(d) + 1 - window_.size());
  } else {
    // Out of any sender's reach (the checks above keep this from happening).
    invalid();
    return ret;
  }

  if (didLost()) {
    const double p = weightedPmiss();
    if (p > lossRate_) {
      lossRate_ = p;
      reply();
    } else if (!lastReplySent_) {
      reply();
    }
    if (gen != generation_) return ret;
  }
  if (lastFeedback_ > 0 && now_ - lastFeedback_ > rtt_) reply();
  return ret;
}

bool Recver::didLost() {
  const size_t size = window_.size();
  if (size < 3) return false;
  const size_t start = wheel::gt(checkMark_, windowBase_) ? checkMark_ - windowBase_ : 0;
  if (start >= size - 2) return false;
  checkMark_ = static_cast<uint32_t>(windowBase_ + size - 2);
  size_t hole = 0;
  bool found = false;
  for (size_t i = size - 3 + 1; i-- > start;) {
    if (window_[i].time == 0) {
      hole = i;
      found = true;
      break;
    }
  }
  if (!found || hole == 0) return false;

  size_t next = hole + 1;
  while (next < size - 1 && window_[next].time == 0) ++next;
  const double tnext = window_[next].time;
  bool hasPrev = false;
  size_t prev = hole;
  while (prev > 0) {
    --prev;
    if (window_[prev].time != 0) {
      hasPrev = true;
      break;
    }
  }
  double lossTime = tnext;
  double tprev = 0;
  if (hasPrev) {
    tprev = window_[prev].time;
    lossTime = tprev + (tnext - tprev) * static_cast<double>(hole - prev) / static_cast<double>(next - prev);
  }
  window_[hole].time = lossTime;
  if (!(lossTime > lastLossTime_ + rtt_)) return false;

  for (int i = 7; i > 0; --i) intervals_[i] = intervals_[i - 1];
  const uint32_t lossSeq = static_cast<uint32_t>(windowBase_ + hole);
  intervals_[0] = lossSeq - lastLossSeq_;
  if (intervalCount_ < 8) ++intervalCount_;
  lastLossTime_ = lossTime;
  lastLossSeq_ = lossSeq;
  if (hasPrev)
    for (size_t i = prev + 1; i <= hole; ++i) window_[i].time = window_[i - 1].time + (lossTime - tprev);
  return true;
}

double Recver::weightedPmiss() {
  const uint32_t n = intervalCount_;
  if (n == 0) return 0;
  const uint32_t open = static_cast<uint32_t>(windowBase_ + window_.size()) - lastLossSeq_;
  double total0 = 0, total1 = 0, wsum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double i0 = i == 0 ? open : intervals_[i - 1];
    total0 += i0 * Weights[i];
    total1 += intervals_[i] * Weights[i];
    wsum += Weights[i];
  }
  const double mean = std::max(total0, total1) / wsum;
  // Intervals of zero mean every datagram was lost.
  if (!(mean >= 1)) return 1;
  return 1 / mean;
}

void Recver::reply() {
  const uint32_t gen = generation_;
  lossRate_ = weightedPmiss();
  const uint32_t end = static_cast<uint32_t>(windowBase_ + window_.size());
  // Nothing arrived yet means no time stamp to echo: a FEEDBACK now would
  // hand the sender an RTT sample of the whole clock. Before the first
  // FEEDBACK there is no ack end to compare with.
  const bool fresh = window_.size() != 0 && (!ackEndValid_ || wheel::gt(end, ackEnd_));
  if (fresh) {
    evbuffer* fb = feedback();
    stat::add(stat::kFeedbackSent, evbuffer_get_length(fb));
    if (trans_) trans_->send(fb);
    evbuffer_free(fb);
    lastReplySent_ = true;
    if (gen != generation_) return;
  } else {
    lastReplySent_ = false;
  }
  if (endSeen_ && !wheel::lt(nextIndex_, endIndex_)) {
    P2P_LOG_IF("wovp", debug, "%p got fin", static_cast<void*>(this));
    finish();
  } else {
    replyAfter(rtt_);
  }
}

void Recver::finish() {
  if (finished_) return;
  finished_ = true;
  trigger("complete");
}

evbuffer* Recver::feedback() {
  const double now = clock::seconds();
  const size_t size = window_.size();
  size_t n = size >= 3 ? size - 3 : 0;
  if (now - newestArrival_ > rtt_ || endSeen_) n = size;
  ackEnd_ = static_cast<uint32_t>(windowBase_ + n);
  ackEndValid_ = true;
  const bool firstCase = firstSeq_ != origin_ && firstSeq_ == windowBase_;

  RunWriter w;
  if (firstCase) w.add(false, firstSeq_ - origin_);
  size_t i = 0;
  while (i < n && !w.stopped()) {
    const bool rec = window_[i].received;
    size_t j = i + 1;
    while (j < n && window_[j].received == rec) ++j;
    w.add(rec, static_cast<uint32_t>(j - i));
    i = j;
  }
  const size_t vlen = w.close();

  FeedbackHeader h;
  h.length = static_cast<uint16_t>(kFeedbackHeader + vlen);
  h.echo = echo_;
  h.hold = now - newestArrival_;
  h.rate = recvRate_;
  h.lossRate = lossRate_;
  h.tick = tick_;
  h.sentEcho = sentEcho_;
  h.recvCount = prevTickCount_;
  h.base = firstCase ? origin_ : windowBase_;
  h.ackEnd = ackEnd_;
  h.vectorLength = static_cast<uint16_t>(vlen);
  unsigned char hdr[kFeedbackHeader];
  encodeFeedback(hdr, h);
  evbuffer* out = evbuffer_new();
  evbuffer_expand(out, kFeedbackHeader + vlen);
  evbuffer_add(out, hdr, kFeedbackHeader);
  evbuffer_add(out, w.data(), vlen);
  lastFeedback_ = now;
  return out;
}

// An upper layer that stops reading closes the sender's window: new data is
// refused while the unread bytes are at their cap. Parked data has a bound of
// its own, far above what a loss leaves parked (refusing that would have it
// sent twice), so a peer that withholds one index cannot make us park its
// whole reorder span. The index delivery waits for is never refused for it.
bool Recver::hasRoom(uint32_t index, size_t len) {
  if (wheel::lt(index, nextIndex_)) return true;
  const size_t unread = evbuffer_get_length(content_) + (trans_ ? evbuffer_get_length(trans_->recvbuf()) : 0);
  const bool parks = index != nextIndex_;
  if (unread < kMaxUnread && !(parks && held_ + len > kMaxParked)) return true;
  ++refused_;
  return false;
}

bool Recver::deliver(uint32_t index, const unsigned char* bytes, size_t len) {
  if (wheel::lt(index, nextIndex_)) {
    stat::add(stat::kDuplicate, len);
    stat::add(stat::kSpurious, 1);
    return true;
  }
  if (index == nextIndex_) {
    // In order: straight into content, no parking.
    evbuffer_add(content_, bytes, len);
    ++nextIndex_;
  } else {
    if (!wheel::lt(index, nextIndex_ + kReorderSpan)) return false;
    if (reorder_.find(index) != reorder_.end()) {
      stat::add(stat::kDuplicate, len);
      stat::add(stat::kSpurious, 1);
      return true;
    }
    DataCache* d = DataCache::create();
    d->setIndex(index);
    d->write(bytes, len);
    reorder_.insert(d);
    held_ += static_cast<uint32_t>(len);
  }
  while (!reorder_.empty()) {
    Datagram* first = *reorder_.begin();
    if (wheel::gt(first->index(), nextIndex_)) break;
    reorder_.erase(reorder_.begin());
    if (first->index() == nextIndex_) {
      // Copied: the parked payload may live in the datagram itself.
      evbuffer* parked = static_cast<DataCache*>(first)->buffer();
      const unsigned char* bytes = evbuffer_pullup(parked, -1);
      if (bytes) evbuffer_add(content_, bytes, evbuffer_get_length(parked));
      ++nextIndex_;
    }
    held_ -= static_cast<uint32_t>(first->size());
    delete first;
  }
  trigger("readable");
  return true;
}

}  // namespace wovp
}  // namespace net
}  // namespace p2p
