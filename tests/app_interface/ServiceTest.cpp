// The three services against the simulated device (tools/talvo_device): the
// stream's exact plain bytes at the app and in the record file, the voice
// deciphered by the device in call order, the heartbeat's rhythm, the
// service threads and their end messages; over the device's LAN port and
// over the peer path through the local proxy, with the five-second report.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "AppSide.h"
#include "LogCapture.h"
#include "LoopbackStun.h"
#include "ProxyThread.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"
#include "net/Connection.h"
#include "net/module.h"
#include "net/wovp/Transmission.h"

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kThread[] = "TalvoP2PModule";
const std::string kCompleteStream = "{\"errormsg\":\"complete\", \"errorcode\":2001}";
const std::string kTerminatedStream = "{\"errormsg\":\"terminated\", \"errorcode\":2001}";
const std::string kTerminatedVoice = "{\"errormsg\":\"terminated\", \"errorcode\":2000}";

// Milliseconds of a device log line's "[YYYY-MM-DD HH:MM:SS.mmm]" stamp.
long long stampMs(const std::string& line) {
  std::tm tm{};
  if (line.size() < 25 || line[0] != '[' || !strptime(line.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm)) * 1000 + std::atoi(line.c_str() + 21);
}

// Where two byte strings first differ, for a failure message.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i);
}

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr) << "cannot start the loopback STUN server";
    ASSERT_TRUE(stun_->mode("normal"));
    recordPath_ = "/tmp/svctest." + std::to_string(getpid()) + ".record";
    std::remove(recordPath_.c_str());
  }
  void TearDown() override {
    AppSide::setHook(nullptr);
    for (const char* id : {"lan", "road"}) stopService(id);
    std::remove(recordPath_.c_str());
  }

  bool startDevice(TalvoDevice::Options o) {
    o.server = stun_->primary();
    return device_.start(o);
  }
  int startLan(const char* id = "lan") {
    return startLanService(id, kProduct, kDevice, "127.0.0.1", std::to_string(device_.lanPort()).c_str());
  }
  // Takes what arrived; true once `n` messages of `type` for `id` were seen.
  bool waitMessages(const std::string& id, int type, size_t n, int ms) {
    return eventually(
        [&] {
          for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
          return texts(id, type).size() >= n;
        },
        ms);
  }
  std::vector<std::string> texts(const std::string& id, int type) const {
    std::vector<std::string> out;
    for (const Received& r : seen_)
      if (r.id == id && r.type == type) out.push_back(r.text);
    return out;
  }
  // Index in seen_ of the first message of `type` for `id` with `text`, or -1.
  long indexOf(const std::string& id, int type, const std::string& text) const {
    for (size_t i = 0; i < seen_.size(); ++i)
      if (seen_[i].id == id && seen_[i].type == type && seen_[i].text == text) return static_cast<long>(i);
    return -1;
  }
  std::string log() const { return dumpLines(logLines(seen_)); }

  testpeer::StunServer* stun_ = nullptr;
  TalvoDevice device_;
  LogCapture capture_;
  AppSide app_;
  std::vector<Received> seen_;
  std::string recordPath_;
};

TEST_F(Services, LanStreamReachesTheAppAndTheRecordFileExactly) {
  TalvoDevice::Options o;
  o.streamBytes = 300000;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  AppSide::record(recordPath_);
  ASSERT_EQ(startLan(), 0);
  // The device sends plain text to a requester without a token.
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  ASSERT_TRUE(waitMessages("lan", PLOM_MSG_DOWNLOAD_FINISH, 1, 20000)) << log() << device_.log();
  EXPECT_EQ(texts("lan", PLOM_MSG_DOWNLOAD_FINISH), std::vector<std::string>{"download_finish"});
  const long complete = indexOf("lan", PLOM_MSG_SERVICE_END, kCompleteStream);
  EXPECT_GE(complete, 0) << log();
  EXPECT_LT(complete, indexOf("lan", PLOM_MSG_DOWNLOAD_FINISH, "download_finish"));
  const std::string got = AppSide::streamOf("lan");
  EXPECT_TRUE(got == device_.stream()) << firstDifference(got, device_.stream());
  EXPECT_GT(AppSide::pieces("lan"), 1u) << "the stream came in one piece: the test shows nothing of the pieces";
  // The service stays after its response completed, until it is stopped;
  // stopping it closes the record file.
  EXPECT_EQ(stopAvRecvService("lan", nullptr), 0);
  EXPECT_EQ(stopAvRecvService("lan", nullptr), -1019);
  const std::string recorded = readWhole(recordPath_);
  EXPECT_TRUE(recorded == device_.stream()) << firstDifference(recorded, device_.stream());
  EXPECT_EQ(indexOf("lan", PLOM_MSG_SERVICE_END, kTerminatedStream), -1) << "a completed stream is not terminated";
}

// A player slower than the device: the proxy stops taking the stream, and
// through the wovp window the device is held back, instead of the whole
// stream piling up in the app; once the player speeds up it gets every byte.
TEST_F(Services, ASlowPlayerHoldsTheStreamBackAndGetsItWhole) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.streamBytes = 24u << 20;
  o.lan = false;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  AppSide::record(recordPath_);
  AppSide::pace(500000);
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  ASSERT_EQ(startAvRecvService("road", "", true), 0);
  ASSERT_TRUE(eventually([&] { return AppSide::streamOf("road").size() > (1u << 20); }, 20000)) << log();
  // Unchecked, the device has sent the whole stream by now (wovp moves tens
  // of MB/s on loopback) and the app holds what the player has not taken.
  eventually([] { return false; }, 4000);
  EXPECT_TRUE(device_.lines(": all ").empty()) << "the device was not held back: " << device_.log();

  AppSide::pace(0);
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_DOWNLOAD_FINISH, 1, 120000)) << log() << device_.log();
  const std::string got = AppSide::streamOf("road");
  EXPECT_TRUE(got == device_.stream()) << firstDifference(got, device_.stream());
  EXPECT_EQ(stopAvRecvService("road", nullptr), 0);
  const std::string recorded = readWhole(recordPath_);
  EXPECT_TRUE(recorded == device_.stream()) << firstDifference(recorded, device_.stream());
}

// What an app does on "download_finish": stop the service, from the
// callback, on the service's own thread (which cannot join itself).
TEST_F(Services, AStreamServiceMayBeStoppedFromItsOwnEndMessage) {
  ASSERT_TRUE(startDevice({})) << device_.log();
  const int before = threadsNamed(kThread);
  ASSERT_EQ(startLan(), 0);
  std::atomic<int> rc{1};
  AppSide::setHook([&](const std::string& id, int type, const std::string&) {
    if (type == PLOM_MSG_DOWNLOAD_FINISH) rc = stopAvRecvService(id.c_str(), nullptr);
  });
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  ASSERT_TRUE(eventually([&] { return rc.load() != 1; }, 20000)) << log();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_TRUE(eventually([&] { return threadsNamed(kThread) == before + 2; }, 5000)) << "the stream thread stays";
  EXPECT_EQ(stopAvRecvService("lan", nullptr), -1019);
  EXPECT_EQ(AppSide::streamOf("lan"), device_.stream());
}

TEST_F(Services, VoiceArrivesDecipheredInCallOrder) {
  TalvoDevice::Options o;
  o.debug = true;  // the device's running byte count
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startLan(), 0);
  ASSERT_EQ(runSendService("lan", "note=a1", true), 0);
  std::string plain;
  for (int i = 0; i < 40; ++i) {
    std::string chunk = streamPattern(97 + 31 * i, 1000 + i);  // a different length each time
    plain += chunk;
    std::string buf = chunk;
    ASSERT_EQ(dataSend("lan", reinterpret_cast<uint8_t*>(&buf[0]), buf.size()), 0) << log();
    EXPECT_NE(buf, chunk) << "with the cipher on, the caller's buffer holds the cipher text";
  }
  const std::string total = "(" + std::to_string(plain.size()) + " so far)";
  ASSERT_TRUE(eventually([&] { return device_.count(total) > 0; }, 10000)) << device_.log();
  EXPECT_EQ(stopSendService("lan", nullptr), 0);
  EXPECT_TRUE(waitMessages("lan", PLOM_MSG_SERVICE_END, 1, 5000));
  EXPECT_EQ(texts("lan", PLOM_MSG_SERVICE_END), std::vector<std::string>{kTerminatedVoice});
  // The device deciphered under its own key: the digest of what the app gave.
  const std::string end = "after " + std::to_string(plain.size()) + " bytes in ";
  ASSERT_TRUE(eventually([&] { return device_.count(end) > 0; }, 10000)) << device_.log();
  const std::vector<std::string> ended = device_.lines(end);
  EXPECT_NE(ended[0].find("(deciphered, md5 " + md5Hex(plain) + ")"), std::string::npos) << ended[0];
  // Its feedback at the voice start reached the app through the proxy's port.
  ASSERT_TRUE(eventually([] { return !AppSide::deviceData().empty(); }, 5000)) << device_.log();
  EXPECT_EQ(AppSide::deviceData()[0], "{\"event\":\"voice\",\"status\":\"start\",\"device\":\"cam-0001\"}");
}

TEST_F(Services, HeartbeatBeatsWhenQuietAndNotWhileVoiceFlows) {
  ASSERT_TRUE(startDevice({})) << device_.log();
  const char* beat = "heartbeat (9 bytes";
  ASSERT_EQ(startLan(), 0);  // ready at once: the heartbeat starts
  ASSERT_TRUE(eventually([&] { return device_.count(beat) >= 2; }, 6000)) << device_.log();
  ASSERT_EQ(runSendService("lan", "", false), 0);
  uint8_t word[16] = "a bit of voice";
  size_t quiet = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3500); ++i) {
    ASSERT_EQ(dataSend("lan", word, sizeof(word)), 0);
    // A beat that was due as the voice began may still go; none after that.
    if (i == 5) quiet = device_.count(beat);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(device_.count(beat), quiet) << device_.log();
  EXPECT_TRUE(eventually([&] { return device_.count(beat) > quiet; }, 4000)) << "no beat once the voice stopped";
}

TEST_F(Services, EachServiceRunsOnItsOwnThreadUntilItsStop) {
  TalvoDevice::Options o;
  o.streamBytes = 400000;
  o.rate = 40000;  // ten seconds: still running when it is stopped
  ASSERT_TRUE(startDevice(o)) << device_.log();
  const int before = threadsNamed(kThread);
  ASSERT_EQ(startLan(), 0);
  EXPECT_EQ(threadsNamed(kThread), before + 2) << "the proxy and the heartbeat";
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  ASSERT_EQ(runSendService("lan", "", false), 0);
  EXPECT_EQ(threadsNamed(kThread), before + 4);
  ASSERT_TRUE(eventually([] { return AppSide::streamOf("lan").size() > 1000; }, 10000)) << device_.log();

  EXPECT_EQ(stopAvRecvService("lan", nullptr), 0);
  // Said on the service's thread before the stop returned.
  for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
  EXPECT_GE(indexOf("lan", PLOM_MSG_SERVICE_END, kTerminatedStream), 0) << log();
  EXPECT_EQ(indexOf("lan", PLOM_MSG_DOWNLOAD_FINISH, "download_finish"), -1);
  EXPECT_EQ(threadsNamed(kThread), before + 3);
  EXPECT_EQ(stopAvRecvService("lan", nullptr), -1019);
  const size_t got = AppSide::streamOf("lan").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(AppSide::streamOf("lan").size(), got) << "bytes after the stop";

  EXPECT_EQ(stopSendService("lan", nullptr), 0);
  EXPECT_EQ(threadsNamed(kThread), before + 2);
  ASSERT_EQ(startAvRecvService("lan", "", false), 0);
  stopService("lan");
  EXPECT_EQ(threadsNamed(kThread), before);
  for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
  EXPECT_EQ(texts("lan", PLOM_MSG_SERVICE_END),
            (std::vector<std::string>{kTerminatedStream, kTerminatedVoice, kTerminatedStream}));
}

// The whole road: the device reached by its peer name through the loopback
// relay server, the stream relayed and deciphered by the local proxy into the
// stream service, the heartbeat and the voice over the proxy's uploads, the
// periodic report of the bytes moved.
TEST_F(Services, PeerPathCarriesStreamVoiceHeartbeatAndReports) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.streamBytes = 480000;
  o.rate = 80000;  // six seconds, over a report period
  o.lan = false;
  o.debug = true;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  AppSide::record(recordPath_);
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();

  ASSERT_EQ(startAvRecvService("road", "", true), 0);
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_DOWNLOAD_FINISH, 1, 60000)) << log() << device_.log();
  const std::string got = AppSide::streamOf("road");
  EXPECT_TRUE(got == device_.stream()) << firstDifference(got, device_.stream());
  EXPECT_GE(indexOf("road", PLOM_MSG_SERVICE_END, kCompleteStream), 0);
  EXPECT_EQ(stopAvRecvService("road", nullptr), 0);
  const std::string recorded = readWhole(recordPath_);
  EXPECT_TRUE(recorded == device_.stream()) << firstDifference(recorded, device_.stream());

  // The device enciphered under the proxy's token; the request id it saw is
  // the one the reports carry.
  const std::vector<std::string> asked = device_.lines("stream: GET");
  ASSERT_EQ(asked.size(), 1u) << device_.log();
  EXPECT_NE(asked[0].find("over wovp"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find("_token present"), std::string::npos) << asked[0];
  const size_t at = asked[0].find("req_id=");
  ASSERT_NE(at, std::string::npos);
  const std::string reqId = asked[0].substr(at + 7, asked[0].find(' ', at) - at - 7);
  ASSERT_FALSE(reqId.empty());

  // Quiet while the stream flowed (its first second aside), beating after.
  const std::vector<std::string> flow = device_.lines(" bytes enciphered for ");
  const std::vector<std::string> sent = device_.lines(": all 480000 bytes sent");
  ASSERT_EQ(flow.size(), 1u);
  ASSERT_EQ(sent.size(), 1u) << device_.log();
  const long long from = stampMs(flow[0]) + 1500, to = stampMs(sent[0]) - 300;
  ASSERT_GT(to, from) << "the stream was too short to show anything";
  for (const std::string& l : device_.lines("heartbeat (9 bytes")) {
    const long long t = stampMs(l);
    EXPECT_FALSE(t > from && t < to) << "a beat while the stream flowed: " << l;
  }
  const size_t beats = device_.count("heartbeat (9 bytes");
  EXPECT_TRUE(eventually([&] { return device_.count("heartbeat (9 bytes") > beats; }, 4000)) << device_.log();

  // Every period with traffic reports its received bytes: together at least
  // the whole stream once a period has ended after it.
  auto received = [&] {
    uint64_t n = 0;
    for (const Report& r : AppSide::reports())
      if (r.status == "byteCount" && r.uniqueId == reqId && r.type != "voice") n += r.dataSize;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return received() >= device_.stream().size(); }, 12000))
      << received() << " bytes reported";

  ASSERT_EQ(runSendService("road", "", true), 0);
  std::string plain;
  for (int i = 0; i < 20; ++i) {
    std::string chunk = streamPattern(400 + i, 77 + i);
    plain += chunk;
    ASSERT_EQ(dataSend("road", reinterpret_cast<uint8_t*>(&chunk[0]), chunk.size()), 0);
  }
  const std::string total = "(" + std::to_string(plain.size()) + " so far)";
  ASSERT_TRUE(eventually([&] { return device_.count(total) > 0; }, 20000)) << device_.log();
  EXPECT_EQ(stopSendService("road", nullptr), 0);
  const std::string end = "after " + std::to_string(plain.size()) + " bytes in ";
  ASSERT_TRUE(eventually([&] { return device_.count(end) > 0; }, 10000)) << device_.log();
  EXPECT_NE(device_.lines(end)[0].find("(deciphered, md5 " + md5Hex(plain) + ")"), std::string::npos)
      << device_.lines(end)[0];
  stopService("road");
  EXPECT_EQ(threadsNamed(kThread), 0);
}

// The voice backlog the app throttles on is the live upload's. A path that
// is closing takes nothing more: what the upload sends then waits in its
// stream, a real backlog while the upload lives. Once the path is given up
// the upload ends with it, those bytes will never be sent, and the backlog is
// 0, also after the voice service is stopped.
TEST_F(Services, VoiceBacklogEndsWithItsUpload) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.lan = false;
  o.debug = true;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  ASSERT_EQ(runSendService("road", "", true), 0);
  std::string chunk = streamPattern(4000, 5);
  ASSERT_EQ(dataSend("road", reinterpret_cast<uint8_t*>(&chunk[0]), chunk.size()), 0);
  ASSERT_TRUE(eventually([&] { return device_.count("(4000 so far)") > 0; }, 20000)) << device_.log();
  EXPECT_EQ(getStreamBufSize("road"), 0);

  // The device answers nothing from here on, so the path's close ends nothing.
  device_.pause(true);
  std::atomic<int> closed{-1};
  ASSERT_TRUE(onProxyThread("road", [&closed] {
    int n = 0;
    for (auto& e : *p2p::net::kConnections)
      if (e.second->transmission() && e.second->transmission()->close() == 0) ++n;
    closed = n;
  }));
  ASSERT_TRUE(eventually([&] { return closed.load() >= 0; }, 5000));
  if (closed.load() <= 0) device_.pause(false);
  ASSERT_GT(closed.load(), 0) << "no peer path to close";
  int last = 0;
  const bool piled = eventually(
      [&] {
        std::string c = streamPattern(8000, 9);
        last = dataSend("road", reinterpret_cast<uint8_t*>(&c[0]), c.size());
        return getStreamBufSize("road") > 0;
      },
      5000);
  for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
  if (!piled) device_.pause(false);
  ASSERT_TRUE(piled) << "nothing waits on a closing path; last send " << last << "\n" << log();
  // Some seconds on, the path is given up and the upload ends with it.
  const bool ended = waitMessages("road", PLOM_MSG_SERVICE_END, 1, 30000);
  const int64_t left = getStreamBufSize("road");
  device_.pause(false);
  ASSERT_TRUE(ended) << "the upload did not end with its path\n" << log();
  EXPECT_EQ(left, 0) << "bytes of the ended upload";
  EXPECT_EQ(stopSendService("road", nullptr), 0);
  EXPECT_EQ(getStreamBufSize("road"), 0);
  stopService("road");
}

}  // namespace
