// The three services against the simulated device (tools/talvo_device): the
// stream's exact plain bytes at the app and in the record file, the voice
// deciphered by the device in call order, the heartbeat's rhythm, the
// service threads and their end messages; over the device's LAN port and
// over the peer path through the local proxy, with the five-second report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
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

// A player on its own socket, given the proxy's URL: reads the answer as it
// comes, at most `rate` bytes per second (0: at once), and from `holdAfter`
// body bytes on stops reading while it keeps the socket open, until told to
// go on. A small receive buffer keeps what the kernel hides for it small.
class RawPlayer {
 public:
  RawPlayer(const std::string& base, size_t holdAfter, uint64_t rate) : holdAfter_(holdAfter), rate_(rate) {
    int port = 0;
    char rest[256] = "";
    std::sscanf(base.c_str(), "http://127.0.0.1:%d%255s", &port, rest);
    port_ = port;
    path_ = std::string(rest) + "ipc.flv";
    thread_ = std::thread([this] { run(); });
  }
  ~RawPlayer() {
    stop_ = true;
    going_ = true;
    thread_.join();
  }
  size_t body() const { return body_.load(); }
  bool holding() const { return holding_.load(); }
  bool ended() const { return ended_.load(); }
  void goOn() { going_ = true; }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_.substr(std::min(head_, in_.size()));
  }

 private:
  void run() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 65536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ask = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        send(fd, ask.data(), ask.size(), 0) == static_cast<ssize_t>(ask.size())) {
      const auto start = std::chrono::steady_clock::now();
      char buf[16384];
      while (!stop_) {
        if (body_ >= holdAfter_ && !going_) {
          holding_ = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        holding_ = false;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (n < 0) continue;
        {
          std::lock_guard<std::mutex> lock(mu_);
          in_.append(buf, static_cast<size_t>(n));
          if (head_ == std::string::npos && (head_ = in_.find("\r\n\r\n")) != std::string::npos) head_ += 4;
          if (head_ != std::string::npos) body_ = in_.size() - head_;
        }
        if (rate_) {
          const auto due = start + std::chrono::microseconds(in_.size() * 1000000 / rate_);
          std::this_thread::sleep_until(due);
        }
      }
      ended_ = !stop_;
    }
    close(fd);
  }

  const size_t holdAfter_;
  const uint64_t rate_;
  int port_ = 0;
  std::string path_;
  std::atomic<bool> stop_{false}, going_{false}, holding_{false}, ended_{false};
  std::atomic<size_t> body_{0};
  std::mutex mu_;
  std::string in_;
  size_t head_ = std::string::npos;
  std::thread thread_;
};

// A command to the device and its answer; the milliseconds it took in *ms.
int command(const char* id, int timeoutMs, long* ms) {
  static const std::string cmd = "{\"cmd\":\"ptz\",\"dir\":3}";
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = postCommandRequestSync(id, reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), &reply,
                                        &replyLen, static_cast<uint64_t>(timeoutMs) * 1000u);
  *ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (rc == 0 && (!reply || std::string(reinterpret_cast<char*>(reply), replyLen).find(cmd) == std::string::npos))
    return -1;
  delete[] reply;
  return rc;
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

// The bytes the proxy thread received from the device (resent ones too) in
// each five-second report from now on, as they arrive.
struct ReportWatch {
  size_t from = AppSide::reports().size();
  std::vector<uint64_t> next() {
    std::vector<uint64_t> out;
    const std::vector<Report> all = AppSide::reports();
    for (; from < all.size(); ++from)
      if (all[from].status == "byteCount" && all[from].type != "voice") out.push_back(all[from].dataSize);
    return out;
  }
};

// A player that holds its stream unread stops neither the device's other
// exchanges nor the device: commands are answered within two seconds while it
// holds, its channel is ended (reset towards the device, cut towards the
// player, reported as failed), and the device does not go on resending into
// a closed window.
TEST_F(Services, APlayerHoldingItsStreamUnreadHoldsNoOneElseBack) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.streamBytes = 96u << 20;  // unpaced: the device sends as fast as the path takes it
  o.lan = false;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  long ms = 0;
  ASSERT_EQ(command("road", 5000, &ms), 0) << log() << device_.log();
  const char* base = delegateHttpFlv("road");
  ASSERT_NE(base, nullptr);

  RawPlayer player(base, 1u << 20, 0);
  ASSERT_TRUE(eventually([&] { return player.holding(); }, 20000)) << log();
  ReportWatch reports;
  const auto held = std::chrono::steady_clock::now();
  auto heldFor = [&] { return std::chrono::steady_clock::now() - held; };
  for (int delayMs : {300, 1500}) {
    eventually([] { return false; }, delayMs);
    const int rc = command("road", 2000, &ms);
    EXPECT_EQ(rc, 0) << "a command " << delayMs << " ms into the hold";
    EXPECT_LT(ms, 2000) << "a command " << delayMs << " ms into the hold";
  }
  EXPECT_TRUE(eventually([&] { return device_.count("ended early") > 0; }, 5000))
      << "the device was not told: " << device_.log();
  EXPECT_TRUE(device_.lines(": all ").empty()) << device_.log();

  // Periods that began two seconds into the hold and later (reported 7.5 s
  // in or later): heartbeats, commands and what was in flight, not the
  // sender's floor (over a megabyte a second) for as long as the player
  // holds. A period without bytes is not reported: where they fall is the
  // report timer's affair.
  std::vector<uint64_t> late;
  eventually([&] {
    const bool lateNow = heldFor() >= std::chrono::milliseconds(7500);
    for (uint64_t n : reports.next())
      if (lateNow) late.push_back(n);
    return heldFor() >= std::chrono::seconds(17);
  }, 20000);
  for (size_t i = 0; i < late.size(); ++i) EXPECT_LT(late[i], 512u << 10) << "late period " << i;
  EXPECT_TRUE(player.holding());

  // The player, reading again, finds its answer cut: what it has is the
  // stream's head, exact, and no more comes. The proxy's socket was closed
  // with the player's window shut and segments dropped by its small buffer:
  // the kernel sends the rest at its next retransmission, whose back-off has
  // grown for as long as the player held.
  player.goOn();
  EXPECT_TRUE(eventually([&] { return player.ended(); }, 60000));
  const std::string got = player.bytes();
  EXPECT_LT(got.size(), device_.stream().size());
  EXPECT_GE(got.size(), 1u << 20);
  EXPECT_TRUE(got.size() <= device_.stream().size() && device_.stream().compare(0, got.size(), got) == 0)
      << firstDifference(got, device_.stream());
  bool failed = false;
  for (const Report& r : AppSide::reports()) failed = failed || r.status == "fail";
  EXPECT_TRUE(failed) << "no fail report";
  EXPECT_EQ(command("road", 2000, &ms), 0);
}

// Two players of one device at a live rate, one stalling: the other keeps its
// rate, byte for byte.
TEST_F(Services, APlayerThatStallsLeavesTheOtherItsRate) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.streamBytes = 40u << 20;
  o.rate = 1000000;
  o.lan = false;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  const char* base = delegateHttpFlv("road");
  ASSERT_NE(base, nullptr);

  RawPlayer steady(base, ~size_t{0}, 0);
  RawPlayer stalling(base, 1u << 20, 0);
  ASSERT_TRUE(eventually([&] { return stalling.holding(); }, 20000)) << log();
  // Everything the stalling player's output and park can take arrives at the
  // device's rate; then the connection is held, but only briefly, once.
  const auto t0 = std::chrono::steady_clock::now();
  auto at = t0, lastGrowth = t0;
  const size_t before = steady.body();
  size_t last = before;
  double longestStill = 0;
  while ((at = std::chrono::steady_clock::now()) - t0 < std::chrono::seconds(14)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = steady.body();
    if (now != last) lastGrowth = std::chrono::steady_clock::now();
    last = now;
    longestStill = std::max(longestStill, std::chrono::duration<double>(std::chrono::steady_clock::now() - lastGrowth).count());
  }
  const size_t during = steady.body() - before;
  EXPECT_LT(longestStill, 1.8) << "the steady player stood still";
  EXPECT_GT(during, 10000000u) << "the steady player got " << during << " bytes in 14 s at 1 MB/s";
  EXPECT_TRUE(stalling.holding());
  const std::string got = steady.bytes();
  EXPECT_TRUE(device_.stream().compare(0, got.size(), got) == 0) << firstDifference(got, device_.stream());
}

// The device dies in the middle of the stream: the proxy ends the stream
// service's answer short, and the service tells the app it was cut
// ("terminated", no "download_finish") instead of passing it off as whole.
TEST_F(Services, AStreamCutShortIsNotReportedComplete) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.streamBytes = 2000000;
  o.rate = 200000;  // ten seconds
  o.lan = false;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  ASSERT_EQ(startAvRecvService("road", "", true), 0);
  ASSERT_TRUE(eventually([] { return AppSide::streamOf("road").size() > 300000; }, 20000)) << log();
  device_.crash();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_SERVICE_END, 1, 60000)) << log();
  EXPECT_EQ(texts("road", PLOM_MSG_SERVICE_END), std::vector<std::string>{kTerminatedStream});
  // The end of the relay reaches the app as the device's end of the stream.
  EXPECT_TRUE(waitMessages("road", PLOM_MSG_END_STREAM, 1, 5000)) << log();
  EXPECT_TRUE(texts("road", PLOM_MSG_DOWNLOAD_FINISH).empty());
  EXPECT_LT(AppSide::streamOf("road").size(), device_.stream().size());
  EXPECT_EQ(stopAvRecvService("road", nullptr), 0);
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
  // The device's own feedback at the voice start came back over the peer
  // connection: a channel the device opened, through the listener and the
  // hub to the proxy's feedback route, deciphered, and its answer taken.
  ASSERT_TRUE(eventually([] { return !AppSide::deviceData().empty(); }, 5000)) << device_.log();
  EXPECT_EQ(AppSide::deviceData()[0], "{\"event\":\"voice\",\"status\":\"start\",\"device\":\"cam-0001\"}");
  EXPECT_TRUE(eventually([&] { return device_.count(".ombo: status 200") > 0; }, 5000)) << device_.log();
  stopService("road");
  EXPECT_EQ(threadsNamed(kThread), 0);
}

// The synchronous command through the proxy over the peer connection: the
// device deciphers it and answers in kind; a device that stops answering
// makes it end in -1005 after its time-out, and the road still carries the
// next one once the device goes on.
TEST_F(Services, SyncCommandOverThePeerPathAndItsTimeOut) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.lan = false;
  ASSERT_TRUE(startDevice(o)) << device_.log();
  ASSERT_EQ(startService("road", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("road", device_.info().c_str()), 0) << log();
  ASSERT_TRUE(waitMessages("road", PLOM_MSG_READY, 1, 20000)) << log();
  auto command = [&](const std::string& text, int64_t timeoutUs, std::string* reply) {
    uint8_t* bytes = nullptr;
    size_t len = 0;
    int rc = postCommandRequestSync("road", reinterpret_cast<const uint8_t*>(text.data()), text.size(), &bytes, &len,
                                    timeoutUs);
    if (bytes) reply->assign(reinterpret_cast<char*>(bytes), len);
    delete[] bytes;
    return rc;
  };
  const std::string first = "{\"cmd\":\"ptz\",\"dir\":1}";
  std::string reply;
  ASSERT_EQ(command(first, 5000000, &reply), 0) << log();
  EXPECT_EQ(reply, "{\"code\":0,\"msg\":\"ok\",\"product\":\"PRODX1\",\"device\":\"cam-0001\",\"length\":21,"
                   "\"command\":" + first + "}");
  const std::vector<std::string> asked = device_.lines("command: POST");
  ASSERT_EQ(asked.size(), 1u) << device_.log();
  EXPECT_NE(asked[0].find("over wovp"), std::string::npos) << asked[0];

  device_.pause(true);
  reply.clear();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(command("{\"cmd\":\"ptz\",\"dir\":2}", 2000000, &reply), -1005);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(reply.empty());
  EXPECT_GE(waited.count(), 1900);
  EXPECT_LT(waited.count(), 5000);
  device_.pause(false);

  const std::string third = "{\"cmd\":\"ptz\",\"dir\":3}";
  EXPECT_EQ(command(third, 5000000, &reply), 0) << log();
  EXPECT_NE(reply.find(third), std::string::npos) << reply;
  stopService("road");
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
