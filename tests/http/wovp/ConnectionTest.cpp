// Channels over one reliable byte stream: ids, turn-taking block by block,
// exact bytes both ways, and what a hostile peer's blocks do.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Pipe.h"
#include "framework/Util.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Listener.h"
#include "http/wovp/Stream.h"

using namespace p2p::http;
using namespace p2p::http::wovp;
using namespace wovptest;
using p2p::operator""_s;
using p2p::operator""_ms;

namespace {

// Empties the buffer as well as returning its content, so a second call gives back only what
// arrived in between.
std::string take(evbuffer* in) {
  std::string s(evbuffer_get_length(in), '\0');
  evbuffer_remove(in, &s[0], s.size());
  return s;
}

// Bytes that differ at every offset that matters, from a counter through an LCG.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

struct Side {
  // Both sides live in one process and share a single own peer, so its name is switched before
  // each connection is created and prepared. The client keeps its odd ids even though the name has
  // become the server's by the time it allocates one. Building a Side therefore leaves the process
  // under that side's name.
  Side(const char* own, const char* peer, WovpTest* t) : pipe(peer) {
    t->beMe(own);
    conn = Connection::create();
    conn->setPeerName(peer)->setNetConn(pipe.net);
    EXPECT_EQ(conn->prepare(), 0);
    conn->on("idle", [this](Connection*) { ++idles; }, pipe.net);
    conn->on("new_stream", [this](Connection*) { ++newStreams; }, pipe.net);
  }
  // The destructor body runs before the members go, so the wovp connection is deleted while the
  // net connection inside pipe still exists.
  ~Side() { delete conn; }

  // A raw stream that collects what reaches it.
  Stream* open() {
    // The sid has to be set before enter, since the connection looks streams up by sid, and before
    // watch, which reads it once.
    Stream* s = Stream::create();
    s->setSid(conn->allocsid());
    s->setConnection(conn);
    conn->enter(s);
    watch(s);
    s->prepare();
    return s;
  }
  void watch(Stream* s) {
    // The handlers capture the number and not the stream, so they record under the right key
    // without touching the stream pointer.
    uint32_t sid = s->sid();
    s->onReadable([this, sid](evbuffer* in) {
      got[sid] += take(in);
      return 1L;
    });
    s->on("complete", [this, sid](IStream*) { completed.push_back(sid); });
  }
  // Answers the peer's channels the way the listener does, with raw streams.
  void accept() {
    // Nothing answers a new channel until this handler is installed. The stream takes the id the
    // connection has just read, is entered and made current, and gets its server role and its
    // handlers before prepare.
    conn->on("fresh", [this](Connection* c) {
      Stream* s = Stream::create();
      s->setSid(c->lastsid());
      s->setConnection(c);
      c->enter(s);
      c->setCurrent(s);
      s->setRole(ROLE_SERVER);
      watch(s);
      s->prepare();
      // Entries are not removed when a stream ends, so the size counts channels ever accepted and
      // streams() has to be asked for the open ones.
      fresh.push_back(s);
    }, pipe.net);
  }

  Pipe pipe;
  Connection* conn = nullptr;
  // Indexing creates a missing entry, so a test that checks got.size() should first read only the
  // sids it expects.
  std::map<uint32_t, std::string> got;
  std::vector<uint32_t> completed;
  std::vector<Stream*> fresh;
  int idles = 0;
  int newStreams = 0;
};

// Two sides joined back to back. Nothing crosses by itself: bytes wait in the sender's pipe until
// a test calls flush, or a test feeds handmade blocks straight into a receiver.
struct WovpMux : WovpTest {
  void SetUp() override {
    WovpTest::SetUp();
    client = std::make_unique<Side>(kLow, kHigh, this);
    server = std::make_unique<Side>(kHigh, kLow, this);
    client->pipe.twin = &server->pipe;
    server->pipe.twin = &client->pipe;
    server->accept();
  }
  void TearDown() override {
    // The sides go first because the base TearDown deletes the own peer and the net state they
    // were built on.
    client.reset();
    server.reset();
    WovpTest::TearDown();
  }
  void send(Stream* s, const std::string& bytes) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, bytes.data(), bytes.size());
    // write reports the full length even when just the first block can leave at once; the
    // remainder stays queued in the stream.
    EXPECT_EQ(s->write(b), static_cast<int>(bytes.size()));
    evbuffer_free(b);
  }
  std::unique_ptr<Side> client, server;
};

TEST_F(WovpMux, IdsNeverCollide) {
  // Own name sorts first: odd ids from 3; the peer's side even ids from 2.
  EXPECT_EQ(client->conn->allocsid(), 3u);
  EXPECT_EQ(client->conn->allocsid(), 5u);
  EXPECT_EQ(server->conn->allocsid(), 2u);
  EXPECT_EQ(server->conn->allocsid(), 4u);
}

TEST_F(WovpMux, ChannelsTakeTurnsBlockByBlockAndArriveExact) {
  std::vector<Stream*> streams;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(client->open());
    std::string body;
    // The letters repeat every 26 bytes, and 16384 leaves 4 over when divided by 26, so the blocks
    // of one body start at different points of the pattern. Body 0 starts its blocks with a, c and
    // e, which makes a swapped or repeated block visible.
    for (int k = 0; k < 40000; ++k) body.push_back(static_cast<char>('a' + (k * 7 + i) % 26));
    bodies.push_back(body);
    send(streams.back(), body);
  }
  // First writes leave at once as NEW; the rest waits for the pulls.
  ASSERT_EQ(client->pipe.blocks().size(), 3u);
  client->pipe.pull();
  // Closing after the pull means the bodies have already left, so each END is an empty block of
  // its own at the tail.
  for (Stream* s : streams) s->close();
  // Each body of 40000 is cut into 16384, 16384 and 7232 bytes. One block per channel and round
  // gives 3, 5, 7 over and over, where finishing one body first would give 3, 3, 3.
  std::vector<std::string> expect = {
      block(3, NEW, bodies[0].substr(0, 16384)),      block(5, NEW, bodies[1].substr(0, 16384)),
      block(7, NEW, bodies[2].substr(0, 16384)),      block(3, DATA, bodies[0].substr(16384, 16384)),
      block(5, DATA, bodies[1].substr(16384, 16384)), block(7, DATA, bodies[2].substr(16384, 16384)),
      block(3, DATA, bodies[0].substr(32768)),        block(5, DATA, bodies[1].substr(32768)),
      block(7, DATA, bodies[2].substr(32768)),        block(3, END),
      block(5, END),                                  block(7, END),
  };
  ASSERT_EQ(client->pipe.blocks().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_TRUE(client->pipe.blocks()[i] == expect[i]) << "block " << i;

  // Headers split across reads: 1000 bytes at a time.
  client->pipe.flush(1000);
  ASSERT_EQ(server->fresh.size(), 3u);
  EXPECT_EQ(server->newStreams, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server->got[3 + 2 * i] == bodies[i]) << i;
  EXPECT_EQ(server->completed, (std::vector<uint32_t>{3, 5, 7}));

  // Answers, each in one NEW and an empty END.
  for (Stream* s : server->fresh) {
    send(s, "answer of " + std::to_string(s->sid()));
    s->close();
  }
  // With three bytes a time each 9-byte header needs three reads, so the parser must keep a
  // partial header between events.
  server->pipe.flush(3);
  for (uint32_t sid : {3u, 5u, 7u}) EXPECT_EQ(client->got[sid], "answer of " + std::to_string(sid));
  // Both sides done: the streams end themselves and the connections go idle.
  EXPECT_TRUE(client->conn->streams().empty());
  EXPECT_TRUE(server->conn->streams().empty());
  EXPECT_EQ(client->idles, 1);
  EXPECT_EQ(server->idles, 1);
}

// The 16384 limit binds what this side sends. A peer may declare more, and the receiver hands the
// payload on as it comes instead of waiting for the whole block.
TEST_F(WovpMux, NewLargerThanABlockReachesTheStreamWhole) {
  std::string body(20000, 'q');
  std::string b = block(3, NEW, body);
  Pipe::feed(&server->pipe, b.substr(0, 4));  // half a header: nothing yet
  EXPECT_TRUE(server->fresh.empty());
  Pipe::feed(&server->pipe, b.substr(4, 9000));
  ASSERT_EQ(server->fresh.size(), 1u);
  // The two feeds hold 9004 bytes, 9 of them header, which leaves 8995 for the stream.
  EXPECT_EQ(server->got[3].size(), 9000u - 5u);
  Pipe::feed(&server->pipe, b.substr(9004) + block(3, END));
  EXPECT_TRUE(server->got[3] == body);
  EXPECT_EQ(server->completed, std::vector<uint32_t>{3});
}

TEST_F(WovpMux, HostileBlocksAreDroppedNotFollowed) {
  std::string garbage(5000, 'z');
  std::string wire = block(99, DATA, garbage)       // unknown channel
                     + block(4, NEW, "own parity")  // an id of ours the peer may not open
                     + block(0xFFFFFFFFu, NEW, "x") + block(9, END) + block(11, BlockType::RESET) +
                     block(13, NEW, "ok") + block(13, DATA, "!");
  // Everything arrives in one feed, so each dropped block must be skipped by exactly its declared
  // length. One byte off and channel 13 would not be found at the end. Id 0xFFFFFFFF is refused
  // although it is odd like the peer's other ids.
  Pipe::feed(&server->pipe, wire);
  ASSERT_EQ(server->fresh.size(), 1u);
  EXPECT_EQ(server->fresh[0]->sid(), 13u);
  EXPECT_EQ(server->got[13], "ok!");
  EXPECT_EQ(server->got.size(), 1u);

  // A huge length on an unknown channel is skipped as it arrives, never buffered.
  std::string head = block(101, DATA).substr(0, 4) + std::string("\xff\xff\xff\xf0\x01", 5);
  // The header declares 4294967280 bytes and 100000 of them follow, so the receive buffer must be
  // empty while the connection still has 4294867280 to skip. Further blocks fed here would count
  // as part of that payload.
  Pipe::feed(&server->pipe, head + std::string(100000, 'y'));
  EXPECT_EQ(evbuffer_get_length(server->pipe.recvbuf()), 0u);
  EXPECT_EQ(server->fresh.size(), 1u);
}

TEST_F(WovpMux, ResetFromThePeerEndsOnlyItsChannel) {
  Pipe::feed(&server->pipe, block(3, NEW, "a") + block(5, NEW, "b"));
  ASSERT_EQ(server->fresh.size(), 2u);
  Pipe::feed(&server->pipe, block(3, BlockType::RESET));
  ASSERT_EQ(server->conn->streams().size(), 1u);
  EXPECT_EQ(server->conn->streams().count(5), 1u);
  // The turn list has to shrink together with the stream map, or a later poll would reach a stream
  // that has ended.
  EXPECT_EQ(server->conn->turns().size(), 1u);
}

TEST_F(WovpMux, UnknownBlockTypeResetsTheTransmissionAndEndsEveryChannel) {
  Pipe::feed(&server->pipe, block(3, NEW, "a") + block(5, NEW, "b"));
  ASSERT_EQ(server->conn->streams().size(), 2u);
  // After a type that is not a block the framing can't be relied on, so the NEW for channel 7 in
  // the same feed must not be opened either.
  Pipe::feed(&server->pipe, block(5, 9, "??") + block(7, NEW, "after"));
  EXPECT_TRUE(server->pipe.wasReset());
  EXPECT_TRUE(server->conn->broken());
  EXPECT_TRUE(server->conn->streams().empty());
  Pipe::feed(&server->pipe, block(9, NEW, "later"));
  EXPECT_EQ(server->fresh.size(), 2u);
  // A broken connection still drains what it receives, so late bytes don't pile up.
  EXPECT_EQ(evbuffer_get_length(server->pipe.recvbuf()), 0u);
}

TEST_F(WovpMux, ErrorsEndStreamsOnlyForEndingCodes) {
  Stream* a = client->open();
  send(a, "x");
  client->pipe.error(2, "invalid packet");
  EXPECT_EQ(client->conn->streams().size(), 1u);
  client->pipe.error(7, "connection lost!");
  EXPECT_TRUE(client->conn->streams().empty());
}

TEST_F(WovpMux, RemovingAStreamBeforeTheCursorSkipsNoOne) {
  Stream* a = client->open();
  Stream* b = client->open();
  Stream* c = client->open();
  // Each stream sends 16384 bytes as NEW and keeps 3616 waiting, so all three have something for a
  // later turn.
  for (Stream* s : {a, b, c}) send(s, std::string(20000, 's'));
  client->pipe.clear();
  EXPECT_EQ(client->conn->polling(), 1);  // a's DATA
  EXPECT_EQ(client->conn->polling(), 1);  // b's DATA; cursor now at c
  ASSERT_EQ(client->conn->cursor(), 2u);
  a->cancel();
  // Removing index 0 moves c from 2 to 1, and the cursor has to move with it. Left at 2 it would
  // point past the two remaining streams and c could lose its turn.
  EXPECT_EQ(client->conn->cursor(), 1u);
  EXPECT_EQ(client->pipe.blocks().back(), block(3, BlockType::RESET));
  client->pipe.clear();
  EXPECT_EQ(client->conn->polling(), 1);
  ASSERT_EQ(client->pipe.blocks().size(), 1u);
  // The first four bytes are the sid, so this compares the channel and leaves length and payload
  // aside.
  EXPECT_EQ(client->pipe.blocks()[0].substr(0, 4), block(7, DATA).substr(0, 4));
}

TEST_F(WovpMux, ShutAndCancelBeforeAnythingWasSent) {
  Stream* quiet = client->open();
  // Closing a channel that never wrote still sends an empty NEW ahead of the END, so the peer sees
  // it open before it finishes.
  quiet->close();
  ASSERT_EQ(client->pipe.blocks().size(), 2u);
  EXPECT_EQ(client->pipe.blocks()[0], block(3, NEW));
  EXPECT_EQ(client->pipe.blocks()[1], block(3, END));
  Stream* never = client->open();
  never->cancel();
  EXPECT_EQ(client->pipe.blocks().size(), 2u);  // no RESET for a channel the peer never saw
  EXPECT_EQ(client->conn->streams().count(5), 0u);
}

TEST_F(WovpMux, CompleteOfTheTransmissionCompletesEveryStream) {
  Stream* a = client->open();
  send(a, "req");
  client->pipe.trigger("complete");
  EXPECT_EQ(client->completed, std::vector<uint32_t>{3});
}

TEST_F(WovpMux, APeerCannotOpenMoreThanTheCapOfChannels) {
  std::string flood;
  // The ids are odd, as this peer's must be, so the cap is the one reason left for a refusal:
  // exactly the last ten go over it.
  for (uint32_t i = 0; i < Connection::kMaxPeerChannels + 10; ++i) flood += block(3 + 2 * i, NEW, "GET");
  Pipe::feed(&server->pipe, flood);
  EXPECT_EQ(server->conn->streams().size(), Connection::kMaxPeerChannels);
  EXPECT_EQ(server->fresh.size(), Connection::kMaxPeerChannels);
  // Each refused channel hears a bare RESET, the first one refused first.
  const auto& out = server->pipe.blocks();
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], block(3 + 2 * Connection::kMaxPeerChannels, BlockType::RESET));
  // Once one closes, a new one is taken again.
  Pipe::feed(&server->pipe, block(3, BlockType::RESET));
  Pipe::feed(&server->pipe, block(1001, NEW, "GET"));
  EXPECT_EQ(server->conn->streams().count(1001), 1u);
}

TEST_F(WovpMux, AChannelWithoutItsHeadIsResetAfterTheTimeout) {
  // The real listener: each channel gets a request whose parser waits for a head.
  server->conn->offAll(server->pipe.net);
  server->conn->listener()->listen(0);
  Pipe::feed(&server->pipe, block(3, NEW, "GET /slow HT") + block(5, NEW, "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(server->conn->streams().size(), 2u);
  // The clock is read after the feed, so both channels are slightly older than now. The first
  // check therefore has just under a second of margin. Passing the time in lets the test reach the
  // timeout without sleeping.
  const double now = p2p::time::currentSecond();
  EXPECT_EQ(server->conn->expireHeads(now + Connection::kHeadTimeout - 1), 0u);
  EXPECT_EQ(server->conn->expireHeads(now + Connection::kHeadTimeout + 1), 1u);
  EXPECT_EQ(server->conn->streams().count(3), 0u);
  EXPECT_EQ(server->conn->streams().count(5), 1u);
  ASSERT_FALSE(server->pipe.blocks().empty());
  EXPECT_EQ(server->pipe.blocks().back(), block(3, BlockType::RESET));
}

TEST_F(WovpMux, LeavingTransportEndsEveryBoundStream) {
  // A stream left bound would be deleted later with its request, unheard.
  for (const char* event : {"waiting", "disconnect"}) {
    SCOPED_TRACE(event);
    auto side = std::make_unique<Side>(kLow, kHigh, this);
    int disconnects = 0;
    // The counter is declared after side and so is destroyed before it. The offAll at the end of
    // the loop takes this handler off before deleting the connection could call it with a dead
    // reference.
    side->conn->on("disconnect", [&](Connection*) { ++disconnects; }, side->conn);
    Stream* a = side->open();
    send(a, "req");
    // The second stream has written nothing, yet it must be completed like the first.
    side->open();
    side->pipe.trigger(event);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(side->conn->netConn(), nullptr);
    EXPECT_TRUE(side->conn->streams().empty());
    EXPECT_EQ(side->completed, (std::vector<uint32_t>{3, 5}));
    side->conn->offAll(side->conn);
  }
}

TEST_F(WovpMux, ClosingTransmissionKeepsTheBytesUntilTheStreamEnds) {
  Stream* a = client->open();
  send(a, "first");
  ASSERT_EQ(client->pipe.blocks().size(), 1u);
  client->pipe.net->transmission()->reset(p2p::kLocalReset);
  send(a, "second");
  EXPECT_EQ(client->pipe.blocks().size(), 1u);
  EXPECT_EQ(evbuffer_get_length(a->sendbuf()), 6u);  // kept, not framed into a refused write
  // A poll on the closed transmission sends nothing and reports 0, so the queued bytes survive it
  // too.
  EXPECT_EQ(client->conn->polling(), 0);
  client->pipe.trigger("disconnect");
  EXPECT_EQ(client->completed, std::vector<uint32_t>{3});
}


// A paused channel's blocks wait in its park while the channels behind them
// go on; resumed, it gets them from the loop, in order, and its END after them.
TEST_F(WovpMux, APausedChannelIsParkedWhileTheOthersGoOn) {
  Pipe::feed(&server->pipe, block(3, NEW, "a") + block(5, NEW, "b"));
  ASSERT_EQ(server->fresh.size(), 2u);
  Stream* paused = server->fresh[0];
  std::string atComplete = "-";
  paused->on("complete", [&](IStream*) { atComplete = server->got[3]; });
  paused->pause();
  Pipe::feed(&server->pipe, block(3, DATA, "one") + block(5, DATA, "two") + block(3, DATA, "three") + block(3, END) +
                                block(5, DATA, "four"));
  EXPECT_EQ(server->got[5], "btwofour");
  EXPECT_EQ(server->got[3], "a");
  EXPECT_EQ(atComplete, "-");
  EXPECT_EQ(server->conn->parked(), 8u);
  EXPECT_FALSE(server->conn->stalled());
  EXPECT_EQ(evbuffer_get_length(server->pipe.recvbuf()), 0u);
  paused->resume();
  EXPECT_EQ(server->got[3], "a") << "parked bytes are handed over from the loop, not inside resume";
  EXPECT_TRUE(p2p::test::runUntil([&] { return atComplete != "-"; }, 1_s));
  EXPECT_EQ(atComplete, "aonethree");
  EXPECT_EQ(server->conn->parked(), 0u);
}

// Past its bound (or the connection's) a paused channel stops the reading;
// resumed within the hold limit it loses nothing, else it is ended with a
// RESET to the peer and the reading goes on without it.
TEST_F(WovpMux, ParksAreBoundedAndAChannelThatHoldsTheReadingIsEnded) {
  struct Case {
    const char* name;
    int paused;   // channels 3, 5, ... paused, each sent `each` bytes
    size_t each;
    bool resume;  // the last paused one resumes within the hold limit
  };
  const size_t per = Connection::kParkLimit, all = Connection::kConnParkLimit;
  const Case cases[] = {
      {"one channel past its bound, resumed in time", 1, per + 40000, true},
      {"one channel past its bound, never resumed", 1, per + 40000, false},
      {"channels within their bounds, together past the connection's", 5, all / 5 + 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto side = std::make_unique<Side>(kHigh, kLow, this);
    side->accept();
    side->conn->setHoldLimit(0.3);
    std::string wire, opening;
    std::vector<std::string> sent;
    const uint32_t free = 3 + 2 * static_cast<uint32_t>(c.paused);
    for (uint32_t sid = 3; sid <= free; sid += 2) opening += block(sid, NEW, "n");
    Pipe::feed(&side->pipe, opening);
    ASSERT_EQ(side->fresh.size(), static_cast<size_t>(c.paused + 1));
    for (int i = 0; i < c.paused; ++i) {
      side->fresh[i]->pause();
      const uint32_t sid = 3 + 2 * static_cast<uint32_t>(i);
      sent.push_back(pattern(c.each, sid));
      for (size_t at = 0; at < c.each; at += kMaxBlockPayload) wire += block(sid, DATA, sent.back().substr(at, kMaxBlockPayload));
    }
    wire += block(free, DATA, "behind");
    Pipe::feed(&side->pipe, wire);
    const uint32_t held = free - 2;
    EXPECT_TRUE(side->conn->stalled());
    EXPECT_LE(side->conn->parked(), all);
    EXPECT_LE(evbuffer_get_length(side->fresh[c.paused - 1]->recvbuf()), per);
    EXPECT_EQ(side->got[free], "n") << "the block behind is read only after the park";
    p2p::test::runFor(100_ms);
    EXPECT_TRUE(side->conn->stalled()) << "ended before its hold limit";
    if (c.resume) side->fresh[c.paused - 1]->resume();
    EXPECT_TRUE(p2p::test::runUntil([&] { return side->got[free] == "nbehind"; }, 2_s));
    EXPECT_FALSE(side->conn->stalled());
    EXPECT_EQ(evbuffer_get_length(side->pipe.recvbuf()), 0u);
    const std::vector<std::string>& out = side->pipe.blocks();
    if (c.resume) {
      EXPECT_EQ(side->got[held], "n" + sent.back());
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(side->conn->streams().count(held), 0u);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], block(held, BlockType::RESET));
      // Its late blocks are dropped; the others keep their parks.
      Pipe::feed(&side->pipe, block(held, DATA, "late") + block(free, DATA, "!"));
      EXPECT_EQ(side->got[free], "nbehind!");
      EXPECT_EQ(side->conn->streams().size(), static_cast<size_t>(c.paused));
      for (int i = 0; i + 1 < c.paused; ++i) EXPECT_EQ(evbuffer_get_length(side->fresh[i]->recvbuf()), c.each);
    }
  }
}

}  // namespace
