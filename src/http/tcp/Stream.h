#pragma once
// The thread's TCP listener and the TCP stream: one HTTP exchange over one
// tcp::Connection, server side for accepted connections, client side for
// requests that take their connection from the pools.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "http/IListener.h"
#include "http/IStream.h"
#include "net/LogLimit.h"

struct event;
struct evconnlistener;
struct sockaddr;

namespace p2p {
namespace http {
namespace tcp {

class Connection;

class Stream : public IStream {
 public:
  P2P_CREATE(Stream)
  Stream();
  ~Stream() override;
  int init() override;
  int destroy() override;

  int prepare() override;
  std::string getRemote() override;
  void setWaterMark(size_t low, size_t high) override;
  int _write(evbuffer* buf) override;
  int _shut() override;
  int _cancel() override;

  Connection* connection() const { return connection_; }
  void setConnection(Connection* c) { connection_ = c; }

 private:
  void attach();
  void onPause() override;
  void onResume() override;

  Connection* connection_ = nullptr;
  bool pooled_ = false;
};

class Listener : public IListener {
 public:
  P2P_CREATE(Listener)
  Listener();
  ~Listener() override;
  int init() override;
  int destroy() override;

  // The bound port, or 1 when the port cannot be bound.
  int listen(uint16_t port) override;
  int close() override;

  evconnlistener* evlistener() const { return evlistener_; }
  uint16_t port() const { return port_; }
  const std::set<Connection*>& connections() const { return connections_; }

  // The listener answers every interface (the device posts from the LAN), so
  // a neighbour may open connections and send nothing: connections from one
  // remote address and from all of them are capped, below the cap of all
  // connections, so the loopback (the player) always finds room.
  static constexpr size_t kMaxPerSource = 16;
  static constexpr size_t kMaxRemote = 64;
  static constexpr size_t kMaxConnections = 256;
  // A connection that has not sent a whole request head this long after it
  // was accepted or its last exchange ended is closed.
  static constexpr int kHeadTimeoutMs = 10000;
  // After an accept error (out of descriptors) the listener rests this long
  // instead of retrying on every turn of the loop.
  static constexpr int kAcceptPauseMs = 200;
  // Unsent bytes a client connection's socket queues before it is told
  // writable again (what the client has not yet been sent).
  static constexpr size_t kUnsentLowMark = 128 * 1024;
  // When the listener closes (the module goes: the app stopped the id), the
  // answers its clients were already sent get this long to reach the kernel.
  static constexpr int kCloseFlushMs = 200;

 private:
  struct Guard;
  static void acceptCb(evconnlistener* l, int fd, sockaddr* addr, int len, void* ctx);
  static void errorCb(evconnlistener* l, void* ctx);
  static void resumeCb(int fd, short what, void* ctx);
  static void headCb(int fd, short what, void* ctx);
  void accept(int fd, const sockaddr* addr);
  void fresh(Connection* c);
  void forget(Connection* c);
  void armHead(Guard* g, bool always);
  void dropGuard(Connection* c);

  evconnlistener* evlistener_ = nullptr;
  uint16_t port_ = 0;
  std::set<Connection*> connections_;
  std::set<Connection*>* draining_ = nullptr;
  std::map<Connection*, Guard*> guards_;
  std::map<std::string, size_t> perSource_;
  size_t remote_ = 0;
  event* resume_ = nullptr;
  // At most one line a second for what a stranger can cause; the count of
  // lines left out goes with the next one.
  net::LogLimit refusals_{1}, silent_{1}, errors_{1};
};

extern __thread Listener* kListener;
extern __thread uint16_t listening;

// Listens on `port` (0: ephemeral) on every IPv4 interface; the bound port,
// or 1 on failure. A second listener on one thread is a caller's fault.
int listen(uint16_t port);
// The listener leaves the hub and goes, then the pools.
int destroy();

// "ip:port" of a socket's peer, as Address::toString writes it.
std::string peerText(int fd);

}  // namespace tcp
}  // namespace http
}  // namespace p2p
