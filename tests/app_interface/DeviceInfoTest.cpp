// The simulated device's information string (tools/talvo_device) must be what
// the app decodes: checked against vectors made without our code and against
// the app's own decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogCapture.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "app_interface/utils_cipher.h"
#include "net/Common.h"
#include "net/Peer.h"
#include "plom_info.h"

namespace {

using talvo_device::plomInfo;

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";

// What the app does with a device's information: prefix, version, decoding.
// Without a proxy handle the client only decodes, which is what is tested.
struct Decoded {
  int code;
  std::string peerName;
};
Decoded appDecode(const std::string& info, const char* product, const char* device) {
  AppPlomClient client;
  std::strncpy(client.productId_, product, sizeof(client.productId_) - 1);
  std::strncpy(client.deviceName_, device, sizeof(client.deviceName_) - 1);
  int type = 0;
  int code = client._set_remote_plominfo(kPlomInfoKey, info.c_str(), &type);
  return Decoded{code, client.peerName_};
}

// Made with python3 (hmac, base64) and `openssl enc -aes-128-ctr -nopad`, key
// and counter the two halves of the hex HMAC-MD5 of the product id under the
// device name, cipher bytes swapped in pairs before Base64.
TEST(DeviceInfo, MatchesVectorsMadeWithOpenssl) {
  struct {
    const char* name;
    const char* info;
  } cases[] = {
      // agent 127.0.0.1:20002, outer 127.0.0.1:50000: 16 characters
      {"vrQpZNjilWFUBMcx", "PLOMBsZCFt/YOyTJfB7/vmLkvQ==%2.4.1"},
      // a name the device printed against the test STUN server; odd length,
      // so the last byte is not swapped
      {"1mHoKFMJEa9tkxYhr", "PLOMGYFdD9fJGAP/VT+Ai0v0hys=%2.4.1"},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(p2p::net::Peer::isValidName(c.name)) << c.name;
    EXPECT_EQ(plomInfo(c.name, kProduct, kDevice), c.info) << c.name;
  }
}

TEST(DeviceInfo, AppDecodesWhatTheDeviceEncodes) {
  LogCapture capture;  // the app's log lines stay off standard output
  struct {
    std::string name, product, device;
  } cases[] = {
      {"vrQpZNjilWFUBMcx", kProduct, kDevice},
      {"1mHoKFMJEa9tkxYhr", kProduct, kDevice},
      {"1mHoKFMJEa9tkxYhr", "P2", "another-camera"},  // other key material
      {"z", kProduct, kDevice},                        // one byte: nothing to swap
      {"ab", kProduct, kDevice},
      {std::string(talvo_device::kMaxInfoName, 'Q'), kProduct, kDevice},  // 60 Base64 characters
      {"1mHoKFMJEa9tkxYhr", "0123456789", std::string(64, 'd')},          // longest ids the app keeps
  };
  for (auto& c : cases) {
    std::string info = plomInfo(c.name, c.product, c.device);
    ASSERT_EQ(info.compare(0, 4, "PLOM"), 0) << c.name;
    Decoded d = appDecode(info, c.product.c_str(), c.device.c_str());
    EXPECT_EQ(d.code, 0) << info;
    EXPECT_EQ(d.peerName, c.name) << info;

    // The bare cipher text through the text cipher alone.
    std::string cipher = talvo_device::encodePeerName(c.name, c.product, c.device);
    char buf[64] = {0};
    ASSERT_LT(cipher.size(), sizeof(buf));
    std::memcpy(buf, cipher.data(), cipher.size());
    EXPECT_EQ(utils_text_cipher_conv(buf, c.product.c_str(), c.device.c_str(), 0), 0);
    EXPECT_STREQ(buf, c.name.c_str());
  }
  // Another device's keys do not give the name back.
  Decoded wrong = appDecode(plomInfo("vrQpZNjilWFUBMcx", kProduct, kDevice), kProduct, "cam-0002");
  EXPECT_NE(wrong.peerName, "vrQpZNjilWFUBMcx");
}

TEST(DeviceInfo, RefusesNamesTheAppCannotTakeBack) {
  EXPECT_EQ(plomInfo("", kProduct, kDevice), "");
  EXPECT_EQ(plomInfo(std::string(talvo_device::kMaxInfoName + 1, 'Q'), kProduct, kDevice), "");
  // The app stops at the first zero byte.
  EXPECT_EQ(plomInfo(std::string("ab\0cd", 5), kProduct, kDevice), "");
  // An IPv6 peer name (at least 49 characters) does not fit.
  EXPECT_EQ(plomInfo(std::string(49, '1'), kProduct, kDevice), "");
}

// Information meant for another device deciphers to bytes that the name
// decoder still reads as some agent and outer address: the proxy must not
// take them for the device's name, or it punches at whatever they spell.
TEST(DeviceInfo, AnotherDevicesInformationNamesNoPeer) {
  LogCapture capture;
  const std::string name = "1mHoKFMJEa9tkxYhr";
  ProxyServer* proxy = ProxyServer::create();
  size_t decodable = 0;
  for (int i = 2; i < 40; ++i) {
    const std::string other = "cam-" + std::to_string(1000 + i);
    const Decoded d = appDecode(plomInfo(name, kProduct, other), kProduct, kDevice);
    ASSERT_EQ(d.code, 0) << other;  // without a proxy the client only decodes
    ASSERT_NE(d.peerName, name);
    if (p2p::net::Peer::isValidName(d.peerName)) ++decodable;
    int type = 0;
    EXPECT_EQ(proxy_set_remote_plom_info(proxy, d.peerName, &type, "PLOMx"), 1) << other;
  }
  EXPECT_GT(decodable, 0u) << "no deciphered name passed the decoder: the case shows nothing";
  // The device's own information still names it.
  int type = 0;
  EXPECT_EQ(proxy_set_remote_plom_info(proxy, appDecode(plomInfo(name, kProduct, kDevice), kProduct, kDevice).peerName,
                                       &type, "PLOMx"),
            0);
  delete proxy;
}

}  // namespace
