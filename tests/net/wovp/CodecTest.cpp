// Sequence arithmetic, the ring buffer and the three wire formats. Expected
// bytes were computed with python3 (struct.pack and a position-by-position
// run-length writer), not with this code.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/wovp/Common.h"
#include "net/wovp/CycleQueue.h"

using namespace p2p::net::wovp;

namespace {

// Two lowercase digits per byte, high nibble first, so wire images compare as strings and a
// mismatch prints readably.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Inverse of hex() for an even number of digits; the i + 1 bound drops an unpaired last digit.
std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Order goes by the shorter way round the 32-bit circle, not by magnitude: 0xFFFFFFF0 comes before
// 0x10 because it is only 0x20 steps behind. gt must mirror lt with the arguments swapped, and
// both are false for equal values.
TEST(WovpWheel, OrdersAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool lt;
  } cases[] = {
      {0xFFFFFFFFu, 0, true}, {0, 0xFFFFFFFFu, false}, {5, 5, false},      {1, 2, true},
      {0x7FFFFFFFu, 0, false}, {0xFFFFFFF0u, 0x10, true}, {0x10, 0xFFFFFFF0u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p2p::wheel::lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
    EXPECT_EQ(p2p::wheel::gt(c.b, c.a), c.lt) << c.b << " > " << c.a;
  }
}

// One slot stays unused so that full and empty can be told apart: capacity 1024 is full at 1023
// elements, and the next push doubles it.
TEST(WovpCycleQueue, GrowsByDoublingUpToTheMaximumThenDropsTheOldest) {
  p2p::CycleQueue<int, 1024, 40960> q;
  for (int i = 0; i < 1023; ++i) q.push_back(i);
  EXPECT_EQ(q.capacity(), 1024u);
  EXPECT_TRUE(q.full());
  q.push_back(1023);
  EXPECT_EQ(q.capacity(), 2048u);
  std::vector<size_t> caps;
  for (int i = 1024; i < 40959; ++i) {
    size_t before = q.capacity();
    q.push_back(i);
    if (q.capacity() != before) caps.push_back(q.capacity());
  }
  // The last step is cut to the maximum, 32768 to 40960 instead of 65536.
  EXPECT_EQ(caps, (std::vector<size_t>{4096, 8192, 16384, 32768, 40960}));
  EXPECT_EQ(q.size(), 40959u);
  EXPECT_TRUE(q.full());
  // At the maximum a push keeps the size and gives up the front: 0 is dropped, so 1 is first and
  // the new value sits at index 40958.
  q.push_back(40959);
  EXPECT_EQ(q.size(), 40959u);
  EXPECT_EQ(q.first(), 1);
  EXPECT_EQ(q[40958], 40959);
}

// append(n) in one pass must leave what n push_back calls leave, also when
// the run overflows the largest queue.
TEST(WovpCycleQueue, AppendMatchesThatManyPushBacks) {
  // Push `before` values, remove `popped` from the front, then append n. Removing first moves the
  // head, so a run can wrap: {15, 10, 5} starts at slot 15 and goes on from slot 0. {14, 3, 14}
  // would need 25 places where 15 fit, so the 10 oldest must go.
  struct Case {
    size_t before, popped, n;
  };
  const Case cases[] = {{0, 0, 0},    {0, 0, 15},  {3, 2, 9},   {10, 6, 20}, {12, 0, 3},
                        {15, 0, 1},   {15, 10, 5}, {5, 0, 100}, {14, 3, 14}, {15, 15, 16}};
  for (const Case& c : cases) {
    p2p::CycleQueue<int, 4, 16> a, b;
    // Rising values, distinct from the -1 fill, show which old elements survived and in what
    // order.
    int v = 0;
    for (size_t i = 0; i < c.before; ++i, ++v) {
      a.push_back(v);
      b.push_back(v);
    }
    a.remove(c.popped);
    b.remove(c.popped);
    a.append(c.n, -1);
    for (size_t i = 0; i < c.n; ++i) b.push_back(-1);
    SCOPED_TRACE(testing::Message() << c.before << " " << c.popped << " " << c.n);
    ASSERT_EQ(a.size(), b.size());
    // The bulk path must also grow to the same capacity as single pushes, not just hold the same
    // elements.
    EXPECT_EQ(a.capacity(), b.capacity());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
    a.push_back(99);  // still a working ring after the bulk run
    b.push_back(99);
    EXPECT_EQ(a[a.size() - 1], 99);
    EXPECT_EQ(a.first(), b.first());
  }
}

TEST(WovpCycleQueue, KeepsOrderThroughWrappedResizeAndFrontOperations) {
  p2p::CycleQueue<int, 4, 16> q;
  q.push_back(1);
  q.push_back(2);
  q.pop_front();
  q.push_back(3);
  q.push_back(4);  // wraps: slots 1..3 then 0
  q.push_back(5);  // full: doubles with head after tail
  ASSERT_EQ(q.capacity(), 8u);
  ASSERT_EQ(q.size(), 4u);
  // The resize has to unroll the wrapped ring, so logical order 2, 3, 4, 5 survives whatever slots
  // the elements used.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], i + 2);
  q.push_front(1);
  EXPECT_EQ(q.first(), 1);
  q.resize(4);  // never shrinks
  EXPECT_EQ(q.capacity(), 8u);
  q.remove(100);  // more than it holds
  EXPECT_TRUE(q.empty());
  // Popping an empty queue from either end is a no-op; a size that went below zero would show up
  // here as a huge unsigned value.
  q.pop_front();
  q.pop_back();
  EXPECT_EQ(q.size(), 0u);

  // Initial and maximum capacity are equal, so this ring can never grow and holds three elements.
  p2p::CycleQueue<int, 4, 4> small;
  small.push_back(1);
  small.push_back(2);
  small.push_back(3);
  small.push_front(0);  // at the maximum: the newest goes
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[2], 2);
  small.reset();
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(small.capacity(), 4u);
}

TEST(WovpCodec, DataHeaderBytes) {
  DataHeader h;
  // The length counts header and payload together: 37 + 3 bytes of "abc".
  h.length = 40;
  h.seq = 0x01020304;
  h.index = 0xA0B0C0D0;
  h.ackFloor = 0xFFFFFFFF;
  h.tick = 7;
  h.sentCount = 200;
  h.sendTime = {0x5F5E1000, 999999};
  h.rttUs = 300000;
  h.flags = 1;
  unsigned char out[kDataHeader];
  encodeData(out, h);
  // Type bytes 05 01, a 16-bit length, eight 32-bit fields (sequence, index, ack floor, tick, sent
  // count, seconds, microseconds, RTT) and one flag byte, all big-endian: 4 + 32 + 1 = 37 bytes
  // before the payload 616263.
  const std::string expect = "0501002801020304a0b0c0d0ffffffff00000007000000c85f5e1000000f423f000493e001616263";
  std::string wire = hex(out, kDataHeader) + "616263";
  EXPECT_EQ(wire, expect);

  std::vector<unsigned char> bytes = unhex(expect);
  DataHeader d;
  ASSERT_TRUE(decodeData(bytes.data(), bytes.size(), &d));
  EXPECT_EQ(d.seq, h.seq);
  EXPECT_EQ(d.index, h.index);
  EXPECT_EQ(d.ackFloor, h.ackFloor);
  EXPECT_EQ(d.sendTime.usec, 999999u);
  EXPECT_EQ(d.rttUs, 300000u);
  EXPECT_EQ(d.flags, 1);
}

TEST(WovpCodec, DataIsRejectedUnlessTheLengthFieldMatches) {
  std::vector<unsigned char> bytes = unhex("0501002801020304a0b0c0d0ffffffff00000007000000c85f5e1000000f423f000493e001616263");
  DataHeader d;
  EXPECT_FALSE(decodeData(bytes.data(), bytes.size() - 1, &d));  // field one more than the datagram
  // Low byte of the length field: it now claims 41 bytes while 40 are passed.
  bytes[3] = 0x29;
  EXPECT_FALSE(decodeData(bytes.data(), bytes.size(), &d));
  // A bare 37-byte header is a valid DATA with an empty payload.
  std::vector<unsigned char> bare(bytes.begin(), bytes.begin() + 37);
  bare[3] = 37;
  bare[36] = 0;
  EXPECT_TRUE(decodeData(bare.data(), bare.size(), &d));
  EXPECT_EQ(d.length, 37);
  // One byte short of a whole header.
  EXPECT_FALSE(decodeData(bare.data(), 36, &d));
}

TEST(WovpCodec, FeedbackHeaderBytes) {
  FeedbackHeader h;
  // 58 header bytes plus the 4 vector bytes appended below, 0x3e on the wire.
  h.length = 62;
  h.echo = {1, 2};
  h.hold = 0.25;
  h.rate = 1234567.5;
  h.lossRate = 0.125;
  h.tick = 9;
  h.sentEcho = 10;
  h.recvCount = 11;
  h.base = 0xFFFFFFFE;
  h.ackEnd = 5;
  h.vectorLength = 4;
  unsigned char out[kFeedbackHeader];
  encodeFeedback(out, h);
  // Integers are big-endian, but the three doubles are little-endian: 0.25 is 3fd0000000000000 and
  // travels as 000000000000d03f. Swapping their order would break the format even if encoder and
  // decoder still agreed with each other.
  const std::string expect =
      "0502003e0000000100000002000000000000d03f0000008087d63241000000000000c03f000000090000000a0000000bfffffffe00"
      "0000050004ff002d02";
  EXPECT_EQ(hex(out, kFeedbackHeader) + "ff002d02", expect);

  std::vector<unsigned char> bytes = unhex(expect);
  FeedbackHeader d;
  // Decoding doesn't weigh the runs against the range: base to ackEnd spans 7 positions across the
  // wrap, while this vector describes 302, and it is still accepted.
  ASSERT_TRUE(decodeFeedback(bytes.data(), bytes.size(), &d));
  EXPECT_EQ(d.echo.sec, 1u);
  EXPECT_EQ(d.echo.usec, 2u);
  EXPECT_DOUBLE_EQ(d.hold, 0.25);
  EXPECT_DOUBLE_EQ(d.rate, 1234567.5);
  EXPECT_DOUBLE_EQ(d.lossRate, 0.125);
  EXPECT_EQ(d.base, 0xFFFFFFFEu);
  EXPECT_EQ(d.ackEnd, 5u);
  EXPECT_EQ(d.vectorLength, 4);

  EXPECT_FALSE(decodeFeedback(bytes.data(), bytes.size() - 1, &d));
  // Offsets 56 and 57 hold the vector length, the last header field.
  bytes[57] = 5;  // claims one byte more than follows
  EXPECT_FALSE(decodeFeedback(bytes.data(), bytes.size(), &d));
  bytes[57] = 3;  // fewer is fine
  EXPECT_TRUE(decodeFeedback(bytes.data(), bytes.size(), &d));
  EXPECT_FALSE(decodeFeedback(bytes.data(), 57, &d));
}

// The length field, 0004, covers the whole datagram, as there is no payload.
TEST(WovpCodec, ResetBytes) { EXPECT_EQ(hex(kResetDatagram, kResetSize), "05040004"); }

// Bytes are run lengths that alternate received, lost, received and so on, always starting with
// received. A count that reaches 255 is written at once, followed by a zero run of the other kind,
// so the same run can go on: 300 received is ff 00 2d. That is why exactly 255 ends as ff 00 00,
// the last zero being the reopened run, and why a vector that starts with a loss begins with 00.
TEST(WovpRunWriter, RunLengthVectors) {
  using Runs = std::vector<std::pair<bool, uint32_t>>;
  const bool R = true, L = false;
  Runs alternating;
  for (int i = 0; i < 600; ++i) {
    alternating.push_back({R, 1});
    alternating.push_back({L, 1});
  }
  // n single positions, received first, then one run.
  auto alternatingThen = [&](int n, std::pair<bool, uint32_t> run) {
    Runs r;
    // The parity of n decides the kind of the last single: 512 ends on lost, 511 on received.
    // After 511, a received run therefore joins the open run instead of starting a new byte.
    for (int i = 0; i < n; ++i) r.push_back({i % 2 == 0, 1});
    r.push_back(run);
    return r;
  };
  struct Case {
    const char* name;
    Runs runs;
    // Once 512 bytes are written further positions are dropped, and close() adds the open run. The
    // longest result comes from a 255 count met at 511 bytes: its ff 00 pair makes 513 and the
    // closing byte 514. The 100000 lost positions get there as 1 + 2 * 256 + 1, describing 65280
    // of them.
    size_t length;
    std::string head;  // hex of the first bytes
    std::string tail;  // hex of the last bytes
  } cases[] = {
      {"300 received, 2 lost", {{R, 300}, {L, 2}}, 4, "ff002d02", "ff002d02"},
      {"first sequence 300", {{L, 300}, {R, 1}}, 5, "00ff002d01", "00ff002d01"},
      {"exactly 255", {{R, 255}}, 3, "ff0000", "ff0000"},
      {"nothing", {}, 1, "00", "00"},
      {"empty received run", {{R, 0}, {L, 3}, {R, 2}}, 3, "000302", "000302"},
      {"mixed", {{R, 254}, {L, 255}, {R, 256}, {L, 509}, {R, 510}, {L, 1}}, 16, "feff0000ff0001ff00feff00ff000001",
       "ff000001"},
      // The limit: one byte per position until 512, then the open run closes.
      {"alternating", alternating, 513, "0101010101", "0101010101"},
      {"long lost run", {{L, 100000}}, 514, "00ff00ff00", "ff00ff0000"},
      // The limit falls inside a bulk count: a switch at 511 bytes, then runs.
      {"alternating, then 258 received", alternatingThen(512, {R, 258}), 513, "0101010101", "010101010101"},
      {"alternating, then 258 lost", alternatingThen(511, {L, 258}), 514, "0101010101", "010101ff0000"},
      {"alternating, then 300 received", alternatingThen(510, {R, 300}), 513, "0101010101", "010101ff0000"},
      {"alternating, then 1000 received", alternatingThen(511, {R, 1000}), 513, "0101010101", "010101ff0000"},
  };
  for (const Case& c : cases) {
    RunWriter w;
    for (auto& r : c.runs) w.add(r.first, r.second);
    // The open run is written only here, so even a writer that was given nothing yields one zero
    // byte.
    const size_t n = w.close();
    EXPECT_EQ(n, c.length) << c.name;
    const size_t hl = c.head.size() / 2, tl = c.tail.size() / 2;
    ASSERT_GE(n, hl) << c.name;
    EXPECT_EQ(hex(w.data(), hl), c.head) << c.name;
    EXPECT_EQ(hex(w.data() + n - tl, tl), c.tail) << c.name;
    EXPECT_LE(n, 514u) << c.name;
  }
}

TEST(WovpDataCache, WritesAndClonesByReference) {
  DataCache* d = DataCache::create();
  EXPECT_STREQ(d->typeName(), "DataCache");
  EXPECT_EQ(d->write(nullptr, 3), 0u);
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(d->write(bytes, 3), 3u);
  EXPECT_EQ(d->size(), 3u);
  evbuffer* out = evbuffer_new();
  // cloneTo appends to the target, so two sends of 3 bytes leave 6 in it, and each call replaces
  // the stored time.
  EXPECT_EQ(d->cloneTo(out, 1.5), 0);
  EXPECT_EQ(d->cloneTo(out, 2.25), 0);
  EXPECT_EQ(d->time(), 2.25);  // the latest send's stamp, for the resend timeout
  EXPECT_EQ(evbuffer_get_length(out), 6u);
  EXPECT_EQ(evbuffer_get_length(d->buffer()), 3u);  // payload stays for resends
  evbuffer_free(out);
  d->setopt(kFlagEnd | kFlagProbe, 1);
  // Clearing one flag must leave the others set.
  d->setopt(kFlagProbe, 0);
  EXPECT_EQ(d->flag(), kFlagEnd);
  delete d;
}


// Released datagrams come back from the thread's pool: empty, each payload
// in storage of its own, no block handed out twice while it lives, and the
// pool bounded.
TEST(WovpDataCache, PooledDatagramsComeBackEmptyAndApart) {
  // Forty full payloads and one of 17 bytes. The i / 251 term breaks the 256-byte repeat of i * 7,
  // so content from a wrong offset is likelier to be noticed.
  std::vector<unsigned char> stream(40 * kMDU + 17);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<unsigned char>(i * 7 + i / 251);
  evbuffer* src = evbuffer_new();
  evbuffer_add(src, stream.data(), stream.size());
  // Out of reach: nothing taken, the source as it was.
  DataCache* probe = DataCache::create();
  // An oversized take is refused whole, not cut to kMDU, although the source holds enough bytes.
  EXPECT_EQ(probe->take(src, kMDU + 1), 0u);
  EXPECT_EQ(evbuffer_get_length(src), stream.size());
  delete probe;

  // The second round is the one that meets reused blocks: the first releases its datagrams with
  // payload, flag and index set, and the checks after create() would see anything left over.
  for (int round = 0; round < 2; ++round) {
    std::vector<DataCache*> live;
    size_t off = 0;
    while (evbuffer_get_length(src) > 0) {
      DataCache* d = DataCache::create();
      EXPECT_EQ(d->size(), 0u);
      EXPECT_EQ(d->flag(), 0);
      EXPECT_EQ(d->index(), 0u);
      EXPECT_EQ(d->resend(), 0u);
      ASSERT_EQ(evbuffer_get_length(d->buffer()), 0u);
      const size_t n = std::min(kMDU, evbuffer_get_length(src));
      // Fatal on purpose: if take moved nothing, src would never drain and this loop would not
      // end.
      ASSERT_EQ(d->take(src, n), n);
      d->setopt(kFlagProbe, 1);
      d->setIndex(static_cast<uint32_t>(live.size()));
      live.push_back(d);
      off += n;
    }
    EXPECT_EQ(off, stream.size());
    // Each payload intact after all were taken: no two share storage.
    off = 0;
    for (DataCache* d : live) {
      evbuffer* out = evbuffer_new();
      ASSERT_EQ(d->cloneTo(out, 1.5), 0);
      std::vector<unsigned char> got(evbuffer_get_length(out));
      evbuffer_copyout(out, got.data(), got.size());
      evbuffer_free(out);
      EXPECT_EQ(got, std::vector<unsigned char>(stream.begin() + off, stream.begin() + off + got.size()));
      off += got.size();
    }
    // A block handed out twice would collapse in the set and make it smaller than the list.
    std::set<DataCache*> distinct(live.begin(), live.end());
    EXPECT_EQ(distinct.size(), live.size());
    // A second generation while the first lives never gets one of its blocks.
    std::vector<DataCache*> more;
    for (size_t i = 0; i < live.size(); ++i) more.push_back(DataCache::create());
    for (DataCache* d : more) EXPECT_EQ(distinct.count(d), 0u);
    for (DataCache* d : more) delete d;
    for (DataCache* d : live) delete d;
    EXPECT_GE(DataCache::pooled(), live.size());
    // Refills the source for the next round; what the last round adds is released with src at the
    // end.
    evbuffer_add(src, stream.data(), stream.size());
  }
  std::vector<DataCache*> many;
  // All 3000 are alive together, so releasing them offers the pool far more than its bound, and at
  // least 1976 must not be kept.
  for (int i = 0; i < 3000; ++i) many.push_back(DataCache::create());
  for (DataCache* d : many) delete d;
  EXPECT_LE(DataCache::pooled(), 1024u);
  evbuffer_free(src);
}

}  // namespace
