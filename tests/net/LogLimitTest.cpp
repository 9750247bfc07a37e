// The limit on log lines that the network can cause, on a given clock.
#include <gtest/gtest.h>

#include "net/LogLimit.h"

using p2p::net::LogLimit;

TEST(LogLimit, AFewLinesAWindowThenTheCountOfTheLeftOut) {
  LogLimit limit;
  uint64_t left = 99;
  const uint64_t t0 = 5000;
  for (uint32_t i = 0; i < LogLimit::kPerWindow; ++i) {
    EXPECT_TRUE(limit.allow(left, t0 + i));
    EXPECT_EQ(left, 0u);
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limit.allow(left, t0 + 500 + i));
  EXPECT_FALSE(limit.allow(left, t0 + 999));
  // A new window: the first line carries the eight left out, once.
  EXPECT_TRUE(limit.allow(left, t0 + 1000));
  EXPECT_EQ(left, 8u);
  EXPECT_TRUE(limit.allow(left, t0 + 1001));
  EXPECT_EQ(left, 0u);
  // A clock that went back opens a window too.
  for (int i = 0; i < 10; ++i) limit.allow(left, t0 + 1002);
  EXPECT_TRUE(limit.allow(left, t0 - 100));
  EXPECT_EQ(left, 7u);
}

TEST(LogLimit, OneLineAWindow) {
  LogLimit limit{1};
  uint64_t left = 0;
  EXPECT_TRUE(limit.allow(left, 7000));
  EXPECT_FALSE(limit.allow(left, 7001));
  EXPECT_FALSE(limit.allow(left, 7999));
  EXPECT_TRUE(limit.allow(left, 8000));
  EXPECT_EQ(left, 2u);
}
