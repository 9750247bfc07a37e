#pragma once
// A real peer connection under a wovp connection, with its transmission left
// unstarted: what the block layer writes piles up in the transmission's send
// buffer, where the test reads it block by block, and the test hands bytes to
// the twin's receive buffer on flush.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunLoop.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/wovp/Transmission.h"

namespace wovptest {

// Two well-formed peer names; kLow sorts before kHigh.
constexpr const char* kLow = "6RD9g73rori2mdFI4n";
constexpr const char* kHigh = "b0r9SheXcd3tHpu7";

class Pipe {
 public:
  explicit Pipe(const std::string& peer) {
    net = p2p::net::Connection::create();
    net->peer()->setName(peer);
  }
  ~Pipe() { delete net; }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  evbuffer* recvbuf() { return net->transmission()->recvbuf(); }
  // Every block written so far; one write of the block layer is one block.
  const std::vector<std::string>& blocks() {
    collect();
    return writes_;
  }
  void clear() {
    collect();
    writes_.clear();
  }
  bool wasReset() const { return net->transmission()->isClosed(); }
  void error(int code, const std::string& msg) { net->error(code, msg); }
  void trigger(const char* name) { net->trigger(name); }

  // "writeable" until a pull sends nothing or `budget` bytes left.
  size_t pull(size_t budget = 1 << 30) {
    collect();
    size_t start = wire_.size();
    while (wire_.size() - start < budget) {
      size_t before = wire_.size();
      net->trigger("writeable");
      collect();
      if (wire_.size() == before) break;
    }
    return wire_.size() - start;
  }
  // Hands what was written since the last flush to the twin, `chunk` bytes a time.
  void flush(size_t chunk = 1 << 30) {
    collect();
    while (twin && flushed_ < wire_.size()) {
      size_t n = std::min(chunk, wire_.size() - flushed_);
      feed(twin, wire_.substr(flushed_, n));
      flushed_ += n;
    }
  }
  static void feed(Pipe* to, const std::string& bytes) {
    evbuffer_add(to->recvbuf(), bytes.data(), bytes.size());
    to->net->trigger("readable");
  }

  p2p::net::Connection* net = nullptr;
  Pipe* twin = nullptr;

 private:
  // Moves the transmission's pending bytes onto the wire and cuts them into
  // the blocks written.
  void collect() {
    evbuffer* out = net->transmission()->sendbuf();
    size_t n = evbuffer_get_length(out);
    if (n) {
      std::string s(n, '\0');
      evbuffer_remove(out, &s[0], n);
      wire_ += s;
    }
    while (cut_ + 9 <= wire_.size()) {
      const auto* h = reinterpret_cast<const unsigned char*>(wire_.data() + cut_);
      size_t len = static_cast<size_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
      if (cut_ + 9 + len > wire_.size()) break;
      writes_.push_back(wire_.substr(cut_, 9 + len));
      cut_ += 9 + len;
    }
  }

  std::vector<std::string> writes_;
  std::string wire_;
  size_t cut_ = 0;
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
