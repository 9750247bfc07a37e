#include "http/tcp/Stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/util.h>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "framework/logger.h"
#include "http/module.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/Connection.h"

namespace p2p {
namespace http {
namespace tcp {

// Set while this thread has a listener; listening mirrors its bound port and is 0 otherwise.
__thread Listener* kListener = nullptr;
__thread uint16_t listening = 0;

namespace {

// The whole value is compared, ignoring case: "Close" matches, while a missing header or null
// entity counts as no.
bool asksClose(const IEntity* e) {
  if (!e) return false;
  auto it = e->headers().find("Connection");
  return it != e->headers().end() && strcasecmp(it->second.c_str(), "close") == 0;
}

std::string addressText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    if (!evutil_inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip))) return "";
    port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!evutil_inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip))) return "";
    port = ntohs(sin6->sin6_port);
  } else {
    return "";
  }
  return std::string(ip) + ":" + std::to_string(port);
}

// The address without its port, and whether it is the loopback.
std::string sourceOf(const sockaddr* sa, bool* local) {
  char ip[INET6_ADDRSTRLEN] = {0};
  *local = false;
  if (sa && sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    *local = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    if (evutil_inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip))) return ip;
  } else if (sa && sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *local = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) ||
             (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127);
    if (evutil_inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip))) return ip;
  }
  return "?";
}

timeval msToTv(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

// Empty when the descriptor is negative or the socket has no peer yet, so callers can tell that
// there is nothing to record.
std::string peerText(int fd) {
  if (fd < 0) return "";
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addressText(reinterpret_cast<sockaddr*>(&ss));
}

// ---- Stream ----

Stream::Stream() { P2P_OBJECT_INIT(Stream); }

// The qualified call avoids relying on virtual dispatch in a destructor. A second destroy is
// harmless, since the first leaves connection_ null.
Stream::~Stream() { Stream::destroy(); }

int Stream::init() {
  protocol_ = "tcp";
  base_ = kEngine;
  return 0;
}

int Stream::destroy() {
  // That connection is not reused: asked to close, outside any pool, or
  // left mid-exchange or after a failed answer (its bytes are unknown).
  if (connection_ && role_ == ROLE_CLIENT &&
      (!pooled_ || asksClose(request_) || asksClose(response_) || !isFinished() ||
       (response_ && response_->errcode() != 0)))
    _cancel();
  // Skipped after _cancel, which has already cleared connection_. A server stream always comes
  // this way, because closing is decided in _shut.
  if (connection_) {
    Connection* c = connection_;
    connection_ = nullptr;
    // A kept connection must read for the next exchange.
    if (paused_) c->resumeRead();
    c->del(this);
  }
  return 0;
}

// A server stream arrives with its connection already set. Without pools pooled_ stays false,
// which makes destroy drop the connection instead of keeping it.
int Stream::prepare() {
  if (role_ == ROLE_CLIENT && !connection_ && request_) {
    if (kConnPools) {
      connection_ = kConnPools->newConn(request_->url());
      pooled_ = true;
    } else {
      connection_ = Connection::create();
      connection_->setUrl(request_->url());
      connection_->prepare();
    }
  }
  if (connection_) attach();
  return IStream::prepare();
}

// The last argument tags each handler with this stream, so offAll(this) can remove them before the
// connection is used or dropped without it.
void Stream::attach() {
  connection_->setStream(this);
  connection_->on("readable", [this](Connection* c) { deliver(c->recvbuf()); }, this);
  connection_->on("complete", [this](Connection*) { complete(); }, this);
  connection_->on("writable", [this](Connection*) { trigger("writable"); }, this);
  connection_->on("unwritable", [this](Connection*) { trigger("unwritable"); }, this);
}

void Stream::onPause() {
  if (connection_) connection_->pauseRead();
}

void Stream::onResume() {
  if (connection_) connection_->resumeRead();
}

// The peer is looked up on demand because a client socket may not be connected yet. "unknown"
// stays until a lookup succeeds, so a later call tries again; after that the stored text is
// returned.
std::string Stream::getRemote() {
  if (role_ == ROLE_CLIENT && remote_ == "unknown" && connection_ && connection_->sockfd() >= 0) {
    std::string text = peerText(connection_->sockfd());
    if (!text.empty()) remote_ = text;
  }
  return remote_;
}

// Has no effect before the connection has a bufferevent; the values are not remembered here for
// later.
void Stream::setWaterMark(size_t low, size_t high) {
  if (connection_ && connection_->bufev()) connection_->setWatermark(low, high);
}

int Stream::_write(evbuffer* buf) {
  if (!connection_) return -1;
  setFlag(WROTE);
  connection_->write(buf);
  return 0;
}

int Stream::_shut() {
  // The connection stays for the next exchange, except where the answer
  // is delimited by the close, asks for it, ended short of its announced
  // length, or the request could not be read or asked to end: then the
  // client needs the close.
  if (role_ != ROLE_SERVER || !connection_ || !response_) return 0;
  bool shortBody = response_->transfer() == TRANSFER_FIXED && response_->nwrote() < response_->length() &&
                   !(request_ && request_->method() == METHOD_HEAD);
  if (response_->transfer() == TRANSFER_CLOSE || asksClose(response_) || shortBody ||
      (request_ && (request_->errcode() != 0 || request_->closesConnection())))
    connection_->closeAfterFlush();
  return 0;
}

// Detaches before dropping: with the stream and its handlers gone, the "disconnect" raised by drop
// cannot reach this object. The connection is deleted by drop, so c must not be used afterwards.
int Stream::_cancel() {
  if (!connection_) return 0;
  Connection* c = connection_;
  connection_ = nullptr;
  c->setStream(nullptr);
  c->offAll(this);
  c->drop();
  return 0;
}

// ---- Listener ----

struct Listener::Guard {
  Listener* self;
  Connection* conn;
  event* timer;
  std::string source;
  bool local;
};

Listener::Listener() { P2P_OBJECT_INIT(Listener); }

Listener::~Listener() { Listener::destroy(); }

int Listener::init() { return 0; }

int Listener::destroy() {
  close();
  return 0;
}

int Listener::listen(uint16_t port) {
  if (!kEngine) return 1;
  // Every IPv4 interface: in LAN mode the device posts to this port.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  evlistener_ = evconnlistener_new_bind(kEngine, acceptCb, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
                                        reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  if (!evlistener_) {
    // Saved first, as logging may change errno.
    int e = errno;
    P2P_ERROR("Couldn't create tcp listener on port %d, errno:%d, errstr:%s", port, e, std::strerror(e));
    return 1;
  }
  evconnlistener_set_error_cb(evlistener_, errorCb);
  int fd = evconnlistener_get_fd(evlistener_);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  // Asks the kernel for the real address, since port 0 lets it pick one. If this fails, port_
  // keeps its earlier value.
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    P2P_WARN("[HTTP]getsockname failed");
  } else if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    P2P_WARN("[HTTP]Weird address family %d", ss.ss_family);
  } else {
    const void* addr = ss.ss_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    uint16_t bound = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    char ip[INET6_ADDRSTRLEN] = {0};
    if (!evutil_inet_ntop(ss.ss_family, addr, ip, sizeof(ip))) {
      P2P_WARN("[HTTP]evutil_inet_ntop failed");
    } else {
      port_ = bound;
      P2P_INFO("[HTTP]Listening on %s:%d", ip, port_);
    }
  }
  P2P_INFO("[HTTP]start success");
  return port_;
}

namespace {
// What a player was sent still waits in its connection's output when the
// module goes (an app that stops the id as the stream ends): handed to the
// kernel within the bound, so the player gets the whole answer.
// Sends len bytes to a non-blocking socket before the deadline; false when
// it failed or the time ran out.
bool sendBefore(int fd, const char* data, size_t len, uint64_t deadline) {
  while (len > 0) {
    const uint64_t now = time::currentMilliSecond();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    const ssize_t w = ::send(fd, data, len, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (w > 0) {
      data += w;
      len -= static_cast<size_t>(w);
    }
  }
  return true;
}

void flushOnClose(const std::set<Connection*>& conns, int boundMs) {
  const uint64_t deadline = time::currentMilliSecond() + static_cast<uint64_t>(boundMs);
  for (Connection* c : conns) {
    if (c->tls() || c->sockfd() < 0 || !c->socketBufev()) continue;
    // The bufferevent keeps its output's start frozen: read in place and
    // sent from here, the bytes stay for the buffer to go with it.
    evbuffer* out = bufferevent_get_output(c->socketBufev());
    const int nvec = evbuffer_peek(out, -1, nullptr, nullptr, 0);
    if (nvec <= 0) continue;
    std::vector<evbuffer_iovec> vec(static_cast<size_t>(nvec));
    evbuffer_peek(out, -1, nullptr, vec.data(), nvec);
    for (const evbuffer_iovec& v : vec)
      if (!sendBefore(c->sockfd(), static_cast<const char*>(v.iov_base), v.iov_len, deadline)) break;
  }
}
}  // namespace

int Listener::close() {
  while (!guards_.empty()) dropGuard(guards_.begin()->first);
  flushOnClose(connections_, kCloseFlushMs);
  std::set<Connection*> all;
  draining_ = &all;
  while (!connections_.empty()) {
    all.swap(connections_);
    while (!all.empty()) {
      Connection* c = *all.begin();
      all.erase(all.begin());
      c->offAll(this);
      delete c;
    }
  }
  draining_ = nullptr;
  if (resume_) {
    event_free(resume_);
    resume_ = nullptr;
  }
  if (evlistener_) {
    evconnlistener_free(evlistener_);
    evlistener_ = nullptr;
  }
  return 0;
}

void Listener::acceptCb(evconnlistener*, int fd, sockaddr* addr, int, void* ctx) {
  static_cast<Listener*>(ctx)->accept(fd, addr);
}

void Listener::errorCb(evconnlistener* l, void* ctx) {
  int e = EVUTIL_SOCKET_ERROR();
  auto* self = static_cast<Listener*>(ctx);
  uint64_t skipped = 0;
  if (self->errors_.allow(skipped)) {
    P2P_WARN("Got an error on the listener: %s", evutil_socket_error_to_string(e));
    if (skipped) P2P_WARN("[HTTP]%llu more listener errors since the last line", static_cast<unsigned long long>(skipped));
  }
  // Out of descriptors the listening socket stays readable: retrying on every
  // turn of the loop would spin. Rest, then try again.
  if (!self->resume_) self->resume_ = evtimer_new(evconnlistener_get_base(l), resumeCb, self);
  if (!self->resume_) return;
  evconnlistener_disable(l);
  timeval tv = msToTv(kAcceptPauseMs);
  evtimer_add(self->resume_, &tv);
}

void Listener::resumeCb(int, short, void* ctx) {
  auto* self = static_cast<Listener*>(ctx);
  if (self->evlistener_) evconnlistener_enable(self->evlistener_);
}

void Listener::accept(int fd, const sockaddr* addr) {
  bool local = false;
  std::string source = sourceOf(addr, &local);
  const char* refusal = nullptr;
  if (connections_.size() >= kMaxConnections)
    refusal = "too many connections";
  else if (!local && remote_ >= kMaxRemote)
    refusal = "too many connections from the network";
  else if (!local && perSource_[source] >= kMaxPerSource)
    refusal = "too many connections from that address";
  if (refusal) {
    if (!local && perSource_[source] == 0) perSource_.erase(source);
    evutil_closesocket(fd);
    uint64_t skipped = 0;
    if (refusals_.allow(skipped))
      P2P_WARN("[HTTP]connection from %s refused: %s (%llu more refused since the last line)", source.c_str(), refusal,
               static_cast<unsigned long long>(skipped));
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#ifdef TCP_NOTSENT_LOWAT
  // The kernel tells the socket writable again only once a third of its send
  // buffer is free, which grows to megabytes: towards a slow client that is
  // seconds without a write, and a relay paused that long is taken for a
  // client that stopped reading. Little unsent data queued, it is told
  // writable as the client reads.
  int lowat = static_cast<int>(kUnsentLowMark);
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
#endif
#ifdef SO_NOSIGPIPE
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  Connection* c = Connection::create();
  c->setSockfd(fd);
  c->prepare();
  c->on("fresh", [this](Connection* conn) { fresh(conn); }, this);
  c->on("disconnect", [this](Connection* conn) { forget(conn); }, this);
  connections_.insert(c);
  Guard* g = new Guard{this, c, nullptr, source, local};
  g->timer = evtimer_new(kEngine, headCb, g);
  guards_[c] = g;
  if (!local) {
    ++perSource_[source];
    ++remote_;
  }
  c->on("idle", [this](Connection* conn) {
    auto it = guards_.find(conn);
    if (it != guards_.end()) armHead(it->second, true);
  }, this);
  armHead(g, true);
}

void Listener::armHead(Guard* g, bool always) {
  if (!g->timer || (!always && evtimer_pending(g->timer, nullptr))) return;
  timeval tv = msToTv(kHeadTimeoutMs);
  evtimer_add(g->timer, &tv);
}

void Listener::headCb(int, short, void* ctx) {
  auto* g = static_cast<Guard*>(ctx);
  Connection* c = g->conn;
  // A head read in time leaves the exchange alone, however long it runs.
  Stream* s = c->stream();
  Request* req = s ? s->request() : nullptr;
  if (s && (!req || req->finished() || req->state() > 3)) return;
  uint64_t skipped = 0;
  if (g->self->silent_.allow(skipped))
    P2P_INFO("[HTTP]connection from %s sent no request head in %d s, closed (%llu more since the last line)",
             g->source.c_str(), kHeadTimeoutMs / 1000, static_cast<unsigned long long>(skipped));
  c->drop();
}

void Listener::dropGuard(Connection* c) {
  auto it = guards_.find(c);
  if (it == guards_.end()) return;
  Guard* g = it->second;
  guards_.erase(it);
  if (g->timer) event_free(g->timer);
  if (!g->local) {
    auto ps = perSource_.find(g->source);
    if (ps != perSource_.end() && --ps->second == 0) perSource_.erase(ps);
    --remote_;
  }
  delete g;
}

void Listener::fresh(Connection* c) {
  auto it = guards_.find(c);
  // Bytes of a next exchange that was already buffered: its head is timed too.
  if (it != guards_.end()) armHead(it->second, false);
  Stream* s = Stream::create();
  s->setConnection(c);
  c->setStream(s);
  s->setRemote(peerText(c->sockfd()));
  newRequest(s);
}

void Listener::forget(Connection* c) {
  dropGuard(c);
  c->offAll(this);
  connections_.erase(c);
  if (draining_) draining_->erase(c);
}

int listen(uint16_t port) {
  if (kListener) {
    P2P_WARN("TCP is listening on %d", listening);
    assert(!"TCP is listening");
  }
  kListener = Listener::create();
  // 1 is the failure value, not a port. The listener joins the hub only once bound, so this path
  // has nothing to remove from it.
  if (kListener->listen(port) == 1) {
    delete kListener;
    kListener = nullptr;
    return 1;
  }
  listening = kListener->port();
  if (kHub) kHub->add(kListener);
  return listening;
}

// The listener leaves the hub before deletion so the hub keeps no dangling pointer. The loop pass
// comes last, to cover bufferevents freed by both the listener and the pools.
int destroy() {
  listening = 0;
  if (kListener) {
    if (kHub) kHub->del(kListener);
    delete kListener;
    kListener = nullptr;
  }
  destroyPools();
  // A bufferevent freed while a deferred callback of it was queued goes only
  // once that callback has run: give the loop one pass, as it may not run
  // again before its base is freed.
  if (kEngine) event_base_loop(kEngine, EVLOOP_NONBLOCK);
  return 0;
}

}  // namespace tcp
}  // namespace http
}  // namespace p2p
