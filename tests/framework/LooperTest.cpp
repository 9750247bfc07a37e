/*
 * Checks the hooks an application offers on its event loop: immediates, timers, signals,
 * descriptors and messages. Most tests register executors that append to a log or count, then
 * drive the loop by single non-blocking passes, so that the exact pass in which something runs can
 * be checked. Others run the loop until stop() or a time limit. Handles returned by the hooks are
 * used to cancel work, also from inside the executor that is running.
 */
#include <event2/event.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/Application.h"
#include "framework/Util.h"
#include "support/RunLoop.h"

using namespace p2p;

namespace {

// One synchronous application on the test's thread, driven pass by pass.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = SyncApplication::create();
    ASSERT_NE(app_, nullptr);
  }
  void TearDown() override { delete app_; }
  // One non-blocking pass of the loop.
  void pass() { event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK); }
  // Runs the loop until stop() or a 5 s guard.
  void runFor(const timeval& guard = 5_s) {
    Routine* g = app_->onTimeout(guard, [this](Object*) {
      guardFired_ = true;
      app_->stop();
    });
    app_->run();
    // A guard that has fired is a spent one-shot whose handle isn't touched again, so it is
    // deleted only while still pending.
    if (!guardFired_) delete g;
  }
  SyncApplication* app_ = nullptr;
  bool guardFired_ = false;
};

TEST_F(LoopTest, ImmediatesRunInOrderOnePerPass) {
  std::string log;
  app_->immediate([&](Object* o) {
    EXPECT_EQ(o, app_);
    log += "a";
    // Queued behind b and c, which were waiting already.
    app_->immediate([&](Object*) { log += "d"; });
  });
  app_->immediate([&](Object*) { log += "b"; });
  app_->immediate([&](Object*) { log += "c"; });
  EXPECT_EQ(log, "");
  std::vector<std::string> perPass;
  // The passes run a, b, c and then d, which a queued during the first pass. The fifth finds
  // nothing left, so the log stays "abcd".
  for (int i = 0; i < 5; ++i) {
    pass();
    perPass.push_back(log);
  }
  EXPECT_EQ(perPass, (std::vector<std::string>{"a", "ab", "abc", "abcd", "abcd"}));
}

TEST_F(LoopTest, DeletingARoutineCancelsIt) {
  std::string log;
  app_->immediate([&](Object*) { log += "1"; });
  Routine* second = app_->immediate([&](Object*) { log += "2"; });
  app_->immediate([&](Object*) { log += "3"; });
  delete second;
  Routine* never = app_->onTimeout(20_ms, [&](Object*) { log += "T"; });
  // Fires 40 ms after the deleted timer would have, so a missing "T" in the log shows that the
  // deletion worked.
  app_->onTimeout(60_ms, [&](Object*) {
    log += "t";
    app_->stop();
  });
  delete never;
  runFor();
  EXPECT_EQ(log, "13t");
  EXPECT_FALSE(guardFired_);
}

TEST_F(LoopTest, AOneShotMayDeleteItsOwnHandleInsideItsExecutor) {
  int runs = 0;
  Routine* timer = nullptr;
  // The lambda captures the variable by reference, so by the time it runs it sees the handle
  // assigned from this call.
  timer = app_->onTimeout(1_ms, [&](Object*) {
    ++runs;
    delete timer;
    timer = nullptr;
  });
  Routine* now = nullptr;
  now = app_->immediate([&](Object*) {
    ++runs;
    delete now;
  });
  app_->immediate([&](Object*) { ++runs; });  // the queue goes on
  EXPECT_TRUE(test::runUntil([&] { return runs == 3; }));
  // Some more loop time, in which a second firing would push runs past 3.
  test::runFor(5_ms);
  EXPECT_EQ(runs, 3);
}

TEST_F(LoopTest, CancellingTheRunningImmediateBeforeItFiresStartsTheNext) {
  std::string log;
  Routine* head = app_->immediate([&](Object*) { log += "1"; });
  app_->immediate([&](Object*) { log += "2"; });
  // The head is the immediate whose turn is next. Deleting it must pass the turn on, or "2" would
  // never run.
  delete head;
  pass();
  pass();
  EXPECT_EQ(log, "2");
}

TEST_F(LoopTest, AnInactiveImmediateDoesNotHoldUpTheQueue) {
  std::string log;
  Routine* running = app_->immediate([&](Object*) { log += "1"; });
  Routine* waiting = app_->immediate([&](Object*) { log += "2"; });
  app_->immediate([&](Object*) { log += "3"; });
  // inactive() takes the routine out of the loop without freeing it. Both the one whose turn it is
  // and one further back must be skipped, so that only "3" runs.
  running->inactive();
  waiting->inactive();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(log, "3");
  delete running;  // handles stay the owner's
  delete waiting;
}

TEST_F(LoopTest, SignalHookFiresUntilDeleted) {
  int hits = 0;
  Routine* sig = app_->onSignal(SIGUSR2, [&](Object*) { ++hits; });
  ASSERT_NE(sig, nullptr);
  raise(SIGUSR2);
  // The executor runs from the loop and not inside raise(), so each hit is awaited before the next
  // signal is sent.
  EXPECT_TRUE(test::runUntil([&] { return hits == 1; }));
  raise(SIGUSR2);
  EXPECT_TRUE(test::runUntil([&] { return hits == 2; }));
  delete sig;
}

TEST_F(LoopTest, IntervalRepeatsUntilDeletedAndActiveFiresOnceMore) {
  int ticks = 0;
  Routine* tick = nullptr;
  tick = app_->onInterval(10_ms, [&](Object*) {
    if (++ticks == 3) {
      delete tick;  // from inside its own executor
      tick = nullptr;
      // Leaves room for about five more 10 ms ticks, which would show if the deletion had failed.
      app_->onTimeout(50_ms, [&](Object*) { app_->stop(); });
    }
  });
  runFor();
  EXPECT_EQ(ticks, 3);

  int slow = 0;
  Routine* hourly = app_->onInterval(3600_s, [&](Object*) { ++slow; });
  // Makes the executor run in the next pass without waiting for the hour. It counts for one pass
  // only, so slow stays 1 after the second.
  hourly->active();
  pass();
  EXPECT_EQ(slow, 1);
  pass();
  EXPECT_EQ(slow, 1);
  hourly->inactive();
  hourly->active();  // no event any more: nothing
  pass();
  EXPECT_EQ(slow, 1);
  delete hourly;
}

TEST_F(LoopTest, DescriptorHooks) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int writes = 0, reads = 0;
  Routine* w = app_->onWriteable(sv[0], [&](Object*) { ++writes; });
  // Unlike the write hook this one stays registered: two writes give two reads. Reading the byte
  // empties the socket, so it isn't reported again in later passes.
  Routine* r = app_->onReadable(sv[1], [&](Object*) {
    char buf[8];
    if (read(sv[1], buf, sizeof buf) > 0) ++reads;
  });
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(writes, 1);  // not persistent: once per registration
  w->active();
  pass();
  EXPECT_EQ(writes, 2);
  ASSERT_EQ(write(sv[0], "x", 1), 1);
  pass();
  ASSERT_EQ(write(sv[0], "y", 1), 1);
  pass();
  EXPECT_EQ(reads, 2);
  // The byte "z" stays unread in the socket, and reads must remain 2.
  delete r;
  ASSERT_EQ(write(sv[0], "z", 1), 1);
  pass();
  EXPECT_EQ(reads, 2);
  delete w;
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(app_->onReadable(-1, [](Object*) {}), nullptr);
  EXPECT_EQ(app_->onWriteable(-1, [](Object*) {}), nullptr);
}

TEST_F(LoopTest, EmitIsDeferredSyncEmitIsNot) {
  std::string log;
  MessageExecutorPair_s* a = app_->onMessage(7, [&](Object* o) {
    EXPECT_EQ(o, app_);
    log += "a";
  }, app_);
  MessageExecutorPair_s* b = app_->onMessage(7, [&](Object*) { log += "b"; }, app_);
  app_->onMessage(8, [&](Object*) { log += "x"; }, app_);
  // Queues one delivery for each of the two handlers of message 7; the handler of message 8 isn't
  // concerned. With b removed before the loop runs, two passes give just "a".
  app_->emit(7, app_);
  EXPECT_EQ(log, "");
  app_->offMessage(b, app_);  // cancels b's queued delivery only
  pass();
  pass();
  EXPECT_EQ(log, "a");
  log.clear();
  // Runs the handler before it returns, so no pass is needed.
  app_->syncEmit(7, app_);
  EXPECT_EQ(log, "a");
  app_->emit(99, app_);  // nobody listens
  pass();
  EXPECT_EQ(log, "a");
  app_->offMessage(a, app_);
  app_->offMessage(a, app_);  // a stale handle is refused, not freed twice
}

TEST_F(LoopTest, OffMessageInsideItsOwnDeliveryIsSafe) {
  int calls = 0;
  MessageExecutorPair_s* self = nullptr;
  self = app_->onMessage(1, [&](Object*) {
    ++calls;
    app_->offMessage(self, app_);
  }, app_);
  app_->emit(1, app_);
  app_->emit(1, app_);  // the second queued delivery is cancelled by the first
  int after = 0;
  // Queued behind both deliveries, so it runs only if the cancelled one doesn't block the queue.
  app_->immediate([&](Object*) { ++after; });
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(after, 1);
}

TEST_F(LoopTest, SyncEmitSkipsAHandlerRemovedEarlierInThePass) {
  std::vector<MessageExecutorPair_s*> pairs(2, nullptr);
  int calls = 0;
  auto handler = [&](Object*) {
    ++calls;
    // Whichever runs first removes the other.
    for (auto*& p : pairs)
      if (p) {
        MessageExecutorPair_s* victim = p;
        // Cleared before the removal, so no handle is passed to offMessage twice. The loop covers
        // both entries, including the handler that is running.
        p = nullptr;
        app_->offMessage(victim, app_);
      }
  };
  pairs[0] = app_->onMessage(3, handler, app_);
  pairs[1] = app_->onMessage(3, handler, app_);
  app_->syncEmit(3, app_);
  EXPECT_EQ(calls, 1);
}

TEST_F(LoopTest, CallerThatIsNoOwnerGetsNoRoutine) {
  // A plain Routine can't own other routines, so each registration made in its name is refused
  // with nullptr.
  Routine stranger;
  EXPECT_EQ(app_->immediate([](Object*) {}, &stranger), nullptr);
  EXPECT_EQ(app_->onTimeout(1_s, [](Object*) {}, &stranger), nullptr);
  EXPECT_EQ(app_->onMessage(1, [](Object*) {}, &stranger), nullptr);
}

TEST(LoopEnd, DeletingTheApplicationDropsQueuedWorkUnrun) {
  // Each executor holds a copy of this pointer, so its use count shows whether the queued, timed
  // and message executors were all destroyed with the app.
  auto ran = std::make_shared<int>(0);
  SyncApplication* app = SyncApplication::create();
  ASSERT_NE(app, nullptr);
  for (int i = 0; i < 3; ++i) app->immediate([ran](Object*) { ++*ran; });
  app->onTimeout(1_ms, [ran](Object*) { ++*ran; });
  app->onInterval(1_ms, [ran](Object*) { ++*ran; });
  app->onMessage(5, [ran](Object*) { ++*ran; }, app);
  app->emit(5, app);
  delete app;
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(ran.use_count(), 1);  // every executor copy was released
  EXPECT_EQ(kEngine, nullptr);
  EXPECT_EQ(kApp, nullptr);
  EXPECT_EQ(kConfig, nullptr);
}

}  // namespace


namespace {

class RunLoopHelper : public p2p::test::AppTest {};

TEST_F(RunLoopHelper, RunUntilStopsOnTheConditionOrTheLimit) {
  int n = 0;
  Routine* tick = app_->onInterval(1_ms, [&](Object*) { ++n; });
  EXPECT_TRUE(test::runUntil([&] { return n >= 3; }));
  // At least 3 and not exactly 3, since another tick may come in before the condition is looked at
  // again.
  EXPECT_GE(n, 3);
  // This condition never holds, so the call ends by its 20 ms limit and returns false.
  EXPECT_FALSE(test::runUntil([] { return false; }, 20_ms));
  delete tick;
}

}  // namespace
