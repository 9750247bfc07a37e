#pragma once
// HTTP over UDP, client only: the request is one datagram to an IP literal,
// answers come back on the stream's own socket; a broadcast collects answers
// for two seconds.

#include <cstdint>

#include "http/IStream.h"
#include "net/Bus.h"
#include "net/Common.h"

struct event;
struct evbuffer;

namespace p2p {
namespace net {
class UdpSocket;
}
namespace http {
namespace udp {

// First letters of the methods and of "HTTP": how a datagram says it is ours.
extern const char kFirstBytes[];

class Bus : public net::Bus {
 public:
  // Answers from any host reach the bus only when `anyHost` is set (broadcast).
  Bus(net::Socket* socket, const net::Address& dest, bool anyHost);
  ~Bus() override;
  int receive(const net::u8* data, size_t len) override;

 private:
  net::Address dest_;
  bool anyHost_;
  net::u8 prefix_ = 0;
};

class Stream : public IStream {
 public:
  static constexpr size_t kMaxDatagram = 1472;
  P2P_CREATE(Stream)
  Stream();
  ~Stream() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  long deliver(evbuffer* in) override;
  int _write(evbuffer* buf) override;
  int _shut() override;
  int _cancel() override;

  evbuffer* rcvbuf() const { return rcvbuf_; }
  net::UdpSocket* socket() const { return socket_; }
  const net::Address& destination() const { return dest_; }

 private:
  int onDatagram(const net::u8* data, size_t len);
  static void onWindowEnd(int fd, short what, void* arg);

  net::UdpSocket* socket_ = nullptr;
  Bus* bus_ = nullptr;
  net::Address dest_;
  evbuffer* rcvbuf_ = nullptr;
  event* timer_ = nullptr;
  timeval window_{2, 0};
};

}  // namespace udp
}  // namespace http
}  // namespace p2p
