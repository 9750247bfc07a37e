#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"

namespace {

// A device of product "PRODX1" named "cam-0001" whose peer name is
// "PPCS-017843-TKRNL"; the cipher text made with python3 hmac and
// `openssl enc -aes-128-ctr` (key/iv the two halves of the hex HMAC-MD5),
// bytes swapped in pairs, then Base64.
const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kPeer[] = "PPCS-017843-TKRNL";
const char kCipher[] = "JOBhBKGvZX+qKGaKuHTSjBU=";
constexpr uint16_t kProxyPort = 40123;

// A stand-in proxy: a handle and a port, and what the client told it.
struct FakeProxy {
  static uint16_t port;
  static int deinits;
  static std::string peerName;
  static int handle;
  static void* init(const char*, std::string, uint16_t* p, app_config_t) {
    *p = port;
    return &handle;
  }
  static void deinit(void*) { ++deinits; }
  static int setInfo(void*, std::string name, int*, const char*) {
    peerName = name;
    return 0;
  }
  static int nettype(void*) { return 62; }
  static int64_t sendBuf(void*) { return 77; }
};
uint16_t FakeProxy::port = kProxyPort;
int FakeProxy::deinits = 0;
std::string FakeProxy::peerName;
int FakeProxy::handle = 0;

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

class ClientInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    PlomProxyOps ops;
    ops.init = ops.initTcp = &FakeProxy::init;
    ops.deinit = &FakeProxy::deinit;
    ops.setPlomInfo = &FakeProxy::setInfo;
    ops.streamNettype = &FakeProxy::nettype;
    ops.sendBuf = &FakeProxy::sendBuf;
    old_ = setPlomProxyOps(ops);
    FakeProxy::port = kProxyPort;
    FakeProxy::deinits = 0;
    FakeProxy::peerName.clear();
  }
  void TearDown() override {
    for (const char* id : {"cam", "lan", "cam2"}) stopService(id);
    setPlomProxyOps(old_);
  }
  static AppPlomClient* client(const char* id) {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = AppClientMap.find(id);
    return it == AppClientMap.end() ? nullptr : it->second;
  }
  static int start(const char* id) { return startService(id, kProduct, kDevice, app_config_t{}); }
  PlomProxyOps old_;
  LogCapture capture_;
};

TEST_F(ClientInterface, BadInputGetsItsCodeAndLine) {
  uint8_t byte = 1;
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  struct Case {
    const char* what;
    std::function<long long()> call;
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
    LogCapture::clear();
    EXPECT_EQ(c.call(), c.code) << c.what;
    auto lines = LogCapture::lines();
    EXPECT_TRUE(logged(lines, "[ERR]", c.line)) << c.what << "\n" << dump(lines);
  }
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
  std::lock_guard<std::mutex> lock(mapMutex);
  EXPECT_TRUE(AppClientMap.empty());
}

TEST_F(ClientInterface, StartTwiceIsRefusedUntilStopped) {
  ASSERT_EQ(start("cam"), 0);
  LogCapture::clear();
  EXPECT_EQ(start("cam"), -1011);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "p2p service is running with id:cam, please stop it first"));
  ASSERT_NE(client("cam"), nullptr);
  EXPECT_EQ(client("cam")->port_, kProxyPort);
  stopService("cam");
  EXPECT_EQ(client("cam"), nullptr);
  EXPECT_EQ(FakeProxy::deinits, 1);
  EXPECT_EQ(start("cam"), 0);
}

TEST_F(ClientInterface, ProxyFailuresRemoveTheClient) {
  PlomProxyOps none;
  PlomProxyOps kept = setPlomProxyOps(none);
  EXPECT_EQ(start("cam"), -1002);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "start proxy error"));
  EXPECT_EQ(client("cam"), nullptr);
  setPlomProxyOps(kept);

  FakeProxy::port = 0;
  EXPECT_EQ(start("cam"), -1016);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "cannot listen a port"));
  EXPECT_EQ(FakeProxy::deinits, 1);
  EXPECT_EQ(client("cam"), nullptr);
}

TEST_F(ClientInterface, DeviceInformationIsCheckedAndDecrypted) {
  ASSERT_EQ(start("cam"), 0);
  std::string good = std::string("PLOM") + kCipher;
  std::string long61 = "PLOM" + std::string(61, 'A');
  struct {
    std::string info;
    int code;
    const char* line;  // error line, or null
  } cases[] = {
      {good, 0, nullptr},
      {good + "%2.4.0", 0, nullptr},
      {good + "%3.1.0", 0, nullptr},
      {good + "%2.3.9", -1007, "The plom_device_sdk is low, Please upgrade the device version to at least 2.4.1"},
      {good + "%1.9", -1007, nullptr},
      {"X" + good, -1014, nullptr},
      {long61, -1015, "decrypt plom_info error"},
      {"PLOM!!!!", -1015, "decrypt plom_info error"},
  };
  for (auto& c : cases) {
    FakeProxy::peerName.clear();
    LogCapture::clear();
    EXPECT_EQ(setDevicePlomInfo("cam", c.info.c_str()), c.code) << c.info;
    auto lines = LogCapture::lines();
    if (c.line) {
      EXPECT_TRUE(logged(lines, "[ERR]", c.line)) << c.info << "\n" << dump(lines);
    }
    if (c.code == 0) {
      EXPECT_STREQ(client("cam")->peerName_, kPeer) << c.info;
      EXPECT_EQ(FakeProxy::peerName, kPeer);
    } else {
      EXPECT_EQ(FakeProxy::peerName, "") << c.info;
    }
  }
}

TEST(ClientVersion, ComparesTheFirstTwoNumbers) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"2.4.0", "2.4.1", 0}, {"2.4.9", "2.4.1", 0}, {"2.3.9", "2.4.1", -1}, {"1.9", "2.4.1", -1},
               {"3.0", "2.4.1", 1},   {"2", "2.4.1", 0},     {"x.y", "0.0", 0},     {"10.1", "9.9", 1}};
  for (auto& c : cases) {
    int r = plomCompareVersion(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(ClientInterface, GateHoldsServicesUntilReady) {
  ASSERT_EQ(start("cam"), 0);
  LogCapture::clear();
  EXPECT_EQ(runSendService("cam", "", true), 0);
  EXPECT_TRUE(logged(LogCapture::lines(), "[ERR]", "p2p detect is not ready, state:0"));
  EXPECT_EQ(client("cam")->_find_service("AudioStream"), nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(dataSend("cam", &byte, 1), -1010);
  EXPECT_EQ(delegateHttpFlv("cam"), nullptr);
  EXPECT_EQ(getStreamLinkMode("cam"), 62);  // the gate only logs here
  EXPECT_EQ(getStreamBufSize("cam"), 77);

  LogCapture::clear();
  plomLinkEventNotify("cam", PLOM_EVENT_READY, kEventReady);
  bool ready = false;
  for (auto& m : LogCapture::take())
    if (m.type == PLOM_MSG_READY && m.id == "cam" && m.text == "{\"mode\":\"ready\"}") ready = true;
  EXPECT_TRUE(ready);
  EXPECT_STREQ(delegateHttpFlv("cam"), "http://127.0.0.1:40123/app.ombo/plom.ombo/");
  EXPECT_EQ(getLanProxyPort("cam"), kProxyPort);

  EXPECT_EQ(runSendService("cam", "a=1", false), 0);
  PlomRequest* voice = client("cam")->_find_service("AudioStream");
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->url_, "http://127.0.0.1:40123/app.ombo/plom.ombo/voice?a=1&_crypto=off");
  // No request is open yet: refused rather than lost.
  EXPECT_EQ(dataSend("cam", &byte, 1), -1003);
  EXPECT_EQ(stopSendService("cam", nullptr), 0);
  EXPECT_EQ(stopSendService("cam", nullptr), -1019);
  EXPECT_EQ(stopAvRecvService("cam", nullptr), -1019);

  plomLinkEventNotify("cam", PLOM_EVENT_FAILED, kEventFailed);
  EXPECT_EQ(client("cam")->state_.load(), 2u);
}

TEST_F(ClientInterface, ServiceUrlsCarryTokenOrCryptoSwitch) {
  ASSERT_EQ(start("cam"), 0);
  ASSERT_EQ(setDevicePlomInfo("cam", (std::string("PLOM") + kCipher).c_str()), 0);
  plomLinkEventNotify("cam", PLOM_EVENT_READY, kEventReady);
  AppPlomClient* c = client("cam");
  PlomRequest* hb = c->_find_service("HeartBeat");
  ASSERT_NE(hb, nullptr);
  const std::string base = "http://127.0.0.1:40123/app.ombo/plom.ombo";
  auto endsWithDigits = [](const std::string& url, const std::string& head) {
    return url.compare(0, head.size(), head) == 0 && url.size() > head.size() &&
           url.find_first_not_of("0123456789", head.size()) == std::string::npos;
  };
  EXPECT_TRUE(endsWithDigits(hb->url_, base + "/keepalive?&_token=")) << hb->url_;
  ASSERT_EQ(runSendService("cam", "x=2", true), 0);
  PlomRequest* voice = c->_find_service("AudioStream");
  ASSERT_NE(voice, nullptr);
  EXPECT_TRUE(endsWithDigits(voice->url_, base + "/voice?x=2&_token=")) << voice->url_;
  EXPECT_NE(c->voiceCipher_, nullptr);
  ASSERT_EQ(startAvRecvService("cam", "q=1", false), 0);
  PlomRequest* video = c->_find_service("VideoStream");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->url_, base + "/ipc.flv?q=1&_crypto=off");
  EXPECT_EQ(stopAvRecvService("cam", nullptr), 0);
  EXPECT_EQ(stopAvRecvService("cam", nullptr), -1019);
  EXPECT_TRUE(endsWithDigits(c->_command_url("") + "1", base + "/command?_token="));
}

TEST_F(ClientInterface, LanClientIsReadyAndUsesTheDeviceAddress) {
  ASSERT_EQ(startLanService("lan", kProduct, kDevice, "192.168.1.9", "8000"), 0);
  AppPlomClient* c = client("lan");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->peerName_, "local_192.168.1.9:8000");
  EXPECT_EQ(c->state_.load(), 1u);
  EXPECT_STREQ(getLanUrl("lan"), "http://192.168.1.9:8000/plom.ombo/");
  EXPECT_EQ(c->_stream_url("", true), "http://192.168.1.9:8000/plom.ombo/ipc.flv?_protocol=tcp&");
  EXPECT_EQ(c->_voice_url("", nullptr), "http://192.168.1.9:8000/plom.ombo/voice?_protocol=tcp&_port=40123&_crypto=off");
  EXPECT_EQ(c->_command_url("5"), "http://192.168.1.9:8000/plom.ombo/command?_protocol=tcp&_token=5");
}

TEST_F(ClientInterface, LinkEventsOfAStoppingClientOnlyLog) {
  ASSERT_EQ(start("cam"), 0);
  client("cam")->started_.store(0);
  LogCapture::clear();
  plomLinkEventNotify("cam", PLOM_EVENT_END_STREAM, kEventEndStream);
  plomLinkEventNotify("cam", PLOM_EVENT_REFUSE, kEventRefuse);
  plomLinkEventNotify("cam", static_cast<_plom_event_t>(-9), "x");
  plomLinkEventNotify("nobody", PLOM_EVENT_READY, kEventReady);
  std::vector<std::string> lines;
  std::set<int> types;
  for (auto& m : LogCapture::take()) {
    types.insert(m.type);
    if (m.type == PLOM_MSG_LOG) lines.push_back(m.text);
  }
  EXPECT_FALSE(types.count(PLOM_MSG_END_STREAM));
  EXPECT_TRUE(types.count(PLOM_MSG_DEVICE_REFUSE));
  EXPECT_TRUE(logged(lines, "[INF]", "plom device is end stream"));
  EXPECT_TRUE(logged(lines, "[ERR]", "unknown event type -9"));
  EXPECT_TRUE(logged(lines, "[ERR]", "connot found p2p client with id:nobody"));
}

TEST_F(ClientInterface, RecordQuestionsSetTheSavePath) {
  static std::string path(200, 'p');
  sg_msg_handle.store([](const char*, int type, const char*) -> const char* {
    if (type == PLOM_MSG_RECORD_ASK) return "1";
    if (type == PLOM_MSG_RECORD_PATH) return path.c_str();
    return nullptr;
  });
  ASSERT_EQ(start("cam"), 0);
  EXPECT_EQ(std::string(client("cam")->savePath_), path.substr(0, 127));
}

TEST(ClientGlobals, UserIdStunServerAndStubs) {
  LogCapture capture;
  const char* a = getUserID();
  std::string first = a;
  const char* b = getUserID();
  EXPECT_EQ(a, b);
  EXPECT_NE(first, std::string(b));
  for (const std::string& s : {first, std::string(b)}) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }

  for (auto bad : {std::make_pair((const char*)nullptr, 3478), std::make_pair("", 3478), std::make_pair("h", 0)}) {
    LogCapture::clear();
    setStunServerToPlom(bad.first, static_cast<uint16_t>(bad.second));
    auto lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matchesWithNumber(afterStamp(lines[0]), "[ERR][setStunServerToPlom][", "]:invalid params\n"))
        << lines[0];
  }
  LogCapture::clear();
  setStunServerToPlom(std::string(300, 'h').c_str(), 3478);
  EXPECT_TRUE(LogCapture::lines().empty());

  char* reply = nullptr;
  EXPECT_EQ(getCommandRequestWithSync(nullptr, nullptr, &reply, nullptr, 0), 0);
  EXPECT_EQ(getCommandRequestWithAsync("x", nullptr), 0);
  EXPECT_EQ(postCommandRequestWithAsync(nullptr, nullptr, 0), -1);
}


// A loopback device that answers every POST with the body it got.
class EchoDevice {
 public:
  EchoDevice() {
    const char* script =
        "import http.server,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_POST(self):\n"
        "    n=int(self.headers.get('Content-Length','0'));b=self.rfile.read(n)\n"
        "    sys.stderr.write(self.path+'\\n');sys.stderr.flush()\n"
        "    self.send_response(200);self.send_header('Content-Length',str(len(b)));self.end_headers()\n"
        "    self.wfile.write(b)\n"
        "  def log_message(self,*a): pass\n"
        "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
        "print(s.server_address[1],flush=True)\n"
        "s.timeout=20\n"
        "s.handle_request()\n";
    pipe_ = popen(("python3 -c '" + escape(script) + "'").c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%hu", &port_) != 1) port_ = 0;
  }
  ~EchoDevice() {
    if (pipe_) pclose(pipe_);
  }
  uint16_t port() const { return port_; }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(ClientInterface, SyncCommandReachesTheDeviceAndDecryptsItsReply) {
  EchoDevice device;
  ASSERT_NE(device.port(), 0);
  FakeProxy::port = device.port();
  ASSERT_EQ(start("cam"), 0);
  ASSERT_EQ(setDevicePlomInfo("cam", (std::string("PLOM") + kCipher).c_str()), 0);
  plomLinkEventNotify("cam", PLOM_EVENT_READY, kEventReady);
  const std::string command = "{\"cmd\":\"ptz\",\"dir\":3}";
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  // The echo comes back under the same key stream: it decrypts to the command.
  ASSERT_EQ(postCommandRequestSync("cam", reinterpret_cast<const uint8_t*>(command.data()), command.size(), &reply,
                                   &replyLen, 5000000),
            0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(replyLen, command.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply)), command);
  delete[] reply;
}

TEST_F(ClientInterface, SyncCommandToAClosedPortFails) {
  // A port that was bound and released: nothing listens there.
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
  ASSERT_NE(closed, 0);
  FakeProxy::port = closed;
  ASSERT_EQ(start("cam"), 0);
  plomLinkEventNotify("cam", PLOM_EVENT_READY, kEventReady);
  uint8_t byte = 7;
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  EXPECT_EQ(postCommandRequestSync("cam", &byte, 1, &reply, &replyLen, 3000000), -1006);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
}

}  // namespace
