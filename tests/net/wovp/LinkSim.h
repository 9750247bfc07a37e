#pragma once
// In-process link joining two transmissions through their send functions on
// one event loop: per direction a serialisation queue at a fixed rate with
// drop-tail, a delay, uniform jitter (which reorders), random loss and
// duplication. Every random draw comes from a seeded generator.

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "net/wovp/Transmission.h"

namespace wovptest {

struct LinkParams {
  double rate = 0;            // bytes per second, 0 = unlimited
  size_t queueLimit = 1 << 20;  // bytes waiting for the wire before drop-tail
  double delay = 0.005;       // one way, seconds
  double jitter = 0;          // extra uniform delay in [0, jitter)
  double loss = 0;
  double duplicate = 0;
};

struct DirectionStats {
  uint64_t offered = 0, delivered = 0, lost = 0, tailDropped = 0, duplicated = 0, bytes = 0;
  uint64_t lostBytes = 0, tailDroppedBytes = 0;
};

class Direction {
 public:
  Direction(event_base* base, const LinkParams& p, uint64_t seed) : base_(base), p_(p), rng_(seed) {
    timer_ = evtimer_new(base, &Direction::onTimer, this);
  }
  ~Direction() { event_free(timer_); }
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  void setTarget(p2p::net::wovp::Transmission* t) { to_ = t; }
  void setParams(const LinkParams& p) { p_ = p; }
  // A silent link drops everything from now on.
  void setSilent(bool s) { silent_ = s; }
  DirectionStats& stats() { return stats_; }

  int push(evbuffer* datagram) {
    ++stats_.offered;
    const size_t len = evbuffer_get_length(datagram);
    if (silent_ || uniform() < p_.loss) {
      ++stats_.lost;
      stats_.lostBytes += len;
      return 0;
    }
    const double now = p2p::net::wovp::clock::seconds();
    double leave = now;
    if (p_.rate > 0) {
      const double start = busyUntil_ > now ? busyUntil_ : now;
      if ((start - now) * p_.rate > p_.queueLimit) {
        ++stats_.tailDropped;
        stats_.tailDroppedBytes += len;
        return 0;
      }
      busyUntil_ = start + (len + 28) / p_.rate;
      leave = busyUntil_;
    }
    // Delivered buffers come back for reuse: the link's own cost stays out
    // of the transport's figures as far as it can.
    std::string bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.resize(len);
    evbuffer_copyout(datagram, &bytes[0], len);
    const bool dup = uniform() < p_.duplicate;
    if (dup) {
      ++stats_.duplicated;
      schedule(leave + p_.delay + uniform() * p_.jitter, bytes);
    }
    schedule(leave + p_.delay + uniform() * p_.jitter, std::move(bytes));
    return 0;
  }

  size_t pending() const { return heap_.size(); }

 private:
  struct Item {
    double at;
    uint64_t order;
    std::string bytes;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  void schedule(double at, std::string bytes) {
    heap_.push(Item{at, order_++, std::move(bytes)});
    arm();
  }

  // Re-armed only when the earliest item moved: one timer per burst, not
  // one per datagram.
  void arm() {
    if (heap_.empty()) return;
    const double at = heap_.top().at;
    if (armed_ && at >= armedAt_) return;
    double wait = at - p2p::net::wovp::clock::seconds();
    if (wait < 0) wait = 0;
    timeval tv = p2p::time::secondsToTimeval(wait);
    event_add(timer_, &tv);
    armed_ = true;
    armedAt_ = at;
  }

  static void onTimer(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Direction*>(arg);
    self->armed_ = false;
    const double now = p2p::net::wovp::clock::seconds();
    while (!self->heap_.empty() && self->heap_.top().at <= now + 0.0002) {
      // Only at and order take part in the heap's order: moving the bytes
      // out of the top before popping it is safe.
      Item it = std::move(const_cast<Item&>(self->heap_.top()));
      self->heap_.pop();
      ++self->stats_.delivered;
      self->stats_.bytes += it.bytes.size();
      if (self->to_)
        self->to_->recv(reinterpret_cast<const unsigned char*>(it.bytes.data()), it.bytes.size());
      if (self->spare_.size() < 4096) self->spare_.push_back(std::move(it.bytes));
    }
    self->arm();
  }

  event_base* base_;
  LinkParams p_;
  std::mt19937_64 rng_;
  event* timer_ = nullptr;
  p2p::net::wovp::Transmission* to_ = nullptr;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
  std::vector<std::string> spare_;
  bool armed_ = false;
  double armedAt_ = 0;
  uint64_t order_ = 0;
  double busyUntil_ = 0;
  bool silent_ = false;
  DirectionStats stats_;
};

// Two transmissions a and b, prepared, joined and started.
class Pair {
 public:
  Pair(event_base* base, const LinkParams& ab, const LinkParams& ba, uint64_t seed)
      : ab_(base, ab, seed * 2 + 1), ba_(base, ba, seed * 2 + 2) {
    a = p2p::net::wovp::Transmission::create();
    b = p2p::net::wovp::Transmission::create();
    a->setBase(base);
    b->setBase(base);
    ab_.setTarget(b);
    ba_.setTarget(a);
  }
  ~Pair() {
    delete a;
    delete b;
  }
  // After the caller registered its handlers.
  void connect() {
    a->prepare();
    b->prepare();
    a->setSendFunc([this](evbuffer* d) { return ab_.push(d); });
    b->setSendFunc([this](evbuffer* d) { return ba_.push(d); });
    a->sender()->start();
    a->recver()->start();
    b->sender()->start();
    b->recver()->start();
  }
  Direction& ab() { return ab_; }
  Direction& ba() { return ba_; }

  p2p::net::wovp::Transmission* a = nullptr;
  p2p::net::wovp::Transmission* b = nullptr;

 private:
  Direction ab_, ba_;
};

// Deterministic byte stream: the sender produces it, the reader checks it.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : s_(seed | 1) {}
  void fill(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = next();
  }
  // Number of bytes that matched before the first difference.
  size_t check(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != next()) return i;
    return n;
  }

 private:
  unsigned char next() {
    if (left_ == 0) {
      s_ ^= s_ << 13;
      s_ ^= s_ >> 7;
      s_ ^= s_ << 17;
      word_ = s_;
      left_ = 8;
    }
    --left_;
    unsigned char c = static_cast<unsigned char>(word_);
    word_ >>= 8;
    return c;
  }
  uint64_t s_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// Writes total pattern bytes into t as it asks, then closes it.
class Source {
 public:
  // Without verify the bytes are a constant chunk (benchmarks: no pattern cost).
  Source(p2p::net::wovp::Transmission* t, uint64_t total, uint64_t seed, bool verify = true)
      : t_(t), total_(total), verify_(verify), pattern_(seed) {
    std::memset(chunk_, 0x5a, sizeof(chunk_));
  }
  void install() {
    t_->on("writeable", [this](p2p::net::wovp::Transmission*) { pump(); });
  }
  void pump() {
    if (written_ >= total_) {
      if (!closed_) {
        closed_ = true;
        t_->close();
      }
      return;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(chunk_), total_ - written_));
    if (verify_) pattern_.fill(chunk_, n);
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, chunk_, n);
    t_->write(b);
    evbuffer_free(b);
    written_ += n;
  }
  uint64_t written() const { return written_; }

 private:
  p2p::net::wovp::Transmission* t_;
  uint64_t total_;
  uint64_t written_ = 0;
  bool closed_ = false;
  bool verify_;
  Pattern pattern_;
  unsigned char chunk_[16384];
};

// Drains t's receive buffer and checks every byte against the pattern.
class Sink {
 public:
  Sink(p2p::net::wovp::Transmission* t, uint64_t seed, bool verify = true) : t_(t), verify_(verify), pattern_(seed) {}
  void install() {
    t_->on("readable", [this](p2p::net::wovp::Transmission*) { drain(); });
  }
  void drain() {
    evbuffer* in = t_->recvbuf();
    if (!verify_) {
      received_ += evbuffer_get_length(in);
      evbuffer_drain(in, evbuffer_get_length(in));
      return;
    }
    while (evbuffer_get_length(in) > 0) {
      evbuffer_iovec v;
      if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1) break;
      const size_t ok = pattern_.check(static_cast<const unsigned char*>(v.iov_base), v.iov_len);
      received_ += ok;
      if (ok != v.iov_len) mismatch_ = true;
      evbuffer_drain(in, v.iov_len);
      if (mismatch_) break;
    }
  }
  uint64_t received() const { return received_; }
  bool mismatch() const { return mismatch_; }

 private:
  p2p::net::wovp::Transmission* t_;
  bool verify_;
  Pattern pattern_;
  uint64_t received_ = 0;
  bool mismatch_ = false;
};

// Dispatches base until done() holds or limit seconds have passed.
inline void runUntil(event_base* base, std::function<bool()> done, double limit) {
  struct Ctx {
    event_base* base;
    std::function<bool()> done;
    double until;
  } ctx{base, std::move(done), p2p::net::wovp::clock::seconds() + limit};
  event* poll = event_new(
      base, -1, EV_PERSIST,
      [](evutil_socket_t, short, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        if (c->done() || p2p::net::wovp::clock::seconds() > c->until) event_base_loopbreak(c->base);
      },
      &ctx);
  timeval tv{0, 10000};
  event_add(poll, &tv);
  event_base_dispatch(base);
  event_free(poll);
}

}  // namespace wovptest
