#include "http/tcp/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include "framework/CaCertsStore.h"
#include "framework/Looper.h"
#include "http/Request.h"
#include "http/Resolver.h"
#include "http/Response.h"
#include "http/tcp/Stream.h"
#include "http/tcp/Tls.h"

namespace p2p {
namespace http {
namespace tcp {

const int so_recvbuf = 1048576;

// Linux doubles SO_RCVBUF, caps it at net.core.rmem_max (208 KiB by default)
// and stops autotuning the socket, which alone grows to tcp_rmem's maximum:
// there a fixed 1 MiB only ever makes the window smaller (bench/tcp_rcvbuf:
// 7% slower on loopback, capped at 2 MiB where autotuning reached 11 MiB).
// Other systems keep it.
#if defined(__linux__)
constexpr bool kRaiseRecvBuf = false;
#else
constexpr bool kRaiseRecvBuf = true;
#endif

__thread ConnPools* kConnPools = nullptr;

namespace {

// An IPv4 or IPv6 literal (brackets allowed) with the port, as a sockaddr.
bool toSockaddr(const std::string& text, int port, sockaddr_storage* ss, int* len) {
  std::string host = text;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::memset(ss, 0, sizeof(*ss));
  auto* sin = reinterpret_cast<sockaddr_in*>(ss);
  if (evutil_inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (evutil_inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string textOf(evbuffer* buf) {
  size_t n = evbuffer_get_length(buf);
  std::string s(n, '\0');
  if (n) evbuffer_copyout(buf, &s[0], n);
  return s;
}

}  // namespace

// ---- Connection ----

Connection::Connection() { P2P_OBJECT_INIT(Connection); }

Connection::~Connection() { Connection::destroy(); }

int Connection::init() {
  base_ = kEngine;
  recvbuf_ = evbuffer_new();
  sendbuf_ = evbuffer_new();
  if (base_) pendingEv_ = evtimer_new(base_, pendingCb, this);
  return recvbuf_ && sendbuf_ ? 0 : 1;
}

int Connection::destroy() {
  for (Life* l = lives_; l; l = l->prev_) l->dead_ = true;
  lives_ = nullptr;
  close();
  if (pendingEv_) {
    event_free(pendingEv_);
    pendingEv_ = nullptr;
  }
  if (recvbuf_) evbuffer_free(recvbuf_);
  if (sendbuf_) evbuffer_free(sendbuf_);
  recvbuf_ = sendbuf_ = nullptr;
  return 0;
}

Connection* Connection::setUrl(const std::string& url) {
  url_ = url;
  return this;
}

Connection* Connection::setSockfd(int fd) {
  sockfd_ = fd;
  return this;
}

int Connection::prepare() {
  parseUrl();
  if (establish() == 0) connect();
  return 0;
}

int Connection::parseUrl() {
  if (url_.empty()) return 0;
  evhttp_uri* uri = evhttp_uri_parse_with_flags(url_.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (!uri) {
    // The URL may carry tokens: only its origin goes to the log.
    P2P_WARN("url parse to uri fail:%s", ConnPools::nameOf(url_).c_str());
    return 1;
  }
  const char* host = evhttp_uri_get_host(uri);
  const char* scheme = evhttp_uri_get_scheme(uri);
  domain_ = host ? host : "";
  if (domain_.size() > 2 && domain_.front() == '[' && domain_.back() == ']')
    domain_ = domain_.substr(1, domain_.size() - 2);
  tls_ = scheme && strcasecmp(scheme, "https") == 0;
  int port = evhttp_uri_get_port(uri);
  port_ = port > 0 ? port : (tls_ ? 443 : 80);
  evhttp_uri_free(uri);
  return 0;
}

int Connection::establish() {
  if (bufev_) return 0;
  if (!base_) return 1;
  if (tls_) {
    session_ = TlsSession::client(base_, sockfd_, domain_, CaCertsStore::instance()->certs());
    if (session_) {
      bufev_ = session_->bev();
      sockbev_ = session_->socket();
    }
  } else {
    // The bufferevent alone closes the descriptor, when it is freed.
    bufev_ = bufferevent_socket_new(base_, sockfd_, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    sockbev_ = bufev_;
    // libevent writes at most 16 KiB per call by default: a relayed stream
    // would cost the reader a wake-up per 16 KiB.
    if (bufev_) bufferevent_set_max_single_write(bufev_, 262144);
  }
  if (!bufev_) {
    P2P_WARN("[HTTP]%p no bufferevent for %s", static_cast<void*>(this), domain_.c_str());
    if (sockfd_ >= 0) evutil_closesocket(sockfd_);
    sockfd_ = -1;
    later(kFailConnect);
    return 1;
  }
  listen();
  return 0;
}

void Connection::listen() {
  assert(bufev_ && "bufferevent must not be nullptr before Stream can be work");
  bufferevent_setcb(bufev_, readCb, closing_ ? writeCb : nullptr, eventCb, this);
  bufferevent_enable(bufev_, EV_READ | EV_WRITE);
}

int Connection::connect() {
  if (sockfd_ >= 0 || dnsreq_ || url_.empty()) return 0;
  sockaddr_storage ss;
  int len = 0;
  if (toSockaddr(domain_, port_, &ss, &len)) return connectTo(domain_);
  resolve();
  return 0;
}

int Connection::connectTo(const std::string& address) {
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(address, port_, &ss, &len) ||
      bufferevent_socket_connect(sockbev_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    P2P_WARN("[HTTP]%p connect to %s:%d failed at once", static_cast<void*>(this), address.c_str(), port_);
    later(kFailConnect);
    return 1;
  }
  sockfd_ = bufferevent_getfd(sockbev_);
  if (evbuffer_get_length(sendbuf_) > 0) bufferevent_write_buffer(bufev_, sendbuf_);
  return 0;
}

void Connection::resolve() {
  if (domain_.empty() || domain_.size() > kMaxHostName) {
    P2P_WARN("[HTTP]%p host name of %zu bytes refused", static_cast<void*>(this), domain_.size());
    later(kFailDns);
    return;
  }
  if (listening == 0) {
    P2P_WARN("[HTTP]%p no local listener to resolve %s", static_cast<void*>(this), domain_.c_str());
    later(kFailDns);
    return;
  }
  char* dn = evhttp_uriencode(domain_.c_str(), static_cast<ev_ssize_t>(domain_.size()), 0);
  if (!dn) {
    later(kFailDns);
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(listening) + "/" + Resolver::kHost + "/d?dn=" + dn;
  std::free(dn);
  Request* req = Request::with("tcp");
  dnsreq_ = req;
  req->setUrl(url);
  req->response()
      ->on("success", [this](Response* r) { onDnsSuccess(r); })
      ->on("failure", [this](Response*) { onDnsFailure(); })
      ->on("error", [this](Response*) { onDnsFailure(); });
  // A synchronous failure has run the handlers already (and forgotten it).
  if (req->get() != 0) dnsreq_ = nullptr;
}

void Connection::dropDnsRequest() {
  if (!dnsreq_) return;
  dnsreq_->offAll();
  dnsreq_ = nullptr;
}

void Connection::onDnsSuccess(Response* resp) {
  std::string body = textOf(resp->body());
  dropDnsRequest();
  // Only IP literals are addresses; anything else in the answer is skipped.
  size_t from = 0;
  while (from < body.size()) {
    size_t end = body.find(';', from);
    if (end == std::string::npos) end = body.size();
    std::string part = body.substr(from, end - from);
    sockaddr_storage ss;
    int len = 0;
    if (toSockaddr(part, port_, &ss, &len)) {
      connectTo(part);
      return;
    }
    from = end + 1;
  }
  P2P_WARN("[HTTP]%p no address for %s in the answer", static_cast<void*>(this), domain_.c_str());
  later(kFailConnect);
}

void Connection::onDnsFailure() {
  dropDnsRequest();
  later(kFailDns);
}

// Failures and restarts run from the loop: the caller that caused them (a
// pool handing the connection out, a stream detaching) is still on the stack.
void Connection::later(uint8_t what) {
  pending_ |= what;
  if (pendingEv_) {
    timeval now{0, 0};
    evtimer_add(pendingEv_, &now);
  }
}

void Connection::pendingCb(int, short, void* ctx) { static_cast<Connection*>(ctx)->runPending(); }

void Connection::runPending() {
  uint8_t what = pending_;
  pending_ = kNone;
  Life life(this);
  if (what & kFailDns) {
    trigger("disconnect");
    if (life.dead_) return;
    error(16, "Dns record not found!");
    if (life.dead_) return;
    trigger("complete");
    if (life.dead_) return;
    delete this;
    return;
  }
  if (what & (kFailConnect | kDrop)) {
    endNow();
    return;
  }
  if ((what & kRestart) && !stream_ && !closing_ && evbuffer_get_length(recvbuf_) > 0) {
    trigger("fresh");
    if (life.dead_) return;
    trigger("readable");
  }
}

void Connection::endNow() {
  Life life(this);
  off("idle", nullptr);
  trigger("disconnect");
  if (life.dead_) return;
  delete this;
}

bool Connection::reusable() const {
  return bufev_ && !closing_ && pending_ == kNone && !stream_ && evbuffer_get_length(recvbuf_) == 0 &&
         evbuffer_get_length(bufferevent_get_input(bufev_)) == 0;
}

void Connection::closeAfterFlush() {
  if (closing_ || !bufev_) return;
  closing_ = true;
  bufferevent_setcb(bufev_, readCb, writeCb, eventCb, this);
  if (evbuffer_get_length(bufferevent_get_output(sockbev_)) == 0) later(kDrop);
}

void Connection::readCb(bufferevent*, void* ctx) { static_cast<Connection*>(ctx)->onChunk(); }
void Connection::writeCb(bufferevent*, void* ctx) { static_cast<Connection*>(ctx)->onDrained(); }
void Connection::eventCb(bufferevent*, short what, void* ctx) { static_cast<Connection*>(ctx)->onEvent(what); }

void Connection::onChunk() {
  Life life(this);
  evbuffer_add_buffer(recvbuf_, bufferevent_get_input(bufev_));
  if (evbuffer_get_length(recvbuf_) == 0) return;
  if (closing_) {
    // The last answer is on its way out; nothing more is read.
    evbuffer_drain(recvbuf_, evbuffer_get_length(recvbuf_));
    return;
  }
  if (!stream_ && !url_.empty()) {
    // An idle client connection has no exchange to read for: whatever comes
    // (a 408 before the server closes) must not pass as the next response.
    P2P_LOG_IF("http", debug, "[HTTP]%p idle connection got %zu bytes, dropped", static_cast<void*>(this),
               evbuffer_get_length(recvbuf_));
    endNow();
    return;
  }
  if (!working_ || !stream_) {
    pending_ &= static_cast<uint8_t>(~kRestart);
    trigger("fresh");
    if (life.dead_) return;
    working_ = true;
  }
  trigger("readable");
}

void Connection::onDrained() {
  if (closing_ && !stream_ && evbuffer_get_length(bufferevent_get_output(sockbev_)) == 0) endNow();
}

void Connection::onEvent(short what) {
  if (what & BEV_EVENT_CONNECTED) {
    if (kRaiseRecvBuf && sockfd_ >= 0) {
      int size = 0;
      socklen_t len = sizeof(size);
      if (getsockopt(sockfd_, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < so_recvbuf)
        setsockopt(sockfd_, SOL_SOCKET, SO_RCVBUF, &so_recvbuf, sizeof(so_recvbuf));
    }
    return;
  }
  if (!(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;  // time-outs are the messages' business
  Life life(this);
  P2P_LOG_IF("http", debug, "[HTTP]%p:%d %s event 0x%x", static_cast<void*>(this), id(), domain_.c_str(), what);
  off("idle", nullptr);
  if ((what & BEV_EVENT_EOF) && stream_ && stream_->role() == ROLE_CLIENT) {
    // A body delimited by the close is complete now, not failed.
    Response* r = stream_->response();
    if (r && !r->finished() && r->transfer() == TRANSFER_CLOSE && r->state() == 4) {
      stream_->complete();
      if (life.dead_) return;
    }
  }
  trigger("disconnect");
  if (life.dead_) return;
  delete this;
}

int Connection::write(evbuffer* data) {
  evbuffer_add_buffer(sendbuf_, data);
  if (sockfd_ >= 0 && bufev_) bufferevent_write_buffer(bufev_, sendbuf_);
  return 0;
}

void Connection::setWatermark(size_t low, size_t high) {
  assert(bufev_ && "bufev must not be null!!");
  lowWatermark_ = low;
  highWatermark_ = high;
  // Measured on the socket output: with TLS that is where bytes wait.
  evbuffer* out = bufferevent_get_output(sockbev_);
  if (watermarkCb_) evbuffer_remove_cb_entry(out, watermarkCb_);
  watermarkCb_ = evbuffer_add_cb(out, outputCb, this);
}

void Connection::pauseRead() {
  if (bufev_) bufferevent_disable(bufev_, EV_READ);
}

void Connection::resumeRead() {
  if (!bufev_ || closing_) return;
  bufferevent_enable(bufev_, EV_READ);
  // What arrived before the pause waits in recvbuf_ and may see no new byte.
  if (evbuffer_get_length(recvbuf_) > 0) bufferevent_trigger(bufev_, EV_READ, BEV_TRIG_DEFER_CALLBACKS);
}

void Connection::outputCb(evbuffer* buf, const evbuffer_cb_info*, void* ctx) {
  auto* c = static_cast<Connection*>(ctx);
  Life life(c);
  size_t len = evbuffer_get_length(buf);
  if (len <= c->lowWatermark_) {
    c->trigger("writable");
    if (life.dead_) return;
  }
  if (len > c->highWatermark_) c->trigger("unwritable");
}

void Connection::del(Stream* s) {
  if (s == stream_) stream_ = nullptr;
  offAll(s);
  if (closing_) {
    if (bufev_ && evbuffer_get_length(bufferevent_get_output(sockbev_)) == 0) later(kDrop);
    return;
  }
  if (evbuffer_get_length(recvbuf_) > 0) {
    // A client connection with bytes beyond its answer is not reused; a
    // server connection starts the next pipelined request from the loop.
    later(url_.empty() ? kRestart : kDrop);
    return;
  }
  working_ = false;
  trigger("idle");
}

void Connection::close() {
  P2P_LOG_IF("http", debug, "[HTTP]%p:%d close bufev:%p", static_cast<void*>(this), id(), static_cast<void*>(bufev_));
  if (stream_) {
    Stream* s = stream_;
    stream_ = nullptr;
    offAll(s);
    s->setConnection(nullptr);
    s->eof(2, "close");
  }
  if (bufev_) {
    if (watermarkCb_) evbuffer_remove_cb_entry(bufferevent_get_output(sockbev_), watermarkCb_);
    watermarkCb_ = nullptr;
    bufferevent_disable(bufev_, EV_READ | EV_WRITE);
    bufferevent_setcb(bufev_, nullptr, nullptr, nullptr, nullptr);
    // Closes the socket (close-on-free) and frees the TLS session after it;
    // no explicit close, which could hit a descriptor reused meanwhile.
    bufferevent_free(bufev_);
    bufev_ = sockbev_ = nullptr;
    session_ = nullptr;
    sockfd_ = -1;
  }
  if (dnsreq_) {
    Request* r = dnsreq_;
    dnsreq_ = nullptr;
    r->offAll();
    r->cancel();
  }
}

// ---- ConnPool ----

ConnPool::ConnPool() { P2P_OBJECT_INIT(ConnPool); }
ConnPool::~ConnPool() { ConnPool::destroy(); }
int ConnPool::init() { return 0; }

int ConnPool::destroy() {
  // Deleting one connection can end siblings (their streams' handlers may
  // cancel other requests): walk a local set that the "disconnect" handler
  // keeps current.
  // A handler may even ask this pool for a new one meanwhile: go again.
  std::set<Connection*> all;
  draining_ = &all;
  while (!busy_.empty() || !idle_.empty()) {
    all.insert(busy_.begin(), busy_.end());
    all.insert(idle_.begin(), idle_.end());
    busy_.clear();
    idle_.clear();
    while (!all.empty()) {
      Connection* c = *all.begin();
      all.erase(all.begin());
      c->offAll(this);
      delete c;
    }
  }
  draining_ = nullptr;
  return 0;
}

void ConnPool::forget(Connection* c) {
  c->offAll(this);
  busy_.erase(c);
  idle_.erase(c);
  if (draining_) draining_->erase(c);
}

Connection* ConnPool::get() {
  while (!idle_.empty()) {
    Connection* c = *idle_.begin();
    idle_.erase(idle_.begin());
    if (c->reusable()) {
      busy_.insert(c);
      return c;
    }
    c->offAll(this);
    delete c;
  }
  Connection* c = Connection::create();
  c->setUrl(url_);
  c->on("idle", [this](Connection* conn) {
    busy_.erase(conn);
    idle_.insert(conn);
  }, this);
  c->on("disconnect", [this](Connection* conn) { forget(conn); }, this);
  busy_.insert(c);
  c->prepare();
  return c;
}

// ---- ConnPools ----

ConnPools::~ConnPools() {
  std::map<std::string, ConnPool*> pools;
  pools.swap(pools_);
  for (auto& p : pools) delete p.second;
}

std::string ConnPools::nameOf(const std::string& url) {
  size_t slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
  return slash == std::string::npos ? url : url.substr(0, slash);
}

ConnPool* ConnPools::get(const std::string& name) {
  auto it = pools_.find(name);
  if (it != pools_.end()) return it->second;
  ConnPool* pool = ConnPool::create();
  pool->setUrl(name);
  pools_[name] = pool;
  return pool;
}

Connection* ConnPools::newConn(const std::string& url) {
  const std::string name = nameOf(url);
  Connection* c = get(name)->get();
  P2P_LOG_IF("http", debug, "[HTTP]new conn: %p for %s", static_cast<void*>(c), name.c_str());
  return c;
}

int init() {
  if (kConnPools) {
    P2P_WARN("TCP connection pool was exist!");
    assert(!"TCP connection pool was exist!");
  }
  kConnPools = new ConnPools;
  return 0;
}

void destroyPools() {
  delete kConnPools;
  kConnPools = nullptr;
}

}  // namespace tcp
}  // namespace http
}  // namespace p2p
