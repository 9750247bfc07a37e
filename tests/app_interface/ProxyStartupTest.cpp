// Start-up of the local proxy: the public-address test and the port text of
// the server list, the list filled by the first start of a process, the own
// peer's detection becoming the app's ready or failed message, and the stop
// that takes the proxy thread away again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <event2/util.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "LoopbackStun.h"
#include "Threads.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "net/Peer.h"

// Every name that this process asks the system resolver for (libevent's
// look-ups go through here too), passed on unchanged.
namespace {
// Look-ups may come from other threads while a test reads the list.
std::mutex gLookupMutex;
std::vector<std::string> gLookups;
}  // namespace

// With the C library's name and default visibility, this definition in the test program is found
// ahead of the library's own when calls are bound at run time, so the callers need no change.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT asks for the next definition after this one. A plain call by name would come back
  // here and recurse without end.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  {
    // Held only while the name is recorded, so a slow look-up does not block other threads or a
    // test that reads the list.
    std::lock_guard<std::mutex> lock(gLookupMutex);
    // A null node is legal for getaddrinfo, but a std::string cannot be built from it.
    gLookups.push_back(node ? node : "(null)");
  }
  // If the real function was not found, the look-up fails with an error code instead of calling
  // through null.
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
constexpr int kReadyWaitMs = 20000;

// Compares the end of the name, so ".invalid" finds every placeholder host at once. The record is
// never cleared: the result covers the whole process so far, and a caller that wants only its own
// look-ups has to take a count beforehand.
std::vector<std::string> lookupsOf(const std::string& tail) {
  std::lock_guard<std::mutex> lock(gLookupMutex);
  std::vector<std::string> out;
  for (const std::string& n : gLookups)
    if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) out.push_back(n);
  return out;
}

sockaddr_in v4(const char* dotted) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The lock is released on return, so the tests use the pointer before they call stopService, which
// takes the entry out of the map.
AppPlomClient* clientOf(const char* id) {
  std::lock_guard<std::mutex> lock(mapMutex);
  auto it = AppClientMap.find(id);
  return it == AppClientMap.end() ? nullptr : it->second;
}

const char kRefill[] = "the server list was filled by an earlier start of this process; ctest runs each case alone";

// ---------------------------------------------------------------- isPublicIP

TEST(ProxyStartup, IsPublicIPRefusesPrivateReservedAndMulticastBlocks) {
  struct {
    const char* ip;
    bool isPublic;
  } cases[] = {
      {"127.0.0.1", true},        {"1.2.3.4", true},           {"8.8.8.8", true},
      {"10.1.1.1", false},        {"172.16.0.1", false},       {"192.168.1.1", false},
      {"100.64.0.1", false},      {"169.254.1.1", false},      {"192.0.0.1", false},
      {"192.0.2.7", false},       {"192.88.99.1", false},      {"198.18.0.1", false},
      {"198.19.255.255", false},  {"198.51.100.1", false},     {"203.0.113.1", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},        {"255.255.255.255", false},
      // Just outside the blocks.
      {"172.15.255.255", true},   {"172.32.0.0", true},        {"100.63.255.255", true},
      {"100.128.0.0", true},      {"9.255.255.255", true},     {"11.0.0.0", true},
      {"169.253.255.255", true},  {"192.0.1.255", true},       {"192.0.3.0", true},
      {"198.17.255.255", true},   {"198.20.0.0", true},        {"223.255.255.255", true},
      // Last and first addresses of the blocks.
      {"10.255.255.255", false},  {"172.31.255.255", false},   {"100.127.255.255", false},
      {"192.168.255.255", false}, {"192.0.0.255", false},      {"203.0.113.255", false},
  };
  for (auto& c : cases) EXPECT_EQ(isPublicIP(v4(c.ip)), c.isPublic) << c.ip;
}

// "This network" is none of the refused blocks: only the listed ones are.
TEST(ProxyStartup, IsPublicIPRefusesThisNetwork) {
  // 0.0.0.0/8 names no server: a resolver answering with it is not trusted.
  for (const char* ip : {"0.0.0.0", "0.1.2.3", "0.255.255.255"}) EXPECT_FALSE(isPublicIP(v4(ip))) << ip;
  EXPECT_TRUE(isPublicIP(v4("1.0.0.0")));
}

// ---------------------------------------------------------------- port text

TEST(ProxyStartup, PortTextIsSnprintfOfTheValue) {
  struct {
    uint16_t value;
    size_t n;
    int result;
    const char* text;
  } cases[] = {
      {0, 8, 1, "0"}, {65535, 8, 5, "65535"}, {20002, 6, 5, "20002"},
      // Too short: cut, zero-terminated, and the full length is still told.
      {65535, 3, 5, "65"}, {65535, 1, 5, ""},
  };
  for (auto& c : cases) {
    char buf[8];
    // The fill makes a missing terminator visible: 65535 in 3 bytes has to read "65", not "65"
    // followed by x's.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(uint16_to_string(c.value, buf, c.n), c.result) << c.value << " in " << c.n;
    EXPECT_STREQ(buf, c.text) << c.value << " in " << c.n;
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  // Size 0 writes nothing, not even a terminator, and still tells the 3 characters that "123"
  // needs.
  EXPECT_EQ(uint16_to_string(123, untouched, 0), 3);
  EXPECT_EQ(untouched[0], 'x');
}

// ---------------------------------------------------------------- server list

// One first start of a process; `port` 0 stands for the loopback STUN
// server's port. The expected list is in "ip:port" texts, P again for it.
struct ListCase {
  const char* name;
  // Null means no configured host: the start then tries the placeholder names, as in the last two
  // cases.
  const char* server;
  const char* ip;
  const char* peerName;  // the peer name the start is made with
  bool lanService;       // through startLanService instead of proxy_init
  std::vector<std::string> list;
  std::vector<std::string> lines;   // client lines that must be there
  // Searched as parts of any captured line, whichever client it belongs to, while an entry of
  // `lines` has to be the whole message of this client.
  std::vector<std::string> absent;  // texts no line may carry
  // Null skips the look-up count.
  const char* resolved;  // names ending so reach the resolver `lookUps` times
  size_t lookUps;
};

// gtest finds this by argument-dependent lookup and prints the case's name. Without it a failure
// would show the struct as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

std::string withPort(std::string text, int port) {
  const size_t p = text.find(":P");
  if (p != std::string::npos) text.replace(p + 1, 1, std::to_string(port));
  return text;
}

// The texts are taken from libevent at run time because their wording depends on the platform.
// Both strings have to stay above kListCases, which joins them into its expected lines: globals of
// one source file are initialised in the order of their definition.
const std::string kNoName = evutil_gai_strerror(EVUTIL_EAI_NONAME);
const std::string kLocalCode = evutil_gai_strerror(-1);

const ListCase kListCases[] = {
    {"ConfiguredHostThenIpThenFallback", "127.0.0.1", "127.0.0.1", "", false,
     {"127.0.0.1:P", "127.0.0.1:P", "127.0.0.1:P"},
     {"[Video SDK State]:start DNS", "[Video SDK State]:DNS success",
      "[Video SDK State]:DNS success not VPN===127.0.0.1", "[Video SDK State]:start create proxy service"},
     {"DNS error, use default address", "Error while resolving"},
     nullptr, 0},
    {"NamedHostIsLookedUp", "localhost", "127.0.0.1", "", false,
     {"127.0.0.1:P", "127.0.0.1:P", "127.0.0.1:P"},
     {"[Video SDK State]:DNS success not VPN===127.0.0.1"},
     {"DNS error, use default address"},
     "localhost", 1},
    {"PrivateAnswerIsNoServer", "10.0.0.1", "127.0.0.1", "", false,
     {"127.0.0.1:P", "127.0.0.1:P"},
     {"[Video SDK State]:DNS success", "[Video SDK State]:DNS failed VPN===10.0.0.1",
      "[Video SDK State]:DNS error, use default address"},
     {"not VPN"},
     nullptr, 0},
    {"VpnResolverAnswerIsNoServer", "198.18.0.1", "127.0.0.1", "", false,
     {"127.0.0.1:P", "127.0.0.1:P"},
     {"[Video SDK State]:DNS failed VPN===198.18.0.1", "[Video SDK State]:DNS error, use default address"},
     {"not VPN"},
     nullptr, 0},
    {"IpThatIsNoAddressEntersAsAllOnes", "127.0.0.1", "not-an-ip", "", false,
     {"127.0.0.1:P", "255.255.255.255:P", "127.0.0.1:P"},
     {"[Video SDK State]:DNS success not VPN===127.0.0.1"},
     {},
     nullptr, 0},
    {"LocalDeviceLooksNothingUp", "localhost", "127.0.0.1", "local_127.0.0.9:8000", false,
     {"127.0.0.1:P", "127.0.0.1:P"},
     {"DNS:Error while resolving 'localhost': " + kLocalCode, "[Video SDK State]:DNS error, use default address"},
     {"DNS success"},
     "localhost", 0},
    {"LanServiceFirstKeepsOnlyTheFallback", nullptr, nullptr, nullptr, true,
     {"127.0.0.1:20002"},
     {"DNS:Error while resolving 'stun1.talvo.invalid': " + kLocalCode,
      "[Video SDK State]:DNS error, use default address"},
     {"stun2", "DNS success"},
     ".invalid", 0},
    {"DefaultListHasOnlyPlaceholders", nullptr, "127.0.0.1", "", false,
     {"127.0.0.1:20002", "127.0.0.1:20002"},
     {"[Video SDK State]:start DNS", "DNS:Error while resolving 'stun1.talvo.invalid': " + kNoName,
      "[Video SDK State]:DNS error, use default address"},
     {"stun2", "DNS success"},
     ".invalid", 0},
};

class ServerListFill : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServerListFill, FirstStartOfTheProcess) {
  const ListCase& c = GetParam();
  if (!stunList().empty()) GTEST_SKIP() << kRefill;
  testpeer::StunServer* stun = sharedStun();
  ASSERT_NE(stun, nullptr);
  const int port = stun->port1();
  // Has to exist before the start, because the lines checked below are logged while the list is
  // filled.
  LogCapture capture;
  const char* id = "lst";
  if (c.lanService) {
    ASSERT_EQ(startLanService(id, kProduct, kDevice, "127.0.0.9", "8000"), 0);
  } else {
    app_config_t config{};
    config.server = c.server;
    config.ip = c.ip;
    config.port = port;
    uint16_t listening = 0;
    void* proxy = proxy_init(id, c.peerName, &listening, config);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(listening, 0);
    // The list outlives the proxy that filled it, so it can still be read after the stop.
    proxy_deinit(proxy);
  }
  std::vector<std::string> want;
  for (const std::string& s : c.list) want.push_back(withPort(s, port));
  EXPECT_EQ(stunList(), want);
  std::vector<std::string> lines = LogCapture::lines();
  for (const std::string& l : c.lines) EXPECT_TRUE(hasClientLine(lines, id, l)) << l << "\n" << dumpLines(lines);
  for (const std::string& a : c.absent) EXPECT_FALSE(anyLineHas(lines, a)) << a << "\n" << dumpLines(lines);
  if (c.resolved) {
    // No earlier count is subtracted: the case runs only while the list is empty, before any start
    // has looked up its servers.
    EXPECT_EQ(lookupsOf(c.resolved).size(), c.lookUps) << c.resolved;
  }
  if (c.lanService) stopService(id);
}

// gtest puts the returned text into the test's name, so case names have to be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(ProxyStartup, ServerListFill, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// The resolver seen above is the one libevent's look-ups reach.
TEST(ProxyStartup, LookUpsAreSeenByTheTest) {
  // Guards the zero counts above: if libevent's look-ups went past the replaced getaddrinfo, a
  // count of 0 would prove nothing. The earlier count is subtracted because other cases may have
  // looked up the same name.
  const size_t before = lookupsOf("localhost").size();
  evutil_addrinfo hints{};
  hints.ai_family = AF_INET;
  evutil_addrinfo* answer = nullptr;
  ASSERT_EQ(evutil_getaddrinfo("localhost", "80", &hints, &answer), 0);
  evutil_freeaddrinfo(answer);
  EXPECT_EQ(lookupsOf("localhost").size(), before + 1);
}

TEST(ProxyStartup, LaterStartsDetectAgainstTheFirstList) {
  testpeer::StunServer* first = sharedStun();
  ASSERT_NE(first, nullptr);
  if (!listReaches(*first)) GTEST_SKIP() << kRefill;
  testpeer::StunServer other;
  ASSERT_TRUE(other.start(testpeer::StunServer::Options{}));
  LogCapture capture;
  std::vector<Received> seen;
  ASSERT_EQ(startService("one", kProduct, kDevice, stunConfig(*first)), 0);
  ASSERT_TRUE(waitForMessage(&seen, "one", PLOM_MSG_READY, kReadyWaitMs)) << dumpLines(logLines(seen));
  // Taken once the first client is ready, to be compared after the second start, which names
  // another host, ip and port.
  const std::vector<std::string> list = stunList();

  app_config_t config{};
  config.server = "127.0.0.2";
  config.ip = "127.0.0.2";
  config.port = other.port1();
  ASSERT_EQ(startService("two", kProduct, kDevice, config), 0);
  ASSERT_TRUE(waitForMessage(&seen, "two", PLOM_MSG_READY, kReadyWaitMs)) << dumpLines(logLines(seen));
  EXPECT_EQ(stunList(), list);
  std::vector<std::string> lines = logLines(seen);
  // The second start must not merely end with the same list; it must not begin a look-up at all.
  EXPECT_FALSE(hasClientLine(lines, "two", "[Video SDK State]:start DNS"));
  // The second proxy's agent is the first list's server; the other server
  // heard nothing.
  bool agent = false;
  const std::string tail = ", agent=" + first->primary();
  for (const std::string& l : lines) {
    const std::string m = afterStamp(l);
    // The message ends in a line feed, hence the extra 1: the agent text has to stand directly
    // before it. The size test comes first so that the unsigned subtraction cannot wrap on a short
    // line.
    if (m.find("two##") != std::string::npos && m.find("got APP peername ") != std::string::npos &&
        m.size() > tail.size() + 1 && m.compare(m.size() - tail.size() - 1, tail.size(), tail) == 0)
      agent = true;
  }
  EXPECT_TRUE(agent) << dumpLines(lines);
  // Covers the four combinations of the second server's two addresses and two ports.
  for (const std::string& ip : {other.ip1(), other.ip2()})
    for (int p : {other.port1(), other.port2()}) EXPECT_EQ(other.requests(ip, p), 0) << ip << ":" << p;
  stopService("two");
  stopService("one");
}

// ---------------------------------------------------------------- own peer

TEST(ProxyStartup, AnsweringServerMakesTheClientReady) {
  testpeer::StunServer* stun = sharedStun();
  ASSERT_NE(stun, nullptr);
  if (!listReaches(*stun)) GTEST_SKIP() << kRefill;
  LogCapture capture;
  std::vector<Received> seen;
  ASSERT_EQ(startService("own", kProduct, kDevice, stunConfig(*stun)), 0);
  ASSERT_TRUE(waitForMessage(&seen, "own", PLOM_MSG_READY, kReadyWaitMs)) << dumpLines(logLines(seen));
  std::string text;
  for (const Received& r : seen)
    if (r.type == PLOM_MSG_READY && r.id == "own") text = r.text;
  EXPECT_EQ(text, "{\"mode\":\"ready\"}");
  AppPlomClient* client = clientOf("own");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->state_.load(), 1u);
  // The own name that the relays will carry: valid, and told in the log
  // (masked) with the server as agent.
  const std::string name = static_cast<ProxyServer*>(client->proxy_)->localName();
  EXPECT_TRUE(p2p::net::Peer::isValidName(name)) << name;
  EXPECT_TRUE(hasClientLine(logLines(seen), "own",
                            "got APP peername " + plomRedacted(name) + ", agent=" + stun->primary()))
      << dumpLines(logLines(seen));
  for (const Received& r : seen) EXPECT_NE(r.type, PLOM_MSG_FAILED) << r.text;
  stopService("own");
}

// A list of one server, the shortest wait: the default list's port 20002 on
// the fallback address. Every request of the address detection goes
// unanswered (30 tries, about a minute), so "ready" comes with the UDP-blocked
// bit and without an own name; either one alone fails the client.
TEST(ProxyStartup, SilentServerMakesTheClientFail) {
  if (!stunList().empty()) GTEST_SKIP() << kRefill;
  testpeer::StunServer silent;
  testpeer::StunServer::Options opt;
  opt.mode = "silent";
  // With neither host nor ip configured, the list holds only the fallback entry with its fixed
  // port, so the silent server has to sit on exactly that port. Another process using it makes the
  // case skip, not fail.
  opt.extra = {"--port", "20002", "--port", "20003"};
  if (!silent.start(opt)) GTEST_SKIP() << "ports 20002 and 20003 of 127.0.0.1/127.0.0.2 are taken";
  LogCapture capture;
  std::vector<Received> seen;
  app_config_t config{};
  ASSERT_EQ(startService("mute", kProduct, kDevice, config), 0);
  // Checked before the long wait: with a further server in the list, the detection would not
  // depend on the silent one alone.
  ASSERT_EQ(stunList(), std::vector<std::string>{"127.0.0.1:20002"});
  // 150 seconds is more than twice the minute or so that the unanswered tries take, which leaves
  // room for a slow machine.
  ASSERT_TRUE(waitForMessage(&seen, "mute", PLOM_MSG_FAILED, 150000)) << dumpLines(logLines(seen));
  // More than one request shows that the detection tried again before it gave up.
  EXPECT_GT(silent.requests("127.0.0.1", 20002), 1);
  std::string text;
  for (const Received& r : seen) {
    // The own peer's "ready" must not get through to the app as a ready message, not even ahead of
    // the failed one.
    EXPECT_NE(r.type, PLOM_MSG_READY) << r.text;
    if (r.type == PLOM_MSG_FAILED && r.id == "mute") text = r.text;
  }
  EXPECT_EQ(text, "{\"mode\":\"failed\"}");
  const std::vector<std::string> lines = logLines(seen);
  EXPECT_TRUE(anyLineHas(lines, "UDP Blocked!")) << dumpLines(lines);
  EXPECT_TRUE(hasClientLine(lines, "mute", "connect to stun server failed!")) << dumpLines(lines);
  AppPlomClient* client = clientOf("mute");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->state_.load(), 2u);
  // No address was detected, so there is no name that a relay could carry.
  EXPECT_EQ(static_cast<ProxyServer*>(client->proxy_)->localName(), "");
  stopService("mute");
}

// ---------------------------------------------------------------- stop

TEST(ProxyStartup, DeinitOfNoProxyOnlyLogs) {
  LogCapture capture;
  proxy_deinit(nullptr);
  std::vector<Received> got = LogCapture::take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, PLOM_MSG_LOG);
  // The expected line has no "id##" part, since without a proxy there is no client to name.
  EXPECT_TRUE(matchesWithNumber(afterStamp(got[0].text), "[ERR][proxy_deinit][", "]:proxy server is invalid\n"))
      << got[0].text;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect is completed by the kernel for any listening socket and refused at once
  // without one. The result therefore tells whether the listener exists, not whether a thread
  // serves it.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

TEST(ProxyStartup, TcpDetectionMakesATcpPeerReady) {
  testpeer::StunServer* stun = sharedStun();
  ASSERT_NE(stun, nullptr);
  LogCapture capture;
  std::vector<Received> seen;
  app_config_t config = stunConfig(*stun);
  config.type = 2;
  ASSERT_EQ(startService("tcp", kProduct, kDevice, config), 0);
  ASSERT_TRUE(waitForMessage(&seen, "tcp", PLOM_MSG_READY, kReadyWaitMs)) << dumpLines(logLines(seen));
  const std::string name = static_cast<ProxyServer*>(clientOf("tcp")->proxy_)->localName();
  EXPECT_EQ(p2p::net::Peer::protocolOf(name), 1) << name;
  EXPECT_TRUE(hasClientLine(logLines(seen), "tcp",
                            "got APP tcp peername " + plomRedacted(name) + ", agent=" + stun->primary()))
      << dumpLines(logLines(seen));
  {
    std::lock_guard<std::mutex> lock(dnsMutex);
    ASSERT_FALSE(sg_stun_tcp_servers.empty());
    EXPECT_EQ(sg_stun_tcp_servers.front().toString(), stun->primary());
  }
  stopService("tcp");
}

TEST(ProxyStartup, TcpStopBeforeReadyStillTearsTheProxyDown) {
  // A server that never answers: the own peer is not ready when the client stops.
  testpeer::StunServer silent;
  testpeer::StunServer::Options opt;
  opt.mode = "silent";
  ASSERT_TRUE(silent.start(opt));
  LogCapture capture;
  app_config_t config = stunConfig(silent);
  config.type = 2;
  ASSERT_EQ(startService("early", kProduct, kDevice, config), 0);
  // Asked for while the client is still running; the number is needed again after the stop.
  const int port = getLanProxyPort("early");
  ASSERT_GT(port, 0);
  // Without this check, the refusal after the stop could just as well mean that the proxy never
  // listened.
  EXPECT_TRUE(accepting(port));
  stopService("early");
  // The listener went with the thread's HTTP and network modules.
  EXPECT_FALSE(accepting(port));
}

TEST(ProxyStartup, StopServiceJoinsTheProxyThread) {
  testpeer::StunServer* stun = sharedStun();
  ASSERT_NE(stun, nullptr);
  LogCapture capture;
  // A thread left over from an earlier case would spoil the counts below, so the test ends here if
  // there is one.
  ASSERT_EQ(threadsNamed("TalvoP2PModule"), 0);
  ASSERT_EQ(startService("gone", kProduct, kDevice, stunConfig(*stun)), 0);
  EXPECT_EQ(threadsNamed("TalvoP2PModule"), 1);
  stopService("gone");
  // Checked right after the return, without waiting: stopService has to join the thread, not just
  // tell it to end.
  EXPECT_EQ(threadsNamed("TalvoP2PModule"), 0);
  std::lock_guard<std::mutex> lock(mapMutex);
  EXPECT_EQ(AppClientMap.count("gone"), 0u);
}

}  // namespace
