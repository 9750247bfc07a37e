// A client started for a device on the local network: ready from its start,
// whatever its proxy's own detection later finds, and without a periodic
// report; also when the app starts it from another client's callback on that
// client's proxy thread (the fall-back from a failed peer path) and stops
// that client first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AppSide.h"
#include "LogCapture.h"
#include "LoopbackStun.h"
#include "ProxyThread.h"
#include "TalvoDevice.h"
#include "app_interface/app_common.h"
#include "app_interface/app_p2p.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "framework/Application.h"
#include "net/Peer.h"
#include "net/module.h"

namespace {

const char kProduct[] = "PRODX1";
const char kDevice[] = "cam-0001";
const char kThread[] = "TalvoP2PModule";
const char kRefill[] = "the server list of this process names another server; run through ctest";

uint16_t closedPort() {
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

bool hasTimer(AppPlomClient* c) {
  std::lock_guard<std::mutex> lock(c->clientMutex_);
  return c->reportTimer_ != nullptr;
}

// What the detection tells the proxy when the server fails or the mapping
// changes (each takes a minute or a keep-alive period to come by itself).
void ownPeer(const char* id, const char* event) {
  const std::string name = event;
  ASSERT_TRUE(onProxyThread(id, [name] { p2p::net::kMyself->trigger(name.c_str()); }));
}

class LanClient : public ::testing::Test {
 protected:
  void SetUp() override {
    stun_ = sharedStun();
    ASSERT_NE(stun_, nullptr);
    ASSERT_TRUE(stun_->mode("normal"));
    port_ = std::to_string(closedPort());
    threads_ = threadsNamed(kThread);
    // The proxies detect against the list of the first start: make it ours.
    if (!listReaches(*stun_)) return;
    ASSERT_EQ(startService("fill", kProduct, kDevice, stunConfig(*stun_)), 0);
    stopService("fill");
    filled_ = true;
  }
  void TearDown() override {
    AppSide::setHook(nullptr);
    for (const char* id : {"A", "L", "lan"}) stopService(id);
    if (stun_) stun_->mode("normal");
    EXPECT_EQ(threadsNamed(kThread), threads_) << "a library thread outlived its client";
  }
  void pull() {
    for (Received& r : LogCapture::take()) seen_.push_back(std::move(r));
  }
  // The messages of `type` for `id` so far.
  size_t count(const std::string& id, int type) {
    pull();
    size_t n = 0;
    for (const Received& r : seen_) n += r.id == id && r.type == type;
    return n;
  }
  std::string log() const { return dumpLines(logLines(seen_)); }

  testpeer::StunServer* stun_ = nullptr;
  std::string port_;
  int threads_ = 0;
  bool filled_ = false;
  LogCapture capture_;
  AppSide app_;
  std::vector<Received> seen_;
};

// The LAN start says "ready" itself; its proxy's detection (which the relays
// need for the own name) tells the app nothing, neither its ready nor its
// failure, so the session stays usable.
TEST_F(LanClient, OwnPeerEventsLeaveItsStateAlone) {
  if (!filled_) GTEST_SKIP() << kRefill;
  ASSERT_EQ(startLanService("lan", kProduct, kDevice, "127.0.0.1", port_.c_str()), 0);
  EXPECT_EQ(count("lan", PLOM_MSG_READY), 1u) << "the start's own ready";
  struct {
    const char* what;
    const char* event;     // null: the real detection's ready
    const char* evidence;  // the proxy's line once the event was handled
  } cases[] = {
      {"ready", nullptr, "got APP peername "},
      {"error", "error", "connect to stun server error!"},
      {"changed", "changed", "connect to stun server changed!"},
  };
  for (auto& c : cases) {
    if (c.event) ownPeer("lan", c.event);
    ASSERT_TRUE(eventually(
        [&] {
          pull();
          for (const std::string& l : logLines(seen_))
            if (l.find(c.evidence) != std::string::npos && l.find("lan##") != std::string::npos) return true;
          return false;
        },
        20000))
        << c.what << ": the proxy did not handle it\n"
        << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count("lan", PLOM_MSG_READY), 1u) << c.what << "\n" << log();
    EXPECT_EQ(count("lan", PLOM_MSG_FAILED), 0u) << c.what << "\n" << log();
    ClientRef client;
    ASSERT_EQ(plomFindClient("lan", &client), Lookup::Found);
    EXPECT_EQ(client->state_.load(), 1u) << c.what;
    EXPECT_FALSE(hasTimer(client.get())) << c.what << ": a LAN client has no periodic report";
    client.reset();
    EXPECT_NE(delegateHttpFlv("lan"), nullptr) << c.what;
  }
  // The own name was learnt all the same: the relays carry it.
  ClientRef client;
  ASSERT_EQ(plomFindClient("lan", &client), Lookup::Found);
  EXPECT_TRUE(p2p::net::Peer::isValidName(static_cast<ProxyServer*>(client->proxy_)->localName()));
}

// "The peer path failed (or is ready), fall back to the LAN": L is started
// from inside A's message callback, on A's proxy thread; A is stopped first,
// its thread and loop go, and L goes on until its own stop.
TEST_F(LanClient, StartedFromAnotherClientsCallbackOutlivesIt) {
  if (!filled_) GTEST_SKIP() << kRefill;
  struct {
    const char* what;
    int on;
  } cases[] = {
      {"on 1004", PLOM_MSG_READY},
      {"on 1005", PLOM_MSG_FAILED},
  };
  for (auto& c : cases) {
    seen_.clear();
    LogCapture::clear();
    std::atomic<int> rc{1};
    const int on = c.on;
    const std::string port = port_;
    AppSide::setHook([&rc, on, port](const std::string& id, int type, const std::string&) {
      if (id != "A" || type != on || rc.load() != 1) return;
      rc = startLanService("L", kProduct, kDevice, "127.0.0.1", port.c_str());
    });
    ASSERT_EQ(startService("A", kProduct, kDevice, stunConfig(*stun_)), 0) << c.what;
    ASSERT_TRUE(eventually([&] { return count("A", PLOM_MSG_READY) > 0; }, 20000)) << c.what << "\n" << log();
    if (c.on == PLOM_MSG_FAILED) ownPeer("A", "error");
    ASSERT_TRUE(eventually([&] { return rc.load() != 1; }, 20000)) << c.what << "\n" << log();
    AppSide::setHook(nullptr);
    ASSERT_EQ(rc.load(), 0) << c.what;
    {
      ClientRef a, l;
      ASSERT_EQ(plomFindClient("A", &a), Lookup::Found);
      ASSERT_EQ(plomFindClient("L", &l), Lookup::Found);
      // A reports from its own thread (armed there after its 1004 was told);
      // L, told ready on A's, has none.
      EXPECT_TRUE(eventually([&] { return hasTimer(a.get()); }, 5000)) << c.what;
      EXPECT_FALSE(hasTimer(l.get())) << c.what;
    }
    stopService("A");
    EXPECT_EQ(count("L", PLOM_MSG_READY), 1u) << c.what;
    EXPECT_GT(getLanProxyPort("L"), 0) << c.what;
    EXPECT_NE(delegateHttpFlv("L"), nullptr) << c.what;
    stopService("L");
    EXPECT_EQ(threadsNamed(kThread), threads_) << c.what;
  }
}

}  // namespace
