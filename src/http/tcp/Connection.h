#pragma once
// One TCP connection (plain or TLS) carrying HTTP/1.1 exchanges one after
// another, and the per-thread pools that keep idle keep-alive connections.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <event2/bufferevent.h>

#include "framework/Observable.h"

struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
struct event;

namespace p2p {
namespace http {

class Request;
class Response;

namespace tcp {

class Stream;
class TlsSession;

// The smallest receive buffer a connected client socket keeps (where it is
// set at all; see Connection.cpp).
extern const int so_recvbuf;

// Longest host name a connection resolves.
constexpr size_t kMaxHostName = 253;

class Connection : public MultiObservable<Connection> {
 public:
  P2P_CREATE(Connection)
  Connection();
  ~Connection() override;
  int init() override;
  int destroy() override;

  Connection* setUrl(const std::string& url);
  Connection* setSockfd(int fd);
  // parseUrl, establish, connect. Failures are reported later, from the
  // loop, never from inside this call.
  int prepare();
  // Queues data; it goes out once the connection has a socket.
  int write(evbuffer* data);
  void setWatermark(size_t low, size_t high);
  // The reader cannot take more: the socket is left unread, so the kernel's
  // window closes towards the peer. Resuming reads what waits, from the loop.
  void pauseRead();
  void resumeRead();
  // Ends the exchange of `s` on this connection.
  void del(Stream* s);
  void close();

  const std::string& url() const { return url_; }
  int sockfd() const { return sockfd_; }
  const std::string& domain() const { return domain_; }
  int port() const { return port_; }
  bufferevent* bufev() const { return bufev_; }
  // Where the bytes meet the socket: bufev() itself, or the socket
  // bufferevent beneath the TLS layer.
  bufferevent* socketBufev() const { return sockbev_; }
  bool tls() const { return tls_; }
  TlsSession* tlsSession() const { return session_; }
  Request* dnsreq() const { return dnsreq_; }
  evbuffer* recvbuf() const { return recvbuf_; }
  evbuffer* sendbuf() const { return sendbuf_; }
  Stream* stream() const { return stream_; }
  void setStream(Stream* s) { stream_ = s; }
  bool working() const { return working_; }
  // A pooled connection may carry another exchange: nothing is buffered
  // and it is not going away.
  bool reusable() const;
  // Server side: close once the output has drained (the response was
  // delimited by the close, or asked for it, or ended short).
  void closeAfterFlush();
  // "disconnect", then deleted.
  void drop() { endNow(); }

 private:
  // Marks the frames running on this connection, so code after a handler
  // that deleted it returns at once.
  struct Life {
    explicit Life(Connection* c) : c_(c), prev_(c->lives_) { c->lives_ = this; }
    ~Life() {
      if (!dead_) c_->lives_ = prev_;
    }
    Connection* c_;
    Life* prev_;
    bool dead_ = false;
  };

  enum Pending : uint8_t { kNone = 0, kFailDns = 1, kFailConnect = 2, kRestart = 4, kDrop = 8, kShut = 16 };

  int parseUrl();
  int establish();
  int connect();
  int connectTo(const std::string& address);
  void listen();
  void resolve();
  void onDnsSuccess(Response* resp);
  void onDnsFailure();
  void dropDnsRequest();
  void onChunk();
  void onEvent(short what);
  void onDrained();
  void later(uint8_t what);
  void runPending();
  void endNow();

  static void readCb(bufferevent* bev, void* ctx);
  static void writeCb(bufferevent* bev, void* ctx);
  static void eventCb(bufferevent* bev, short what, void* ctx);
  static void outputCb(evbuffer* buf, const evbuffer_cb_info* info, void* ctx);
  static void pendingCb(int fd, short what, void* ctx);

  event_base* base_ = nullptr;
  std::string url_;
  int sockfd_ = -1;
  std::string domain_;
  int port_ = 80;
  bufferevent* bufev_ = nullptr;
  bufferevent* sockbev_ = nullptr;
  evbuffer_cb_entry* watermarkCb_ = nullptr;
  size_t lowWatermark_ = 0;
  size_t highWatermark_ = 10485760;
  bool tls_ = false;
  TlsSession* session_ = nullptr;
  Request* dnsreq_ = nullptr;
  evbuffer* recvbuf_ = nullptr;
  evbuffer* sendbuf_ = nullptr;
  Stream* stream_ = nullptr;
  bool working_ = false;
  bool closing_ = false;
  uint8_t pending_ = kNone;
  event* pendingEv_ = nullptr;
  Life* lives_ = nullptr;
};

class ConnPool : public Object {
 public:
  P2P_CREATE(ConnPool)
  ConnPool();
  ~ConnPool() override;
  int init() override;
  int destroy() override;

  ConnPool* setUrl(const std::string& url) {
    url_ = url;
    return this;
  }
  const std::string& url() const { return url_; }
  Connection* get();
  const std::set<Connection*>& idle() const { return idle_; }
  const std::set<Connection*>& busy() const { return busy_; }

 private:
  void forget(Connection* c);

  std::string url_;
  std::set<Connection*> idle_;
  std::set<Connection*> busy_;
  std::set<Connection*>* draining_ = nullptr;
};

class ConnPools {
 public:
  ConnPools() = default;
  virtual ~ConnPools();
  ConnPools(const ConnPools&) = delete;
  ConnPools& operator=(const ConnPools&) = delete;

  // scheme://host:port of a URL: up to the first "/" at index 8 or later.
  static std::string nameOf(const std::string& url);
  ConnPool* get(const std::string& name);
  Connection* newConn(const std::string& url);
  const std::map<std::string, ConnPool*>& pools() const { return pools_; }

 private:
  std::map<std::string, ConnPool*> pools_;
};

extern __thread ConnPools* kConnPools;

// Creates the thread's pools; 0.
int init();
// Deletes the thread's pools (the listener part is tcp::destroy, Stream.h).
void destroyPools();

}  // namespace tcp
}  // namespace http
}  // namespace p2p
