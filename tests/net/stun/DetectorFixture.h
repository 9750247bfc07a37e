#pragma once
// An event loop of the test's own thread with deferred deletion, a UDP socket
// and a detector whose events are recorded in order.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/Looper.h"
#include "framework/defer.h"
#include "net/Detector.h"
#include "net/Socket.h"
#include "net/UdpSocket.h"

namespace p2p {
namespace net {
// Failure messages show addresses as text (found by argument lookup).
inline void PrintTo(const Address& a, std::ostream* os) { *os << a.toString(); }
}  // namespace net
}  // namespace p2p

namespace stuntest {

using p2p::net::Address;
using p2p::net::Detector;

inline Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(0, a.parseFrom(text)) << text;
  return a;
}

class Loop {
 public:
  Loop() {
    base_ = event_base_new();
    p2p::kEngine = base_;
    p2p::defer::init();
  }
  ~Loop() {
    p2p::defer::destroy();
    p2p::kEngine = nullptr;
    event_base_free(base_);
    Detector::kServer = Address();
    Detector::kServer6 = Address();
  }
  // Runs the loop until pred holds or `seconds` pass; true when it held.
  bool runUntil(const std::function<bool()>& pred, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const timeval slice = {0, 20000};
      event_base_loopexit(base_, &slice);
      event_base_dispatch(base_);
    }
    return true;
  }
  void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
  }
  event_base* base() const { return base_; }

 private:
  event_base* base_ = nullptr;
};

// One detector on one socket; event names land in `events` as they fire.
class DetectorRun {
 public:
  explicit DetectorRun(p2p::net::Socket* socket) : socket_(socket) {
    socket_->incref();
    det = Detector::create();
    det->setSocket(socket_);
    for (const char* name : {"mapped", "success", "changed", "error"}) {
      det->on(name, [this, name](Detector* d) {
        events.push_back(name);
        if (std::string(name) == "mapped") mappedAtEvent = d->mapAddr();
        if (std::string(name) == "error") {
          errcode = d->errcode();
          errmsg = d->errmsg();
        }
      });
    }
  }
  ~DetectorRun() {
    delete det;
    socket_->decref();
  }
  bool saw(const std::string& name) const {
    for (auto& e : events)
      if (e == name) return true;
    return false;
  }
  std::string joined() const {
    std::string s;
    for (auto& e : events) s += (s.empty() ? "" : ",") + e;
    return s;
  }

  Detector* det = nullptr;
  std::vector<std::string> events;
  Address mappedAtEvent;
  int errcode = 0;
  std::string errmsg;

 private:
  p2p::net::Socket* socket_;
};

// A prepared UDP socket bound to `local`; the caller owns one reference.
inline p2p::net::UdpSocket* openUdp(const std::string& local) {
  auto* s = p2p::net::UdpSocket::create();
  s->incref();
  s->bind(addr(local));
  EXPECT_EQ(0, s->prepare());
  return s;
}

}  // namespace stuntest
