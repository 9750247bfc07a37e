/*
 * Checks deferred deletion: objects handed to defer::del stay alive until a sweep, which is run by
 * the loop, by a direct call of defer::process or by the end of the application. Each test object
 * writes its tag to a shared list from its destructor, so the list shows both what was deleted and
 * in which order. Some destructors queue more objects or start a sweep themselves, which tests the
 * queue while it is being worked on.
 */
#include <event2/event.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/Application.h"
#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"

using namespace p2p;

namespace {

// Points to the current fixture's list and is null between tests, so destructors check it before
// use.
std::vector<std::string>* gDeleted = nullptr;

// Notes its own deletion; may queue a follower from its destructor.
struct Doomed : Object {
  P2P_CREATE(Doomed)
  explicit Doomed(const char* tag = "", Doomed* follower = nullptr) : tag_(tag), follower_(follower) {}
  ~Doomed() override {
    if (gDeleted) gDeleted->push_back(tag_);
    if (follower_) defer::del(follower_);
  }
  const char* tag_;
  Doomed* follower_;
};

Doomed* doomed(const char* tag, Doomed* follower = nullptr) {
  return Object::make<Doomed>("Doomed", tag, follower);
}

class DeferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gDeleted = &deleted_;
    logger::set(nullptr, nullptr, nullptr,
                [this](const char* line) {
                  std::lock_guard<std::mutex> g(m_);
                  warnings_.emplace_back(line);
                },
                nullptr);
    app_ = SyncApplication::create();
    ASSERT_NE(app_, nullptr);
  }
  void TearDown() override {
    // The app goes first, while the list and the logger callback are still in place, because its
    // end flushes the queue and runs destructors that use them.
    delete app_;
    logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    gDeleted = nullptr;
  }
  std::vector<std::string> deleted_;
  std::vector<std::string> warnings_;
  std::mutex m_;
  SyncApplication* app_ = nullptr;
};

TEST_F(DeferTest, QueuedInsideItsCallbackGoesAtTheNextSweepInOrder) {
  Doomed* a = doomed("a");
  Doomed* b = doomed("b");
  bool gone = false;
  app_->immediate([&](Object*) {
    defer::del(b);
    defer::del(a);
    EXPECT_EQ(a->tag_, std::string("a"));  // still alive until the sweep
  });
  // Polls from inside the loop, so gone can become true only if a sweep happened while the loop
  // was running. The three-second timer below ends the test if none does.
  Routine* watch = app_->onInterval(5_ms, [&](Object*) {
    if (deleted_.size() == 2 && !gone) {
      gone = true;
      app_->stop();
    }
  });
  app_->onTimeout(3_s, [&](Object*) { app_->stop(); });
  app_->run();
  delete watch;
  EXPECT_EQ(deleted_, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(gone);  // by a sweep of the running loop, not the final flush
}

TEST_F(DeferTest, CascadeIsDeletedInTheSameSweep) {
  // Only "first" is queued here. Its destructor queues "second", whose destructor queues "third",
  // and the one process() call has to go on until the queue is empty.
  defer::del(doomed("first", doomed("second", doomed("third"))));
  defer::process();
  EXPECT_EQ(deleted_, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(DeferTest, RefusalsWarnAndNothingIsDeletedTwice) {
  Doomed* once = doomed("once");
  defer::del(once);
  defer::del(once);
  Doomed* destroyed = doomed("destroyed");
  // An id of -1 marks the object as invalid, so del() refuses it with a warning. It never enters
  // the queue and the test has to delete it itself at the end.
  destroyed->setId(-1);
  defer::del(destroyed);
  defer::process();
  EXPECT_EQ(deleted_, (std::vector<std::string>{"once"}));
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_NE(warnings_[0].find("]Object Doomed: "), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[0].find(" has been defer deleted"), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[1].find("]access invalid object"), std::string::npos) << warnings_[1];
  delete destroyed;
}

TEST_F(DeferTest, QueuedAgainByAnotherDestructorInTheSameSweep) {
  // b is in the running batch when a's destructor queues it again.
  Doomed* b = doomed("b");
  Doomed* a = doomed("a", b);
  // The batch is a, b. Deleting a queues b once more, which is refused with the one expected
  // warning, and b is then deleted in its own turn.
  defer::del(a);
  defer::del(b);
  defer::process();
  EXPECT_EQ(deleted_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(warnings_.size(), 1u);
}

// Flushes the queue from its destructor, as a resolver does.
struct Flusher : Object {
  explicit Flusher(Doomed* dependent) : dependent_(dependent) {}
  ~Flusher() override {
    defer::del(dependent_);
    defer::process();  // dependent_ is gone when this returns
    if (gDeleted) gDeleted->push_back("flusher");
  }
  Doomed* dependent_;
};

TEST_F(DeferTest, FlushFromADestructorInsideASweep) {
  defer::del(Object::make<Flusher>("Flusher", doomed("dependent")));
  defer::del(doomed("later"));
  defer::process();
  // The flusher is taken first, and its destructor queues "dependent" behind "later". The nested
  // sweep deletes those two in that order, and only then does the flusher note itself.
  EXPECT_EQ(deleted_, (std::vector<std::string>{"later", "dependent", "flusher"}));
  EXPECT_TRUE(defer::dieobjs->empty());
}

TEST_F(DeferTest, EndingTheApplicationFlushesTheQueue) {
  defer::del(doomed("left"));
  delete app_;
  // Keeps TearDown from deleting the app a second time; deleting null does nothing.
  app_ = nullptr;
  EXPECT_EQ(deleted_, (std::vector<std::string>{"left"}));
  EXPECT_EQ(defer::dieobjs, nullptr);
  EXPECT_EQ(defer::timer, nullptr);
}

TEST(DeferNoLoop, AThreadWithoutQueuesSweepsNothing) {
  defer::process();
  EXPECT_EQ(defer::dieobjs, nullptr);
}

}  // namespace
