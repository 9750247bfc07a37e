#pragma once
// An in-process stand-in for the peer connection under a wovp connection: it
// records every write, pulls blocks the way the transmission does and hands
// the bytes to its twin on flush.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunLoop.h"
#include "http/wovp/NetConn.h"
#include "net/Peer.h"
#include "net/module.h"

namespace wovptest {

// Two well-formed peer names; kLow sorts before kHigh.
constexpr const char* kLow = "6RD9g73rori2mdFI4n";
constexpr const char* kHigh = "b0r9SheXcd3tHpu7";

class Pipe : public p2p::http::wovp::NetConn {
 public:
  explicit Pipe(const std::string& peer) : peer_(peer) { in_ = evbuffer_new(); }
  ~Pipe() override { evbuffer_free(in_); }
  int state() override { return state_; }
  const std::string& peerName() override { return peer_; }
  evbuffer* recvbuf() override { return in_; }
  int write(evbuffer* buf) override {
    size_t n = evbuffer_get_length(buf);
    std::string s(n, '\0');
    evbuffer_copyout(buf, &s[0], n);
    writes.push_back(s);
    wire += s;
    return static_cast<int>(n);
  }
  void reset() override {
    ++resets;
    error(6, "reset by local");
  }

  // "writeable" until a pull sends nothing or `budget` bytes left.
  size_t pull(size_t budget = 1 << 30) {
    size_t start = wire.size();
    while (wire.size() - start < budget) {
      size_t before = wire.size();
      trigger("writeable");
      if (wire.size() == before) break;
    }
    return wire.size() - start;
  }
  // Hands what was written since the last flush to the twin, `chunk` bytes a time.
  void flush(size_t chunk = 1 << 30) {
    while (twin && flushed_ < wire.size()) {
      size_t n = std::min(chunk, wire.size() - flushed_);
      feed(twin, wire.substr(flushed_, n));
      flushed_ += n;
    }
  }
  static void feed(Pipe* to, const std::string& bytes) {
    evbuffer_add(to->in_, bytes.data(), bytes.size());
    to->trigger("readable");
  }

  int state_ = kConnected;
  std::string peer_;
  Pipe* twin = nullptr;
  std::vector<std::string> writes;
  std::string wire;
  int resets = 0;

 private:
  evbuffer* in_;
  size_t flushed_ = 0;
};

inline std::string block(uint32_t sid, uint8_t type, const std::string& payload = "") {
  std::string h(9, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>(sid >> (24 - 8 * i));
    h[4 + i] = static_cast<char>(n >> (24 - 8 * i));
  }
  h[8] = static_cast<char>(type);
  return h + payload;
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// An application on the test thread and an own peer whose name can change.
struct WovpTest : p2p::test::AppTest {
  void SetUp() override {
    AppTest::SetUp();
    p2p::net::initState();
    me = p2p::net::Peer::create();
    p2p::net::kMyself = me;
    ASSERT_EQ(me->setName(kLow), 0);
  }
  void TearDown() override {
    p2p::net::kMyself = nullptr;
    delete me;
    p2p::net::destroyState();
    AppTest::TearDown();
  }
  void beMe(const char* name) { ASSERT_EQ(me->setName(name), 0); }
  p2p::net::Peer* me = nullptr;
};

}  // namespace wovptest
