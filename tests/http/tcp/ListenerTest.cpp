#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/listener.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "http/tcp/EchoServer.h"
#include "http/tcp/HttpLoop.h"
#include "http/tcp/TlsPeer.h"

namespace {

using tcptest::HttpLoop;
using tlstest::Child;

std::string base(const HttpLoop& loop) { return "http://127.0.0.1:" + std::to_string(loop.port()) + "/echo.ombo"; }

// Runs one child to its end while the loop serves it.
int serve(HttpLoop& loop, Child& child, double seconds = 15) {
  EXPECT_TRUE(loop.runUntil([&] { return child.done(); }, seconds)) << "child did not finish";
  return child.exitCode();
}

TEST(TcpListener, ListensOnAnEphemeralPortOfEveryInterface) {
  HttpLoop loop;
  ASSERT_GT(loop.port(), 1);
  EXPECT_EQ(tcptest::listening(), loop.port());
  ASSERT_TRUE(tcptest::listener());
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  getsockname(evconnlistener_get_fd(tcptest::listener()->evlistener()), reinterpret_cast<sockaddr*>(&sin), &len);
  EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(sin.sin_port), loop.port());
}

TEST(TcpListener, PortInUseFailsAndLeavesTheThreadWithoutListener) {
  HttpLoop loop;
  int result = 0, port = -1;
  bool hadListener = true;
  std::thread([&] {
    p2p::SyncApplication* app = p2p::SyncApplication::create();
    p2p::http::tcp::init();
    result = p2p::http::tcp::listen(static_cast<uint16_t>(loop.port()));
    port = tcptest::listening();
    hadListener = tcptest::listener() != nullptr;
    p2p::http::tcp::destroy();
    delete app;
  }).join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(hadListener);
}

TEST(TcpListener, CurlReusesAKeepAliveConnection) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  Child curl({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
              base(loop) + "/hello", base(loop) + "/echo?x=1"});
  EXPECT_EQ(serve(loop, curl), 0);
  EXPECT_EQ(curl.out(), "1\n0\n");
}

TEST(TcpListener, CurlBodiesFormsAndChunks) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string file = tlstest::writeFile("upload.json", big);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"plain GET", {base(loop) + "/hello"}, "hi"},
      {"query", {base(loop) + "/echo?q=%41b"}, "q=%41b"},
      {"form body", {"-d", "a=1&b=two", base(loop) + "/form"}, "a=1&b=two"},
      {"chunked json body",
       {"-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/json", "--data-binary", "@" + file,
        base(loop) + "/upload"},
       big},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> argv{"curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    Child curl(argv);
    EXPECT_EQ(serve(loop, curl), 0);
    EXPECT_TRUE(curl.out() == k.want) << curl.out().substr(0, 200);
  }
}

TEST(TcpListener, AnswersDelimitedByCloseOrCutShortAreClosed) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  // Until close: the body ends when the connection does, so it must close.
  Child untilClose({"curl", "-s", "--max-time", "5", base(loop) + "/close"});
  EXPECT_EQ(serve(loop, untilClose), 0);
  EXPECT_EQ(untilClose.out(), "bye");
  // Short of its Content-Length: the close tells the client (curl: 18).
  Child shortBody({"curl", "-s", "--max-time", "5", base(loop) + "/short"});
  EXPECT_EQ(serve(loop, shortBody), 18);
  EXPECT_EQ(shortBody.out(), "abcd");
  loop.spin(0.1);
  EXPECT_TRUE(tcptest::listener()->connections().empty());
}

TEST(TcpListener, PipelinedRequestsAreAnsweredInOrder) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(loop.port()) + "))\n"
      "s.sendall(b'GET /echo.ombo/echo?first HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'\n"
      "          b'POST /echo.ombo/form HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n'\n"
      "          b'Content-Type: application/x-www-form-urlencoded\\r\\nContent-Length: 7\\r\\n\\r\\na=2&b=3'\n"
      "          b'GET /echo.ombo/echo?third HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
      "s.settimeout(5)\n"
      "got=b''\n"
      "while b'third' not in got:\n"
      "    d=s.recv(65536)\n"
      "    if not d: break\n"
      "    got+=d\n"
      "sys.stdout.write(got.decode())\n";
  Child raw({"python3", "-c", script});
  EXPECT_EQ(serve(loop, raw), 0);
  const std::string& out = raw.out();
  size_t a = out.find("\r\n\r\nfirst"), b = out.find("\r\n\r\na=2&b=3"), c = out.find("\r\n\r\nthird");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Sends one raw request per case and reads until the server closes or goes
// quiet: "status|Connection|body|eof" or "...|open".
const char* kOneExchange =
    "import socket,sys\n"
    "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
    "s.sendall(sys.argv[2].encode('latin-1').decode('unicode_escape').encode('latin-1'))\n"
    "s.settimeout(1.5)\n"
    "got=b'';end='open'\n"
    "try:\n"
    "    while True:\n"
    "        d=s.recv(65536)\n"
    "        if not d: end='eof'; break\n"
    "        got+=d\n"
    "except socket.timeout: pass\n"
    "head,_,body=got.partition(b'\\r\\n\\r\\n')\n"
    "lines=head.decode().split('\\r\\n')\n"
    "conn=[l.split(':',1)[1].strip() for l in lines[1:] if l.lower().startswith('connection:')]\n"
    "sys.stdout.write('%s|%s|%s|%s' % (lines[0].split(' ')[1], ','.join(conn), body.decode('latin-1'), end))\n";

TEST(TcpListener, ClientsThatAskToCloseAreClosedAndToldSo) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {"GET /echo.ombo/hello HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", "200|keep-alive|hi|open"},
      {"GET /echo.ombo/hello HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n", "200|close|hi|eof"},
      {"GET /echo.ombo/hello HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: TE, Close\\r\\n\\r\\n", "200|close|hi|eof"},
      {"GET /echo.ombo/hello HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", "200|close|hi|eof"},
      // chunks to an HTTP/1.1 client; an HTTP/1.0 one reads the body until the close
      {"GET /echo.ombo/chunks HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n",
       "200|close|2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n|eof"},
      {"GET /echo.ombo/chunks HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", "200|close|abcd|eof"},
      // a path served only for GET: its HEAD is refused plainly
      {"HEAD /echo.ombo/hello HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", "405|keep-alive||open"},
      {"HEAD /echo.ombo/none HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", "404|keep-alive||open"},
  };
  for (const auto& c : cases) {
    Child raw({"python3", "-c", kOneExchange, std::to_string(loop.port()), c.request});
    EXPECT_EQ(serve(loop, raw), 0) << c.request;
    EXPECT_EQ(raw.out(), c.want) << c.request;
  }
  // curl sees the same: a connection per transfer once it asks to close.
  for (const char* how : {"--http1.0", "-HConnection: close"}) {
    Child curl({"curl", "-s", how, "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                base(loop) + "/hello", base(loop) + "/echo?x=1"});
    EXPECT_EQ(serve(loop, curl), 0) << how;
    EXPECT_EQ(curl.out(), "1\n1\n") << how;
  }
  Child head({"curl", "-s", "-I", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", base(loop) + "/hello"});
  EXPECT_EQ(serve(loop, head), 0);
  EXPECT_EQ(head.out(), "405");
}

TEST(TcpListener, ClosingSurvivesHandlersThatCancelSiblings) {
  std::vector<p2p::http::Response*> held;
  int errors = 0;
  bool cancelled = false;
  std::unique_ptr<Child> a, b;
  {
    HttpLoop loop;
    p2p::http::Server* s = tcptest::addEchoServer(loop.hub());
    // Answered later, by nobody: the exchanges stay open until the close.
    s->get(p2p::http::EqualMatch("/hold"), [&](p2p::http::Request*, p2p::http::Response* r) {
      held.push_back(r);
      r->on("error", [&, r](p2p::http::Response*) {
        ++errors;
        if (cancelled) return;
        cancelled = true;
        for (p2p::http::Response* other : held)
          if (other != r) other->cancel();
      });
    });
    a.reset(new Child({"curl", "-s", "--max-time", "10", base(loop) + "/hold"}));
    b.reset(new Child({"curl", "-s", "--max-time", "10", base(loop) + "/hold"}));
    ASSERT_TRUE(loop.runUntil([&] { return held.size() == 2; }));
    ASSERT_EQ(tcptest::listener()->connections().size(), 2u);
  }  // tcp::destroy closes the listener and its connections here
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(errors, 1);
}

}  // namespace
