#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/Application.h"
#include "framework/Config.h"
#include "framework/Util.h"
#include "framework/logger.h"

using namespace p2p;
namespace fs = std::filesystem;

namespace {

// Reads the name from Linux's per-task comm entry, which ends with a newline that getline drops.
// The result is empty if the task no longer exists. The kernel keeps at most 15 characters, so the
// 14 of "TalvoP2PModule" come back whole.
std::string threadName(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Runs fn on a helper thread and reports whether it ended within the limit;
// if not, rescue() (a stop) lets it end, so a lost wake-up fails the test
// instead of hanging it.
bool finishesWithin(std::chrono::seconds limit, const std::function<void()>& fn,
                    const std::function<void()>& rescue) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  bool ok;
  {
    // The predicate covers the case where fn ended before this wait began, since that notification
    // would otherwise be missed. The scope must close before rescue() and join(), because the
    // helper thread needs m to set done.
    std::unique_lock<std::mutex> lock(m);
    ok = cv.wait_for(lock, limit, [&] { return done; });
  }
  // ok stays false even when the rescue works, so a late end still counts as a failure. The join
  // below returns only if rescue() really makes fn end.
  if (!ok) rescue();
  t.join();
  return ok;
}

// True when the app's thread ended by itself within ten seconds. On false the thread was ended by
// the extra stop(), so the caller can still delete the app.
bool joins(Application* app) {
  return finishesWithin(std::chrono::seconds(10), [app] { app->join(); }, [app] { app->stop(); });
}

TEST(Application, WithNamesTheKinds) {
  Application* a = Application::with("async");
  EXPECT_NE(dynamic_cast<AsyncApplication*>(a), nullptr);
  delete a;
  Application* s = Application::with("sync");
  EXPECT_NE(dynamic_cast<SyncApplication*>(s), nullptr);
  EXPECT_STREQ(s->typeName(), "SyncApplication");
  delete s;
  EXPECT_EQ(Application::with("other"), nullptr);
}

TEST(Application, AsyncRunReturnsWithTheLoopDispatching) {
  AsyncApplication* app = AsyncApplication::create();
  // Written on the app's thread and read on the test's, hence atomic. The plain name and
  // threadBase are read only after run() has returned, by which time onStart is finished.
  std::atomic<long> startTid{0}, stopTid{0};
  std::atomic<bool> fired{false};
  event_base* threadBase = nullptr;
  std::string name;
  app->run(
      [&] {
        startTid = syscall(SYS_gettid);
        name = threadName(startTid);
        threadBase = kEngine;
        // An ASSERT inside a lambda leaves only the lambda. The test itself would go on, and the
        // later check of fired would fail as well.
        ASSERT_NE(kApp, nullptr);
        kApp->onTimeout(10_ms, [&](Object*) {
          fired = true;
          kApp->stop();
        });
      },
      [&] {
        stopTid = syscall(SYS_gettid);
        EXPECT_NE(kApp, nullptr);  // singletons still exist while onStop runs
        EXPECT_NE(kConfig, nullptr);
      });
  // onStart finished before run returned.
  EXPECT_NE(startTid.load(), 0);
  EXPECT_NE(startTid.load(), syscall(SYS_gettid));
  EXPECT_EQ(name, "TalvoP2PModule");
  EXPECT_EQ(app->base(), threadBase);
  ASSERT_TRUE(joins(app));
  EXPECT_TRUE(fired);
  // Both hooks run on the app's thread, so thread-bound state set up in onStart can be torn down
  // in onStop.
  EXPECT_EQ(stopTid.load(), startTid.load());
  app->join();  // a second join returns at once
  delete app;
}

// Here stop() comes before the loop has begun to dispatch. The request has to be remembered: run()
// must still return, the thread must end and onStop must still be called.
TEST(Application, StopInsideOnStartStillReleasesRun) {
  AsyncApplication* app = AsyncApplication::create();
  std::atomic<bool> stopped{false};
  app->run([&] { kApp->stop(); }, [&] { stopped = true; });
  ASSERT_TRUE(joins(app));
  EXPECT_TRUE(stopped);
  app->stop();  // after the thread ended: nothing
  delete app;
}

// Sweeps the moment of stop() across the start-up of the thread. Each of the 200 rounds uses a new
// app, and the fixed seed gives the same series of delays on every run.
TEST(Application, StopDuringStartUpIsNeverLost) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    AsyncApplication* app = AsyncApplication::create();
    std::atomic<bool> begun{false};
    // The remainder is 0 to 399, so the delay lies between 20 and 419 microseconds.
    const int delayUs = 20 + static_cast<int>(rng() % 400);
    std::thread stopper([&] {
      while (!begun) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      app->stop();
    });
    // Released just before run(), so that the time needed to create the stopper thread doesn't eat
    // into the delay.
    begun = true;
    app->run(nullptr, nullptr);
    const bool ended = joins(app);
    // The stopper uses app and must be joined before the delete. The result is kept in ended so
    // that this cleanup also happens in a failing round; destroying a joinable std::thread would
    // terminate the process.
    stopper.join();
    delete app;
    if (!ended) {
      ADD_FAILURE() << "a stop during start-up was lost (round " << i << ")";
      return;
    }
  }
}

// Two competing stop() calls must merge into one shutdown, seen as a single onStop call.
TEST(Application, StopTwiceFromTwoThreads) {
  AsyncApplication* app = AsyncApplication::create();
  std::atomic<int> stops{0};
  app->run(nullptr, [&] { ++stops; });
  std::thread a([&] { app->stop(); });
  std::thread b([&] { app->stop(); });
  a.join();
  b.join();
  ASSERT_TRUE(joins(app));
  EXPECT_EQ(stops, 1);
  delete app;
}

TEST(Application, DeletingARunningAppStopsAndJoinsIt) {
  AsyncApplication* app = AsyncApplication::create();
  std::atomic<bool> stopped{false};
  // The repeating timer keeps the loop busy, so the thread doesn't end for lack of work and the
  // delete really meets a running app.
  app->run([&] { kApp->onInterval(5_ms, [](Object*) {}); }, [&] { stopped = true; });
  std::atomic<AsyncApplication*> live{app};
  ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [&] { delete live.exchange(nullptr); },
                             [&] { app->stop(); }));
  // The destructor has to wait for the thread, since onStop writes to this local variable.
  EXPECT_TRUE(stopped);
}

TEST(Application, JoinOnItsOwnThreadIsRefused) {
  AsyncApplication* app = AsyncApplication::create();
  std::atomic<bool> returned{false};
  app->run(
      [&] {
        // Queued as an immediate so that join() is called from the running loop and not from the
        // start hook. The stop() after it lets the outer join finish.
        kApp->immediate([&](Object*) {
          app->join();  // would deadlock if it waited
          returned = true;
          app->stop();
        });
      },
      nullptr);
  ASSERT_TRUE(joins(app));
  EXPECT_TRUE(returned);
  delete app;
}

// The thread's own join comes while another thread is already joining it:
// it must be refused at once, not wait behind that join (which waits for the
// thread). A deadlock cannot be rescued by a stop, so it ends the run.
TEST(Application, JoinOnItsOwnThreadWhileAnotherJoinsIsRefused) {
  AsyncApplication* app = AsyncApplication::create();
  std::atomic<bool> returned{false};
  app->run(
      [&] {
        kApp->onTimeout(200_ms, [&](Object*) {
          app->join();
          returned = true;
          app->stop();
        });
      },
      nullptr);
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (joined) return;
    std::fprintf(stderr, "the thread's own join waited behind another join: deadlock\n");
    std::_Exit(1);
  });
  app->join();
  joined = true;
  watchdog.join();
  EXPECT_TRUE(returned);
  delete app;
}

// The app is never run, so it has no event base. Registrations give nullptr, while emit, stop and
// join simply return.
TEST(Application, AsyncHooksOutsideTheThreadsLifeDoNothing) {
  AsyncApplication* app = AsyncApplication::create();
  EXPECT_EQ(app->immediate([](Object*) {}), nullptr);
  EXPECT_EQ(app->onTimeout(1_s, [](Object*) {}), nullptr);
  EXPECT_EQ(app->onMessage(1, [](Object*) {}, app), nullptr);
  app->emit(1, app);
  app->stop();
  app->join();
  EXPECT_EQ(app->base(), nullptr);
  delete app;
}

// create() sets kApp, kEngine and kConfig and the delete clears them, which is what makes the
// second round possible. While one application exists, another create() on this thread gives
// nullptr.
TEST(Application, SyncTwiceInARowOnOneThreadAndNoSecondAtOnce) {
  for (int round = 0; round < 2; ++round) {
    SyncApplication* app = SyncApplication::create();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(kApp, app);
    EXPECT_EQ(kEngine, app->base());
    ASSERT_NE(kConfig, nullptr);
    EXPECT_EQ(SyncApplication::create(), nullptr);  // refused, first one untouched
    EXPECT_EQ(kApp, app);
    int ticks = 0;
    // run() blocks here until the one-shot timer calls stop(), so ticks is 1 when it returns.
    app->run([&] { app->onTimeout(1_ms, [&](Object*) { ++ticks, app->stop(); }); }, nullptr);
    EXPECT_EQ(ticks, 1);
    delete app;
    EXPECT_EQ(kApp, nullptr);
    EXPECT_EQ(kEngine, nullptr);
    EXPECT_EQ(kConfig, nullptr);
  }
}

TEST(Application, SyncStopFromAnotherThread) {
  SyncApplication* app = SyncApplication::create();
  ASSERT_NE(app, nullptr);
  std::thread stopper;
  // Started from the start hook, so the stop may arrive before or after the loop begins to wait.
  // run() has to return in both cases.
  app->run([&] { stopper = std::thread([app] { app->stop(); }); }, nullptr);
  stopper.join();
  delete app;
}

// Nothing deletes this app, so its thread is still running when the process exits.
AsyncApplication* gRunningAtExit = nullptr;

TEST(Application, ExitWhileAnAppThreadRunsIsClean) {
  // The threadsafe style starts the test binary afresh for the child process instead of relying on
  // a bare fork, which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gRunningAtExit = AsyncApplication::create();
        gRunningAtExit->run([] { kApp->onInterval(1_ms, [](Object*) {}); }, nullptr);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// Gives each test its own directory, named from the process id and the test name, so parallel runs
// don't collide. SetUp only clears leftovers and doesn't create it, which leaves making the cache
// directory to the code under test.
class UuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-uuid-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string readFile() {
    std::ifstream in(dir_ / "cache" / "uuid", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// Accepts exactly 32 characters from 0-9 and a-f, that is 128 bits; capitals and dashes are
// refused.
bool isLowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST_F(UuidTest, CreatedThenReadBack) {
  std::string first;
  {
    SyncApplication* app = SyncApplication::create();
    EXPECT_EQ(app->loadUUID(), 1);  // no cache directory yet
    app->setCacheDir((dir_ / "cache").string());
    EXPECT_EQ(app->loadUUID(), 0);
    first = app->uuid();
    delete app;
  }
  EXPECT_TRUE(isLowerHex32(first)) << first;
  EXPECT_EQ(readFile(), first);  // no line end
  // The first app is gone by now, so an equal uuid can only have come from the file.
  SyncApplication* again = SyncApplication::create();
  again->setCacheDir((dir_ / "cache").string());
  EXPECT_EQ(again->loadUUID(), 0);
  EXPECT_EQ(again->uuid(), first);
  delete again;
}

TEST_F(UuidTest, EmptyFileIsLoggedAndRewritten) {
  fs::create_directories(dir_ / "cache");
  { std::ofstream(dir_ / "cache" / "uuid"); }
  std::vector<std::string> errors;
  std::mutex m;
  // The fifth slot receives the error lines.
  logger::set(nullptr, nullptr, nullptr, nullptr, [&](const char* line) {
    std::lock_guard<std::mutex> g(m);
    errors.emplace_back(line);
  });
  SyncApplication* app = SyncApplication::create();
  app->setCacheDir((dir_ / "cache").string());
  app->loadUUID();
  // Taken out before the assertions, because the callback refers to local variables and a failing
  // ASSERT returns at once.
  logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("]generate uuid failed."), std::string::npos) << errors[0];
  EXPECT_TRUE(isLowerHex32(app->uuid()));
  EXPECT_EQ(readFile(), app->uuid());
  delete app;
}

TEST_F(UuidTest, AsyncThreadReadsTheSameIdentity) {
  AsyncApplication* app = AsyncApplication::create();
  app->setCacheDir((dir_ / "cache").string());
  std::string inner;
  // The test makes no loadUUID() call of its own, so the uuid must be there by the time onStop
  // runs. The join then makes inner readable.
  app->run([&] { kApp->stop(); }, [&] { inner = kApp->uuid(); });
  app->join();
  EXPECT_TRUE(isLowerHex32(app->uuid()));
  EXPECT_EQ(inner, app->uuid());
  delete app;
}

}  // namespace
