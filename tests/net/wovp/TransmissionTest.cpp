// The transmission's buffers, dispatch, close and reset, with the wire captured.

#include <algorithm>

#include "Fixture.h"
#include "LinkSim.h"

using namespace wovptest;

namespace {

using Events = std::vector<std::string>;

// The fixture logs events in order. without() leaves out one whose number a test does not fix; it
// compares whole strings, so "error" would not remove "error:6".
class WovpTransmission : public WovpFixture {
 protected:
  Events without(const char* name) const {
    Events e;
    for (const auto& x : events_)
      if (x != name) e.push_back(x);
    return e;
  }
  size_t resets() const { return sentOfType(kTypeReset).size(); }
};

TEST_F(WovpTransmission, WriteAfterCloseAndSecondCloseAreRefused) {
  EXPECT_EQ(t_->close(), 0);
  evbuffer* b = evbuffer_new();
  evbuffer_add(b, "late", 4);
  EXPECT_EQ(t_->write(b), 1);
  EXPECT_EQ(evbuffer_get_length(b), 4u);  // the bytes stay with the caller
  evbuffer_free(b);
  EXPECT_EQ(t_->close(), 1);
}

TEST_F(WovpTransmission, CloseCutsTheShortTailThenTheEndOfStream) {
  write(std::string(100, 'x'));
  t_->close();
  t_->sender()->pacing();
  std::vector<DataHeader> d = sentData();
  // The end of stream is a datagram of its own, 37 bytes of header and no payload. It takes the
  // index after the tail, so the receiver cannot finish before it has the tail.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].length, 137);
  EXPECT_EQ(d[0].index, 0u);
  EXPECT_EQ(d[0].flags, 0);
  EXPECT_EQ(d[1].length, 37);
  EXPECT_EQ(d[1].index, 1u);
  EXPECT_EQ(d[1].flags, kFlagEnd);
  // The payload starts right after the 37 header bytes, at offset 37.
  EXPECT_EQ(sent_[0][36 + 1], 'x');
}

TEST_F(WovpTransmission, PullCutsWholeDatagramsFirstAndTheRemainderWhenNoMoreComes) {
  write(std::string(3000, 'y'));
  t_->sender()->start();
  t_->sender()->pacing();
  std::vector<DataHeader> d = sentData();
  // 3000 is 2 * 1135 + 730. Nobody closed the stream, yet the 730 bytes do not wait for a full
  // datagram.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].length, 37 + 1135);
  EXPECT_EQ(d[1].length, 37 + 1135);
  EXPECT_EQ(d[2].length, 37 + 730);
  EXPECT_EQ(evbuffer_get_length(t_->sendbuf()), 0u);
  // Only the second pull reached the upper layer.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "writeable"), 2);
}

TEST_F(WovpTransmission, CutsAcrossTheIndexThatLooksLikeARefusal) {
  t_->sender()->seed(0, 0xFFFFFFFEu);
  write(std::string(3000, 'i'));
  t_->sender()->start();
  t_->sender()->pacing();
  std::vector<DataHeader> d = sentData();
  // The second cut gets index 0xFFFFFFFF, which as an int is the -1 that the sender's write
  // returns for a refusal. Judged by that value alone, a datagram that was taken would count as
  // refused; the third cut, with index 0, shows that cutting went on.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].index, 0xFFFFFFFEu);
  EXPECT_EQ(d[1].index, 0xFFFFFFFFu);
  EXPECT_EQ(d[2].index, 0u);
  EXPECT_EQ(d[2].length, 37 + 730);
  EXPECT_EQ(evbuffer_get_length(t_->sendbuf()), 0u);
}

TEST_F(WovpTransmission, PeerResetEndsAnOpenTransmissionWithoutAnswering) {
  feed(dataBytes(0, 0, "a"));
  sent_.clear();
  const Bytes rst(kResetDatagram, kResetDatagram + kResetSize);
  EXPECT_EQ(feed(rst), -1);
  // A reset from the peer gives the same code 6 as a local one, but no "waiting", and no RESET
  // goes back.
  EXPECT_EQ(without("readable"), (Events{"error:6", "complete", "terminate"}));
  EXPECT_EQ(t_->errmsg(), "reset by local");
  EXPECT_EQ(resets(), 0u);
  EXPECT_TRUE(t_->isCompleted());
  // Anything after that is dropped.
  EXPECT_EQ(feed(dataBytes(1, 1, "b")), -1);
  EXPECT_EQ(received(), "a");
  // A RESET with trailing bytes is still a RESET.
  Bytes longer = rst;
  longer.push_back(9);
  EXPECT_EQ(feed(longer), -1);
}

TEST_F(WovpTransmission, LocalResetOfAStartedTransmissionSendsOneResetThenWaits) {
  write("hello");
  t_->sender()->start();
  t_->sender()->pacing();
  // A local reset sends its RESET only for a started transmission, so this has to hold before the
  // calls below mean anything.
  ASSERT_TRUE(t_->isStarted());
  events_.clear();
  t_->reset(p2p::kLocalReset);
  EXPECT_EQ(without("writeable"), (Events{"error:6", "complete", "waiting", "terminate"}));
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(sent_.back(), Bytes(kResetDatagram, kResetDatagram + kResetSize));
  // The second call finds the transmission over: it sends no further RESET and repeats no event.
  t_->reset(p2p::kLocalReset);
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "terminate"), 1);
}

TEST_F(WovpTransmission, LocalResetOfASilentTransmissionSendsNothing) {
  t_->reset(p2p::kLocalReset);
  EXPECT_TRUE(sent_.empty());
  // With nothing sent or received before, there is no RESET and no "waiting", unlike for a started
  // transmission.
  EXPECT_EQ(events_, (Events{"error:6", "complete", "terminate"}));
  EXPECT_EQ(feed(dataBytes(0, 0, "a")), -1);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(WovpTransmission, InvalidTypesAreReportedAndTheStreamStaysUsable) {
  // The empty case may pass a null pointer with length 0, so the length has to be checked before
  // the first byte is read.
  const Bytes cases[] = {{0x05, 0x03, 0x00, 0x04}, {0x05}, {}, {0x06, 0x01, 0, 37}};
  for (const Bytes& b : cases) {
    events_.clear();
    // 0 means ignored, and the next datagram is still welcome; a transmission that is over returns
    // -1.
    EXPECT_EQ(t_->recv(b.data(), b.size()), 0);
    EXPECT_EQ(events_, (Events{"error:2"}));
  }
  EXPECT_EQ(t_->errmsg(), "invalid packet");
  EXPECT_GT(feed(dataBytes(0, 0, "ok")), 0);
  EXPECT_EQ(received(), "ok");
}

TEST_F(WovpTransmission, AfterAnEarlierErrorAResetStillSilencesTheReceiver) {
  const Bytes bad{0x05, 0x09};
  feed(bad);
  ASSERT_EQ(t_->errcode(), 2);
  const Bytes rst(kResetDatagram, kResetDatagram + kResetSize);
  feed(rst);
  ASSERT_TRUE(t_->isCompleted());
  // After an earlier error the code does not tell that a reset came, so whatever drops late
  // datagrams must go by completion and not by code 6.
  EXPECT_EQ(t_->errcode(), 2);  // the first error stays
  sent_.clear();
  EXPECT_EQ(feed(dataBytes(0, 0, "late")), -1);
  // A new tick makes a live receiver reply, so this one would show up in sent_ if the receiver
  // still ran.
  EXPECT_EQ(feed(dataBytes(1, 1, "late", 0, 2)), -1);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(t_->recver()->started());
  EXPECT_EQ(evbuffer_get_length(t_->recver()->content()), 0u);
}

TEST_F(WovpTransmission, CloseAfterThePeersEndWaitsOnceAndCloseInsideCompleteToo) {
  // on() replaces the handler of that name, so this one has to log "complete" itself.
  t_->on("complete", [this](Transmission* t) {
    events_.push_back("complete");
    t->close();
  });
  feed(dataBytes(0, 0, "", kFlagEnd, 1));
  // The end came in the first tick, so no later tick has forced a reply yet; this reply finds the
  // stream finished and raises "complete". The close inside the handler then adds "waiting" just
  // once.
  t_->recver()->reply();
  EXPECT_EQ(without("readable"), (Events{"complete", "waiting"}));
}

TEST_F(WovpTransmission, SilentPeerIsLostAfterFiveSeconds) {
  t_->setSendFunc([this](evbuffer* d) {
    Bytes b(evbuffer_get_length(d));
    // Copies the bytes out and leaves the buffer as it was.
    evbuffer_copyout(d, b.data(), b.size());
    sent_.push_back(b);
    return 0;
  });
  write(std::string(5000, 'z'));
  t_->sender()->start();
  const double start = clock::seconds();
  runUntil(base_, [this] { return t_->isCompleted(); }, 15);
  const double took = clock::seconds() - start;
  EXPECT_GT(took, 5.0);
  EXPECT_LT(took, 12.0);
  EXPECT_EQ(t_->errcode(), 7);
  EXPECT_EQ(t_->errmsg(), "connection lost!");
  Events e = without("writeable");
  EXPECT_EQ(e, (Events{"error:7", "complete", "waiting", "terminate"}));
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(sent_.back(), Bytes(kResetDatagram, kResetDatagram + kResetSize));
  // The records timed out and went again, and idle expiries probed.
  size_t probes = 0;
  for (const DataHeader& h : sentData()) probes += (h.flags & kFlagProbe) ? 1 : 0;
  EXPECT_GT(probes, 0u);
  // 5000 bytes make 4 datagrams of 1135 and one of 460. More than 5 without the probe flag means
  // that some went out again.
  EXPECT_GT(sentData().size() - probes, 5u);
  EXPECT_GT(p2p::net::kStat->Wovp.resent, 0u);
}

// Whole exchanges over the simulated link.
class WovpLinkEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    p2p::net::initState();
    base_ = event_base_new();
  }
  void TearDown() override {
    event_base_free(base_);
    p2p::net::destroyState();
  }
  static void record(Transmission* t, Events* out) {
    // The lambda copies name, since the loop variable is gone when the event fires. An error is
    // logged with the code it has at that moment.
    for (const char* name : {"complete", "waiting", "terminate", "error"})
      t->on(name, [out, name](Transmission* x) {
        std::string e = name;
        if (e == "error") e += ":" + std::to_string(x->errcode());
        out->push_back(e);
      });
  }
  event_base* base_ = nullptr;
};

TEST_F(WovpLinkEvents, CloseOnBothSidesEndsWithCompleteAndWaiting) {
  LinkParams p;
  p.loss = 0.05;
  p.jitter = 0.002;
  Pair pair(base_, p, p, 7);
  Events ea, eb;
  record(pair.a, &ea);
  record(pair.b, &eb);
  Source src(pair.a, 1 << 20, 3);
  Sink sink(pair.b, 3);
  src.install();
  sink.install();
  // b answers the end of a's stream with its own.
  pair.b->on("complete", [&](Transmission* t) {
    eb.push_back("complete");
    t->close();
  });
  pair.connect();
  // a->readDone() needs b's end, which b sends only after it has read all of a's stream. Waiting
  // for both sides to be closed as well covers the acknowledgement of each end, which the lossy
  // link may delay.
  runUntil(base_, [&] { return pair.a->readDone() && pair.a->isClosed() && pair.b->isClosed(); }, 60);
  EXPECT_EQ(sink.received(), 1u << 20);
  EXPECT_FALSE(sink.mismatch());
  // An orderly close stops at "waiting": neither side reports "terminate" or an error.
  EXPECT_EQ(ea, (Events{"complete", "waiting"}));
  EXPECT_EQ(eb, (Events{"complete", "waiting"}));
  EXPECT_TRUE(pair.a->isClosed());
  EXPECT_TRUE(pair.b->isClosed());
}

TEST_F(WovpLinkEvents, LinkGoingSilentIsLostOnTheSideWithDataInFlight) {
  LinkParams p;
  Pair pair(base_, p, p, 11);
  Events ea;
  record(pair.a, &ea);
  Source src(pair.a, 64 << 20, 5);
  Sink sink(pair.b, 5);
  src.install();
  sink.install();
  pair.connect();
  // By 128 KiB the transfer is running, with most of its 64 MiB still to come, so a has data
  // outstanding when the link stops.
  runUntil(base_, [&] { return sink.received() > (128 << 10); }, 30);
  // Both directions stop, so a gets no more feedback either.
  pair.ab().setSilent(true);
  pair.ba().setSilent(true);
  runUntil(base_, [&] { return pair.a->isCompleted(); }, 15);
  EXPECT_EQ(ea, (Events{"error:7", "complete", "waiting", "terminate"}));
  EXPECT_EQ(pair.a->errcode(), 7);
  EXPECT_FALSE(sink.mismatch());
}

TEST_F(WovpLinkEvents, LocalResetMidTransferEndsBothSides) {
  LinkParams p;
  Pair pair(base_, p, p, 9);
  Events ea, eb;
  record(pair.a, &ea);
  record(pair.b, &eb);
  Source src(pair.a, 64 << 20, 4);
  Sink sink(pair.b, 4);
  src.install();
  sink.install();
  pair.connect();
  runUntil(base_, [&] { return sink.received() > (256 << 10); }, 30);
  pair.a->reset(p2p::kLocalReset);
  // b learns of the reset only through the link, so the loop has to run on for the RESET to
  // arrive.
  runUntil(base_, [&] { return pair.b->isCompleted(); }, 10);
  EXPECT_FALSE(sink.mismatch());
  EXPECT_EQ(ea, (Events{"error:6", "complete", "waiting", "terminate"}));
  // The side that was reset has no "waiting"; the side that called reset does.
  EXPECT_EQ(eb, (Events{"error:6", "complete", "terminate"}));
  // Falling short of the 64 MiB proves that the reset cut the transfer and did not come after its
  // end.
  EXPECT_LT(sink.received(), 64u << 20);
}

}  // namespace
