// A client started and stopped from any thread: concurrent stops, starts
// racing stops, callbacks that call back into the library (a log line, the
// record question, a late ready during the stop), services restarted while
// they are fed, the shared peer name, record files replaced, ids too long for
// the client, secrets kept out of the log, and a command refused on a library
// thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AppSide.h"
#include "LogCapture.h"
#include "LoopbackStun.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kThread[] = "TalvoP2PModule";
// The device information of ClientInterfaceTest: decrypts to kPeer; the
// second decrypts to a text that is no peer name.
const char kInfo[] = "PLOMG+ZFLd/lOX7JKTqKn28=";
const char kCipher[] = "G+ZFLd/lOX7JKTqKn28=";
const char kPeer[] = "VojwgN0k9W3qOl";
const char kOtherInfo[] = "PLOMJOBhBKGvZX+qKGaKuHTSjBU=";

// Runs `body` and fails the whole run if it has not returned within `ms`: a
// deadlock must not hang the suite.
void bounded(const char* what, int ms, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  if (!eventually([&] { return done.load(); }, ms)) {
    ADD_FAILURE() << what << " did not return within " << ms << " ms: a deadlock";
    std::fflush(stdout);
    std::_Exit(1);
  }
  t.join();
}

bool onLibraryThread() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::string(name) == kThread;
}

bool running(const char* id) {
  std::lock_guard<std::mutex> lock(mapMutex);
  return AppClientMap.count(id) != 0;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class ClientLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr);
    ASSERT_TRUE(stun_->mode("normal"));
    threads_ = threadsNamed(kThread);
    // A LAN device where nothing listens: starts at once, its uploads fail.
    closed_ = std::to_string(closedPort());
  }
  void TearDown() override {
    AppSide::setHook(nullptr);
    for (const char* id : {"lan", "cam"}) stopService(id);
    EXPECT_EQ(threadsNamed(kThread), threads_) << "a library thread outlived its client";
  }
  static uint16_t closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
  }
  int startLan(const char* id = "lan") { return startLanService(id, kProduct, kDevice, "127.0.0.1", closed_.c_str()); }
  int startAt(const char* id, uint16_t port) {
    return startLanService(id, kProduct, kDevice, "127.0.0.1", std::to_string(port).c_str());
  }

  testpeer::StunServer* stun_ = nullptr;
  int threads_ = 0;
  std::string closed_;
  LogCapture capture_;
  AppSide app_;
};

TEST_F(ClientLifetime, ConcurrentStopsEndTheClientOnce) {
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(startLan(), 0);
    std::atomic<int> waiting{2};
    auto stop = [&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      stopService("lan");
    };
    bounded("two stops", 20000, [&] {
      std::thread a(stop), b(stop);
      a.join();
      b.join();
    });
    // The second stop returned only once the client was gone.
    EXPECT_FALSE(running("lan"));
    EXPECT_EQ(threadsNamed(kThread), threads_);
  }
}

TEST_F(ClientLifetime, StartRacingStopLeavesNothingBehind) {
  bounded("starts against stops", 60000, [&] {
    std::thread starter([&] {
      for (int i = 0; i < 25; ++i) startLan();
    });
    std::thread stopper([&] {
      for (int i = 0; i < 200; ++i) {
        stopService("lan");
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 7)));
      }
    });
    starter.join();
    stopper.join();
    stopService("lan");
  });
  EXPECT_FALSE(running("lan"));
  EXPECT_EQ(threadsNamed(kThread), threads_);
}

// The proxy thread's link events and heartbeat resets use the client after
// the map's lock, while app threads stop and start it again.
TEST_F(ClientLifetime, LinkEventsMeetTheStopOfTheirClient) {
  std::atomic<bool> done{false};
  bounded("events against stops", 60000, [&] {
    std::thread events([&] {
      for (int i = 0; !done.load(); ++i) {
        plomLinkEventNotify("lan", i % 3 ? PLOM_EVENT_REFUSE : PLOM_EVENT_READY, "x");
        resetHeartBeatTiming("lan");
      }
    });
    for (int i = 0; i < 15; ++i) {
      startLan();
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
      stopService("lan");
    }
    done = true;
    events.join();
  });
  EXPECT_FALSE(running("lan"));
}

// Link event 0 restarts the heartbeat on the proxy thread while the app
// restarts it with new device information; the proxy resets it meanwhile.
TEST_F(ClientLifetime, HeartbeatRestartsFromTwoThreadsWhileItIsReset) {
  ASSERT_EQ(startLan(), 0);
  std::atomic<bool> done{false};
  bounded("heartbeat restarts", 60000, [&] {
    std::thread ready([&] {
      for (int i = 0; i < 15; ++i) plomLinkEventNotify("lan", PLOM_EVENT_READY, kEventReady);
    });
    std::thread info([&] {
      for (int i = 0; i < 15; ++i) setDevicePlomInfo("lan", kInfo);
    });
    std::thread reset([&] {
      while (!done.load()) resetHeartBeatTiming("lan");
    });
    ready.join();
    info.join();
    done = true;
    reset.join();
  });
  ClientRef c;
  ASSERT_EQ(plomFindClient("lan", &c), Lookup::Found);
  EXPECT_TRUE(c->_has_service("HeartBeat"));
  c.reset();
  stopService("lan");
}

TEST_F(ClientLifetime, VoiceSendsRaceTheVoiceServiceRestartingAndStopping) {
  TalvoDevice device;
  TalvoDevice::Options o;
  o.server = stun_->primary();
  ASSERT_TRUE(device.start(o)) << device.log();
  ASSERT_EQ(startAt("lan", device.lanPort()), 0);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  bounded("voice restarts", 60000, [&] {
    std::thread feed([&] {
      uint8_t buf[256] = {1, 2, 3};
      while (!done.load())
        if (dataSend("lan", buf, sizeof(buf)) == 0) ++sent;
    });
    for (int i = 0; i < 12; ++i) {
      runSendService("lan", "", i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i % 3 == 2) stopSendService("lan", nullptr);
    }
    stopSendService("lan", nullptr);
    done = true;
    feed.join();
  });
  EXPECT_GT(sent.load(), 0) << "no send met an open voice request: the race was not run";
}

// Any id function called from the message callback, on whatever thread the
// line is written: no line is written under a lock of the library.
TEST_F(ClientLifetime, AMessageCallbackMayCallBackIntoTheLibrary) {
  TalvoDevice device;
  TalvoDevice::Options o;
  o.server = stun_->primary();
  ASSERT_TRUE(device.start(o)) << device.log();
  thread_local bool inside = false;
  std::atomic<int> calls{0};
  AppSide::setHook([&](const std::string&, int type, const std::string&) {
    if (type != PLOM_MSG_LOG || inside) return;
    inside = true;
    getLanProxyPort("lan");
    getStreamLinkMode("lan");
    ++calls;
    inside = false;
  });
  bounded("calls from the log callback", 30000, [&] {
    EXPECT_EQ(startAt("lan", device.lanPort()), 0);
    LogCapture::clear();
    EXPECT_EQ(startAt("lan", device.lanPort()), -1011);
    EXPECT_TRUE(anyLineHas(LogCapture::lines(), "p2p service is running with id:lan, please stop it first"));
    EXPECT_EQ(startAvRecvService("lan", "", false), 0);
    EXPECT_EQ(runSendService("lan", "", true), 0);
    uint8_t b[8] = {};
    dataSend("lan", b, sizeof(b));
    EXPECT_EQ(setDevicePlomInfo("lan", kInfo), 0);
    EXPECT_EQ(stopAvRecvService("lan", nullptr), 0);
    stopService("lan");
  });
  EXPECT_GT(calls.load(), 10);
}

// The record question is asked on the starting thread, inside the start.
TEST_F(ClientLifetime, AStopFromTheRecordQuestionEndsTheStart) {
  struct {
    const char* what;
    const char* id;
    std::function<int()> start;
  } cases[] = {
      {"lan", "lan", [&] { return startLan(); }},
      {"peer", "cam", [&] { return startService("cam", kProduct, kDevice, stunConfig(*stun_)); }},
  };
  for (auto& c : cases) {
    const std::string id = c.id;
    AppSide::setHook([id](const std::string& asked, int type, const std::string&) {
      if (type == PLOM_MSG_RECORD_ASK && asked == id) stopService(id.c_str());
    });
    LogCapture::clear();
    int rc = 0;
    bounded("a start stopped from inside", 20000, [&] { rc = c.start(); });
    EXPECT_EQ(rc, -1012) << c.what;
    auto got = LogCapture::take();
    std::vector<std::string> lines;
    for (auto& r : got)
      if (r.type == PLOM_MSG_LOG) lines.push_back(r.text);
    EXPECT_TRUE(anyLineHas(lines, "p2p service was stopped while it started with id:" + id)) << dumpLines(lines);
    EXPECT_FALSE(running(c.id)) << c.what;
    EXPECT_EQ(threadsNamed(kThread), threads_) << c.what;
    AppSide::setHook(nullptr);
    EXPECT_EQ(c.start(), 0) << c.what << ": the id is free again";
    stopService(c.id);
  }
}

// The proxy thread's last lines and the stream service's end message come
// while the stop runs; a ready delivered there starts nothing.
TEST_F(ClientLifetime, AReadyDuringTheStopStartsNoService) {
  std::atomic<bool> stopping{false};
  std::atomic<int> readies{0}, ended{0};
  AppSide::setHook([&](const std::string&, int type, const std::string& text) {
    if (type == PLOM_MSG_SERVICE_END) ++ended;
    if (!stopping.load()) return;
    const bool late = (type == PLOM_MSG_LOG && text.find("proxy server terminate") != std::string::npos) ||
                      (type == PLOM_MSG_SERVICE_END && text.find("terminated") != std::string::npos);
    if (!late) return;
    ++readies;
    plomLinkEventNotify("lan", PLOM_EVENT_READY, kEventReady);
  });
  ASSERT_EQ(startLan(), 0);
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  // The stream's connection is refused, which ends it ("terminated") at once:
  // a ready told then, before the stop began, rightly starts the heartbeat.
  ASSERT_TRUE(eventually([&] { return ended.load() > 0; }, 10000));
  LogCapture::clear();
  stopping = true;
  bounded("the stop", 20000, [] { stopService("lan"); });
  EXPECT_GE(readies.load(), 2) << "the late readies were not delivered";
  EXPECT_EQ(threadsNamed(kThread), threads_);
  const std::vector<std::string> lines = LogCapture::lines();
  EXPECT_FALSE(anyLineHas(lines, "open HeartBeat request")) << dumpLines(lines);
  EXPECT_TRUE(anyLineHas(lines, "p2p client is stopping, HeartBeat is not started")) << dumpLines(lines);
}

// A callback on one of the id's own threads stops the id while an app
// thread is stopping it: that stop is joining this very thread, so the
// callback's stop must return rather than wait for it.
TEST_F(ClientLifetime, AStopFromACallbackOfAStoppingIdReturns) {
  struct {
    const char* what;
    int type;
    const char* text;
  } cases[] = {
      {"the stream service's end, on its thread", PLOM_MSG_SERVICE_END, "terminated"},
      {"the proxy's last line, on its thread", PLOM_MSG_LOG, "proxy server terminate"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(startLan(), 0);
    ASSERT_EQ(startAvRecvService("lan", "", false), 0);
    std::atomic<bool> stopping{false};
    std::atomic<int> inside{0};
    AppSide::setHook([&](const std::string&, int type, const std::string& text) {
      if (!stopping.load() || type != c.type || text.find(c.text) == std::string::npos) return;
      stopService("lan");
      ++inside;
    });
    stopping = true;
    bounded(c.what, 20000, [] { stopService("lan"); });
    AppSide::setHook(nullptr);
    // The stream's refused connection may end it ("terminated") before the stop as well.
    EXPECT_GE(inside.load(), 1) << c.what;
    EXPECT_FALSE(running("lan")) << c.what;
    EXPECT_EQ(threadsNamed(kThread), threads_) << c.what;
  }
}

TEST_F(ClientLifetime, AnIdTheClientCannotKeepWholeIsRefused) {
  const std::string id64(64, 'i'), id63(63, 'i');
  struct {
    const char* what;
    std::function<int()> start;
  } refused[] = {
      {"startService", [&] { return startService(id64.c_str(), kProduct, kDevice, stunConfig(*stun_)); }},
      {"startLanService", [&] { return startLanService(id64.c_str(), kProduct, kDevice, "127.0.0.1", "9"); }},
  };
  for (auto& c : refused) {
    LogCapture::clear();
    EXPECT_EQ(c.start(), -1000) << c.what;
    EXPECT_TRUE(anyLineHas(LogCapture::lines(), "id too long: 64 characters, at most 63")) << c.what;
    EXPECT_FALSE(running(id64.c_str())) << c.what;
  }
  // The longest id that fits is kept whole: its link events find it.
  LogCapture::clear();
  ASSERT_EQ(startLan(id63.c_str()), 0);
  bool ready = false;
  for (auto& r : LogCapture::take()) ready |= r.type == PLOM_MSG_READY && r.id == id63;
  EXPECT_TRUE(ready);
  EXPECT_GT(getLanProxyPort(id63.c_str()), 0);
  stopService(id63.c_str());
}

TEST_F(ClientLifetime, ReplacedRecordFilesAreClosed) {
  TalvoDevice device;
  TalvoDevice::Options o;
  o.server = stun_->primary();
  o.rate = 50000;
  ASSERT_TRUE(device.start(o)) << device.log();
  const std::string path = "/tmp/svctest." + std::to_string(getpid()) + ".rec";
  AppSide::record(path);
  // What a first start and stop leave for the process (pools, caches) is no leak.
  ASSERT_EQ(startAt("lan", device.lanPort()), 0);
  stopService("lan");
  const int before = openDescriptors();
  ASSERT_EQ(startAt("lan", device.lanPort()), 0);
  startRecordPlayerStream("lan");
  startRecordPlayerStream("lan");
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  startRecordPlayerStream("lan");
  ASSERT_TRUE(eventually([] { return !AppSide::streamOf("lan").empty(); }, 10000));
  EXPECT_EQ(stopAvRecvService("lan", nullptr), 0);
  // The stream's stop ended the recording: nothing to replace any more.
  startRecordPlayerStream("lan");
  stopService("lan");
  EXPECT_EQ(openDescriptors(), before) << "descriptors left open";
  std::remove(path.c_str());
}

// setDevicePlomInfo rewrites the device's peer name while link events, the
// gate and the URL builders read it on other threads (ThreadSanitizer sees
// a race; here it must at least never tear a name).
TEST_F(ClientLifetime, ThePeerNameChangesWhileOtherThreadsReadIt) {
  ASSERT_EQ(startLan(), 0);
  std::atomic<bool> done{false};
  bounded("name readers", 60000, [&] {
    std::thread writer([&] {
      for (int i = 0; i < 20; ++i) setDevicePlomInfo("lan", i % 2 ? kInfo : kOtherInfo);
      done = true;
    });
    std::thread reader([&] {
      uint8_t b[4] = {};
      while (!done.load()) {
        plomLinkEventNotify("lan", PLOM_EVENT_END_STREAM, kEventEndStream);
        dataSend("lan", b, sizeof(b));
        ClientRef c;
        if (plomFindClient("lan", &c) == Lookup::Found) {
          const std::string name = c->_peer_name();
          EXPECT_TRUE(name == kPeer || name == "PPCS-017843-TKRNL" || name == "local_127.0.0.1:" + closed_) << name;
        }
      }
    });
    writer.join();
    reader.join();
  });
}

TEST_F(ClientLifetime, TheDeviceInformationIsLoggedRedacted) {
  ASSERT_EQ(startLan(), 0);
  struct {
    std::string info;
    int code;
    const char* shown;
  } cases[] = {
      {kInfo, 0, "plom_info:PLOM...(24 chars)"},
      {std::string(kInfo) + "%2.4.1", 0, "plom_vvv:PLOM...(24 chars)--2.4.1"},
      {std::string("X") + kInfo, -1014, "remote plom_info rule wrong:XPLO...(25 chars)"},
  };
  for (auto& c : cases) {
    LogCapture::clear();
    EXPECT_EQ(setDevicePlomInfo("lan", c.info.c_str()), c.code) << c.info;
    const std::vector<std::string> lines = LogCapture::lines();
    EXPECT_TRUE(anyLineHas(lines, c.shown)) << dumpLines(lines);
    // Neither the cipher text nor the name it gives: the log also holds the
    // product id and device name that key it.
    EXPECT_FALSE(anyLineHas(lines, kCipher)) << dumpLines(lines);
    EXPECT_FALSE(anyLineHas(lines, kPeer)) << dumpLines(lines);
  }
}

// A library thread already runs a loop: the command cannot run its own there.
TEST_F(ClientLifetime, ACommandFromALibraryThreadIsRefusedBeforeItIsSent) {
  TalvoDevice device;
  TalvoDevice::Options o;
  o.server = stun_->primary();
  ASSERT_TRUE(device.start(o)) << device.log();
  ASSERT_EQ(startAt("lan", device.lanPort()), 0);
  std::atomic<bool> asked{false};
  std::atomic<int> rc{1};
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  // Not from the log callback: a line written inside it (the refusal's) goes
  // to standard output, not back into the callback.
  AppSide::setHook([&](const std::string&, int type, const std::string&) {
    if (type == PLOM_MSG_LOG || !onLibraryThread() || asked.exchange(true)) return;
    const uint8_t cmd[] = "{\"cmd\":\"ptz\"}";
    rc = postCommandRequestSync("lan", cmd, sizeof(cmd) - 1, &reply, &replyLen, 2000000);
  });
  LogCapture::clear();
  bounded("the stream start", 20000, [] { startAvRecvService("lan", "", false); });
  ASSERT_TRUE(eventually([&] { return rc.load() != 1; }, 10000));
  AppSide::setHook(nullptr);
  EXPECT_EQ(rc.load(), -1006);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(replyLen, 0u);
  EXPECT_TRUE(anyLineHas(LogCapture::lines(), "POST command error occurred: -1, called on a library thread!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(device.count("command: POST"), 0u) << "the refused command reached the device";
}

}  // namespace
