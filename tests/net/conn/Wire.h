#pragma once
// Shared by the connection tests: a plain UDP endpoint on loopback that plays
// the remote side of a path, and the bytes of addresses as prefixes carry them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/Common.h"

namespace conntest {

inline p2p::net::Address addr(const std::string& text) {
  p2p::net::Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

struct Endpoint {
  int fd = -1;
  p2p::net::Address at;
  Endpoint() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    at = p2p::net::Address(reinterpret_cast<sockaddr*>(&sa), sl);
  }
  ~Endpoint() { ::close(fd); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  void sendTo(const p2p::net::Address& to, const std::vector<uint8_t>& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, to.sa(), to.length());
  }
  std::vector<uint8_t> recv() {
    uint8_t buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
  }
};

// Port then IPv4 bytes, as punch attributes and bus prefixes carry them.
inline std::vector<uint8_t> wire(const p2p::net::Address& a) {
  std::vector<uint8_t> b(6);
  uint16_t port = a.port();
  uint32_t ip = a.v4();
  std::memcpy(b.data(), &port, 2);
  std::memcpy(b.data() + 2, &ip, 4);
  return b;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace conntest
