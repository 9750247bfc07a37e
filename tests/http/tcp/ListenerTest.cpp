#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // A timeout is recorded as a failure but does not end the test. exitCode() then still holds its
  // initial -1, which matches none of the codes the callers expect.
  EXPECT_TRUE(loop.runUntil([&] { return child.done(); }, seconds)) << "child did not finish";
  return child.exitCode();
}

TEST(TcpListener, ListensOnAnEphemeralPortOfEveryInterface) {
  HttpLoop loop;
  // listen() returns 1 on failure, as the port-in-use test shows, so a real port has to be above
  // 1.
  ASSERT_GT(loop.port(), 1);
  EXPECT_EQ(tcptest::listening(), loop.port());
  ASSERT_TRUE(tcptest::listener());
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  // Asks the kernel for the bound address, because port 0 was requested and the real number exists
  // only after the bind.
  getsockname(evconnlistener_get_fd(tcptest::listener()->evlistener()), reinterpret_cast<sockaddr*>(&sin), &len);
  EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(sin.sin_port), loop.port());
}

TEST(TcpListener, PortInUseFailsAndLeavesTheThreadWithoutListener) {
  HttpLoop loop;
  int result = 0, port = -1;
  bool hadListener = true;
  // Transport state belongs to a thread, so this thread can fail to listen while the outer loop
  // keeps the port bound. The immediate join makes the captured locals readable afterwards without
  // a lock.
  std::thread([&] {
    p2p::SyncApplication* app = p2p::SyncApplication::create();
    p2p::http::tcp::init();
    result = p2p::http::tcp::listen(static_cast<uint16_t>(loop.port()));
    // Read inside the thread: the same accessors called from the test thread would show the outer
    // loop's listener.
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
  // One curl run fetches two URLs, and num_connects counts the new connections per transfer. 1
  // then 0 means the second request travelled over the first connection. Each URL needs its own -o
  // to keep bodies out of the output.
  Child curl({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
              base(loop) + "/hello", base(loop) + "/echo?x=1"});
  EXPECT_EQ(serve(loop, curl), 0);
  EXPECT_EQ(curl.out(), "1\n0\n");
}

TEST(TcpListener, CurlBodiesFormsAndChunks) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  std::string big(70000, 'x');
  // The letters repeat every 26 bytes, so a lost or misplaced piece can show up in the content
  // even when the length is right.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string file = tlstest::writeFile("upload.json", big);
  // Each row is one curl run, and `want` is the exact body. The query row expects %41b back
  // undecoded, not Ab.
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
    // Compared inside EXPECT_TRUE so that a mismatch prints at most 200 characters, not the
    // 70000-byte body.
    EXPECT_TRUE(curl.out() == k.want) << curl.out().substr(0, 200);
  }
}

TEST(TcpListener, AnswersDelimitedByCloseOrCutShortAreClosed) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  // Until close: the body ends when the connection does, so it must close.
  Child untilClose({"curl", "-s", "--max-time", "5", base(loop) + "/close"});
  // If the connection stayed open, curl would hit its 5 s limit and exit with 28 instead of 0.
  EXPECT_EQ(serve(loop, untilClose), 0);
  EXPECT_EQ(untilClose.out(), "bye");
  // Short of its Content-Length: the close tells the client (curl: 18).
  Child shortBody({"curl", "-s", "--max-time", "5", base(loop) + "/short"});
  EXPECT_EQ(serve(loop, shortBody), 18);
  EXPECT_EQ(shortBody.out(), "abcd");
  // curl's exit can be noticed before the loop has handled the closed socket, so a short spin
  // comes before the check for leftovers.
  loop.spin(0.1);
  EXPECT_TRUE(tcptest::listener()->connections().empty());
}

TEST(TcpListener, PipelinedRequestsAreAnsweredInOrder) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  // One sendall carries all three requests, so the later ones can be waiting before the first is
  // answered. The script stops at the third answer or when the server closes; 5 s without data
  // raises an error and gives a non-zero exit.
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
  // Including the blank line that ends the headers ties each match to the start of a body, so the
  // offsets give the order of the answers.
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

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed a client socket (everything it sent is read).
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

TEST(TcpListener, ConnectionsWithoutARequestHeadAreClosedAfterTheHeadTimeOut) {
  HttpLoop loop;
  p2p::http::Server* s = tcptest::addEchoServer(loop.hub());
  std::vector<p2p::http::Response*> held;
  s->get(p2p::http::EqualMatch("/hold"), [&](p2p::http::Request*, p2p::http::Response* r) { held.push_back(r); });
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string send;
    bool closed;  // once the time-out has passed
  } cases[] = {
      {"nothing sent", "", true},
      {"half a head", "GET /echo.ombo/hello HTTP/1.1\r\n" + host, true},
      {"idle after an answer", "GET /echo.ombo/hello HTTP/1.1\r\n" + host + "\r\n", true},
      {"an exchange still running", "GET /echo.ombo/hold HTTP/1.1\r\n" + host + "\r\n", false},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = connectTo(loop.port());
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) {
      ASSERT_EQ(send(fd, c.send.data(), c.send.size(), 0), static_cast<ssize_t>(c.send.size()));
    }
    fds.push_back(fd);
  }
  const double limit = p2p::http::tcp::Listener::kHeadTimeoutMs / 1000.0;
  loop.spin(limit - 1.5);
  ASSERT_EQ(held.size(), 1u);
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_FALSE(closedByServer(fds[i])) << cases[i].what << ", too early";
  loop.spin(2.5);
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(closedByServer(fds[i]), cases[i].closed) << cases[i].what;
  EXPECT_EQ(tcptest::listener()->connections().size(), 1u);
  for (int fd : fds) ::close(fd);
}

// accept as the listener's event library calls it, failing on demand the way
// it does once the process has no descriptor left (EMFILE). The failure is
// forced rather than real: without a free descriptor the sanitizers of this
// build cannot run their own checks.
std::atomic<bool> gAcceptFails{false};
std::atomic<int> gAccepts{0};

}  // namespace

#define VISIBLE __attribute__((visibility("default")))

extern "C" VISIBLE int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  ++gAccepts;
  if (gAcceptFails) {
    errno = EMFILE;
    return -1;
  }
  using Fn = int (*)(int, sockaddr*, socklen_t*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "accept4"));
  return real(fd, addr, len, flags);
}

extern "C" VISIBLE int accept(int fd, sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, 0); }

namespace {

TEST(TcpListener, OutOfDescriptorsTheListenerRestsAndRecovers) {
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  static std::atomic<int> errors{0};
  errors = 0;
  p2p::logger::set(nullptr, nullptr, nullptr, [](const char* l) {
    if (std::strstr(l, "Got an error on the listener: Too many open files")) ++errors;
  }, nullptr);
  gAcceptFails = true;
  gAccepts = 0;
  int fd = connectTo(loop.port());
  ASSERT_GE(fd, 0);
  loop.spin(2.5);
  const int tries = gAccepts.load();
  gAcceptFails = false;
  // The connection waits in the backlog meanwhile: the listener tries again
  // after each pause, not on every turn of the loop, and says so once a second.
  EXPECT_GE(tries, 5);
  EXPECT_LE(tries, 2500 / p2p::http::tcp::Listener::kAcceptPauseMs + 2);
  EXPECT_GE(errors.load(), 2);
  EXPECT_LE(errors.load(), 4);
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  // Descriptors back: the waiting connection and a new one are served.
  const std::string req = "GET /echo.ombo/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(loop.runUntil([&] { return closedByServer(fd); }, 5)) << "the waiting connection was not served";
  ::close(fd);
  Child curl({"curl", "-s", "--max-time", "5", base(loop) + "/hello"});
  EXPECT_EQ(serve(loop, curl), 0);
  EXPECT_EQ(curl.out(), "hi");
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A host of the LAN in a network namespace of its own, on a veth pair.
struct LanHost {
  std::string ns, near, far, net;
  bool up = false;
  explicit LanHost(int sources) {
    const int pid = getpid();
    ns = "tlvlan" + std::to_string(pid);
    near = "tlvh" + std::to_string(pid);
    far = "tlvp" + std::to_string(pid);
    net = "10." + std::to_string(100 + (pid >> 8) % 100) + "." + std::to_string(pid & 255) + ".";
    std::string cmd = "ip netns add " + ns + " && ip link add " + near + " type veth peer name " + far +
                      " && ip link set " + far + " netns " + ns + " && ip addr add " + net + "1/24 dev " + near +
                      " && ip link set " + near + " up && ip -n " + ns + " link set lo up && ip -n " + ns +
                      " link set " + far + " up";
    for (int i = 0; i < sources; ++i) cmd += " && ip -n " + ns + " addr add " + net + std::to_string(2 + i) + "/24 dev " + far;
    up = sh(cmd + " 2>/dev/null") == 0;
  }
  ~LanHost() {
    sh("ip netns del " + ns + " 2>/dev/null");
    sh("ip link del " + near + " 2>/dev/null");
  }
};

TEST(TcpListener, NeighboursOnTheLanCannotCrowdOutThePlayer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (sh("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
  using p2p::http::tcp::Listener;
  const int sources = 6, each = 20;  // more than the caps allow, per address and in all
  LanHost lan(sources);
  ASSERT_TRUE(lan.up) << "could not set up namespace " << lan.ns;
  HttpLoop loop;
  tcptest::addEchoServer(loop.hub());
  // Each address opens its connections and sends nothing; those the proxy
  // keeps are counted at 2 s, and again once the head time-out has passed.
  const std::string script =
      "import socket,sys,time,select\n"
      "net,port,n,each,late=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4]),float(sys.argv[5])\n"
      "t0=time.time();socks=[]\n"
      "for i in range(n):\n"
      "    for k in range(each):\n"
      "        s=socket.socket();s.bind((net+str(2+i),0));s.connect((net+'1',port));socks.append((i,s))\n"
      "def kept():\n"
      "    c=[0]*n\n"
      "    for i,s in socks:\n"
      "        r,_,_=select.select([s],[],[],0)\n"
      "        if not r: c[i]+=1\n"
      "        else:\n"
      "            try:\n"
      "                if s.recv(1,socket.MSG_PEEK): c[i]+=1\n"
      "            except OSError: pass\n"
      "    return c\n"
      "time.sleep(max(0,2-(time.time()-t0)));a=kept()\n"
      "time.sleep(max(0,late-(time.time()-t0)));b=kept()\n"
      "print(sum(a),max(a),sum(b))\n";
  const double late = Listener::kHeadTimeoutMs / 1000.0 + 2;
  Child flood({"ip", "netns", "exec", lan.ns, "python3", "-c", script, lan.net, std::to_string(loop.port()),
               std::to_string(sources), std::to_string(each), std::to_string(late)});
  loop.spin(3);
  EXPECT_LE(tcptest::listener()->connections().size(), Listener::kMaxRemote);
  // The player on the loopback is served meanwhile.
  Child curl({"curl", "-s", "--max-time", "5", base(loop) + "/hello"});
  EXPECT_EQ(serve(loop, curl), 0);
  EXPECT_EQ(curl.out(), "hi");
  EXPECT_EQ(serve(loop, flood, late + 10), 0) << flood.out();
  int kept = -1, most = -1, left = -1;
  ASSERT_EQ(std::sscanf(flood.out().c_str(), "%d %d %d", &kept, &most, &left), 3) << flood.out();
  EXPECT_EQ(kept, static_cast<int>(Listener::kMaxRemote));
  EXPECT_LE(most, static_cast<int>(Listener::kMaxPerSource));
  EXPECT_EQ(left, 0) << "silent connections outlived the head time-out";
  EXPECT_TRUE(tcptest::listener()->connections().empty());
}

TEST(TcpListener, ClosingSurvivesHandlersThatCancelSiblings) {
  // These outlive the inner block because the error handlers, which hold references to them, run
  // while the loop is being destroyed. The children also stay alive past that point, so it is the
  // server that ends the connections.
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
        // The first handler cancels its sibling in the middle of the listener's close. The flag
        // stops a further error from starting another round of cancels.
        if (cancelled) return;
        cancelled = true;
        for (p2p::http::Response* other : held)
          if (other != r) other->cancel();
      });
    });
    a.reset(new Child({"curl", "-s", "--max-time", "10", base(loop) + "/hold"}));
    b.reset(new Child({"curl", "-s", "--max-time", "10", base(loop) + "/hold"}));
    // Both exchanges must be open before the block ends, or there would be no sibling to cancel.
    ASSERT_TRUE(loop.runUntil([&] { return held.size() == 2; }));
    ASSERT_EQ(tcptest::listener()->connections().size(), 2u);
  }  // tcp::destroy closes the listener and its connections here
  EXPECT_TRUE(cancelled);
  // Two responses were held, but the cancelled one reports no error of its own.
  EXPECT_EQ(errors, 1);
}

}  // namespace
