#pragma once
// The master socket of TCP mode: one stream to a STUN and relay server that
// carries STUN messages unchanged and other packets with an inserted length.

#include "net/Socket.h"

struct bufferevent;
struct event;

namespace p2p {
namespace net {

// Least receive-buffer size of a connected TCP socket (bytes).
extern int so_recvbuf;

class TcpSocket : public Socket {
 public:
  P2P_CREATE(TcpSocket)
  static constexpr u16 kStunRequest = 0x0001;
  static constexpr u16 kStunSuccess = 0x0101;
  // T plus a 16-bit length of what follows it.
  static constexpr size_t kMaxPacket = 65535 + 2;

  TcpSocket();
  ~TcpSocket() override;
  int init() override;
  int destroy() override;

  int prepare() override;
  int connect(const Address& server);
  // 0 when the frame was queued, -1 otherwise.
  ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) override;
  ssize_t sendto(const u8* data, size_t len, const Address& dest, u32 ttl) override;
  void error(int code, const std::string& msg, int family) override;
  void close();

  Address remote() const { return remote_; }
  Address local() const { return local_; }

 private:
  static void onRead(bufferevent* bev, void* arg);
  static void onEvent(bufferevent* bev, short what, void* arg);
  static void onResume(evutil_socket_t, short, void* arg);
  // Parses and dispatches every whole frame buffered.
  void readFrames();
  void connected();

  bufferevent* bufev_ = nullptr;
  evbuffer* input_ = nullptr;
  event* resume_ = nullptr;
  Address remote_;
  Address local_;
  u16 frameLen_ = 0;
  u16 frameType_ = 0;
  int state_ = 0;
};

}  // namespace net
}  // namespace p2p
