// Hostile datagrams into a live transmission that also sends, on a virtual
// clock: no crash, no leak, nothing it keeps grows beyond its bounds (the
// bytes it holds for the peer among them), and nothing it sends is malformed. The harness links its own clock::seconds and
// clock::moment, so one input is one deterministic run that takes no real time.
//
// Input: records.
//   [u16 n][n bytes]  a datagram arrives now (cut short by the end of input)
//   FFFF              the clock runs to the next due timer, which fires
//   FFFE [u8 k]       the loop stalls k * 40 ms; each overdue timer fires once
//   FFFD [u8 op]      the app acts: op & 3 is 0 write ((op >> 2) + 1) KiB,
//                     1 close, 2 reset, 3 stop writing
//   FFFC [u8 k]       the last datagram arrives again (k + 1) * 256 times,
//                     a DATA one each time with the next sequence and index:
//                     a peer that sends much with little input
//   FFFB              the app stops reading what arrives, or reads again
// The timers fire as libevent would run them: pacing every 5 ms (a late one
// once, then 5 ms after), the reply timer rtt after the last reply, the
// feedback timer rto after it was last armed. A transmission that completes
// ends the run: a fresh one would only repeat what a shorter input reaches.

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wovp/Transmission.h"

using namespace p2p;
using namespace p2p::net::wovp;

namespace {

// Not zero: the transport takes a zero time for "never".
constexpr uint64_t kEpochUs = 1000000000ULL;
uint64_t gNowUs = kEpochUs;

}  // namespace

namespace p2p {
namespace net {
namespace wovp {
namespace clock {
double seconds() { return static_cast<double>(gNowUs) / 1e6; }
Moment moment() { return Moment{static_cast<uint32_t>(gNowUs / 1000000), static_cast<uint32_t>(gNowUs % 1000000)}; }
}  // namespace clock
}  // namespace wovp
}  // namespace net
}  // namespace p2p

namespace {

constexpr uint64_t kPacingUs = Sender::PacingInterval * 1000;
constexpr uint64_t kStallUnitUs = 40000;
// What the app offers before it is told to write more, and at most.
constexpr size_t kDefaultBudget = 4 * 1024;
constexpr size_t kMaxBudget = 256 * 1024;
// Repeated datagrams one input may ask for in all.
constexpr size_t kMaxRepeats = 128 * 1024;

// Bytes the receiver may park out of order.
constexpr size_t kParkBound = Recver::kMaxParked;
// What the receiver holds for the peer, unread (in order) and parked, stays
// within its two bounds (a filled gap moves parked bytes to the unread ones);
// each may be passed by the one datagram that found it below.
constexpr size_t kHeldBound = Recver::kMaxUnread + kParkBound + 2 * kMDU;

uint64_t us(double seconds) { return static_cast<uint64_t>(seconds * 1e6); }

struct Run {
  Transmission* t = nullptr;
  size_t budget = 0;  // bytes the app still offers on "writeable"
  // Due times of the three timers; 0 while not armed.
  uint64_t pacing = 0, feedback = 0, reply = 0;
  bool senderOn = false, recverOn = false;
  bool reading = true;
  size_t repeats = 0;
};

Run run;

void abortUnless(bool ok) {
  if (!ok) abort();
}

// Every datagram that leaves must be one the peer can decode whole.
int inspect(evbuffer* datagram) {
  const size_t n = evbuffer_get_length(datagram);
  unsigned char head[kFeedbackHeader];
  const size_t got = n < sizeof(head) ? n : sizeof(head);
  abortUnless(n >= kResetSize && evbuffer_copyout(datagram, head, got) == static_cast<ev_ssize_t>(got));
  abortUnless(head[0] == kFeature);
  switch (head[1]) {
    case kTypeData: {
      DataHeader h;
      abortUnless(decodeData(head, n, &h) && n - kDataHeader <= kMDU);
      break;
    }
    case kTypeFeedback: {
      FeedbackHeader h;
      abortUnless(decodeFeedback(head, n, &h) && h.vectorLength <= kVectorLimit + 2);
      // A reply re-arms the reply timer.
      if (run.t) run.reply = gNowUs + us(run.t->recver()->rtt());
      break;
    }
    case kTypeReset:
      abortUnless(n == kResetSize && head[2] == kResetDatagram[2] && head[3] == kResetDatagram[3]);
      break;
    default:
      abort();
  }
  return 0;
}

void offer(Transmission* x) {
  static const unsigned char chunk[3000] = {1};
  if (run.budget == 0) return;
  const size_t n = run.budget < sizeof(chunk) ? run.budget : sizeof(chunk);
  run.budget -= n;
  evbuffer* b = evbuffer_new();
  evbuffer_add(b, chunk, n);
  x->write(b);
  evbuffer_free(b);
}

// Arms and disarms the timers as the halves start and reset.
void sync() {
  Sender* s = run.t->sender();
  Recver* r = run.t->recver();
  if (s->started() != run.senderOn) {
    run.senderOn = s->started();
    run.pacing = run.senderOn ? gNowUs + kPacingUs : 0;
    run.feedback = run.senderOn ? gNowUs + us(s->rto()) : 0;
  }
  if (r->started() != run.recverOn) {
    run.recverOn = r->started();
    run.reply = run.recverOn ? gNowUs + 100000 : 0;
  }
}

void fresh(event_base* base) {
  Transmission* t = Transmission::create();
  t->setBase(base);
  t->prepare();
  t->setSendFunc(inspect);
  t->on("readable", [](Transmission* x) {
    if (run.reading) evbuffer_drain(x->recvbuf(), evbuffer_get_length(x->recvbuf()));
  });
  t->on("writeable", offer);
  run = Run{};
  run.t = t;
  run.budget = kDefaultBudget;
  t->sender()->start();
  t->recver()->start();
  sync();
}

bool due(uint64_t at) { return at != 0 && at <= gNowUs && !run.t->isCompleted(); }

// Each timer that is due fires once, in the order libevent keeps them.
void fireDue() {
  if (due(run.pacing)) {
    run.pacing += kPacingUs;
    if (run.pacing <= gNowUs) run.pacing = gNowUs + kPacingUs;
    run.t->sender()->pacing();
    sync();
  }
  if (due(run.reply)) {
    run.reply = gNowUs + us(run.t->recver()->rtt());
    run.t->recver()->reply();
    sync();
  }
  if (due(run.feedback)) {
    run.t->sender()->onFBKTimeout();
    run.feedback = run.t->sender()->started() ? gNowUs + us(run.t->sender()->rto()) : 0;
    sync();
  }
}

void tick() {
  uint64_t next = 0;
  for (uint64_t at : {run.pacing, run.reply, run.feedback})
    if (at != 0 && (next == 0 || at < next)) next = at;
  gNowUs = next > gNowUs ? next : gNowUs + kPacingUs;
  fireDue();
}

void deliver(const uint8_t* bytes, size_t n) {
  const int r = run.t->recv(bytes, n);
  // An accepted FEEDBACK re-arms the feedback timer.
  if (r > 0 && n >= 2 && bytes[0] == kFeature && bytes[1] == kTypeFeedback && run.t->sender()->started())
    run.feedback = gNowUs + us(run.t->sender()->rto());
  sync();
}

void checkBounds();

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Copies of a datagram, each DATA one the next in sequence and index.
void repeat(const uint8_t* bytes, size_t n, size_t times) {
  if (!bytes || n == 0) return;
  if (times > kMaxRepeats - run.repeats) times = kMaxRepeats - run.repeats;
  run.repeats += times;
  const bool data = n >= kDataHeader && bytes[0] == kFeature && bytes[1] == kTypeData;
  uint8_t copy[65536];
  memcpy(copy, bytes, n);
  for (size_t i = 0; i < times && !run.t->isCompleted(); ++i) {
    if (data) {
      put32(copy + 4, get32(copy + 4) + 1);
      put32(copy + 8, get32(copy + 8) + 1);
    }
    deliver(copy, n);
    checkBounds();
  }
}

void act(uint8_t op) {
  switch (op & 3) {
    case 0: {
      const size_t more = ((op >> 2) + 1) * 1024u;
      run.budget = run.budget + more < kMaxBudget ? run.budget + more : kMaxBudget;
      offer(run.t);
      break;
    }
    case 1: run.t->close(); break;
    case 2: run.t->reset(kLocalReset); break;
    default: run.budget = 0; break;
  }
  sync();
}

void checkBounds() {
  Transmission* t = run.t;
  const size_t unread = evbuffer_get_length(t->recvbuf()) + evbuffer_get_length(t->recver()->content());
  abortUnless(t->recver()->heldBytes() <= kParkBound + kMDU);
  abortUnless(unread + t->recver()->heldBytes() <= kHeldBound);
  abortUnless(t->recver()->reorderCount() <= Recver::kReorderSpan);
  abortUnless(t->recver()->windowSize() < Recver::kWindowMax);
  abortUnless(t->sender()->records() <= Sender::kMaxInflight);
}

// What the sender counts in flight is what its records hold.
void checkInflight() {
  Sender* s = run.t->sender();
  uint64_t sum = 0;
  for (size_t i = 0; i < s->records(); ++i)
    if (Datagram* d = s->record(i)) sum += d->size() + kDataHeader + kIpUdpOverhead;
  abortUnless(sum == s->inflightBytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static event_base* base = event_base_new();
  gNowUs = kEpochUs;
  fresh(base);
  size_t off = 0;
  const uint8_t* last = nullptr;
  size_t lastLen = 0;
  while (off + 2 <= size) {
    const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    if (len == 0xFFFF) {
      tick();
    } else if (len == 0xFFFB) {
      run.reading = !run.reading;
      if (run.reading) evbuffer_drain(run.t->recvbuf(), evbuffer_get_length(run.t->recvbuf()));
    } else if (len == 0xFFFC) {
      const uint8_t k = off < size ? data[off++] : 0;
      repeat(last, lastLen, (k + 1u) * 256u);
    } else if (len == 0xFFFE || len == 0xFFFD) {
      const uint8_t arg = off < size ? data[off++] : 0;
      if (len == 0xFFFE) {
        gNowUs += arg * kStallUnitUs;
        fireDue();
      } else {
        act(arg);
      }
    } else {
      const size_t n = len < size - off ? len : size - off;
      deliver(data + off, n);
      last = data + off;
      lastLen = n;
      off += n;
    }
    checkBounds();
    if (run.t->isCompleted()) break;
  }
  checkInflight();
  delete run.t;
  run.t = nullptr;
  return 0;
}
