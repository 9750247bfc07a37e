// The receiver fed crafted DATA through its transmission.

#include <unistd.h>

#include <algorithm>

#include "Fixture.h"

using namespace wovptest;

namespace {

struct Feedback {
  FeedbackHeader h;
  Bytes vector;
};

class WovpRecver : public WovpFixture {
 protected:
  Recver* r() { return t_->recver(); }
  // Forces a reply and returns the FEEDBACK it wrote.
  Feedback reply() {
    const size_t before = sentOfType(kTypeFeedback).size();
    r()->reply();
    std::vector<Bytes> fbs = sentOfType(kTypeFeedback);
    EXPECT_EQ(fbs.size(), before + 1);
    return last();
  }
  Feedback last() {
    std::vector<Bytes> fbs = sentOfType(kTypeFeedback);
    Feedback f;
    if (fbs.empty()) return f;
    EXPECT_TRUE(decodeFeedback(fbs.back().data(), fbs.back().size(), &f.h));
    f.vector.assign(fbs.back().begin() + kFeedbackHeader, fbs.back().begin() + kFeedbackHeader + f.h.vectorLength);
    return f;
  }
};

TEST_F(WovpRecver, FirstSequenceCaseDescribesEverythingBeforeTheFirstArrival) {
  ASSERT_GT(feed(dataBytes(7, 0, "x")), 0);
  EXPECT_EQ(r()->windowBase(), 7u);
  EXPECT_EQ(r()->firstSequence(), 7u);
  Feedback f = reply();
  EXPECT_EQ(f.h.base, 0u);
  ASSERT_GE(f.vector.size(), 2u);
  EXPECT_EQ(f.vector[0], 0);
  EXPECT_EQ(f.vector[1], 7);
  EXPECT_EQ(received(), "x");
}

TEST_F(WovpRecver, FeedbackHoldsBackTheNewestPositionsWhileTheyAreFresh) {
  feed(dataBytes(0, 0, "a"));
  feed(dataBytes(1, 1, "b"));
  Feedback f = reply();
  EXPECT_EQ(f.vector, Bytes{0});
  EXPECT_EQ(f.h.ackEnd, r()->windowBase());
  EXPECT_EQ(f.h.length, kFeedbackHeader + 1);
}

TEST_F(WovpRecver, LossIsDetectedOnceTwoLaterPositionsExist) {
  for (uint32_t s : {0u, 1u, 2u, 3u, 4u, 6u}) feed(dataBytes(s, s, "p"));
  EXPECT_EQ(r()->intervalCount(), 0u);
  feed(dataBytes(7, 7, "p"));
  EXPECT_EQ(r()->intervalCount(), 1u);
  EXPECT_EQ(r()->interval(0), 5u);
  EXPECT_GT(r()->lossRate(), 0.0);
  // A second loss within one RTT (0.3 s) belongs to the same event.
  feed(dataBytes(9, 9, "p"));
  feed(dataBytes(10, 10, "p"));
  feed(dataBytes(11, 11, "p"));
  EXPECT_EQ(r()->intervalCount(), 1u);
  // Bytes after the hole wait for it.
  EXPECT_EQ(received(), "ppppp");
  feed(dataBytes(12, 5, "q"));
  EXPECT_EQ(received(), "pppppqpp");
}

TEST_F(WovpRecver, DuplicatesAreCountedAndOnlyTouchTheWindow) {
  feed(dataBytes(0, 0, "abc"));
  feed(dataBytes(1, 0, "abc"));  // a resend of a delivered index
  feed(dataBytes(3, 2, "ef"));
  feed(dataBytes(4, 2, "ef"));  // parked twice
  EXPECT_EQ(received(), "abc");
  EXPECT_EQ(r()->windowSize(), 5u);
  EXPECT_TRUE(r()->position(1).received);
  EXPECT_FALSE(r()->position(2).received);
  EXPECT_EQ(r()->reorderCount(), 1u);
  EXPECT_EQ(r()->heldBytes(), 2u);
  EXPECT_EQ(p2p::net::kStat->Wovp.duplicate, 5u);
  EXPECT_EQ(p2p::net::kStat->Wovp.spurious, 2u);  // datagrams, not bytes
  feed(dataBytes(5, 1, "d"));
  EXPECT_EQ(received(), "abcdef");
  EXPECT_EQ(r()->reorderCount(), 0u);
  EXPECT_EQ(r()->heldBytes(), 0u);
}

TEST_F(WovpRecver, ReorderSetRefusesIndexesTooFarAheadAndLeavesThemUnacknowledged) {
  feed(dataBytes(0, 0, "a"));
  feed(dataBytes(1, 1 + Recver::kReorderSpan, "far"));
  EXPECT_EQ(r()->reorderCount(), 0u);
  EXPECT_EQ(r()->windowSize(), 1u);  // so the sender will send it again
  feed(dataBytes(2, Recver::kReorderSpan, "near"));
  EXPECT_EQ(r()->reorderCount(), 1u);
  EXPECT_EQ(r()->windowSize(), 3u);
  EXPECT_FALSE(r()->position(1).received);
  EXPECT_TRUE(r()->position(2).received);
}

// A peer that withholds index 0 and sends everything after it: the park
// stops at its byte bound (not at the reorder span), what it refused stays
// unacknowledged, and the stream is whole once index 0 and the refused
// datagrams come again.
TEST_F(WovpRecver, ParkedBytesStopAtTheirBoundAndTheStreamStaysWhole) {
  const std::string piece(kMDU, 'p');
  const uint32_t fits = static_cast<uint32_t>(Recver::kMaxParked / kMDU);
  const uint32_t sent = fits + 200;
  uint32_t seq = 0;
  for (uint32_t i = 1; i <= sent; ++i) feed(dataBytes(seq++, i, piece));
  EXPECT_LE(r()->heldBytes(), Recver::kMaxParked);
  EXPECT_EQ(r()->reorderCount(), fits);
  EXPECT_EQ(r()->refusedCount(), sent - fits);
  // Refused, not lost: answered as not received, with a time.
  const Recver::Arrive_& refused = r()->position(r()->windowSize() - 1);
  EXPECT_FALSE(refused.received);
  EXPECT_GT(refused.time, 0);
  EXPECT_TRUE(r()->position(0).received);
  EXPECT_EQ(received(), "");

  feed(dataBytes(seq++, 0, "0"));
  EXPECT_EQ(r()->heldBytes(), 0u);
  EXPECT_EQ(r()->nextIndex(), fits + 1);
  EXPECT_EQ(evbuffer_get_length(t_->recvbuf()), 1 + size_t(fits) * kMDU);
  evbuffer_drain(t_->recvbuf(), evbuffer_get_length(t_->recvbuf()));
  for (uint32_t i = fits + 1; i <= sent; ++i) feed(dataBytes(seq++, i, piece));
  EXPECT_EQ(r()->nextIndex(), sent + 1);
  EXPECT_EQ(evbuffer_get_length(t_->recvbuf()), size_t(sent - fits) * kMDU);
}

TEST_F(WovpRecver, WindowFollowsTheAckFloorAcrossTheWrap) {
  r()->seed(0xFFFFFFFEu, 0);
  uint32_t index = 0;
  for (uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 3u, 4u, 5u})
    feed(dataBytes(s, index++, "w", 0, 1, 0xFFFFFFFEu, 10000));
  EXPECT_EQ(r()->windowBase(), 0xFFFFFFFEu);
  EXPECT_EQ(r()->windowSize(), 8u);
  EXPECT_EQ(r()->intervalCount(), 1u);  // sequence 2
  usleep(30000);                        // older than the RTT of 10 ms: all positions described
  Feedback f = reply();
  EXPECT_EQ(f.h.base, 0xFFFFFFFEu);
  EXPECT_EQ(f.h.ackEnd, 6u);
  EXPECT_EQ(f.vector, (Bytes{4, 1, 3}));
  // The sender's floor moved past the wrap: the window keeps one position before it.
  feed(dataBytes(6, index++, "w", 0, 1, 1, 10000));
  EXPECT_EQ(r()->windowBase(), 0u);
  EXPECT_EQ(r()->windowSize(), 7u);
  EXPECT_EQ(received(), std::string(8, 'w'));
}

// The vector's limit is met inside a long run: 512 positions alternating
// (one byte each), then 258 received. The format allows 514 vector bytes.
TEST_F(WovpRecver, FeedbackVectorStaysWithinItsLimitWhenARunFollowsTheLimit) {
  uint32_t index = 0;
  for (uint32_t s = 0; s < 512 + 258; ++s)
    if (s >= 512 || s % 2 == 0) feed(dataBytes(s, index++, "v", 0, 1, 0, 10000));
  usleep(30000);  // older than the RTT of 10 ms: every position is described
  Feedback f = reply();
  EXPECT_EQ(f.h.length, kFeedbackHeader + 513);
  EXPECT_EQ(f.vector, Bytes(513, 1));
}

// A sender never has more than its in-flight records past its ack floor,
// and its floor is never past the datagram it sends; a DATA older than the
// window was given up by the sender already. Any other DATA comes from no
// sender of this stream (a stranger on a relayed path): it must neither
// place bytes nor move the window.
TEST_F(WovpRecver, DataNoSenderCouldHaveSentChangesNothing) {
  struct Case {
    const char* name;
    uint32_t floor, seq;
    bool accepted;
    bool error;
  };
  const uint32_t span = Recver::kSenderSpan;
  const Case cases[] = {
      {"the farthest a sender can reach", 0, span - 1, true, false},
      {"one beyond", 0, span, false, true},
      {"within the window's reach, not the sender's", 0, Recver::kWindowMax - 2, false, true},
      {"far ahead", 0, Recver::kWindowMax + 1, false, true},
      {"floor 1000, one beyond", 1000, 1000 + span, false, true},
      {"floor 1000, the farthest", 1000, 1000 + span - 1, true, false},
      {"floor past the datagram", 1001, 1000, false, true},
      {"floor on the datagram", 1000, 1000, true, false},
      {"older than the window", 0, 990, false, false},
      {"floor as far past the window as a sender reaches", 1001 + span - 1, 1001 + span - 1, true, false},
      {"floor beyond that", 1001 + span, 1001 + span, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_->recver()->reset();
    t_->prepare();
    evbuffer_drain(t_->recvbuf(), evbuffer_get_length(t_->recvbuf()));
    int errors = 0;
    r()->on("error", [&](Recver* rr) {
      ++errors;
      EXPECT_EQ(rr->errcode(), 2);
      EXPECT_EQ(rr->errmsg(), "invalid recver packet");
    });
    feed(dataBytes(1000, 0, "a", 0, 1, 1000));
    const uint32_t base = r()->windowBase();
    feed(dataBytes(c.seq, 1, "b", 0, 1, c.floor));
    EXPECT_EQ(errors, c.error ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(received(), "ab");
      if (c.seq != 1000) {
        EXPECT_TRUE(r()->position(c.seq - r()->windowBase()).received);
      }
    } else {
      EXPECT_EQ(received(), "a");
      EXPECT_EQ(r()->windowBase(), base);
      EXPECT_EQ(r()->windowSize(), 1u);
      EXPECT_EQ(r()->reorderCount(), 0u);
    }
  }
}

TEST_F(WovpRecver, EndOfStreamCompletesOnceAndStopsTheDatagramThatFinishedIt) {
  feed(dataBytes(0, 0, "hi"));
  // The end arrives in a new tick, whose reply finds the stream finished.
  feed(dataBytes(1, 1, "", kFlagEnd, 2));
  EXPECT_EQ(received(), "hi");
  ASSERT_TRUE(t_->readDone());
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "complete"), 1);
  // The rest of that receive did not run on the fresh receiver.
  EXPECT_EQ(r()->windowSize(), 0u);
  EXPECT_FALSE(r()->finished());
  EXPECT_EQ(r()->nextIndex(), 0u);
  // Late copies are still answered, but never read or kept.
  feed(dataBytes(2, 0, "hi", 0, 3));
  EXPECT_EQ(received(), "hi");
  EXPECT_EQ(evbuffer_get_length(r()->content()), 0u);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "complete"), 1);
}

TEST_F(WovpRecver, NeverAnswersBeforeItHoldsAPositionToEcho) {
  // The first DATA opens a tick and moves the window by its ack floor before
  // any position exists: that reply must not go out with an empty echo.
  feed(dataBytes(12, 0, "a", 0, 1, 10));
  EXPECT_TRUE(sentOfType(kTypeFeedback).empty());
  Feedback f = reply();
  EXPECT_TRUE(f.h.echo.sec != 0 || f.h.echo.usec != 0);
  EXPECT_EQ(f.h.base, 0u);  // first-sequence case
  EXPECT_EQ(f.vector[1], 12);
}

TEST_F(WovpRecver, MalformedDataIsIgnored) {
  Bytes d = dataBytes(0, 0, "abc");
  EXPECT_EQ(t_->recv(d.data(), d.size() - 1), 0);
  EXPECT_EQ(t_->recv(d.data(), 3), 0);
  Bytes longer = d;
  longer.push_back(0);
  EXPECT_EQ(t_->recv(longer.data(), longer.size()), 0);
  EXPECT_FALSE(r()->started());
  EXPECT_EQ(t_->errcode(), 0);
}

}  // namespace
