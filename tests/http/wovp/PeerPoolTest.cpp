// wovp over real peer connections: two application threads on loopback, each
// with its own HTTP and network modules, find each other through the STUN
// server. Covered: one pooled connection per peer (a second request shares
// it), the passive side's accepted connection and its listener, direct
// ".p2p" streams, the idle sweep, and a closed pool handing out nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <event2/buffer.h>

#include "framework/Application.h"
#include "framework/Util.h"
#include "framework/logger.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Server.h"
#include "http/module.h"
#include "http/wovp/ConnPool.h"
#include "http/wovp/Stream.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"
#include "support/StunServer.h"

namespace {

using namespace std::chrono_literals;
using p2p::http::Request;
using p2p::http::Response;

constexpr char kServerName[] = "pool-peer";

// One application thread with the HTTP module and a server answering
// "GET /who" with the thread's tag; work is handed to its loop with call().
class PeerThread {
 public:
  PeerThread(const std::string& tag, const std::string& stun) : tag_(tag) {
    app_ = p2p::Application::with("async");
    app_->run([this, stun] { start(stun); }, [this] { stopModules(); });
  }
  ~PeerThread() {
    app_->stop();
    app_->join();
    delete app_;
  }

  // Runs fn on the peer's loop and returns its result.
  template <class R>
  R call(std::function<R()> fn) {
    auto task = std::make_shared<std::packaged_task<R()>>(fn);
    std::future<R> f = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([task] { (*task)(); });
    }
    return f.get();
  }
  bool waitReady(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!call<std::string>([] { return ownName(); }).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string name() { return call<std::string>([] { return ownName(); }); }

  // A GET of "/who" on `host`, made on this thread; the status and body, or
  // -1 and the error text.
  struct Outcome {
    int status = -1;
    std::string body;
    bool direct = false;  // the client stream was a direct one
  };
  std::shared_ptr<std::promise<Outcome>> get(const std::string& host) {
    auto done = std::make_shared<std::promise<Outcome>>();
    call<int>([host, done] {
      Request* req = Request::with("wovp");
      if (!req) {
        done->set_value({-1, "no wovp transport"});
        return 0;
      }
      auto answered = std::make_shared<bool>(false);
      auto direct = std::make_shared<bool>(false);
      req->setUrl("http://" + host + "/who");
      req->setTimeout(timeval{10, 0});
      req->response()->on("complete", [done, answered, direct](Response* r) {
        if (*answered) return;
        *answered = true;
        Outcome o;
        o.status = r->errcode() ? -1 : r->status();
        evbuffer* b = r->body();
        size_t n = b ? evbuffer_get_length(b) : 0;
        o.body.resize(n);
        if (n) evbuffer_copyout(b, &o.body[0], n);
        if (r->errcode()) o.body = r->errmsg();
        o.direct = *direct;
        done->set_value(o);
      });
      auto* stream = dynamic_cast<p2p::http::wovp::Stream*>(req->carrier());
      req->execute();
      // Read while the exchange is pending: the stream ends with it.
      if (stream && !*answered) *direct = stream->direct();
      return 0;
    });
    return done;
  }
  Outcome getNow(const std::string& host) {
    auto p = get(host);
    auto f = p->get_future();
    if (f.wait_for(15s) != std::future_status::ready) return {-1, "no answer in time"};
    return f.get();
  }

  size_t pooled() {
    return call<size_t>([] { return p2p::http::wovp::kConnPool ? p2p::http::wovp::kConnPool->connections().size() : 0; });
  }
  void* pooledConnection() {
    return call<void*>([]() -> void* {
      auto* pool = p2p::http::wovp::kConnPool;
      return pool && !pool->connections().empty() ? pool->connections().begin()->second.first : nullptr;
    });
  }

 private:
  static std::string ownName() { return p2p::net::kMyself ? p2p::net::kMyself->name() : std::string(); }

  void start(const std::string& stun) {
    p2p::http::init();
    auto* server = p2p::http::Server::create();
    server->setName(kServerName);
    const std::string tag = tag_;
    server->get(p2p::http::EqualMatch("/who"), [tag](Request*, Response* out) {
      out->setStatus(200);
      out->setHeader("Content-Length", std::to_string(tag.size()));
      out->write(tag);
      out->close();
    });
    p2p::http::load(server);
    p2p::net::Address a;
    a.parseFrom(stun);
    p2p::net::detectWith({a});
    drain_ = p2p::kApp->onInterval(timeval{0, 1000}, [this](p2p::Object*) { runTasks(); });
  }
  void stopModules() {
    delete drain_;
    drain_ = nullptr;
    runTasks();
    p2p::http::destroy();
  }
  void runTasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now.swap(tasks_);
    }
    for (auto& t : now) t();
  }

  std::string tag_;
  p2p::Application* app_ = nullptr;
  p2p::Routine* drain_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class WovpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("POOL_LOG")) {
      auto sink = [](const char* s) { fputs(s, stderr); };
      p2p::logger::set(sink, sink, sink, sink, sink);
      for (const char* t : {"net", "http", "wovp"}) p2p::logger::enable(t);
    }
    testpeer::StunServer::Options o;
    o.relay = true;  // the first punch messages go through the relay agent
    ASSERT_TRUE(stun_.start(o)) << "cannot start the loopback STUN server";
    p2p::http::srvname::setMaster(kServerName);
    p2p::net::TraceRoute::setDefaultTarget("127.0.0.1");
    a_.reset(new PeerThread("A", stun_.primary()));
    b_.reset(new PeerThread("B", stun_.primary()));
    ASSERT_TRUE(a_->waitReady(10s));
    ASSERT_TRUE(b_->waitReady(10s));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  testpeer::StunServer stun_;
  std::unique_ptr<PeerThread> a_, b_;
};

TEST_F(WovpPeers, OneConnectionPerPeerAndTheAcceptedSideAnswers) {
  const std::string b = b_->name();
  ASSERT_NE(b, a_->name()) << "each thread has a peer of its own";
  // Two requests at once share one connection on each side.
  auto first = a_->get(b + ".ombo");
  auto second = a_->get(b + ".ombo");
  auto f1 = first->get_future(), f2 = second->get_future();
  ASSERT_EQ(f1.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(15s), std::future_status::ready);
  PeerThread::Outcome o1 = f1.get(), o2 = f2.get();
  EXPECT_EQ(o1.status, 200) << o1.body;
  EXPECT_EQ(o1.body, "B");
  EXPECT_EQ(o2.status, 200) << o2.body;
  EXPECT_EQ(o2.body, "B");
  EXPECT_EQ(a_->pooled(), 1u);
  // B never asked for A: its connection is the one the network module
  // accepted, with a listener in B's own hub that served both requests.
  EXPECT_EQ(b_->pooled(), 1u);
  // And the other way round, on the connection B already has.
  PeerThread::Outcome back = b_->getNow(a_->name() + ".ombo");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, "A");
  EXPECT_EQ(b_->pooled(), 1u);
}

TEST_F(WovpPeers, ADirectStreamRunsOnThePunchedPath) {
  const std::string b = b_->name();
  PeerThread::Outcome o = a_->getNow(b + ".p2p.ombo");
  EXPECT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(o.body, "B");
  EXPECT_TRUE(o.direct);
  // The direct stream uses the peer's one pooled connection too.
  EXPECT_EQ(a_->pooled(), 1u);
  PeerThread::Outcome plain = a_->getNow(b + ".ombo");
  EXPECT_EQ(plain.body, "B");
  EXPECT_FALSE(plain.direct);
  EXPECT_EQ(a_->pooled(), 1u);
}

TEST_F(WovpPeers, AnIdleConnectionIsSweptAndANewStreamKeepsIt) {
  const std::string b = b_->name();
  a_->call<int>([] {
    p2p::http::wovp::kConnPool->setIdleLimit(2.0);
    return 0;
  });
  ASSERT_EQ(a_->getNow(b + ".ombo").status, 200);
  void* conn = a_->pooledConnection();
  ASSERT_NE(conn, nullptr);
  // A new stream within the limit keeps the same connection.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(a_->getNow(b + ".ombo").status, 200);
  EXPECT_EQ(a_->pooledConnection(), conn);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a_->pooled(), 1u) << "swept before the limit after its last stream";
  // Past the limit the next one-second sweep takes it, and its statistics.
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (a_->pooled() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a_->pooled(), 0u);
  EXPECT_EQ(a_->call<uint32_t>([] { return p2p::http::kStat->Wovp; }), 0u);
  // A later request makes a new one.
  PeerThread::Outcome again = a_->getNow(b + ".ombo");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(a_->pooled(), 1u);
}

TEST_F(WovpPeers, AClosedPoolHandsOutNothing) {
  const std::string b = b_->name();
  EXPECT_TRUE(a_->call<bool>([b] {
    p2p::http::wovp::ConnPool* pool = p2p::http::wovp::ConnPool::create();
    pool->destroy();
    bool none = pool->get(b) == nullptr;
    delete pool;
    return none;
  }));
  // The thread's own pool still works.
  EXPECT_EQ(a_->getNow(b + ".ombo").status, 200);
}

}  // namespace
