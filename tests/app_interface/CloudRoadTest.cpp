// The device information fetched from the cloud, as an app gets it: the
// operator's HTTP DNS service resolves the cloud host, the signed request goes
// out over TLS, and the stream of the device named by the answer plays. The
// stand-ins check what they get on their own (DES with the openssl CLI, the
// signature with python's hmac): tests/http/dns_server.py and cloud_server.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AppSide.h"
#include "ChildPeer.h"
#include "LogCapture.h"
#include "LoopbackStun.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/req_cloudAPI.h"
#include "framework/CaCertsStore.h"
#include "http/Resolver.h"

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kSecretId[] = "AKIDroad0001";
const char kSecretKey[] = "road/Secret+key";
const char kDesKey[] = "k3y5-des";
const char kAccount[] = "7";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class CloudRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/talvo-cloudroad-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The name in the CN: this mbedtls matches names against DNS entries or the CN.
    const std::string d = dir_;
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=road-root -keyout " +
       d + "/root.key -out " + d + "/root.crt");
    sh("printf 'basicConstraints=CA:FALSE\\n' > " + d + "/leaf.ext");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=api.cloud.test -keyout " + d +
       "/leaf.key -out " + d + "/leaf.csr");
    sh("openssl x509 -req -days 2 -in " + d + "/leaf.csr -CA " + d + "/root.crt -CAkey " + d +
       "/root.key -CAcreateserial -extfile " + d + "/leaf.ext -out " + d + "/leaf.crt");
    // Test-only trust: the product trusts its built-in roots alone.
    p2p::CaCertsStore::instance()->addTrusted(readWhole(d + "/root.crt"));
    std::ofstream(d + "/rules") << "api.cloud.test\tanswer\t127.0.0.1,60\n"
                                << "bare.cloud.test\tanswer\tno-address-here,60\n";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(readWhole(dir_ + "/leaf.crt").empty()) << "openssl could not make the test certificates";
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr) << "cannot start the loopback STUN server";
    ASSERT_TRUE(stun_->mode("normal"));
    dns_.reset(new ChildPeer({"python3", TEST_SOURCE_DIR "/tests/http/dns_server.py", kDesKey, kAccount,
                              dir_ + "/rules"}));
    ASSERT_GT(dns_->port(), 0);
    // What an operator sets at build time (TALVO_HTTPDNS_*, TALVO_CLOUD_API_URL),
    // here pointed at the stand-ins' ports.
    p2p::http::Resolver::configure({"127.0.0.1:" + std::to_string(dns_->port()), kAccount, kDesKey});
    setCloudSender(CloudSender());
  }
  void TearDown() override {
    stopService("cloud");
    setCloudApiUrl("");
    setSkarroApiCred("", "");
    p2p::http::Resolver::configure({});
  }

  std::unique_ptr<ChildPeer> startCloud(const std::string& info, const char* mode) {
    std::unique_ptr<ChildPeer> c(new ChildPeer({"python3", TEST_SOURCE_DIR "/tests/app_interface/cloud_server.py",
                                                dir_ + "/leaf.crt", dir_ + "/leaf.key", kSecretId, kSecretKey,
                                                info, mode}));
    return c;
  }
  std::string log() {
    for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
    return dumpLines(logLines(seen_));
  }
  bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }

  static std::string dir_;
  testpeer::StunServer* stun_ = nullptr;
  std::unique_ptr<ChildPeer> dns_;
  TalvoDevice device_;
  LogCapture capture_;
  AppSide app_;
  std::vector<Received> seen_;
};
std::string CloudRoad::dir_;

TEST_F(CloudRoad, TheInformationComesFromTheCloudAndTheStreamPlays) {
  if (!listReaches(*stun_)) GTEST_SKIP() << "the server list of this process names another server; run through ctest";
  TalvoDevice::Options o;
  o.server = stun_->primary();
  o.streamBytes = 300000;
  o.lan = false;
  ASSERT_TRUE(device_.start(o)) << device_.log();
  auto cloud = startCloud(device_.info(), "info");
  ASSERT_GT(cloud->port(), 0);
  setCloudApiUrl("https://api.cloud.test:" + std::to_string(cloud->port()));
  ASSERT_EQ(setSkarroApiCred(kSecretId, kSecretKey), 0);

  ASSERT_EQ(startService("cloud", kProduct, kDevice, stunConfig(*stun_)), 0);
  ASSERT_EQ(setDevicePlomInfo("cloud", nullptr), 0) << log();
  EXPECT_EQ(cloud->readLine(5000), "SIG ok");
  EXPECT_TRUE(logHas("request plom_info success")) << log();
  ASSERT_TRUE(waitForMessage(&seen_, "cloud", PLOM_MSG_READY, 20000)) << log();
  ASSERT_EQ(startAvRecvService("cloud", "", true), 0);
  ASSERT_TRUE(waitForMessage(&seen_, "cloud", PLOM_MSG_DOWNLOAD_FINISH, 30000)) << log() << device_.log();
  const std::string got = AppSide::streamOf("cloud");
  EXPECT_EQ(got.size(), device_.stream().size());
  EXPECT_TRUE(got == device_.stream()) << "the played bytes differ from the device's stream";
}

// Each refusal is -1001 to the app, and the log line tells which step failed.
TEST_F(CloudRoad, RefusalsEndInTheirCodes) {
  struct Case {
    const char* name;
    const char* secretKey;
    const char* host;
    const char* mode;
    const char* cloudSays;  // the stand-in's verdict line; "" when it is never reached
    const char* logLine;
  } cases[] = {
      {"signature refused", "not-the-key", "api.cloud.test", "info", "SIG bad signature",
       "request plom_info failed, errmsg:parse reply error"},
      {"answer without the information", kSecretKey, "api.cloud.test", "noinfo", "SIG ok",
       "invalid response of plom attributes"},
      {"HTTP DNS answer without an address", kSecretKey, "bare.cloud.test", "info", "",
       "request plom_info failed, errmsg:empty reply from cloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    LogCapture::clear();
    auto cloud = startCloud("PLOMunused", c.mode);
    ASSERT_GT(cloud->port(), 0);
    setCloudApiUrl(std::string("https://") + c.host + ":" + std::to_string(cloud->port()));
    setCloudTimeout(3);
    ASSERT_EQ(setSkarroApiCred(kSecretId, c.secretKey), 0);
    ASSERT_EQ(startService("cloud", kProduct, kDevice, stunConfig(*stun_)), 0);
    EXPECT_EQ(setDevicePlomInfo("cloud", nullptr), -1001);
    EXPECT_EQ(cloud->readLine(*c.cloudSays ? 5000 : 300), c.cloudSays);
    EXPECT_TRUE(logHas(c.logLine)) << log();
    stopService("cloud");
    setCloudTimeout(0);
  }
}

}  // namespace
