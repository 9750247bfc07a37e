/*
 * Covers thread names, the per-thread random source, the SIGPIPE disposition and a recursive mutex
 * with wait and notify. Names are read back from procfs, so the checks see what the kernel holds
 * and not what the setter was given. Short-lived helper threads separate per-thread state from
 * that of the test runner.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/Mutex.h"
#include "framework/Platform.h"

using namespace p2p;

namespace {

// Reads the calling thread's own name; the path is keyed by the kernel thread id, not by the
// pthread handle.
std::string ownName() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Platform, ThreadNameIsCutToFifteen) {
  std::string shortName, longName;
  std::thread([&] {
    platform::setThreadName("short");
    shortName = ownName();
    // Linux keeps 15 characters plus the terminating NUL, so this name of 21 is cut after the W.
    platform::setThreadName("TalvoP2PModuleWithTail");
    longName = ownName();
  }).join();
  EXPECT_EQ(shortName, "short");
  EXPECT_EQ(longName, "TalvoP2PModuleW");
}

// Reseeds the calling thread first, so the result depends on the seed and not on earlier draws.
std::vector<int> draw(unsigned seed, int n) {
  platform::seedRandom(seed);
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(platform::random());
  return v;
}

TEST(Platform, RandomIsPerThreadAndSeedable) {
  const std::vector<int> here = draw(42, 64);
  for (int x : here) {
    EXPECT_GE(x, 0);
    EXPECT_LE(x, RAND_MAX);
  }
  EXPECT_EQ(draw(42, 64), here);
  // Another thread drawing meanwhile does not move this thread's sequence.
  platform::seedRandom(42);
  const int first = platform::random();
  std::thread([] { draw(42, 1000); }).join();
  const int second = platform::random();
  EXPECT_EQ(first, here[0]);
  EXPECT_EQ(second, here[1]);
}

TEST(Platform, SigPipeIgnoredOnlyWhenDefault) {
  struct sigaction before;
  sigaction(SIGPIPE, nullptr, &before);
  platform::ignoreSigPipe();
  struct sigaction after;
  sigaction(SIGPIPE, nullptr, &after);
  if (before.sa_handler == SIG_DFL)
    EXPECT_EQ(after.sa_handler, SIG_IGN);
  else
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(Mutex, NotifyHandsTheLockToTheWaiter) {
  Mutex* m = Mutex::create();
  bool ready = false;
  m->lock();
  // This thread blocks until wait() below gives the lock up, so ready is written and read under
  // the lock.
  std::thread t([&] {
    m->lock();
    ready = true;
    m->notify();  // gives this thread's lock up
    m->notify();  // nobody waits: nothing
    m->lock();
    m->unlock();
  });
  m->wait();
  EXPECT_TRUE(ready);
  // wait() came back holding the lock, so this second level makes two unlocks necessary before the
  // other thread can finish and be joined.
  m->lock();  // recursive
  m->unlock();
  m->unlock();
  t.join();
  delete m;
}

}  // namespace
