/*
 * Lets a test play the remote side of a single transmission. Crafted bytes go in through feed()
 * and application data through write(); datagrams and events that result pile up in sent_ and
 * events_, which tests compare or filter. Neither list is cleared during a test. The fixture
 * neither starts the sender or receiver nor runs the event loop, so a test that needs them does so
 * itself.
 */
#pragma once
// One prepared transmission on a private event base whose datagrams are
// captured instead of sent; helpers craft the peer's DATA and FEEDBACK.

#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/module.h"
#include "net/wovp/Transmission.h"

namespace wovptest {

using Bytes = std::vector<unsigned char>;
using namespace p2p::net::wovp;

// Sets the length field to the real datagram size, because decodeData() refuses a mismatch. The
// send time is the current moment.
inline Bytes dataBytes(uint32_t seq, uint32_t index, const std::string& payload = "", uint8_t flags = 0,
                       uint32_t tick = 1, uint32_t ackFloor = 0, uint32_t rttUs = 300000) {
  DataHeader h;
  h.length = static_cast<uint16_t>(kDataHeader + payload.size());
  h.seq = seq;
  h.index = index;
  h.ackFloor = ackFloor;
  h.tick = tick;
  h.sentCount = 5;
  h.sendTime = clock::moment();
  h.rttUs = rttUs;
  h.flags = flags;
  Bytes b(kDataHeader);
  encodeData(b.data(), h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// vector holds the alternating received and lost run lengths described by base and ackEnd.
struct FeedbackArgs {
  uint32_t base = 0;
  uint32_t ackEnd = 0;
  Bytes vector;
  double rate = 100000;
  uint32_t sentEcho = 0;
  uint32_t recvCount = 0;
};

// hold, lossRate and tick are not set here and keep the defaults of FeedbackHeader.
inline Bytes feedbackBytes(const FeedbackArgs& a) {
  FeedbackHeader h;
  h.length = static_cast<uint16_t>(kFeedbackHeader + a.vector.size());
  h.echo = clock::moment();
  h.rate = a.rate;
  h.base = a.base;
  h.ackEnd = a.ackEnd;
  h.sentEcho = a.sentEcho;
  h.recvCount = a.recvCount;
  h.vectorLength = static_cast<uint16_t>(a.vector.size());
  Bytes b(kFeedbackHeader);
  encodeFeedback(b.data(), h);
  b.insert(b.end(), a.vector.begin(), a.vector.end());
  return b;
}

class WovpFixture : public ::testing::Test {
 protected:
  // Global state comes first and the handlers are registered before prepare(), so events raised
  // during it are recorded as well.
  void SetUp() override {
    p2p::net::initState();
    base_ = event_base_new();
    t_ = Transmission::create();
    t_->setBase(base_);
    for (const char* name : {"readable", "writeable", "complete", "waiting", "terminate", "error"}) {
      t_->on(name, [this, name](Transmission* t) {
        std::string e = name;
        if (e == "error") e += ":" + std::to_string(t->errcode());
        events_.push_back(e);
      });
    }
    t_->prepare();
    t_->setSendFunc([this](evbuffer* d) {
      // Copies without draining, as the buffer still belongs to the caller; returning 0 reports
      // success.
      Bytes b(evbuffer_get_length(d));
      evbuffer_copyout(d, b.data(), b.size());
      sent_.push_back(b);
      return 0;
    });
  }
  // The transmission goes before the event base it uses, and the global state last.
  void TearDown() override {
    delete t_;
    event_base_free(base_);
    p2p::net::destroyState();
  }

  int feed(const Bytes& b) { return t_->recv(b.data(), b.size()); }
  void write(const std::string& s) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, s.data(), s.size());
    t_->write(b);
    evbuffer_free(b);
  }
  // DATA headers of the captured datagrams, in order.
  std::vector<DataHeader> sentData() const {
    std::vector<DataHeader> out;
    for (const Bytes& b : sent_) {
      DataHeader h;
      // The length check protects the read of the type byte; DATA that does not decode is left out
      // silently.
      if (b.size() >= 2 && b[1] == kTypeData && decodeData(b.data(), b.size(), &h)) out.push_back(h);
    }
    return out;
  }
  std::vector<Bytes> sentOfType(uint8_t type) const {
    std::vector<Bytes> out;
    for (const Bytes& b : sent_)
      if (b.size() >= 2 && b[1] == type) out.push_back(b);
    return out;
  }
  std::string received() const {
    // Copies without draining, so repeated calls return the whole stream so far.
    std::string s(evbuffer_get_length(t_->recvbuf()), '\0');
    evbuffer_copyout(t_->recvbuf(), &s[0], s.size());
    return s;
  }

  event_base* base_ = nullptr;
  Transmission* t_ = nullptr;
  std::vector<Bytes> sent_;
  std::vector<std::string> events_;
};

}  // namespace wovptest
