/*
 * Drives the client interface from start to stop: argument checks with their codes and log lines,
 * the readiness gate, device information, service URLs, LAN clients, cloud credentials and
 * synchronous commands. The fixture uses a shared loopback STUN server, gathers messages through
 * LogCapture and stops the ids in use after each test. Tests also look behind the interface,
 * finding a client in AppClientMap and reading its fields and URL builders directly. Readiness
 * comes from the proxy's own detection, so tests that wait for it are skipped when this process's
 * server list does not reach the loopback server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackStun.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "app_interface/req_cloudAPI.h"

namespace {

// A device of product "PRODX1" named "cam-0001" whose peer name is
// "VojwgN0k9W3qOl" (UDP/IPv4, agent and outer both 127.0.0.1:9, so nothing
// the proxy does for it leaves the loopback); the cipher text made with
// python3 hmac and `openssl enc -aes-128-ctr` (key/iv the two halves of the
// hex HMAC-MD5), bytes swapped in pairs, then Base64.
const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kPeer[] = "VojwgN0k9W3qOl";
const char kCipher[] = "G+ZFLd/lOX7JKTqKn28=";
// The same device information for "PPCS-017843-TKRNL", which decrypts but
// is no peer name.
const char kBadNameCipher[] = "JOBhBKGvZX+qKGaKuHTSjBU=";
// An upper bound for a wait, not a delay: the waits end as soon as the message is there.
constexpr int kReadyWaitMs = 20000;

// Compares only the tag at the start and ":text\n" at the end, so the function name and line
// number between them may change. The "[ERR]" tag and the text "invalid params" match
// "[ERR][setStunServerToPlom][12]:invalid params\n". The length check comes before the
// subtraction, which would wrap for a line shorter than the text.
bool logged(const std::vector<std::string>& lines, const std::string& tag, const std::string& text) {
  for (const std::string& l : lines) {
    std::string m = afterStamp(l);
    if (m.compare(0, tag.size(), tag) == 0 && m.size() >= text.size() + 2 &&
        m.compare(m.size() - text.size() - 2, text.size() + 2, ":" + text + "\n") == 0)
      return true;
  }
  return false;
}

std::string dump(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l;
  return out;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection for a listening socket, so this does not depend on the
  // proxy having called accept yet.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A loopback port that was bound and released: nothing listens there.
uint16_t closedPort() {
  // Stays 0 if a step fails, which the caller checks. Binding to port 0 lets the kernel choose,
  // and getsockname tells which port it was.
  uint16_t closed = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0)
    closed = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return closed;
}

// Runs `body` on a thread of its own inside a new network namespace whose
// only ephemeral port is taken, so nothing started from there (threads
// inherit the namespace) can bind a port of its own. Needs root; the
// namespace goes with the thread. Returns why it could not, or "".
std::string withoutFreePorts(const std::function<void()>& body) {
  std::string why;
  // unshare moves only the calling thread into the new namespace, so the rest of the test process
  // keeps its network.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      // The range is a single port, 40000. The file closes at the end of this block, so the
      // setting is written out before the sockets below are bound.
      range << "40000 40000\n";
    }
    int taken = socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off, the one IPv6 wildcard socket holds the port for IPv4 as well.
    int off = 0;
    setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(40000);
    if (taken < 0 || bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(taken, 1) != 0) {
      why = std::string("cannot take the namespace's only port: ") + std::strerror(errno);
    } else {
      // The namespace must really have no port left, for either family.
      int probe = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      // Port 0 asks for any free port, so success here means the set-up did not work and body must
      // not run.
      if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0)
        why = "the namespace still hands out ports";
      if (probe >= 0) close(probe);
      if (why.empty()) body();
    }
    // Closed only after body has returned, as the port has to stay taken while the client starts.
    if (taken >= 0) close(taken);
  });
  // The thread uses why and body by reference, so it must end before this function returns.
  t.join();
  return why;
}

class ClientInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr) << "cannot start the loopback STUN server";
    // The server is shared between tests and one of them silences it, so each test sets the normal
    // mode before it starts.
    ASSERT_TRUE(stun_->mode("normal"));
  }
  void TearDown() override {
    // Covers every id the tests start, whether or not this test did, so a failed assertion leaves
    // no client behind for the next one.
    for (const char* id : {"cam", "lan", "cam2"}) stopService(id);
    // TearDown also runs when SetUp's assertions failed, so the pointer may be null.
    if (stun_) stun_->mode("normal");
  }
  // The lock covers only the lookup. The pointer is for use until the id is stopped, after which a
  // new lookup is needed.
  static AppPlomClient* client(const char* id) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = AppClientMap.find(id);
    return it == AppClientMap.end() ? nullptr : it->second;
  }
  // Null both for an unknown client and for a client without a proxy.
  static ProxyServer* proxy(const char* id) {
    AppPlomClient* c = client(id);
    return c ? static_cast<ProxyServer*>(c->proxy_) : nullptr;
  }
  int start(const char* id) { return startService(id, kProduct, kDevice, stunConfig(*stun_)); }
  // Detection of this process can only answer when its list names our server.
  bool canBecomeReady() const { return listReaches(*stun_); }
  // The real 1004 of the proxy's detection, within a bound.
  bool waitReady(const char* id) { return waitForMessage(&seen_, id, PLOM_MSG_READY, kReadyWaitMs); }
  testpeer::StunServer* stun_ = nullptr;
  LogCapture capture_;
  // What the waits gathered, kept for checks of the message texts and for the output of a failure.
  // LogCapture::clear does not empty it.
  std::vector<Received> seen_;
};

TEST_F(ClientInterface, BadInputGetsItsCodeAndLine) {
  uint8_t byte = 1;
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  struct Case {
    const char* what;
    // The wide return type lets codes, sizes and ports share one table. Calls that return a
    // pointer are folded to 0 for null and 1 for anything else.
    std::function<long long()> call;
    // Missing arguments mostly give -1000 and a client that is not running -1012. Some calls
    // answer 0 in either case, so there the log line is the only sign of the refusal.
    long long code;
    const char* line;
  } cases[] = {
      {"start null id", [] { return startService(nullptr, kProduct, kDevice, app_config_t{}); }, -1000,
       "please set id"},
      {"start empty id", [] { return startService("", kProduct, kDevice, app_config_t{}); }, -1000, "please set id"},
      {"start no product", [] { return startService("cam", "", kDevice, app_config_t{}); }, -1000,
       "please set device info"},
      {"start no device", [] { return startService("cam", kProduct, nullptr, app_config_t{}); }, -1000,
       "please set device info"},
      {"lan no ip", [] { return startLanService("lan", kProduct, kDevice, "", "8000"); }, -1000,
       "please set device info"},
      {"lan no port", [] { return startLanService("lan", kProduct, kDevice, "1.2.3.4", nullptr); }, -1000,
       "please set device info"},
      {"info null id", [] { return setDevicePlomInfo(nullptr, "PLOMx"); }, -1000, "please set id"},
      {"info not running", [] { return setDevicePlomInfo("cam", "PLOMx"); }, 0,
       "p2p service is not running with id:cam, please run it first"},
      {"send null data", [] { return dataSend("cam", nullptr, 4); }, -1000, "dataSend error:invalid params"},
      {"send zero len", [&] { return dataSend("cam", &byte, 0); }, -1000, "dataSend error:invalid params"},
      {"send not running", [&] { return dataSend("cam", &byte, 1); }, -1012,
       "p2p service is not running with id:cam, please run it first"},
      {"voice no id", [] { return runSendService("", "", true); }, 0, "please set id"},
      {"stream not running", [] { return startAvRecvService("cam", "", true); }, 0,
       "p2p service is not running with id:cam, please run it first"},
      {"stop stream no id", [] { return stopAvRecvService(nullptr, nullptr); }, -1000, "please set id"},
      {"stop voice not running", [] { return stopSendService("cam", nullptr); }, -1012,
       "p2p service is not running with id:cam, please run it first"},
      {"command null", [&] { return postCommandRequestSync("cam", nullptr, 1, &reply, &replyLen, 0); }, -1000,
       "please set command"},
      {"command zero len", [&] { return postCommandRequestSync("cam", &byte, 0, &reply, &replyLen, 0); }, -1000,
       "please set command"},
      {"command null reply", [&] { return postCommandRequestSync("cam", &byte, 1, nullptr, &replyLen, 0); }, -1000,
       "please set command"},
      {"command null len", [&] { return postCommandRequestSync("cam", &byte, 1, &reply, nullptr, 0); }, -1000,
       "please set command"},
      {"command not running", [&] { return postCommandRequestSync("cam", &byte, 1, &reply, &replyLen, 0); }, -1012,
       "p2p service is not running with id:cam, please run it first"},
      {"link mode not running", [] { return getStreamLinkMode("cam"); }, 0,
       "p2p service is not running with id:cam, please run it first"},
      {"buf size not running", [] { return getStreamBufSize("cam"); }, 0,
       "p2p service is not running with id:cam, please run it first"},
      {"flv no id", [] { return delegateHttpFlv("") == nullptr ? 0 : 1; }, 0, "please set id"},
      {"lan url not running", [] { return getLanUrl("cam") == nullptr ? 0 : 1; }, 0,
       "p2p service is not running with id:cam, please run it first"},
      {"proxy port no id", [] { return getLanProxyPort(nullptr); }, 0, "please set id"},
  };
  for (auto& c : cases) {
    // Cleared for each row, so a line left by an earlier call cannot satisfy this one.
    LogCapture::clear();
    EXPECT_EQ(c.call(), c.code) << c.what;
    auto lines = LogCapture::lines();
    EXPECT_TRUE(logged(lines, "[ERR]", c.line)) << c.what << "\n" << dump(lines);
  }
  // The refused commands must leave both outputs as the caller set them.
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
  std::lock_guard<std::mutex> lock(mapMutex);
  // None of the refused starts may leave an entry, or a later start with that id would be told it
  // is already running.
  EXPECT_TRUE(AppClientMap.empty());
}

TEST_F(ClientInterface, StartTwiceIsRefusedUntilStopped) {
  ASSERT_EQ(start("cam"), 0);
  LogCapture::clear();
  EXPECT_EQ(start("cam"), -1011);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "p2p service is running with id:cam, please stop it first"));
  ASSERT_NE(client("cam"), nullptr);
  // Read before the stop, because the client cannot be asked for its port afterwards.
  const uint16_t port = client("cam")->port_.load();
  ASSERT_NE(port, 0);
  EXPECT_EQ(getLanProxyPort("cam"), port);
  // The refused start left the first proxy alone: it still listens.
  EXPECT_TRUE(accepts(port));
  stopService("cam");
  EXPECT_EQ(client("cam"), nullptr);
  // The listener must be gone by the time stopService returns, not some time later.
  EXPECT_FALSE(accepts(port)) << "the stopped proxy still listens on " << port;
  // The id is free again after the stop, and the new client gets a listener of its own.
  EXPECT_EQ(start("cam"), 0);
  EXPECT_TRUE(accepts(client("cam")->port_.load()));
}

// A proxy that cannot bind its listener does not start. (A proxy handle
// without a port, the -1016 path, cannot be had from the real start-up: it
// returns a handle only together with its port.)
TEST_F(ClientInterface, ProxyThatCannotListenRemovesTheClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int rc = 0;
  std::string why = withoutFreePorts([&] { rc = start("cam"); });
  // Checked before rc: if the namespace could not be set up, the start never ran and rc is still
  // its initial 0.
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(rc, -1002);
  auto lines = LogCapture::lines();
  // One failure is reported three times, by the listener, by the proxy service and by the client's
  // start, and each of the lines is expected.
  EXPECT_TRUE(logged(lines, "[ERR]", "proxy listen failed!")) << dump(lines);
  EXPECT_TRUE(logged(lines, "[ERR]", "[Video SDK State]:create proxy service failed")) << dump(lines);
  EXPECT_TRUE(logged(lines, "[ERR]", "start proxy error")) << dump(lines);
  EXPECT_EQ(client("cam"), nullptr);
  // Nothing of the failed start stays in the way of the next one.
  ASSERT_EQ(start("cam"), 0);
  EXPECT_TRUE(accepts(client("cam")->port_.load()));
}

TEST_F(ClientInterface, DeviceInformationIsCheckedAndDecrypted) {
  ASSERT_EQ(start("cam"), 0);
  ProxyServer* srv = proxy("cam");
  ASSERT_NE(srv, nullptr);
  // The information is the prefix "PLOM", the Base64 cipher text and, optionally, "%" with the
  // device's version.
  std::string good = std::string("PLOM") + kCipher;
  // 61 characters after the prefix are one of the lengths the text cipher refuses to decrypt.
  std::string long61 = "PLOM" + std::string(61, 'A');
  // Each row fails at a different stage: the version gives -1007, the prefix -1014 and the
  // decryption -1015. The last row passes all of these and gets 1, because the proxy does not take
  // the name.
  struct {
    std::string info;
    int code;
    const char* line;  // error line, or null
    const char* proxyName;  // the name the proxy took, or null for none
  } cases[] = {
      {good, 0, nullptr, kPeer},
      {good + "%2.4.0", 0, nullptr, kPeer},
      {good + "%3.1.0", 0, nullptr, kPeer},
      {good + "%2.3.9", -1007, "The plom_device_sdk is low, Please upgrade the device version to at least 2.4.1",
       nullptr},
      {good + "%1.9", -1007, nullptr, nullptr},
      {"X" + good, -1014, nullptr, nullptr},
      {long61, -1015, "decrypt plom_info error", nullptr},
      {"PLOM!!!!", -1015, "decrypt plom_info error", nullptr},
      // Decrypts, but the proxy refuses what is no peer name.
      {std::string("PLOM") + kBadNameCipher, 1, "remote plominfo is invalid", nullptr},
  };
  for (auto& c : cases) {
    // Emptied before each row, so a name found afterwards was set by this call and not by an
    // earlier row.
    srv->setRemoteName("");
    LogCapture::clear();
    EXPECT_EQ(setDevicePlomInfo("cam", c.info.c_str()), c.code) << c.info;
    auto lines = LogCapture::lines();
    if (c.line) {
      EXPECT_TRUE(logged(lines, "[ERR]", c.line)) << c.info << "\n" << dump(lines);
    }
    if (c.code == 0) {
      EXPECT_STREQ(client("cam")->peerName_, kPeer) << c.info;
    }
    // A refused row must leave the proxy without a name, which is compared as the empty string.
    EXPECT_EQ(srv->remoteName(), c.proxyName ? c.proxyName : "") << c.info;
  }
}

TEST(ClientVersion, ComparesTheFirstTwoNumbers) {
  // The third number does not count, so 2.4.0 equals 2.4.1 while 2.3.9 is lower. "10.1" is above
  // "9.9", which shows a comparison of numbers rather than of text. A missing second number, as in
  // "2", makes no difference, and letters compare equal to zeros.
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"2.4.0", "2.4.1", 0}, {"2.4.9", "2.4.1", 0}, {"2.3.9", "2.4.1", -1}, {"1.9", "2.4.1", -1},
               {"3.0", "2.4.1", 1},   {"2", "2.4.1", 0},     {"x.y", "0.0", 0},     {"10.1", "9.9", 1}};
  for (auto& c : cases) {
    int r = plomCompareVersion(c.a, c.b);
    // Reduces any result to -1, 0 or 1, since only the sign is promised: 5 becomes 1 and -3
    // becomes -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(ClientInterface, GateHoldsServicesUntilReady) {
  if (!canBecomeReady()) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  // A silent server holds the detection back until the gate has been seen.
  ASSERT_TRUE(stun_->mode("silent"));
  ASSERT_EQ(start("cam"), 0);
  const uint16_t port = client("cam")->port_.load();
  LogCapture::clear();
  // The call answers 0 although no service was started, so the log line and the absent AudioStream
  // entry are what prove the gate held.
  EXPECT_EQ(runSendService("cam", "", true), 0);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "p2p detect is not ready, state:0"));
  EXPECT_FALSE(client("cam")->_has_service("AudioStream"));
  uint8_t byte = 1;
  // dataSend does report the gate in its code, with -1010, unlike the call above.
  EXPECT_EQ(dataSend("cam", &byte, 1), -1010);
  EXPECT_EQ(delegateHttpFlv("cam"), nullptr);
  // The gate only logs here; no stream has found a path and no voice waits.
  EXPECT_EQ(getStreamLinkMode("cam"), 0);
  EXPECT_EQ(getStreamBufSize("cam"), 0);

  // The server answers from here on, so the detection that was held back can finish.
  ASSERT_TRUE(stun_->mode("normal"));
  ASSERT_TRUE(waitReady("cam")) << dump(logLines(seen_));
  bool ready = false;
  // Searches everything gathered, since other messages may stand before or after the one wanted.
  for (auto& m : seen_)
    if (m.type == PLOM_MSG_READY && m.id == "cam" && m.text == "{\"mode\":\"ready\"}") ready = true;
  EXPECT_TRUE(ready);
  // State 0 was logged while the detection was running; 1 means ready and 2, at the end of this
  // test, failed.
  EXPECT_EQ(client("cam")->state_.load(), 1u);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/app.ombo/plom.ombo/";
  EXPECT_EQ(delegateHttpFlv("cam") ? std::string(delegateHttpFlv("cam")) : std::string("(null)"), base);
  EXPECT_EQ(getLanProxyPort("cam"), port);
  EXPECT_TRUE(accepts(port));

  EXPECT_EQ(runSendService("cam", "a=1", false), 0);
  // Without encryption the URL carries "_crypto=off" where an encrypted service would carry a
  // token. The app's own parameters come first.
  EXPECT_EQ(client("cam")->_service_url("AudioStream"), base + "voice?a=1&_crypto=off");
  // Without the device's information the proxy answers at once: the voice
  // request completes, and the service stays without one.
  ASSERT_TRUE(waitForMessage(&seen_, "cam", PLOM_MSG_SERVICE_END, kReadyWaitMs)) << dump(logLines(seen_));
  for (auto& m : seen_)
    if (m.type == PLOM_MSG_SERVICE_END) {
      EXPECT_EQ(m.text, "{\"errormsg\":\"complete\", \"errorcode\":2000}");
    }
  LogCapture::clear();
  // The gate is open now, so the refusal is a different one: -1003 instead of the earlier -1010.
  EXPECT_EQ(dataSend("cam", &byte, 1), -1003);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "application is invalid"));
  EXPECT_EQ(stopSendService("cam", nullptr), 0);
  // The first stop removed the service, so the second finds none and gives -1019. The stream below
  // was never started and gives the same code.
  EXPECT_EQ(stopSendService("cam", nullptr), -1019);
  EXPECT_EQ(stopAvRecvService("cam", nullptr), -1019);

  // The event is handed in directly, so the failed state needs no server that fails.
  plomLinkEventNotify("cam", PLOM_EVENT_FAILED, kEventFailed);
  EXPECT_EQ(client("cam")->state_.load(), 2u);
}

TEST_F(ClientInterface, ServiceUrlsCarryTokenOrCryptoSwitch) {
  if (!canBecomeReady()) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  ASSERT_EQ(start("cam"), 0);
  // Given before readiness, so that the heartbeat can start once both are there.
  ASSERT_EQ(setDevicePlomInfo("cam", (std::string("PLOM") + kCipher).c_str()), 0);
  ASSERT_TRUE(waitReady("cam")) << dump(logLines(seen_));
  AppPlomClient* c = client("cam");
  // Readiness with a known device starts the heartbeat (whichever came first).
  const std::string hb = c->_service_url("HeartBeat");
  const std::string base = "http://127.0.0.1:" + std::to_string(c->port_.load()) + "/app.ombo/plom.ombo";
  // The token differs from run to run, so only the text before it is compared, and the rest must
  // be digits.
  auto endsWithDigits = [](const std::string& url, const std::string& head) {
    // The size must be greater than the head's, because an empty rest would also pass the search
    // for a character that is no digit.
    return url.compare(0, head.size(), head) == 0 && url.size() > head.size() &&
           url.find_first_not_of("0123456789", head.size()) == std::string::npos;
  };
  EXPECT_TRUE(endsWithDigits(hb, base + "/keepalive?&_token=")) << hb;
  ASSERT_EQ(runSendService("cam", "x=2", true), 0);
  const std::string voice = c->_service_url("AudioStream");
  EXPECT_TRUE(endsWithDigits(voice, base + "/voice?x=2&_token=")) << voice;
  // The encrypted voice service needs a cipher for the data the app sends later; the last argument
  // of runSendService asked for it.
  EXPECT_NE(c->voiceCipher_, nullptr);
  ASSERT_EQ(startAvRecvService("cam", "q=1", false), 0);
  // Encryption is chosen for each service: this stream goes without it while the voice service of
  // the same client keeps its token.
  EXPECT_EQ(c->_service_url("VideoStream"), base + "/ipc.flv?q=1&_crypto=off");
  EXPECT_EQ(stopAvRecvService("cam", nullptr), 0);
  EXPECT_EQ(stopAvRecvService("cam", nullptr), -1019);
  // An empty token leaves the URL ending in "_token=", and the added "1" supplies the digit that
  // the helper demands.
  EXPECT_TRUE(endsWithDigits(c->_command_url("") + "1", base + "/command?_token="));
}

TEST_F(ClientInterface, LanClientIsReadyAndUsesTheDeviceAddress) {
  ASSERT_EQ(startLanService("lan", kProduct, kDevice, "127.0.0.9", "8000"), 0);
  AppPlomClient* c = client("lan");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->peerName_, "local_127.0.0.9:8000");
  // Ready straight after the start, with no wait: the address is given, so there is nothing to
  // detect.
  EXPECT_EQ(c->state_.load(), 1u);
  ASSERT_NE(c->port_.load(), 0);
  EXPECT_EQ(getLanProxyPort("lan"), c->port_.load());
  const char* lan = getLanUrl("lan");
  EXPECT_STREQ(lan, "http://127.0.0.9:8000/plom.ombo/");
  EXPECT_EQ(c->_stream_url("", true), "http://127.0.0.9:8000/plom.ombo/ipc.flv?_protocol=tcp&");
  // The device posts its feedback to the proxy's real port; the app's own
  // query text follows it as a key of its own.
  const std::string voice = "http://127.0.0.9:8000/plom.ombo/voice?_protocol=tcp&_port=" + std::to_string(c->port_.load());
  // Null and empty parameters both add nothing, and a null token turns into "_crypto=off". With
  // parameters, the app's text stands between the port and the token.
  struct {
    const char* params;
    const char* token;
    std::string url;
  } voices[] = {
      {"", nullptr, voice + "&_crypto=off"},
      {nullptr, "77", voice + "&_token=77"},
      {"a=1", nullptr, voice + "&a=1&_crypto=off"},
      {"a=1&b=2", "77", voice + "&a=1&b=2&_token=77"},
  };
  // A null text is printed as "(null)", since it must not be streamed as a string.
  for (auto& v : voices) EXPECT_EQ(c->_voice_url(v.params, v.token), v.url) << (v.params ? v.params : "(null)");
  EXPECT_EQ(c->_command_url("5"), "http://127.0.0.9:8000/plom.ombo/command?_protocol=tcp&_token=5");
  // A LAN client has a listening proxy as well, which is the port named in the voice URL.
  EXPECT_TRUE(accepts(c->port_.load()));
}

TEST_F(ClientInterface, LinkEventsOfAStoppingClientOnlyLog) {
  ASSERT_EQ(start("cam"), 0);
  // Imitates a client that is being stopped but is still in the map, a state that is hard to hit
  // by timing.
  client("cam")->started_.store(0);
  LogCapture::clear();
  plomLinkEventNotify("cam", PLOM_EVENT_END_STREAM, kEventEndStream);
  plomLinkEventNotify("cam", PLOM_EVENT_REFUSE, kEventRefuse);
  // A value outside the enumeration, to reach the branch for unknown events.
  plomLinkEventNotify("cam", static_cast<_plom_event_t>(-9), "x");
  plomLinkEventNotify("nobody", PLOM_EVENT_READY, kEventReady);
  std::vector<std::string> lines;
  std::set<int> types;
  // take() also gives the type of each message, which is needed to tell what went to the app from
  // what was merely logged.
  for (auto& m : LogCapture::take()) {
    types.insert(m.type);
    if (m.type == PLOM_MSG_LOG) lines.push_back(m.text);
  }
  // The end of the stream is kept from the app and only logged, while a refusal by the device is
  // still passed on.
  EXPECT_FALSE(types.count(PLOM_MSG_END_STREAM));
  EXPECT_TRUE(types.count(PLOM_MSG_DEVICE_REFUSE));
  EXPECT_TRUE(logged(lines, "[INF]", "plom device is end stream"));
  EXPECT_TRUE(logged(lines, "[ERR]", "unknown event type -9"));
  EXPECT_TRUE(logged(lines, "[ERR]", "connot found p2p client with id:nobody"));
}

TEST_F(ClientInterface, RecordQuestionsSetTheSavePath) {
  // Static, because a lambda that becomes a plain function pointer cannot capture, and the
  // returned pointer has to stay valid after the handler returns.
  static std::string path(200, 'p');
  sg_msg_handle.store([](const char*, int type, const char*) -> const char* {
    if (type == PLOM_MSG_RECORD_ASK) return "1";
    if (type == PLOM_MSG_RECORD_PATH) return path.c_str();
    return nullptr;
  });
  ASSERT_EQ(start("cam"), 0);
  // 200 characters are offered and the first 127 are kept, so a longer path is cut and not
  // refused.
  EXPECT_EQ(std::string(client("cam")->savePath_), path.substr(0, 127));
}

TEST(ClientGlobals, UserIdStunServerAndStubs) {
  LogCapture capture;
  const char* a = getUserID();
  // Copied at once, because the next call writes its id into the same buffer, as the equal
  // pointers below show.
  std::string first = a;
  const char* b = getUserID();
  EXPECT_EQ(a, b);
  EXPECT_NE(first, std::string(b));
  for (const std::string& s : {first, std::string(b)}) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }

  // A null host, an empty host and port 0, each of which must leave exactly one line.
  for (auto bad : {std::make_pair((const char*)nullptr, 3478), std::make_pair("", 3478), std::make_pair("h", 0)}) {
    LogCapture::clear();
    setStunServerToPlom(bad.first, static_cast<uint16_t>(bad.second));
    auto lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matchesWithNumber(afterStamp(lines[0]), "[ERR][setStunServerToPlom][", "]:invalid params\n"))
        << lines[0];
  }
  LogCapture::clear();
  // A host name of 300 characters is taken without a complaint.
  setStunServerToPlom(std::string(300, 'h').c_str(), 3478);
  EXPECT_TRUE(LogCapture::lines().empty());

  char* reply = nullptr;
  EXPECT_EQ(getCommandRequestWithSync(nullptr, nullptr, &reply, nullptr, 0), 0);
  EXPECT_EQ(getCommandRequestWithAsync("x", nullptr), 0);
  EXPECT_EQ(postCommandRequestWithAsync(nullptr, nullptr, 0), -1);
}


// The app may free or reuse its credential texts once the call returned.
TEST(ClientCloud, CredentialsAreCopiedWhenSet) {
  LogCapture capture;
  const std::string id = "AKIDexample123", key = "s3cr3t/Key+abc", url = "https://iot.example-cloud.test";
  setCloudApiUrl(url);
  std::string authorization;
  long timestamp = 0;
  // Stands in for the network: it notes what would have been posted and returns -1, so the request
  // ends here.
  setCloudSender(CloudSender([&](const CloudPost& p, char* out, int len) {
    authorization = p.authorization;
    timestamp = p.timestamp;
    std::snprintf(out, static_cast<size_t>(len), "%s", "");
    return -1;
  }));
  char* appId = strdup(id.c_str());
  char* appKey = strdup(key.c_str());
  ASSERT_EQ(setSkarroApiCred(appId, appKey), 0);
  // Overwritten before being freed, so a pointer kept by the library would show up as wrong text,
  // where freed memory might still hold the old one.
  std::memset(appId, 'X', id.size());
  std::memset(appKey, 'Y', key.size());
  std::free(appId);
  std::free(appKey);
  char out[64];
  requestPLOMInfo("cam", kProduct, kDevice, kPlomInfoKey, out, sizeof(out));
  char want[512];
  // The signature depends on the time, so the expected one is computed from the original texts and
  // the timestamp the sender saw.
  ASSERT_GT(_calc_skarro_api_auth(want, sizeof(want), id.c_str(), key.c_str(), timestamp, url.c_str(),
                                  cloudRequestPayload(kProduct, kDevice).c_str(), kCloudService),
            0);
  EXPECT_EQ(authorization, want);
  // The sender refers to this test's local variables and must be replaced before they go. The URL
  // and credentials are global too and are emptied for later tests.
  setCloudSender(CloudSender());
  setCloudApiUrl("");
  setSkarroApiCred("", "");
}

// The command goes to a device on the local network (the LAN form of the
// command URL names the device itself), which deciphers it and answers in
// kind under the same token.
TEST_F(ClientInterface, SyncCommandReachesTheDeviceAndDecryptsItsReply) {
  TalvoDevice device;
  TalvoDevice::Options o;
  o.server = stun_->primary();
  ASSERT_TRUE(device.start(o)) << device.log();
  // The port is only known once the device has started, so the client is started after it.
  ASSERT_EQ(startLanService("lan", kProduct, kDevice, "127.0.0.1", std::to_string(device.lanPort()).c_str()), 0);
  const std::string command = "{\"cmd\":\"ptz\",\"dir\":3}";
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  ASSERT_EQ(postCommandRequestSync("lan", reinterpret_cast<const uint8_t*>(command.data()), command.size(), &reply,
                                   &replyLen, 5000000),
            0);
  ASSERT_NE(reply, nullptr);
  // The reply repeats the command and its length. The 21 stands here and again in the device's log
  // below, so a change of the command has to change both.
  const std::string want = "{\"code\":0,\"msg\":\"ok\",\"product\":\"PRODX1\",\"device\":\"cam-0001\",\"length\":21,"
                           "\"command\":" + command + "}";
  // Read as a C string, so this also checks that a terminator follows the reply; replyLen does not
  // count it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply)), want);
  EXPECT_EQ(replyLen, want.size());
  // The reply belongs to the caller and was allocated as an array.
  delete[] reply;
  // Exactly one entry shows that the device could decipher the command and that it was not sent
  // twice.
  EXPECT_EQ(device.count("21 bytes (deciphered): " + command), 1u) << device.log();
}

TEST_F(ClientInterface, SyncCommandToAClosedPortFails) {
  uint16_t closed = closedPort();
  ASSERT_NE(closed, 0);
  ASSERT_EQ(startLanService("lan", kProduct, kDevice, "127.0.0.1", std::to_string(closed).c_str()), 0);
  uint8_t byte = 7;
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  // The start succeeds because it does not contact the device; the closed port only shows when the
  // command is sent.
  EXPECT_EQ(postCommandRequestSync("lan", &byte, 1, &reply, &replyLen, 3000000), -1006);
  // A failed command hands out no buffer, so there is nothing to free.
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
}

}  // namespace
