// End to end: the trace-route from a client namespace through routers made
// by the test, with real ICMP answers.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tracert/NetnsChain.h"
#include "net/tracert/TraceRoute.h"

using p2p::net::Address;
using p2p::net::TraceRoute;
using tracert_test::Hop;
using tracert_test::NetnsChain;

namespace {

// Result of one run, filled on the client thread and read after that thread has been joined. depth
// starts at -1 and errcode at 0, so a run that never entered the namespace is told apart by
// entered alone.
struct Outcome {
  std::string events;
  int errcode = 0;
  int depth = -1;
  bool entered = false;  // the client namespace was entered
};

// Creates, runs and frees the trace inside runInClient() because a Linux socket belongs to the
// network namespace of the thread that opens it. Capturing out and chain by reference is sound
// because the thread is joined before this returns.
Outcome trace(const NetnsChain& chain) {
  Outcome out;
  out.entered = chain.runInClient([&] {
    event_base* base = event_base_new();
    TraceRoute* t = TraceRoute::create();
    t->setBase(base);
    Address target;
    target.parseFrom(chain.targetAddr() + ":53");
    t->setTarget(target);
    auto note = [&out, base](const char* name) {
      return [&out, base, name](TraceRoute* r) {
        bool router = std::string(name) == "gateway" && r->gateway().isIPv4();
        std::string gw = router ? r->gateway().toString() : "";
        out.events += std::string(name) + "(" + gw + "," + std::to_string(r->curttl()) + ") ";
        if (std::string(name) == "complete") event_base_loopbreak(base);
      };
    };
    t->on("gateway", note("gateway"));
    t->on("error", note("error"));
    t->on("complete", note("complete"));
    // Ends the loop after five seconds if "complete" does not arrive, so a stuck trace fails on
    // its event text instead of hanging the test.
    event* guard = evtimer_new(base, [](evutil_socket_t, short, void* b) { event_base_loopbreak(static_cast<event_base*>(b)); },
                               base);
    timeval limit{5, 0};
    evtimer_add(guard, &limit);
    // When start() fails the handlers have already run inside it; dispatching then would just wait
    // for the guard.
    if (t->start() == 0) event_base_dispatch(base);
    out.errcode = t->errcode();
    out.depth = t->depth();
    delete t;
    event_free(guard);
    event_base_free(base);
  });
  return out;
}

TEST(TraceRouteNetns, RoutersAnswerThroughTheErrorQueue) {
  if (!NetnsChain::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  struct Case {
    const char* name;
    std::vector<Hop> routers;
    std::vector<int> reported;  // router index per "gateway" event, 0 for none
    int depth;
    bool endsOnReply;  // the target answers the last TTL
  } cases[] = {
      {"private then public", {{false, false}, {true, false}, {false, false}}, {1, 2}, 2, false},
      {"public first hop", {{true, false}}, {1}, 1, false},
      {"echo reply from the target", {{false, false}}, {1}, 2, true},
      {"four private, then public",
       {{false, false}, {false, false}, {false, false}, {false, false}, {true, false}},
       {1, 2, 3, 4, 5},
       5,
       false},
      {"silent, private, silent", {{false, true}, {false, false}, {false, true}, {false, false}}, {0, 2, 0}, 4, false},
  };
  for (const auto& c : cases) {
    NetnsChain chain(c.routers);
    ASSERT_TRUE(chain.ok()) << c.name << ": could not build the namespaces";
    std::string expected;
    int ttl = 0;
    // Builds the text from the router indexes: {0, 2, 0} becomes "gateway(,1) ", then router 2's
    // address with TTL 2, then "gateway(,3) ".
    for (int r : c.reported) {
      ++ttl;
      expected += "gateway(" + (r ? chain.routerAddr(r) + ":0" : std::string()) + "," + std::to_string(ttl) + ") ";
    }
    expected += "complete(," + std::to_string(c.depth) + ") ";
    Outcome o = trace(chain);
    ASSERT_TRUE(o.entered) << c.name << ": could not enter the client namespace";
    EXPECT_EQ(o.events, expected) << c.name;
    EXPECT_EQ(o.errcode, 0) << c.name;
    EXPECT_EQ(o.depth, c.depth) << c.name;
  }
}

// The range "1 0" is empty, so even root gets no echo socket and the failure comes before the
// first TTL, hence the 0 in both events.
TEST(TraceRouteNetns, WithoutEchoRightsTheDepthStaysUnknown) {
  if (!NetnsChain::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  NetnsChain chain({{false, false}}, "1 0");
  ASSERT_TRUE(chain.ok());
  Outcome o = trace(chain);
  ASSERT_TRUE(o.entered) << "could not enter the client namespace";
  EXPECT_EQ(o.events, "error(,0) complete(,0) ");
  EXPECT_EQ(o.errcode, 2);
  EXPECT_EQ(o.depth, TraceRoute::kUnknownDepth);
}

}  // namespace
