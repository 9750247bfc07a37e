#pragma once
// Driving the test thread's event loop from a test.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <functional>

#include "framework/Application.h"
#include "framework/Util.h"

namespace p2p {
namespace test {

// Dispatches the calling thread's loop until done() holds (checked every
// `poll`) or `limit` passes; returns done(). Needs an application on this thread.
inline bool runUntil(const std::function<bool()>& done, timeval limit = 5_s, timeval poll = 1_ms) {
  if (!kApp || !kEngine) return false;
  if (done()) return true;
  bool expired = false;
  Routine* check = kApp->onInterval(poll, [&](Object*) {
    if (done()) event_base_loopbreak(kEngine);
  });
  Routine* guard = kApp->onTimeout(limit, [&](Object*) {
    expired = true;
    event_base_loopbreak(kEngine);
  });
  event_base_dispatch(kEngine);
  delete check;
  if (!expired) delete guard;
  return done();
}

// Dispatches for a fixed time, e.g. to show that something does not happen.
inline void runFor(timeval span) {
  runUntil([] { return false; }, span, span);
}

// A synchronous application bound to the test's thread for each test.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = SyncApplication::create();
    ASSERT_NE(app_, nullptr) << "the test thread already has an application";
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }
  SyncApplication* app_ = nullptr;
};

}  // namespace test
}  // namespace p2p
