// What the app's log holds of the stream key and of the names that reach the
// device: a whole session against the simulated device over the peer path
// (stream, voice, command, heartbeat, a failed request, the stop) logs
// neither peer name (as text or hex) nor the signature; the information
// string of another device decodes to bytes that no line carries raw.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "AppSide.h"
#include "LogCapture.h"
#include "LoopbackStun.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "net/Peer.h"

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";

std::string hexOf(const std::string& bytes, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* capital = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The value after `key` in a device log line, up to the next blank.
std::string valueAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t end = line.find_first_of(" ,", from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The forms in which a name must not appear: its text and the hex of its
// text. (The name encodes the peer's agent and outer addresses, which the
// network lines show as addresses and relay prefixes on purpose.)
std::vector<std::string> formsOf(const std::string& name) { return {name, hexOf(name, false), hexOf(name, true)}; }

class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr) << "cannot start the loopback STUN server";
    ASSERT_TRUE(stun_->mode("normal"));
  }
  // The server is the whole process's: a test that silenced it must not
  // leave it silent for the next.
  void TearDown() override {
    stopService("keys");
    if (stun_) stun_->mode("normal");
  }

  void take() {
    for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
  }
  bool waitFor(int type, int ms) { return waitForMessage(&seen_, "keys", type, ms); }
  std::vector<std::string> lines() {
    take();
    return logLines(seen_);
  }

  testpeer::StunServer* stun_ = nullptr;
  TalvoDevice device_;
  LogCapture capture_;
  AppSide app_;
  std::vector<Received> seen_;
};

TEST_F(SessionLog, HoldsNoPeerNameNorSignature) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.server = stun_->primary();
  o.streamBytes = 200000;
  o.lan = false;
  ASSERT_TRUE(device_.start(o)) << device_.log();
  const std::vector<std::string> ready = device_.lines("ready: peer name ");
  ASSERT_EQ(ready.size(), 1u) << device_.log();
  const std::string deviceName = valueAfter(ready[0], "ready: peer name ");
  ASSERT_TRUE(p2p::net::Peer::isValidName(deviceName)) << deviceName;

  ASSERT_EQ(startService("keys", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("keys", device_.info().c_str()), 0);
  ASSERT_TRUE(waitFor(PLOM_MSG_READY, 20000)) << dumpLines(lines());

  ASSERT_EQ(startAvRecvService("keys", "action=live", true), 0);
  ASSERT_TRUE(waitFor(PLOM_MSG_DOWNLOAD_FINISH, 30000)) << dumpLines(lines()) << device_.log();
  EXPECT_EQ(AppSide::streamOf("keys"), device_.stream());
  ASSERT_EQ(runSendService("keys", "", true), 0);
  std::string voice = streamPattern(3000, 5);
  ASSERT_EQ(dataSend("keys", reinterpret_cast<uint8_t*>(&voice[0]), voice.size()), 0);
  const std::string command = "{\"cmd\":\"keys\"}";
  uint8_t* reply = nullptr;
  size_t replyLen = 0;
  ASSERT_EQ(postCommandRequestSync("keys", reinterpret_cast<const uint8_t*>(command.data()), command.size(), &reply,
                                   &replyLen, 5000000),
            0)
      << dumpLines(lines());
  delete[] reply;
  EXPECT_EQ(stopSendService("keys", nullptr), 0);
  // A request the device does not know, then a stop with the stream running.
  ASSERT_EQ(startAvRecvService("keys", "x=1", true), 0);
  device_.stop();
  stopService("keys");

  // Both names: the device's and the own one the relays carry to it.
  std::vector<std::string> asked = device_.lines("_peername=");
  ASSERT_FALSE(asked.empty()) << device_.log();
  const std::string ownName = valueAfter(asked[0], "_peername=");
  ASSERT_TRUE(p2p::net::Peer::isValidName(ownName)) << asked[0];
  EXPECT_EQ(valueAfter(asked[0], "_sig="), "ok") << "the device checked the signature";
  const std::string sig = md5Hex(std::string(kProduct) + "/" + kDevice);

  const std::vector<std::string> all = lines();
  ASSERT_GT(all.size(), 100u);
  std::vector<std::string> secrets = formsOf(deviceName);
  for (const std::string& f : formsOf(ownName)) secrets.push_back(f);
  secrets.push_back(sig);
  size_t leaks = 0;
  for (const std::string& l : all)
    for (const std::string& s : secrets)
      if (l.find(s) != std::string::npos && ++leaks <= 40) ADD_FAILURE() << "holds " << s << ": " << l;
  EXPECT_EQ(leaks, 0u);
}

// Bytes that are neither printable ASCII nor UTF-8 text, or control bytes
// other than line end and tab.
bool rawBytes(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 ? c != '\n' && c != '\t' : c == 0x7f) return true;
    if (c < 0x80) continue;
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > line.size()) return true;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(line[i + k]) & 0xc0) != 0x80) return true;
    i += n - 1;
  }
  return false;
}

// The information string of another device decodes under this device's
// names to bytes, not a peer name; no line shows them raw. (Characters
// outside the base62 alphabet count as 0, so those bytes may even pass as a
// name: the server stays silent, so that no own name and no relay towards
// the addresses they spell can come about.)
TEST_F(SessionLog, AnotherDevicesInformationLeavesNoRawBytes) {
  TalvoDevice::Options o;
  o.server = stun_->primary();
  o.device = "cam-0002";
  o.lan = false;
  ASSERT_TRUE(device_.start(o)) << device_.log();
  ASSERT_TRUE(stun_->mode("silent"));
  ASSERT_EQ(startService("keys", kProduct, kDevice, stunConfig(*stun_)), 0);
  const int rc = setDevicePlomInfo("keys", device_.info().c_str());
  EXPECT_TRUE(rc == 0 || rc == 1) << rc;
  const std::vector<std::string> all = lines();
  bool told = false;
  for (const std::string& l : all) {
    EXPECT_FALSE(rawBytes(l)) << l;
    if (l.find("proxy_set_remote_plom_info: ") != std::string::npos) told = true;
  }
  EXPECT_TRUE(told) << dumpLines(all);
  for (const Received& r : seen_) EXPECT_NE(r.type, PLOM_MSG_READY);
  stopService("keys");
}

}  // namespace
