#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/Observable.h"

namespace {

struct Thing : p2p::Observable {
  P2P_CREATE(Thing)
  P2P_OBSERVABLE_ON(Thing)
};

struct Multi : p2p::MultiObservable<Multi> {
  P2P_CREATE(Multi)
};

// Takes itself off the observable when destroyed. The pointer is raw, so the Multi has to outlive
// every Listener made for it.
struct Listener : p2p::Object {
  explicit Listener(Multi* m) : m_(m) {}
  ~Listener() override { m_->offAll(this); }
  Multi* m_;
};

// On this thread the ids are compared relative to a, because earlier tests in the process may have
// created objects already. A fresh thread can be checked from exactly 1.
TEST(Object, IdsCountPerThreadFromOne) {
  p2p::Object* a = Thing::create();
  p2p::Object* b = Thing::create();
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_STREQ(a->typeName(), "Thing");
  int first = 0, second = 0;
  std::thread([&] {
    Thing* x = Thing::create();
    Thing* y = Thing::create();
    first = x->id();
    second = y->id();
    delete x;
    delete y;
  }).join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  delete a;
  delete b;
  // An object built without create() keeps id 0 and an empty type name.
  Thing plain;
  EXPECT_EQ(plain.id(), 0);
  EXPECT_STREQ(plain.typeName(), "");
}

TEST(Object, IdsWrapBackToOneInsteadOfGoingNegative) {
  struct Case {
    uint32_t counter;
    int id;
  } cases[] = {{0, 1}, {41, 42}, {0x7ffffffe, 0x7fffffff}, {0x7fffffff, 1}, {0xffffffff, 1}};
  // Stepping 41 gives 42, but 0x7fffffff would step to 0x80000000, which is negative as an int, so
  // the id starts again at 1.
  for (const Case& c : cases) {
    uint32_t counter = c.counter;
    EXPECT_EQ(p2p::Object::nextId(counter), c.id) << c.counter;
  }
}

TEST(Function, CopiesAreIndependentAndSelfAssignmentKeepsIt) {
  auto counter = std::make_shared<int>(0);
  p2p::function<int(int)> f = [counter](int x) { return ++*counter + x; };
  p2p::function<int(int)> g = f;
  // Both holders share the int through the shared_ptr, yet emptying f leaves g callable. The count
  // runs on: 1 + 10 is 11, and after the self-assignment 2 + 10 is 12, so the same capture
  // survived.
  f.clear();
  EXPECT_FALSE(f);
  ASSERT_TRUE(g);
  EXPECT_EQ(g(10), 11);
  g = g;
  ASSERT_TRUE(g);
  EXPECT_EQ(g(10), 12);
  // The unary plus turns the lambda into a plain function pointer, so this covers a pointer
  // instead of a closure object.
  p2p::function<int(int)> fp = +[](int x) { return x * 2; };
  EXPECT_EQ(fp(4), 8);
}

TEST(Function, AssigningFromACallableOwnedByTheOldHolderIsSafe) {
  // The source lives inside the target's own captures: clearing first would free it.
  struct Holder {
    p2p::function<int()> inner;
    int operator()() const { return inner ? inner() : -1; }
  };
  p2p::function<int()> seven = [] { return 7; };
  p2p::function<int()> outer = Holder{seven};
  // Reach the inner function through a copy of outer's state.
  p2p::function<int()> outerCopy = outer;
  outer = outerCopy;
  // With its source emptied, outer must still reach 7 through its own Holder and not fall back to
  // -1.
  outerCopy.clear();
  EXPECT_EQ(outer(), 7);
}

TEST(Observable, SecondHandlerReplacesFirstAndErrorIsStoredBeforeEvent) {
  Thing* t = Thing::create();
  std::vector<std::string> seen;
  t->on("x", [&](Thing*) { seen.push_back("first"); });
  t->on("x", [&](Thing*) { seen.push_back("second"); });
  t->trigger("x");
  EXPECT_EQ(seen, std::vector<std::string>{"second"});
  int code = 0;
  std::string msg;
  t->on("error", [&](Thing* s) {
    code = s->errcode();
    msg = s->errmsg();
  });
  t->error(5, "broken");
  EXPECT_EQ(code, 5);
  EXPECT_EQ(msg, "broken");
  t->trigger("unknown");  // no handler: nothing happens
  delete t;
}

TEST(Observable, HandlerMayDeleteItsObservable) {
  Thing* t = Thing::create();
  int calls = 0;
  t->on("bye", [&calls](Thing* self) {
    // Counts before the delete, so the handler does not use its captures after the object it was
    // registered on is gone.
    ++calls;
    delete self;
  });
  t->trigger("bye");
  EXPECT_EQ(calls, 1);
}

// A handler's captures must outlive its own call whatever it does to its
// entry; each case ends with what the next trigger finds.
TEST(Observable, HandlerKeepsItsCapturesWhileItRemovesOrReplacesItself) {
  struct Case {
    const char* what;
    void (*act)(Thing*);
    int laterCalls;  // calls of "x" by a second trigger
  } cases[] = {
      {"off", [](Thing* t) { t->off("x"); }, 0},
      {"offAll", [](Thing* t) { t->offAll(); }, 0},
      {"replaced", [](Thing* t) { t->on("x", [](Thing* s) { s->trigger("count"); }); }, 1},
      {"destroy", [](Thing* t) { t->destroy(); }, 0},
  };
  for (const Case& c : cases) {
    Thing* t = Thing::create();
    int later = 0;
    t->on("count", [&later](Thing*) { ++later; });
    auto probe = std::make_shared<std::string>("alive");
    std::string seen;
    t->on("x", [&seen, probe, act = c.act](Thing* self) {
      act(self);
      // Read after the entry went: freed captures show up under ASan.
      seen = *probe;
    });
    t->trigger("x");
    EXPECT_EQ(seen, "alive") << c.what;
    // The handler that went is ended once its pass is over, not later.
    EXPECT_EQ(probe.use_count(), 1) << c.what;
    t->trigger("x");
    EXPECT_EQ(later, c.laterCalls) << c.what;
    delete t;
  }
}

TEST(Observable, NestedPassesOfOneHandlerAndDeletionInsideThem) {
  // The inner pass removes the handler: the outer one still runs in it.
  Thing* t = Thing::create();
  int depth = 0, after = 0;
  auto probe = std::make_shared<int>(7);
  t->on("x", [&, probe](Thing* self) {
    if (depth++ == 0) {
      self->trigger("x");
    } else {
      self->off("x");
    }
    after += *probe;
  });
  t->trigger("x");
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(after, 14);
  EXPECT_FALSE(t->isCallable("x"));
  EXPECT_EQ(probe.use_count(), 1);
  // The inner pass deletes the object under two passes of its handlers.
  int outerAfter = 0;
  t->on("y", [&](Thing* self) {
    self->trigger("z");
    ++outerAfter;  // touches only the test's state
  });
  t->on("z", [probe](Thing* self) {
    delete self;
    EXPECT_EQ(*probe, 7);
  });
  t->trigger("y");
  EXPECT_EQ(outerAfter, 1);
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(MultiObservable, RemovedHandlersAreSkippedInTheSamePass) {
  Multi* m = Multi::create();
  p2p::Object a, b;
  // The listener with the lower address does the removing, which relies on dispatch visiting lower
  // addresses first.
  p2p::Object* first = &a < &b ? &a : &b;
  p2p::Object* second = &a < &b ? &b : &a;
  int secondCalls = 0;
  m->on("e", [&](Multi*) { m->off("e", second); }, first);
  m->on("e", [&](Multi*) { ++secondCalls; }, second);
  m->trigger("e");
  EXPECT_EQ(secondCalls, 0);
  m->trigger("e");
  EXPECT_EQ(secondCalls, 0);
  // An empty function leaves first without a handler, and second was taken off earlier, so nothing
  // callable remains for the event.
  m->on("e", p2p::function<void(Multi*)>(), first);
  EXPECT_FALSE(m->isCallable("e"));
  delete m;
}

TEST(MultiObservable, HandlerDeletingAnotherListenerOrTheObservable) {
  Multi* m = Multi::create();
  Listener* l1 = new Listener(m);
  Listener* l2 = new Listener(m);
  Listener* lo = l1 < l2 ? l1 : l2;
  Listener* hi = l1 < l2 ? l2 : l1;
  int hiCalls = 0;
  // Deleting hi runs offAll while the dispatch is under way, so its entry has to be skipped in
  // this same pass.
  m->on("e", [&](Multi*) { delete hi; }, lo);
  m->on("e", [&](Multi*) { ++hiCalls; }, hi);
  m->trigger("e");
  EXPECT_EQ(hiCalls, 0);
  delete lo;

  Multi* n = Multi::create();
  p2p::Object x, y;
  int after = 0;
  // The first handler destroys n, so the pass must stop there, and n is not deleted again below.
  n->on("e", [&](Multi* self) { delete self; }, &x < &y ? &x : &y);
  n->on("e", [&](Multi*) { ++after; }, &x < &y ? &y : &x);
  n->trigger("e");
  EXPECT_EQ(after, 0);
  delete m;
}

TEST(NoCaseCompare, CaseFoldsAndPrefixFirst) {
  p2p::NoCaseCompare less;
  // Neither spelling being less than the other makes them equivalent, so a map ordered this way
  // holds one entry for both.
  EXPECT_FALSE(less("Content-Length", "content-length"));
  EXPECT_FALSE(less("content-length", "Content-Length"));
  EXPECT_TRUE(less("HOST", "hostname"));
  EXPECT_FALSE(less("hostname", "HOST"));
  // Bytes above 0x7f are well-defined and keep a total order.
  std::string hi = "\xff", lo = "a";
  EXPECT_TRUE(less(lo, hi) != less(hi, lo));
}

}  // namespace
