/*
 * Exercises the network module's counters and its global state. One test fills a Stat and resets
 * it, another runs initState and destroyState on two threads at once, and the last has four
 * threads write and read the connect address, which, unlike kStat and kConnections, is common to
 * them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/module.h"

using namespace p2p::net;

TEST(NetState, StatResetKeepsTheCounts) {
  Stat s;
  s.Bytes.direct = 1;
  s.Bytes.relay = 2;
  s.Bytes.punch = 3;
  s.Punch.started = 4;
  s.Punch.v6Established = 5;
  s.Wovp.sent = 6;
  s.Wovp.duplicate = 7;
  s.connections = 8;
  s.detectionErrors = 9;
  s.reset();
  EXPECT_EQ(s.Bytes.direct + s.Bytes.relay + s.Bytes.punch, 0u);
  EXPECT_EQ(s.Punch.started + s.Punch.direct + s.Punch.v6Started + s.Punch.v6Established, 0u);
  EXPECT_EQ(s.Wovp.sent + s.Wovp.resent + s.Wovp.feedbackReceived + s.Wovp.feedbackSent + s.Wovp.received +
                s.Wovp.duplicate,
            0u);
  EXPECT_EQ(s.connections, 8u);
  EXPECT_EQ(s.detectionErrors, 9u);
}

TEST(NetState, ThreadsKeepSeparateState) {
  auto body = [](const char* name, u64 bytes, std::vector<u64>* seen, std::vector<size_t>* conns) {
    // A new thread starts with null pointers, so none of them may be dereferenced before initState
    // has run on that same thread.
    EXPECT_EQ(kStat, nullptr);
    initState();
    initState();  // idempotent
    kStat->Wovp.received += bytes;
    (*kConnections)[name] = nullptr;
    (*kTokens)[name] = 7;
    // The pause keeps both threads' state alive together; if it were shared, received could read
    // 105 instead of 100 and 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen->push_back(kStat->Wovp.received);
    conns->push_back(kConnections->size());
    destroyState();
    EXPECT_EQ(kStat, nullptr);
    EXPECT_EQ(kConnections, nullptr);
  };
  std::vector<u64> s1, s2;
  std::vector<size_t> c1, c2;
  std::thread a(body, "a", 100, &s1, &c1), b(body, "b", 5, &s2, &c2);
  a.join();
  b.join();
  EXPECT_EQ(s1, std::vector<u64>{100});
  EXPECT_EQ(s2, std::vector<u64>{5});
  EXPECT_EQ(c1, std::vector<size_t>{1});
  EXPECT_EQ(c2, std::vector<size_t>{1});
  EXPECT_EQ(kStat, nullptr);
}

TEST(NetState, ConnectIpIsSharedUnderItsMutex) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 200; ++k) {
        setConnectIp("10.0.0." + std::to_string(i) + ":" + std::to_string(k));
        std::string s = connectIp();
        // Seven characters cover the part common to all four writers, so the check holds whichever
        // thread wrote last.
        EXPECT_EQ(s.compare(0, 7, "10.0.0."), 0);
      }
    });
  for (auto& t : ts) t.join();
  setConnectIp("127.0.0.1:5");
  EXPECT_EQ(connectIp(), "127.0.0.1:5");
  setConnectIp("");
}
