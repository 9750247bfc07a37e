// The thread count that the lifetime tests compare: a thread that a join has
// seen end is not counted, however soon after the join the count is taken.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "Threads.h"

namespace {

const char kName[] = "joinprobe";

TEST(TestThreads, JoinedThreadsAreNotCountedLiveOnesAre) {
  // Right after a join the kernel still lists the thread in a good share of
  // rounds (measured: 0.5 to 12 %), so a plain listing fails here.
  int counted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::thread t([] { pthread_setname_np(pthread_self(), kName); });
    t.join();
    if (threadsNamed(kName) != 0) ++counted;
  }
  EXPECT_EQ(counted, 0) << "joined threads counted in " << counted << " of 2000 rounds";

  std::atomic<bool> named{false}, release{false};
  std::thread live([&] {
    pthread_setname_np(pthread_self(), kName);
    named = true;
    while (!release) std::this_thread::yield();
  });
  while (!named) std::this_thread::yield();
  EXPECT_EQ(threadsNamed(kName), 1);
  release = true;
  live.join();
  EXPECT_EQ(threadsNamed(kName), 0);
}

}  // namespace
