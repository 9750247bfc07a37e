// The local proxy: stream relay against a stand-in device on loopback, the
// device feedback route, who may use which route, the query parser, reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "LogCapture.h"
#include "app_interface/http-proxy.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "http/Hub.h"
#include "http/IListener.h"
#include "http/module.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"
#include "net/module.h"

namespace {

const char kRemote[] = "b0r9SheXcd3tHpu7";    // a valid UDP/IPv4 peer name
const char kLocal[] = "6RD9g73rori2mdFI4n";   // a valid TCP/IPv4 peer name
// The script plays two roles: with a port file, peer name, log file and size it is the device
// server, and with "crypt token name" it is a filter that ciphers stdin to stdout, from which
// tests get their expected bytes.
const std::string kScript = std::string(TEST_SOURCE_DIR) + "/tests/app_interface/proxy_device.py";

// The pid keeps test processes running side by side apart. Within one process the same name gives
// the same path, so files must be removed before a later test reuses them.
std::string tmpPath(const std::string& name) {
  return "/tmp/proxytest." + std::to_string(getpid()) + "." + name;
}

// A file that can't be opened reads as an empty string. startDevice() takes that as "not ready
// yet", and the tests take an empty device log as "no request arrived".
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Output of a shell command (binary-safe).
std::string run(const std::string& cmd) {
  // Blocks until the command closes its output, and drops its exit status. A command that talks to
  // the proxy has to go through serve() instead, since nothing would turn the event loop here.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A 9-byte FLV head, then bytes 3, 10, 17 and so on modulo 251. As 251 is prime the sequence
// repeats only after 251 bytes, so a block lost or shifted by a power of two shows up as a
// mismatch. For n below 9 the head itself is cut.
std::string pattern(size_t n) {
  // The explicit length matters: the literal holds zero bytes, and the plain constructor would
  // stop at the first one.
  std::string head("FLV\x01\x05\x00\x00\x00\x09", 9);
  std::string s = head;
  for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>((i * 7 + 3) % 251);
  s.resize(n);
  return s;
}

// The device's upstream stand-in: a tcp stream whose connection goes to the
// local device server whatever the request's host.
int gDevicePort = 0;
// The factory SetUp registers under "devtcp". It reads gDevicePort when a stream is made, not when
// it is registered, so a test may start the device or change the port after SetUp.
p2p::http::IStream* deviceStream() {
  auto* s = p2p::http::tcp::Stream::create();
  auto* c = p2p::http::tcp::Connection::create();
  c->setUrl("http://127.0.0.1:" + std::to_string(gDevicePort) + "/");
  c->prepare();
  s->setConnection(c);
  return s;
}

std::vector<data_report_t> gReports;
std::vector<std::string> gReportText;
// Flattens each report to "type|status|id|code" during the call, with a null field becoming empty.
// A report without a type therefore starts with the bar, as in "|fail|<id>|200".
void onReport(const char*, data_report_t* r) {
  gReports.push_back(*r);
  gReportText.push_back(std::string(r->report_type ? r->report_type : "") + "|" + (r->status ? r->status : "") +
                        "|" + (r->unique_id ? r->unique_id : "") + "|" + std::to_string(r->err_code));
}

std::vector<std::pair<std::string, int>> gLinks;
void onLink(const char* id, _plom_event_t event, const char*) { gLinks.emplace_back(id, static_cast<int>(event)); }

// Counts only events raised for "cam-1", the client id that SetUp gives the proxy, so an event
// sent under another id does not satisfy a test.
bool hasLink(int event) {
  for (auto& l : gLinks)
    if (l.first == "cam-1" && l.second == event) return true;
  return false;
}

std::string gFeedbackSeen;
// Keeps the body as the application would receive it, after any deciphering. The reply is
// allocated by strdup and not freed here, so ownership passes to the caller. SetUp does not clear
// gFeedbackSeen.
char* onDeviceData(const char*, uint8_t* data, size_t len) {
  gFeedbackSeen.assign(reinterpret_cast<char*>(data), len);
  return strdup("reply from app");
}

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = p2p::SyncApplication::create();
    ASSERT_TRUE(app_);
    p2p::http::srvname::setMaster(kProxyServerName);
    p2p::http::init();
    proxy_ = ProxyServer::create();
    proxy_->setClientId("cam-1");
    proxy_->setRemoteName(kRemote);
    proxy_->setLocalName(kLocal);
    proxy_->setProductDevice("pid-1", "dev-1");
    proxy_->setPeerTransport("devtcp");
    proxy_->setLinkNotifier(&onLink);
    gLinks.clear();
    ASSERT_EQ(p2p::http::load(proxy_), 0);
    p2p::http::IStream::registerTransport("devtcp", &deviceStream);
    port_ = p2p::http::tcp::listen(0);
    ASSERT_GT(port_, 1);
    gReports.clear();
    gReportText.clear();
    sg_reportdata_handle.store(&onReport);
  }
  void TearDown() override {
    sg_reportdata_handle.store(nullptr);
    stopDevice();
    p2p::http::IStream::registerTransport("devtcp", nullptr);
    p2p::http::destroy();
    p2p::http::srvname::setMaster("");
    delete app_;
  }
  void startDevice(size_t size) { startDevice(std::to_string(size)); }
  // `body`: the stream's size, or a file whose bytes it is.
  void startDevice(const std::string& body) {
    portFile_ = tmpPath("port");
    logFile_ = tmpPath("log");
    std::remove(portFile_.c_str());
    std::remove(logFile_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", kScript.c_str(), portFile_.c_str(), kRemote, logFile_.c_str(), body.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(spinUntil([&] { return !readFile(portFile_).empty(); }, 10)) << "device did not start";
    gDevicePort = std::stoi(readFile(portFile_));
  }
  void stopDevice() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    std::remove(portFile_.c_str());
    std::remove(logFile_.c_str());
  }
  bool spinUntil(const std::function<bool()>& done, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(seconds)) return false;
      event_base_loop(p2p::kEngine, EVLOOP_NONBLOCK);
      usleep(1000);
    }
    return true;
  }
  // Runs a shell command while the loop serves it.
  std::string serve(const std::string& cmd, double seconds = 20) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread t([&] {
      out = run(cmd);
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, seconds)) << cmd;
    t.join();
    spinUntil([] { return false; }, 0.05);
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/app.ombo/" + kProxyVirtualHost; }
  // The device's log: one JSON line per request it got.
  std::string deviceLog() { return readFile(logFile_); }

  LogCapture quiet_;
  p2p::SyncApplication* app_ = nullptr;
  ProxyServer* proxy_ = nullptr;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string portFile_, logFile_;
};

// The cases fix these rules: a key without "=" is its own value, the last duplicate wins, only the
// first "?" and the first "=" split, and percent escapes stay encoded. Text without "?" is parsed
// as a query from its start, and an empty query gives one pair of empty strings.
TEST(ProxyParams, QueryParserTable) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"http://h/p?a=1&b&c=", {{"a", "1"}, {"b", "b"}, {"c", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"http://h/p?", {{"", ""}}},
      {"http://h/p?x=%41&y=a=b", {{"x", "%41"}, {"y", "a=b"}}},
      {"http://h/p?q=1?r=2", {{"q", "1?r=2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyServer::getParams(c.url), c.want) << c.url;
}

TEST(ProxyParams, SignatureIsHexMd5OfProductSlashDevice) {
  // printf 'pid-1/dev-1' | md5sum
  EXPECT_EQ(proxySignature("pid-1", "dev-1"), "21e7439778e9f70f846700354d089f99");
}

TEST_F(ProxyFixture, StreamRelayDeliversTheDecryptedBytes) {
  const size_t size = 300000;
  startDevice(size);
  const std::string record = tmpPath("record");
  FILE* rf = std::fopen(record.c_str(), "wb");
  ASSERT_NE(rf, nullptr);
  // While set, the relay also writes the deciphered bytes to this file. It has to be unset before
  // fclose, or the proxy would keep a pointer to a closed file.
  proxy_stream_file(proxy_, rf);
  std::string got = serve("curl -s --max-time 15 -H 'X-Forwarded-For: 10.0.0.2' '" + base() + "/ipc.flv?a=1'");
  proxy_stream_file(proxy_, nullptr);
  std::fclose(rf);
  ASSERT_EQ(got.size(), size);
  EXPECT_TRUE(got == pattern(size)) << "player bytes differ from the plain pattern";
  // The last piece of a fixed-length answer is recorded too.
  std::string recorded = readFile(record);
  std::remove(record.c_str());
  EXPECT_EQ(recorded.size(), size);
  EXPECT_TRUE(recorded == pattern(size)) << "record file differs from the plain pattern";
  std::string log = deviceLog();
  // The player's query comes first, then the proxy appends its token, its own peer name and the
  // signature.
  EXPECT_NE(log.find("\"path\": \"/" + std::string(kProxyVirtualHost) + "/ipc.flv?a=1&_token="), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("&_peername=") + kLocal + "&_sig="), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\"Host\": \"") + kRemote + ".ombo\""), std::string::npos) << log;
  // The proxy extends the player's list with its local name after a comma instead of replacing it.
  // curl sent no Range header, so the "bytes=0-" checked next is added by the proxy.
  EXPECT_NE(log.find(std::string("\"X-Forwarded-For\": \"10.0.0.2,") + kLocal + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Range\": \"bytes=0-\""), std::string::npos) << log;
  // The signature the device computed itself equals the one sent.
  size_t s = log.find("&_sig=");
  size_t own = log.find("\"sig\": \"");
  ASSERT_NE(s, std::string::npos);
  ASSERT_NE(own, std::string::npos);
  // The offsets skip the markers: "&_sig=" is 6 characters and the quoted "sig" key with its
  // opening quote is 8. 32 characters is the length of an MD5 in hex.
  EXPECT_EQ(log.substr(s + 6, 32), log.substr(own + 8, 32));
  size_t r = log.find("&req_id=");
  ASSERT_NE(r, std::string::npos);
  EXPECT_EQ(log.substr(r + 8, 32), proxy_->reqId());
  EXPECT_TRUE(proxy_->requests().empty());
  ASSERT_FALSE(gReportText.empty());
  // Even a complete relay ends with a "fail" report, because the end of the stream is what is
  // reported. The code beside it is still the device's HTTP status, 200.
  EXPECT_EQ(gReportText.back(), "|fail|" + proxy_->reqId() + "|200");
}

TEST_F(ProxyFixture, PlayersThatAskToCloseAreClosedAndHeadIsRefused) {
  const size_t size = 300000;
  startDevice(size);
  const std::string url = "'" + base() + "/ipc.flv?a=1'";
  const std::string head = tmpPath("head"), body = tmpPath("body");
  for (const char* how : {"--http1.0", "-H 'Connection: close'"}) {
    // The answer says it ends the connection, and it does: a second transfer connects anew.
    std::string connects = serve(std::string("curl -s --max-time 15 ") + how + " -D " + head + " -o " + body +
                                 " -o /dev/null -w '%{num_connects}' " + url + " " + url);
    EXPECT_EQ(connects, "11") << how;
    std::string h = readFile(head);
    EXPECT_NE(h.find("\r\nConnection: close\r\n"), std::string::npos) << how << "\n" << h;
    EXPECT_EQ(h.find("keep-alive"), std::string::npos) << how << "\n" << h;
    EXPECT_TRUE(readFile(body) == pattern(size)) << how;
  }
  std::remove(head.c_str());
  std::remove(body.c_str());
  EXPECT_EQ(serve("curl -s -I --max-time 5 -o /dev/null -w '%{http_code}' " + url, 10), "405");
  EXPECT_TRUE(proxy_->requests().empty());
}

TEST_F(ProxyFixture, APieceFollowedBySilenceReachesThePlayerWithoutTheRest) {
  // The relay holds small pieces back for larger writes; a live source that
  // pauses must not leave its last piece waiting for the next one.
  const size_t size = 5000;
  startDevice(size);
  // curl gives up after 1.5 s, while the device is still pausing, and returns what it has. Had the
  // proxy held back the first 1000 bytes, the result would be empty.
  std::string got = serve("curl -s --max-time 1.5 '" + base() + "/ipc.flv?pause=1'");
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(got == pattern(size).substr(0, 1000)) << "the first piece is not the deciphered pattern";
}

TEST_F(ProxyFixture, CipherIsDecidedByQueryKeysNotSubstrings) {
  const size_t size = 5000;
  startDevice(size);
  // Only a parsed key named _token or an exact _crypto value of "off" stops the proxy from
  // ciphering. "?x=_crypto=off" is key x with the value "_crypto=off", and "offline" is not "off",
  // so both still get a token.
  struct Case {
    const char* query;
    bool proxyToken;  // the proxy adds its own token and deciphers
  } cases[] = {
      {"?tag=my_token", true},
      {"?x=_crypto=off", true},
      {"?_crypto=offline", true},
      {"?_crypto=off", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Deleting the log between cases makes deviceLog() show only the current request; an earlier
    // token would otherwise satisfy the check.
    std::remove(logFile_.c_str());
    std::string got = serve("curl -s --max-time 15 '" + base() + "/ipc.flv" + c.query + "'");
    // The bytes are plain either way: the proxy deciphers what it asked for with its own token,
    // and with the cipher off the device sends them plain.
    EXPECT_TRUE(got == pattern(size)) << "player bytes differ from the plain pattern";
    EXPECT_EQ(deviceLog().find("&_token=") != std::string::npos, c.proxyToken) << deviceLog();
  }
}

TEST_F(ProxyFixture, HeaderNamesAreMatchedWithoutCase) {
  startDevice(100);
  const std::string host = "localhost:" + std::to_string(port_);
  serve("curl -s --max-time 15 -H 'host: " + host + "' -H 'range: bytes=5-' -H 'x-forwarded-for: 10.0.0.2' '" +
        base() + "/ipc.flv?a=1'");
  std::string log = deviceLog();
  EXPECT_NE(log.find(std::string("\"Host\": \"") + kRemote + ".ombo\""), std::string::npos) << log;
  EXPECT_EQ(log.find(host), std::string::npos) << log;
  EXPECT_NE(log.find("\"Range\": \"bytes=5-\""), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("\"X-Forwarded-For\": \"10.0.0.2,") + kLocal + "\""), std::string::npos) << log;
}

TEST_F(ProxyFixture, CipherOffOrTokenGivenPassesBytesUnchanged) {
  const size_t size = 5000;
  startDevice(size);
  std::string off = serve("curl -s --max-time 15 '" + base() + "/ipc.flv?a=1&_crypto=off'");
  EXPECT_TRUE(off == pattern(size));
  EXPECT_EQ(deviceLog().find("_token"), std::string::npos);
  // The device enciphers under the given token; the proxy must not touch it.
  std::string given = serve("curl -s --max-time 15 '" + base() + "/ipc.flv?_token=123'");
  std::string plainFile = tmpPath("plain");
  { std::ofstream(plainFile, std::ios::binary) << pattern(size); }
  // The expected ciphertext is computed separately from token 123 and the device's peer name, so
  // the check shows that the bytes are still enciphered and not merely different from the plain
  // pattern.
  std::string want = run("python3 " + kScript + " crypt 123 " + kRemote + " < " + plainFile);
  std::remove(plainFile.c_str());
  ASSERT_EQ(given.size(), size);
  EXPECT_TRUE(given == want);
  std::string log = deviceLog();
  EXPECT_EQ(log.find("_token=123&_token"), std::string::npos);
}

// A player that reads 16 KiB every 5 ms through a small socket buffer, so
// the kernel hides little of what the proxy holds for it.
struct SlowPlayer {
  // Progress is atomic because the test thread reads it while play() runs. The body is a plain
  // string and may be read only after the join.
  std::atomic<size_t> played{0};
  std::atomic<bool> done{false};
  std::string body;
  void play(int port, const std::string& path, size_t want) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 65536;
    // Set before connect, so that the window offered to the proxy is small from the start.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    timeval tv{20, 0};
    // A relay that stalls makes recv fail after 20 s, which ends the loop and lets the thread be
    // joined.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        send(fd, ask.data(), ask.size(), 0) == static_cast<ssize_t>(ask.size())) {
      std::string in;
      char buf[16384];
      size_t head = std::string::npos;
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // The blank line can arrive split over two reads, so the search covers all the data so
        // far. Once found, head is moved past its four characters and marks where the body begins.
        if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) head += 4;
        if (head != std::string::npos) {
          played = in.size() - head;
          if (played >= want) break;
          // At most 16 KiB per 5 ms: the 16 MiB answer takes at least 1024 reads, so over 5 s, far
          // slower than a device on loopback can send.
          usleep(5000);
        }
      }
      if (head != std::string::npos) body = in.substr(head);
    }
    close(fd);
    done = true;
  }
};

// A player slower than the device: the relay stops reading the upstream
// above its mark, so the proxy holds no more than that for the player and the
// upstream ends only once the player has most of the answer (unchecked, the
// whole answer is in the proxy at once), every byte intact.
TEST_F(ProxyFixture, ASlowPlayerStopsTheUpstreamAboveTheMark) {
  const size_t size = 16u << 20;
  startDevice(size);
  SlowPlayer player;
  const std::string path = std::string("/app.ombo/") + kProxyVirtualHost + "/ipc.flv?a=1";
  std::thread t([&] { player.play(port_, path, size); });
  size_t most = 0, playedAtUpstreamEnd = 0;
  bool relaying = false;
  EXPECT_TRUE(spinUntil(
      [&] {
        // Sampled on every pass of the loop: the length of the output buffer on the player's
        // connection is what the proxy holds for a player that has not yet read it.
        for (const auto& e : proxy_->requests()) {
          relaying = true;
          auto* s = dynamic_cast<p2p::http::tcp::Stream*>(e.first->carrier());
          if (s && s->connection() && s->connection()->bufev())
            most = std::max(most, evbuffer_get_length(bufferevent_get_output(s->connection()->bufev())));
        }
        // Taken once, when the request list is first empty after having held an entry. The minimum
        // of 1 keeps a player that has read nothing from looking like "not recorded yet".
        if (relaying && proxy_->requests().empty() && !playedAtUpstreamEnd)
          playedAtUpstreamEnd = std::max<size_t>(1, player.played.load());
        return player.done.load();
      },
      70));
  t.join();
  EXPECT_EQ(player.body.size(), size);
  EXPECT_TRUE(player.body == pattern(size)) << "player bytes differ from the plain pattern";
  printf("most %zu played at the upstream's end %zu\n", most, playedAtUpstreamEnd);
  // The mark is 2 MiB; a read in flight may land on top of it.
  EXPECT_LT(most, (2u << 20) + (256u << 10));
  // With little more than 2 MiB held in the proxy, plus what the kernel buffers, the upstream of a
  // 16 MiB answer cannot finish before the player has read well over 8 MiB.
  EXPECT_GT(playedAtUpstreamEnd, size / 2);
}

TEST_F(ProxyFixture, DeviceRefusalReachesThePlayerAndTheApp) {
  startDevice(10);
  LogCapture::clear();
  std::string got = serve("curl -s --max-time 15 -w '|%{http_code}' '" + base() + "/refuse.flv?a=1'");
  EXPECT_EQ(got, "refused by device|403");
  // The device's own status and body go to the player, while the application is told of a refusal
  // and not also of a stream that ended.
  EXPECT_TRUE(hasLink(PLOM_EVENT_REFUSE));
  EXPECT_FALSE(hasLink(PLOM_EVENT_END_STREAM));
  EXPECT_TRUE(proxy_->requests().empty());
}

TEST_F(ProxyFixture, UnservableRequestsAreAnsweredAtOnce) {
  startDevice(10);
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    std::string curl;
    const char* want;
  } cases[] = {
      {"stream, unknown path", "'http://127.0.0.1:" + port + "/elsewhere/ipc.flv'", "|404"},
      {"upload, unknown path", "--data-binary x 'http://127.0.0.1:" + port + "/" + kProxyVirtualHost + "/cmd?_token=1'",
       "|404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An unanswered request would make curl print "|000" after its 5 s limit, so the exact match
    // also shows that the proxy replied and did not leave the client waiting.
    EXPECT_EQ(serve("curl -s --max-time 5 -w '|%{http_code}' " + c.curl, 10), c.want);
  }
  // With no remote name there is no device to relay to, so even a well-formed path gets 503
  // instead of 404.
  proxy_->setRemoteName("");
  EXPECT_EQ(serve("curl -s --max-time 5 -w '|%{http_code}' --data-binary x '" + base() + "/cmd?_token=1'", 10), "|503");
  EXPECT_EQ(deviceLog(), "");
}

TEST_F(ProxyFixture, NoRelayBeforeTheOwnPeerIsReady) {
  startDevice(10);
  // The local name goes into _peername and X-Forwarded-For, so a request to the device cannot be
  // formed without it.
  proxy_->setLocalName("");
  LogCapture::clear();
  // Refused at once with 503, not left hanging.
  std::string got = serve("curl -s --max-time 5 -w '|%{http_code}' '" + base() + "/ipc.flv?a=1'", 10);
  EXPECT_EQ(got, "|503");
  EXPECT_EQ(deviceLog(), "");
  bool logged = false;
  for (auto& l : LogCapture::lines())
    if (l.find("proxy_server_get error:invalid localappname parameter") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ProxyFixture, FeedbackIsDecipheredAnsweredAndEnciphered) {
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  // A LAN device on this host: its feedback comes from 127.0.0.1.
  const std::string lanName = "local_127.0.0.1:8000";
  // The name serves twice: its address must match the source of the post, and the whole name, port
  // included, is part of the cipher key along with the token.
  proxy_->setRemoteName(lanName);
  LogCapture::clear();
  const std::string in = tmpPath("fb.in"), out = tmpPath("fb.out");
  { std::ofstream(in, std::ios::binary) << "{\"event\":\"motion\"}"; }
  // Plain run() is enough as the proxy takes no part. The cipher is symmetric, so the same crypt
  // call deciphers the reply further down.
  run("python3 " + kScript + " crypt 777 " + lanName + " < " + in + " > " + in + ".enc");
  std::string code = serve("curl -s --max-time 10 -o " + out + " -w '%{http_code}' -H 'Content-Type: text/plain' "
                           "--data-binary @" + in + ".enc 'http://127.0.0.1:" + std::to_string(port_) +
                           "/feedback?_token=777'");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(gFeedbackSeen, "{\"event\":\"motion\"}");
  EXPECT_EQ(run("python3 " + kScript + " crypt 777 " + lanName + " < " + out), "reply from app");
  // The deciphered body belongs to the application only; its text may not show up in a log line.
  for (const std::string& l : LogCapture::lines()) EXPECT_EQ(l.find("motion"), std::string::npos) << l;
  std::remove(in.c_str());
  std::remove((in + ".enc").c_str());
  std::remove(out.c_str());
  sg_device_data_handle.store(nullptr);
}

// An exchange on an in-memory stream that claims a LAN peer as its source.
struct FakeStream : p2p::http::IStream {
  explicit FakeStream(std::string* wire, const char* transport = "tcp") : wire_(wire) {
    base_ = p2p::kEngine;
    protocol_ = transport;
  }
  // Called here while the overrides below still exist. From the base class destructor, virtual
  // calls would no longer reach them.
  ~FakeStream() override { FakeStream::destroy(); }
  // Takes everything out of the buffer and appends it to the test's string, so an answer can be
  // read without a socket.
  int _write(evbuffer* buf) override {
    size_t n = evbuffer_get_length(buf);
    std::string s(n, '\0');
    evbuffer_remove(buf, &s[0], n);
    *wire_ += s;
    setFlag(WROTE);
    return 0;
  }
  int _shut() override { return 0; }
  int _cancel() override { return 0; }
  std::string* wire_;
};

// Opens no port. It gives the hub a listener through which tests hand in streams with
// newRequest(), and must be removed from the hub before it is deleted.
struct FakeListener : p2p::http::IListener {
  P2P_CREATE(FakeListener)
  int listen(uint16_t) override { return 0; }
  int close() override { return 0; }
};

TEST_F(ProxyFixture, OnlyLoopbackMayUseTheRelaysWhileFeedbackIsOpen) {
  startDevice(10);
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  FakeListener* l = FakeListener::create();
  ASSERT_EQ(p2p::http::kHub->add(l), 0);
  struct Case {
    const char* what;
    std::string bytes;
    const char* wantStatus;
  } cases[] = {
      {"stream relay", "GET /app.ombo/plom.ombo/ipc.flv?a=1 HTTP/1.1\r\nHost: 192.168.1.5:8000\r\n\r\n", " 403 "},
      {"upload relay",
       "POST /app.ombo/plom.ombo/cmd?_token=1 HTTP/1.1\r\nHost: 192.168.1.5:8000\r\nContent-Length: 2\r\n\r\nhi", " 403 "},
      {"feedback", "POST /feedback HTTP/1.1\r\nHost: 192.168.1.5:8000\r\nContent-Length: 0\r\n\r\n", " 200 "},
  };
  // The relays' sources are LAN hosts; the device of this client is 192.168.1.9.
  proxy_->setRemoteName("local_192.168.1.9:8000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string wire;
    auto* s = p2p::Object::make<FakeStream>("FakeStream", &wire);
    // The source is the client's own device, so the 403 on both relays shows that being the device
    // is not enough there, while the same source may post feedback.
    s->setRemote("192.168.1.9:40000");
    l->newRequest(s);
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, c.bytes.data(), c.bytes.size());
    s->deliver(b);
    evbuffer_free(b);
    spinUntil([&] { return wire.find("\r\n\r\n") != std::string::npos; }, 2);
    // "HTTP/1.1" is 8 characters, so the next five are the status code with its spaces.
    EXPECT_EQ(wire.substr(8, 5), c.wantStatus) << wire;
  }
  // A relay started in spite of the refusal would need a moment to reach the device; the log is
  // checked only after that time.
  spinUntil([] { return false; }, 0.2);
  EXPECT_EQ(deviceLog(), "");
  sg_device_data_handle.store(nullptr);
  p2p::http::kHub->del(l);
  delete l;
}

TEST_F(ProxyFixture, OnlyTheDevicePostsFeedback) {
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  FakeListener* l = FakeListener::create();
  ASSERT_EQ(p2p::http::kHub->add(l), 0);
  const std::string post = "POST /feedback HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  // For a LAN device only the address counts: source port 40000 matches a name ending in 8000. For
  // a wovp device the source must be the same peer name and arrive over wovp, so a LAN host is
  // refused whatever its address.
  struct Case {
    const char* what;
    const char* remoteName;  // the client's device
    const char* transport;
    const char* source;
    const char* want;
  } cases[] = {
      {"the LAN device", "local_192.168.1.9:8000", "tcp", "192.168.1.9:40000", " 200 "},
      {"another LAN host", "local_192.168.1.9:8000", "tcp", "192.168.1.5:40000", " 403 "},
      {"LAN host of a wovp device", kRemote, "tcp", "192.168.1.9:40000", " 403 "},
      {"the device's peer", kRemote, "wovp", kRemote, " 200 "},
      {"another peer", kRemote, "wovp", kLocal, " 403 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->setRemoteName(c.remoteName);
    std::string wire;
    auto* s = p2p::Object::make<FakeStream>("FakeStream", &wire, c.transport);
    s->setRemote(c.source);
    l->newRequest(s);
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, post.data(), post.size());
    s->deliver(b);
    evbuffer_free(b);
    spinUntil([&] { return wire.find("\r\n\r\n") != std::string::npos; }, 2);
    EXPECT_EQ(wire.substr(8, 5), c.want) << wire;
  }
  sg_device_data_handle.store(nullptr);
  p2p::http::kHub->del(l);
  delete l;
}

TEST_F(ProxyFixture, FeedbackHeadWaitsForTheWholeBody) {
  // The status depends on the decipher, so nothing is answered before it ran.
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  FakeListener* l = FakeListener::create();
  ASSERT_EQ(p2p::http::kHub->add(l), 0);
  proxy_->setRemoteName("local_192.168.1.9:8000");
  std::string wire;
  auto* s = p2p::Object::make<FakeStream>("FakeStream", &wire);
  s->setRemote("192.168.1.9:40000");
  l->newRequest(s);
  const std::string head = "POST /feedback?_token=5 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
  evbuffer* b = evbuffer_new();
  evbuffer_add(b, head.data(), head.size());
  s->deliver(b);
  // Gives the proxy 100 ms to answer too early, with the head complete but none of the 4 announced
  // body bytes delivered.
  spinUntil([] { return false; }, 0.1);
  // At most the version has gone out: the status line waits.
  EXPECT_EQ(wire.find("\r\n"), std::string::npos) << wire;
  // The buffer is used again, which counts on the first deliver() having emptied it; otherwise the
  // head would be sent twice.
  evbuffer_add(b, "abcd", 4);
  s->deliver(b);
  evbuffer_free(b);
  spinUntil([&] { return wire.find("\r\n\r\n") != std::string::npos; }, 2);
  EXPECT_EQ(wire.substr(8, 5), " 200 ") << wire;
  // Only the length is checked, since deciphering "abcd" under token 5 gives bytes that mean
  // nothing but are still four.
  EXPECT_EQ(gFeedbackSeen.size(), 4u);
  sg_device_data_handle.store(nullptr);
  p2p::http::kHub->del(l);
  delete l;
}


TEST_F(ProxyFixture, UploadsReachTheDeviceWithTheirOwnTokenAndAnswersComeBack) {
  startDevice(10);
  std::string big(100000, '\0');
  // As 13 is odd, the sequence runs through all 256 byte values, zero included, so an upload
  // handled as text would be cut or altered.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 256);
  const std::string file = tmpPath("voice");
  { std::ofstream(file, std::ios::binary) << big; }
  struct Case {
    const char* what;
    std::string curlArgs;
    std::string path;  // what the device must see first
    bool reqId;
    std::string answer;
  } cases[] = {
      {"chunked voice", "-H 'Transfer-Encoding: chunked' --data-binary @" + file + " '" + base() + "/voice?_token=55'",
       "/" + std::string(kProxyVirtualHost) + "/voice?_token=55&_peername=" + std::string(kLocal) + "&_sig=", true, "ok:" + big + "|200"},
      {"command", "--data-binary abc '" + base() + "/cmd?_token=66'",
       "/" + std::string(kProxyVirtualHost) + "/cmd?_token=66&_peername=" + std::string(kLocal) + "&_sig=", false, "ok:abc|200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(logFile_.c_str());
    std::string got = serve("curl -s --max-time 15 -w '|%{http_code}' -H 'Content-Type: application/octet-stream' " +
                            c.curlArgs);
    EXPECT_TRUE(got == c.answer) << got.substr(0, 100);
    std::string log = deviceLog();
    EXPECT_NE(log.find("\"path\": \"" + c.path), std::string::npos) << log.substr(0, 300);
    // The search starts at _peername, behind the client's own token, so a hit there could only be
    // one added by the proxy.
    EXPECT_EQ(log.find("_token=", log.find("_peername")), std::string::npos) << "a second token";
    size_t r = log.find("&req_id=");
    if (c.reqId) {
      ASSERT_NE(r, std::string::npos);
      // Voice uploads carry a request id of their own, kept apart from the stream's reqId(); plain
      // commands carry none.
      EXPECT_EQ(log.substr(r + 8, 32), proxy_->voiceReqId());
    } else {
      EXPECT_EQ(r, std::string::npos);
    }
    EXPECT_TRUE(proxy_->requests().empty());
    // The voice exchange must be forgotten once it is answered, or the next upload would find a
    // finished one.
    EXPECT_EQ(proxy_->voiceResp(), nullptr);
  }
  std::remove(file.c_str());
}

TEST_F(ProxyFixture, CommandAnswered501IsPassedOnAndTold) {
  startDevice(10);
  LogCapture::clear();
  std::string got = serve("curl -s --max-time 15 -w '|%{http_code}' --data-binary x '" + base() + "/cmd501?_token=1'");
  EXPECT_EQ(got, "ok:x|501");
  // A 501 means that the device did answer, so the application hears "no return" and not a failed
  // upload, and the client still gets the body.
  EXPECT_TRUE(hasLink(PLOM_EVENT_NO_RETURN));
  EXPECT_FALSE(hasLink(PLOM_EVENT_UPLOAD_FAILED));
}

TEST_F(ProxyFixture, TransportErrorFailsTheKeepAliveOnly) {
  // Nothing listens there: the upstream connection is refused.
  gDevicePort = 1;
  struct Case {
    const char* path;
    bool told;
  } cases[] = {{"/keepalive?_token=1", true}, {"/voice?_token=1", false}};
  // Both paths give the client a bare 500. Only the failed keep-alive also raises the link event
  // and a report, so the records are cleared before each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    gLinks.clear();
    gReportText.clear();
    std::string got = serve("curl -s --max-time 15 -w '|%{http_code}' --data-binary heartbeat '" + base() + c.path + "'");
    EXPECT_EQ(got, "|500");
    EXPECT_EQ(hasLink(PLOM_EVENT_UPLOAD_FAILED), c.told);
    // The id in the middle of a report varies, so only the "fail" status and the final code are
    // matched. The length test keeps size() - 5 from wrapping around on a short text.
    bool reported = false;
    for (auto& t : gReportText)
      if (t.find("|fail|") != std::string::npos && t.size() > 5 && t.compare(t.size() - 5, 5, "|1003") == 0)
        reported = true;
    EXPECT_EQ(reported, c.told);
    EXPECT_TRUE(proxy_->requests().empty());
  }
}

// A socket nobody serves: any connection to it waits in its backlog.
struct Trap {
  int fd = -1;
  int port = 0;
  Trap() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Trap() { close(fd); }
  bool reached() {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }
};

// The relays talk to the client's own device only, whatever the request
// names (its Host, an absolute URL, the routing key in its query), and only
// for players: what a web page could send is refused.
TEST_F(ProxyFixture, RelaysGoOnlyToTheOwnDeviceAndOnlyForPlayers) {
  startDevice(100);
  Trap trap;
  ASSERT_GT(trap.port, 0);
  const std::string port = std::to_string(port_);
  const std::string elsewhere = "127.0.0.1:" + std::to_string(trap.port);
  const std::string loop = "http://127.0.0.1:" + port;
  const std::string stream = "/app.ombo/" + std::string(kProxyVirtualHost) + "/ipc.flv?a=1";
  struct Case {
    const char* what;
    std::string curl;
    const char* status;
    bool relayed;  // the device got it
  } cases[] = {
      {"Host names another server", "-H 'Host: " + elsewhere + "' '" + loop + "/x?app.ombo'", "403", false},
      {"routing key in the query of an absolute URL",
       "--request-target 'http://" + elsewhere + "/x?app.ombo' '" + loop + "/'", "404", false},
      {"absolute URL naming another server", "--request-target 'http://" + elsewhere + stream + "' '" + loop + "/'",
       "200", true},
      {"routing key in the query", "'" + loop + "/x?app.ombo'", "404", false},
      {"a page's request (Origin)", "-H 'Origin: http://evil.example' '" + loop + stream + "'", "403", false},
      {"a page's upload (Origin)",
       "-H 'Origin: null' --data-binary x '" + loop + "/app.ombo/" + kProxyVirtualHost + "/cmd?_token=1'", "403", false},
      {"a rebound name (DNS rebinding)", "-H 'Host: evil.example:" + port + "' '" + loop + stream + "'", "403", false},
      {"the loopback with another port", "-H 'Host: 127.0.0.1:1' '" + loop + stream + "'", "403", false},
      {"the player", "'" + loop + stream + "'", "200", true},
      {"a player on localhost", "-H 'Host: localhost:" + port + "' '" + loop + stream + "'", "200", true},
      {"a player without the port", "-H 'Host: 127.0.0.1' '" + loop + stream + "'", "200", true},
      {"the client's upload", "--data-binary x '" + loop + "/app.ombo/" + kProxyVirtualHost + "/cmd?_token=1'", "200",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(logFile_.c_str());
    std::string got = serve("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " + c.curl, 10);
    EXPECT_EQ(got, c.status);
    const std::string log = deviceLog();
    EXPECT_EQ(!log.empty(), c.relayed) << log;
    if (c.relayed) {
      EXPECT_NE(log.find(std::string("\"Host\": \"") + kRemote + ".ombo\""), std::string::npos) << log;
    }
    EXPECT_FALSE(trap.reached()) << "the proxy connected to " << elsewhere;
  }
}

// ffprobe, as a player would, reads the stream through the relay.
TEST_F(ProxyFixture, FfprobeReadsTheStreamThroughTheRelay) {
  if (system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const std::string flv = tmpPath("probe.flv");
  ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v flv1 -f flv '" + flv +
                    "'").c_str()),
            0);
  startDevice(flv);
  std::string got = serve("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + base() +
                          "/ipc.flv?a=1'");
  std::remove(flv.c_str());
  EXPECT_EQ(got, "flv1,64,48\n");
  EXPECT_NE(deviceLog().find("&_token="), std::string::npos) << "the proxy deciphered the stream";
}

// The device's answer breaks off after its head: the player must not get a
// whole-looking stream (curl: 18, transfer closed with outstanding data).
TEST_F(ProxyFixture, AnAnswerCutShortReachesThePlayerCutShort) {
  const size_t size = 200000;
  startDevice(size);
  const char* cuts[] = {"chunked", "reset", "garbage", "fixed"};
  for (const char* cut : cuts) {
    SCOPED_TRACE(cut);
    gLinks.clear();
    std::string got = serve("curl -s -o /dev/null --max-time 10 -w '%{http_code} %{size_download}' '" + base() +
                            "/ipc.flv?cut=" + cut + "'; echo \" rc=$?\"");
    EXPECT_EQ(got.substr(0, 4), "200 ") << got;
    EXPECT_NE(got.find(" rc=18"), std::string::npos) << got;
    EXPECT_LT(std::atol(got.c_str() + 4), static_cast<long>(size)) << got;
    EXPECT_TRUE(proxy_->requests().empty());
    EXPECT_TRUE(hasLink(PLOM_EVENT_END_STREAM));
  }
  // A whole answer still ends as one.
  std::string whole = serve("curl -s -o /dev/null --max-time 10 -w '%{size_download}' '" + base() +
                            "/ipc.flv?a=1'; echo \" rc=$?\"");
  EXPECT_EQ(whole, std::to_string(size) + " rc=0\n");
  // The upload relay's answers (a command's reply) likewise.
  const std::string command(100000, 'c');
  const std::string file = tmpPath("cmd");
  std::ofstream(file, std::ios::binary) << command;
  for (const char* cut : {"chunked", "reset", "garbage"}) {
    SCOPED_TRACE(std::string("upload ") + cut);
    std::string got = serve("curl -s -o /dev/null --max-time 10 -w '%{http_code}' --data-binary @" + file + " '" +
                            base() + "/cmd?_token=1&cut=" + cut + "'; echo \" rc=$?\"");
    EXPECT_EQ(got.substr(0, 4), "200 ") << got;
    EXPECT_NE(got.find(" rc=18"), std::string::npos) << got;
    EXPECT_TRUE(proxy_->requests().empty());
  }
  std::string reply = serve("curl -s --max-time 10 --data-binary @" + file + " '" + base() + "/cmd?_token=1'; echo \" rc=$?\"");
  EXPECT_EQ(reply, "ok:" + command + " rc=0\n");
  std::remove(file.c_str());
}

// A raw exchange with the proxy's listener: sends `bytes`, then closes (or
// waits for the answer's head); what came back.
std::string rawExchange(int port, const std::string& bytes, bool waitAnswer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) && waitAnswer) {
    char buf[4096];
    ssize_t n;
    while (in.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
      in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return in;
}

// A feedback body that breaks off is never handed to the app: over the
// LAN listener (the connection closes) and on a wovp channel (the channel
// ends), with fixed and chunked bodies.
TEST_F(ProxyFixture, FeedbackCutShortNeverReachesTheApp) {
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  const std::string fixed = "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789";
  const std::string chunked =
      "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n";
  struct Case {
    const char* what;
    const char* transport;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"LAN, fixed length", "tcp", fixed, false},
      {"LAN, chunked", "tcp", chunked, false},
      {"LAN, whole", "tcp", chunked + "0\r\n\r\n", true},
      {"wovp, fixed length", "wovp", fixed, false},
      {"wovp, chunked", "wovp", chunked, false},
      {"wovp, whole", "wovp", fixed + std::string(90, 'x'), true},
  };
  FakeListener* l = FakeListener::create();
  ASSERT_EQ(p2p::http::kHub->add(l), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gFeedbackSeen.clear();
    LogCapture::clear();
    if (std::strcmp(c.transport, "tcp") == 0) {
      // The device of a LAN client on this host: the real listener.
      proxy_->setRemoteName("local_127.0.0.1:8000");
      std::atomic<bool> done{false};
      std::thread t([&] {
        rawExchange(port_, c.bytes, c.whole);
        done = true;
      });
      spinUntil([&] { return done.load(); }, 10);
      t.join();
    } else {
      proxy_->setRemoteName(kRemote);
      std::string wire;
      auto* s = p2p::Object::make<FakeStream>("FakeStream", &wire, "wovp");
      s->setRemote(kRemote);
      l->newRequest(s);
      evbuffer* b = evbuffer_new();
      evbuffer_add(b, c.bytes.data(), c.bytes.size());
      s->deliver(b);
      evbuffer_free(b);
      if (!c.whole) s->eof(13, "connection closed");
    }
    spinUntil([] { return false; }, 0.3);
    EXPECT_EQ(!gFeedbackSeen.empty(), c.whole) << gFeedbackSeen.size() << " bytes handed over";
    bool told = false;
    for (auto& line : LogCapture::lines())
      if (line.find("POST feedback cut short at 10 of") != std::string::npos) told = true;
    EXPECT_EQ(told, !c.whole);
  }
  sg_device_data_handle.store(nullptr);
  p2p::http::kHub->del(l);
  delete l;
}

// A hostile device posts huge feedback on every channel it may open: each
// body is refused with 413 past 64 KiB and what follows is dropped, so the
// channels of one peer hold little; the same for a POST no route takes,
// whatever the content type, and for LAN connections.
TEST_F(ProxyFixture, FeedbackBodiesAreBoundedPerChannelAndPerPeer) {
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  proxy_->setRemoteName(kRemote);
  FakeListener* l = FakeListener::create();
  ASSERT_EQ(p2p::http::kHub->add(l), 0);
  const std::string piece(16384, 'x');
  std::string chunk = "4000\r\n" + piece + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string each;  // delivered 64 times after the head
    const char* status;
    bool feedback;
    const char* transport = "wovp";
    const char* device = kRemote;  // the client's device
    const char* source = kRemote;
  } cases[] = {
      {"announced 60,000,000", "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n", piece,
       " 413 ", true},
      {"chunked past the bound", "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, " 413 ", true},
      {"announced 60,000,000 as JSON",
       "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n",
       piece, " 413 ", true},
      {"chunked JSON past the bound",
       "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, " 413 ", true},
      {"no route", "POST /elsewhere HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n", piece, " 404 ", false},
      {"no route, JSON",
       "POST /elsewhere HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n",
       piece, " 404 ", false},
      {"the LAN device, JSON",
       "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n",
       piece, " 413 ", true, "tcp", "local_192.168.1.9:8000", "192.168.1.9:40000"},
      {"another LAN host, JSON",
       "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n",
       piece, " 403 ", false, "tcp", "local_192.168.1.9:8000", "192.168.1.5:40000"},
      {"a relay route", "POST /plom.ombo/cmd?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n", piece,
       " 403 ", false},
  };
  // What the streams write outlives them all (references stay valid), the
  // hub's teardown included.
  static std::deque<std::string> wires;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gFeedbackSeen.clear();
    LogCapture::clear();
    const int channels = 64;
    const size_t first = wires.size();
    wires.resize(first + channels);
    proxy_->setRemoteName(c.device);
    std::vector<FakeStream*> streams;
    std::vector<p2p::http::Request*> reqs;
    evbuffer* b = evbuffer_new();
    for (int i = 0; i < channels; ++i) {
      auto* s = p2p::Object::make<FakeStream>("FakeStream", &wires[first + i], c.transport);
      s->setRemote(c.source);
      reqs.push_back(l->newRequest(s));
      streams.push_back(s);
      evbuffer_add(b, c.head.data(), c.head.size());
      s->deliver(b);
    }
    // 1 MiB more on each channel.
    for (int k = 0; k < 64; ++k)
      for (FakeStream* s : streams) {
        evbuffer_add(b, c.each.data(), c.each.size());
        s->deliver(b);
      }
    evbuffer_free(b);
    size_t held = 0;
    for (p2p::http::Request* r : reqs) held += evbuffer_get_length(r->body());
    EXPECT_LT(held, static_cast<size_t>(channels) * (64u << 10)) << held << " bytes held";
    for (size_t i = first; i < wires.size(); ++i) EXPECT_EQ(wires[i].substr(8, 5), c.status) << wires[i].substr(0, 60);
    EXPECT_TRUE(gFeedbackSeen.empty());
    bool told = false;
    for (auto& line : LogCapture::lines())
      if (line.find("POST feedback") != std::string::npos && line.find("refused") != std::string::npos) told = true;
    EXPECT_EQ(told, c.feedback);
    for (FakeStream* s : streams) s->eof(13, "connection closed");
    spinUntil([] { return false; }, 0.05);
  }
  sg_device_data_handle.store(nullptr);
  p2p::http::kHub->del(l);
  delete l;
}

// Bytes the heap holds for the program (a sanitizer's quarantine aside).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t heapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

// The same over the LAN listener: a huge feedback of the LAN device is
// answered 413 at its head, and the 40 MB it sends after that are not kept.
TEST_F(ProxyFixture, AHugeLanFeedbackIsRefusedAtItsHeadAndNotHeld) {
  setUserCallbackToPlom(nullptr, nullptr, &onDeviceData);
  proxy_->setRemoteName("local_127.0.0.1:8000");
  LogCapture::clear();
  gFeedbackSeen.clear();
  std::string head;
  std::atomic<bool> done{false};
  std::thread t([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const std::string ask = "POST /feedback?_token=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      char buf[4096];
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
        head.append(buf, static_cast<size_t>(n));
      const std::string piece(65536, 'x');
      for (int i = 0; i < 640; ++i)
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
    close(fd);
    done = true;
  });
  const size_t before = heapBytes();
  size_t most = before;
  spinUntil(
      [&] {
        most = std::max(most, heapBytes());
        return done.load();
      },
      30);
  t.join();
  spinUntil([] { return false; }, 0.2);
  EXPECT_EQ(head.substr(8, 5), " 413 ") << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_LT(most - before, 8u << 20) << "bytes more on the heap while the body came";
  EXPECT_TRUE(gFeedbackSeen.empty());
  bool told = false;
  for (auto& line : LogCapture::lines())
    if (line.find("POST feedback of 60000000 bytes refused") != std::string::npos) told = true;
  EXPECT_TRUE(told);
  sg_device_data_handle.store(nullptr);
}

TEST(ProxyFunctions, NullHandlesAndPeerNames) {
  data_report_t live{}, voice{};
  // A non-zero start value shows that a call with a null handle leaves the caller's records alone
  // and does not zero them.
  live.data_size = 7;
  EXPECT_EQ(proxy_getContent(nullptr, &live, &voice), nullptr);
  EXPECT_EQ(live.data_size, 7u);
  EXPECT_EQ(proxy_get_stream_nettype(nullptr), 0);
  EXPECT_EQ(proxy_get_send_buf(nullptr), 0);
  EXPECT_EQ(proxy_set_remote_plom_info(nullptr, "", nullptr, nullptr), 0);
  proxy_sendopsdata(nullptr, 5);

  ProxyServer* p = ProxyServer::create();
  int type = 0;
  // With a proxy present 1 means that the name was rejected and 0 that it was taken, yet a null
  // handle also returns 0. A rejected empty name leaves the stored name empty.
  EXPECT_EQ(proxy_set_remote_plom_info(p, "", &type, "info"), 1);
  EXPECT_EQ(p->remoteName(), "");
  EXPECT_EQ(proxy_set_remote_plom_info(p, "not a name", &type, "info"), 1);
  EXPECT_EQ(proxy_set_remote_plom_info(p, "local_192.168.1.7:8080", &type, "i1"), 0);
  EXPECT_EQ(p->remoteName(), "local_192.168.1.7:8080");
  EXPECT_EQ(type, 0);
  EXPECT_EQ(proxy_set_remote_plom_info(p, kRemote, &type, "i2"), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(proxy_set_remote_plom_info(p, kLocal, &type, "i3"), 0);
  // The reported type follows the name's form: 0 for the LAN name and the UDP peer name, 2 for the
  // TCP one.
  EXPECT_EQ(type, 2);
  delete p;
}

TEST(ProxyFunctions, PeriodicRecordsCountTheThreadsWovpBytesAndReset) {
  // Needed before kStat is used below, as this test runs without the fixture. destroyState() at
  // the end is its counterpart.
  p2p::net::initState();
  ProxyServer* p = ProxyServer::create();
  p->setLocalName(kLocal);
  data_report_t live{}, voice{};
  p2p::net::kStat->Wovp.sent = 11;
  p2p::net::kStat->Wovp.received = 22;
  EXPECT_EQ(proxy_getContent(p, &live, &voice), nullptr);
  // Received bytes are charged to the live record and sent bytes to the voice record, each in both
  // data_size and its own direction field.
  EXPECT_EQ(live.data_size, 22u);
  EXPECT_EQ(voice.data_size, 11u);
  EXPECT_EQ(live.recv_bytes, 22u);
  EXPECT_EQ(voice.sent_bytes, 11u);
  EXPECT_STREQ(live.app_peername, kLocal);
  // Reading consumes the counters. The same two records are passed again, so the zeros also show
  // that the values are overwritten and not added to the earlier 22 and 11.
  proxy_getContent(p, &live, &voice);
  EXPECT_EQ(live.data_size, 0u);
  EXPECT_EQ(voice.data_size, 0u);
  delete p;
  p2p::net::destroyState();
}

}  // namespace
