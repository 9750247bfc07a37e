/*
 * Runs real HTTP exchanges over loopback sockets and checks which client connections are kept for
 * reuse, which are dropped, and how failures end an exchange. Client and server share one process
 * and one event loop, so a test can inspect both the client's pools and the listener's accepted
 * connections. Most tests start a request, run the loop until its Outcome is complete, and then
 * spin briefly so that the connection can settle in its pool. Scripted peers stand in where the
 * server must reset, stay silent or merely read.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "http/tcp/ClientTest.h"
#include "http/tcp/HttpLoop.h"
#include "http/tcp/TlsPeer.h"

namespace {

using p2p::http::tcp::Connection;
using p2p::http::tcp::ConnPools;
using tcptest::HttpLoop;
using tcptest::Outcome;
using tcptest::start;

using tcptest::listener;
using tcptest::pools;

// The same string serves as the start of a url and as the name of the pool that its connections
// belong to.
std::string origin(const HttpLoop& loop) { return "http://127.0.0.1:" + std::to_string(loop.port()); }

// Returns null when no connection to that origin was ever pooled, so callers test the result
// before using it.
p2p::http::tcp::ConnPool* poolOf(const std::string& name) {
  const auto& all = pools()->pools();
  auto it = all.find(name);
  return it == all.end() ? nullptr : it->second;
}

TEST(TcpConnPools, NameIsSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", "http://127.0.0.1:8080"},
      {"https://127.0.0.1:8080/a", "https://127.0.0.1:8080"},
      {"http://host.test:81", "http://host.test:81"},
      {"http://h/x", "http://h"},  // the path's "/" is at index 8
      {"http://a", "http://a"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(ConnPools::nameOf(k.url), k.name) << k.url;
}

TEST(TcpConnection, SequentialRequestsShareOneKeepAliveConnection) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  for (const char* path : {"/echo.ombo/hello", "/echo.ombo/echo?second"}) {
    Outcome o;
    start(origin(loop) + path, &o);
    ASSERT_TRUE(loop.runUntil([&] { return o.complete; }));
    EXPECT_TRUE(o.success);
    // "complete" can fire before the connection is back in its pool, so the idle and busy counts
    // are read a little later.
    loop.spin(0.05);
    auto* pool = poolOf(origin(loop));
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->idle().size(), 1u);
    EXPECT_TRUE(pool->busy().empty());
    // Counted on the server's side: a second connection, even a short-lived one, could show here
    // while the client's pool looks right.
    EXPECT_EQ(listener()->connections().size(), 1u) << "one accepted connection serves both";
  }
  // The other scheme is another pool.
  EXPECT_EQ(poolOf("https://127.0.0.1:" + std::to_string(loop.port())), nullptr);
}

TEST(TcpConnection, ClientStreamKnowsItsPeerOnceConnected) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  auto* req = p2p::http::Request::with("tcp");
  req->setUrl("http://127.0.0.2:" + std::to_string(loop.port()) + "/echo.ombo/hello");
  std::string before, after;
  bool done = false;
  // Read in "parsed" because the stream is still attached then; by "complete" it may be gone.
  req->response()->on("parsed", [&](p2p::http::Response* r) {
    if (r->stream()) after = r->stream()->getRemote();
  });
  req->response()->on("complete", [&](p2p::http::Response*) { done = true; });
  // Before get() the stream has no connection yet, hence "unknown".
  before = req->stream()->getRemote();
  req->get();
  ASSERT_TRUE(loop.runUntil([&] { return done; }));
  EXPECT_EQ(before, "unknown");
  EXPECT_EQ(after, "127.0.0.2:" + std::to_string(loop.port()));
}

TEST(TcpConnection, ExchangeLeftMidwayDoesNotLeaveItsConnectionForReuse) {
  HttpLoop loop;
  p2p::http::Server* s = tcptest::addEchoServer(loop.hub());
  std::vector<p2p::http::Response*> held;
  // Keeps the response and never answers, so the exchange stays open for as long as the test
  // needs.
  s->get(p2p::http::EqualMatch("/hold"), [&](p2p::http::Request*, p2p::http::Response* r) { held.push_back(r); });
  Outcome first;
  p2p::http::Request* req = start(origin(loop) + "/echo.ombo/hold", &first);
  req->setOption(1);  // its owner (this test) deletes it
  // The delete must come after the server has the request; otherwise no answer would be owed on
  // the connection.
  ASSERT_TRUE(loop.runUntil([&] { return !held.empty(); }));
  delete req;  // the answer never came; the server still owes it on that connection
  loop.spin(0.05);
  auto* pool = poolOf(origin(loop));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->idle().empty());
  Outcome second;
  start(origin(loop) + "/echo.ombo/hello", &second);
  // On a reused connection this answer would queue behind the one that never comes, and the 3
  // seconds would run out.
  ASSERT_TRUE(loop.runUntil([&] { return second.complete; }, 3)) << "sent on the connection that owes an answer";
  EXPECT_EQ(second.body, "hi");
}

TEST(TcpConnection, ConnectionCloseInAnyCaseIsNotReused) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  Outcome o;
  start(origin(loop) + "/echo.ombo/bye", &o);  // answers "Connection: CLOSE"
  ASSERT_TRUE(loop.runUntil([&] { return o.complete; }));
  EXPECT_TRUE(o.success);
  loop.spin(0.05);
  auto* pool = poolOf(origin(loop));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->idle().empty());
  // Idle and busy are both empty: the connection is neither kept for reuse nor left behind as in
  // use.
  EXPECT_TRUE(pool->busy().empty());
}

TEST(TcpConnection, BodyDelimitedByCloseSucceeds) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  Outcome o;
  // The response has no length, so the end of the connection is what ends the body and has to
  // count as success.
  start(origin(loop) + "/echo.ombo/close", &o);
  ASSERT_TRUE(loop.runUntil([&] { return o.complete; }));
  EXPECT_TRUE(o.success);
  EXPECT_FALSE(o.error) << o.errcode;
  EXPECT_EQ(o.body, "bye");
}

TEST(TcpConnection, IdleConnectionThatReceivesBytesIsDropped) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  Outcome first;
  start(origin(loop) + "/echo.ombo/hello", &first);
  ASSERT_TRUE(loop.runUntil([&] { return first.complete; }));
  loop.spin(0.05);
  ASSERT_EQ(poolOf(origin(loop))->idle().size(), 1u);
  // The server speaks on the idle connection (a 408 before it closes).
  ASSERT_EQ(listener()->connections().size(), 1u);
  // The accepted end lives in this process, so the test can write on it directly. The check above
  // makes sure it is the one paired with the idle client connection.
  Connection* server = *listener()->connections().begin();
  evbuffer* b = evbuffer_new();
  // A complete, well-formed response: if the connection stayed in the pool, the next request would
  // take it for its own answer and see status 408.
  evbuffer_add_printf(b, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
  server->write(b);
  evbuffer_free(b);
  ASSERT_TRUE(loop.runUntil([&] { return poolOf(origin(loop))->idle().empty(); }, 2));
  // The next request is answered by its own response, not by the 408.
  Outcome second;
  start(origin(loop) + "/echo.ombo/echo?again", &second);
  ASSERT_TRUE(loop.runUntil([&] { return second.complete; }));
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "again");
}

TEST(TcpConnection, ConnectThatFailsAtOnceEndsTheExchange) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  // One exchange first: the sanitizers' type checks of these paths are then
  // cached (checking anew would itself need a descriptor).
  Outcome warm;
  start(origin(loop) + "/echo.ombo/hello", &warm);
  ASSERT_TRUE(loop.runUntil([&] { return warm.complete; }));
  ASSERT_TRUE(warm.success);
  // No descriptor left: the socket of a new connection cannot even be made.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  rlimit tight = old;
  // The limit is one more than the highest number in use: with 12 as the highest it is 13, so 0 to
  // 12 stay valid and nothing above can be opened. Only the soft limit changes, which lets the
  // test raise it again afterwards.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  // Uses up the free numbers below the limit until open() fails.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  // Another host name means another pool, so the idle connection of the warm-up cannot be reused
  // and a new socket is needed.
  const std::string other = "http://127.0.0.2:" + std::to_string(loop.port());
  Outcome o;
  start(other + "/echo.ombo/hello", &o);
  // The connect was already tried inside start(). Descriptors are given back before anything is
  // asserted, since the loop and the test framework may need some.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(loop.runUntil([&] { return o.complete; }, 5)) << "the exchange hung";
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.error);
  loop.spin(0.05);
  auto* pool = poolOf(other);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->busy().empty());
}

TEST(TcpConnection, RefusedPortEndsWithAnError) {
  HttpLoop loop;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. Closing the socket after reading the number leaves
  // a port where nobody listens.
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  Outcome o;
  start("http://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "/", &o);
  ASSERT_TRUE(loop.runUntil([&] { return o.complete; }, 5));
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.error);
}

TEST(TcpConnection, WritingToAPeerThatResetIsAnErrorNotASignal) {
  // The test ignores no signal itself: the library must keep SIGPIPE away.
  HttpLoop loop;
  // The peer accepts, waits 0.2 s and closes with a linger time of zero, which sends a reset
  // instead of an orderly end. It then sleeps so that its process outlasts the upload.
  auto peer = tlstest::Peer::script(
      "import socket,struct,time\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print('PORT %d' % l.getsockname()[1], flush=True)\n"
      "c,_=l.accept()\n"
      "time.sleep(0.2)\n"
      "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii',1,0))\n"
      "c.close()\n"
      "time.sleep(10)\n");
  ASSERT_TRUE(peer);
  Outcome o;
  start("http://127.0.0.1:" + std::to_string(peer->port()) + "/upload", &o, p2p::http::METHOD_POST,
        std::string(8 << 20, 'z'));
  ASSERT_TRUE(loop.runUntil([&] { return o.complete; }, 10));
  EXPECT_FALSE(o.success);
  EXPECT_TRUE(o.error);
}

TEST(TcpConnection, WatermarkOfZeroIsWritableOnlyWhenEmpty) {
  HttpLoop loop;
  // A peer that reads everything and never answers.
  auto sink = tlstest::Peer::script(
      "import socket\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print('PORT %d' % l.getsockname()[1], flush=True)\n"
      "c,_=l.accept()\n"
      "while c.recv(65536): pass\n");
  ASSERT_TRUE(sink);
  Connection* c = pools()->newConn("http://127.0.0.1:" + std::to_string(sink->port()) + "/x");
  // Serves only as the owner under which the handlers are registered, so that offAll(&w) can
  // remove exactly these.
  struct Watcher : p2p::Object {
  } w;
  int writable = 0, unwritable = 0;
  // Starts at 1 so that the 0 expected later can only come from the handler.
  size_t lenAtWritable = 1;
  c->on("writable", [&](Connection* conn) {
    ++writable;
    lenAtWritable = evbuffer_get_length(bufferevent_get_output(conn->socketBufev()));
  }, &w);
  c->on("unwritable", [&](Connection*) { ++unwritable; }, &w);
  // Low mark 0, high mark 100. The 50 bytes of the first write stay below the high mark and fire
  // nothing; the second write takes the queue beyond 100 and fires "unwritable" once.
  c->setWatermark(0, 100);
  evbuffer* b = evbuffer_new();
  evbuffer_add(b, std::string(50, 'a').data(), 50);
  // The loop has not run since the connection was made, so nothing has been sent and the bytes are
  // still in the output buffer.
  c->write(b);
  EXPECT_EQ(writable, 0) << "50 bytes wait: not writable at a low watermark of 0";
  EXPECT_EQ(unwritable, 0);
  evbuffer_add(b, std::string(200, 'b').data(), 200);
  c->write(b);
  EXPECT_EQ(unwritable, 1);
  evbuffer_free(b);
  ASSERT_TRUE(loop.runUntil([&] { return writable > 0; }, 2));
  EXPECT_EQ(lenAtWritable, 0u);
  // The loop was declared first and so is destroyed after `w` and the counters. The handlers refer
  // to these and must be gone by then.
  c->offAll(&w);
}

TEST(TcpConnection, DeletingThePoolsSurvivesHandlersThatCancelSiblings) {
  // Accepts and reads, never answers: both exchanges stay busy.
  auto sink = tlstest::Peer::script(
      "import socket,threading\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(8)\n"
      "print('PORT %d' % l.getsockname()[1], flush=True)\n"
      "def drain(c):\n"
      "    while c.recv(65536): pass\n"
      "while True:\n"
      "    c,_=l.accept(); threading.Thread(target=drain,args=(c,),daemon=True).start()\n");
  ASSERT_TRUE(sink);
  // Declared outside the block because the handlers write to them while the loop is being
  // destroyed at its end.
  int errors = 0;
  bool cancelled = false;
  {
    HttpLoop loop;
    const std::string url = "http://127.0.0.1:" + std::to_string(sink->port()) + "/wait";
    Outcome a, b;
    p2p::http::Request* ra = start(url, &a);
    p2p::http::Request* rb = start(url, &b);
    // The exchange that ends first cancels its sibling, whose connection the
    // pool has not reached yet.
    auto cancelOther = [&](p2p::http::Request* other) {
      return [&, other](p2p::http::Response*) {
        ++errors;
        if (!cancelled) {
          cancelled = true;
          other->cancel();
        }
      };
    };
    ra->response()->on("error", cancelOther(rb));
    rb->response()->on("error", cancelOther(ra));
    // Gives both requests time to connect. As neither is answered, they cannot take turns on one
    // connection, so two must be busy.
    loop.spin(0.2);
    auto* pool = poolOf("http://127.0.0.1:" + std::to_string(sink->port()));
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->busy().size(), 2u);
  }  // tcp::destroy deletes the pools here
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(errors, 1) << "the cancelled sibling reports nothing (its handlers are gone)";
}

}  // namespace
