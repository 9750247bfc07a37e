/*
 * Sends an HTTP request as one datagram and parses what comes back. prepare() opens the socket and
 * hangs a Bus on it, which picks datagrams by their first byte and passes them to onDatagram(),
 * and that feeds the parser through rcvbuf_. A unicast exchange is over once its answer is; a
 * broadcast one stays open until the timer runs onWindowEnd(). Handlers may end the stream while
 * it works, so doomed_ is tested after calls that run them.
 */
#include "http/udp/Stream.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstring>

#include "framework/Util.h"
#include "framework/logger.h"
#include "http/Request.h"
#include "http/Response.h"
#include "net/UdpSocket.h"

namespace p2p {
namespace http {
namespace udp {

const char kFirstBytes[] = "GPDOHCTMN";

// Registers once per letter of kFirstBytes: nine times for a unicast destination, eighteen when
// anyHost adds the empty address. The destructor must undo exactly the same pairs.
Bus::Bus(net::Socket* socket, const net::Address& dest, bool anyHost)
    : net::Bus(socket), dest_(dest), anyHost_(anyHost) {
  aimAt(dest);
  for (const char* c = kFirstBytes; *c; ++c) {
    prefix_ = static_cast<net::u8>(*c);
    socket_->regist(dest_, &prefix_, 1, this);
    if (anyHost_) socket_->regist(net::kEmptyAddr, &prefix_, 1, this);
  }
  if (logger::canLog("net")) {
    std::string d = dest_.toString();
    P2P_DEBUG("[NET]%p create Httpu Bus dest %s", static_cast<void*>(this), d.c_str());
  }
}

Bus::~Bus() {
  for (const char* c = kFirstBytes; *c; ++c) {
    prefix_ = static_cast<net::u8>(*c);
    socket_->unregist(dest_, &prefix_, 1, this);
    if (anyHost_) socket_->unregist(net::kEmptyAddr, &prefix_, 1, this);
  }
  P2P_LOG_IF("net", debug, "[NET]destroy %p", static_cast<void*>(this));
}

int Bus::receive(const net::u8* data, size_t len) {
  if (logger::canLog("net")) {
    std::string d = dest_.toString();
    std::string hex = conv::toHex(data, len < 256 ? len : 256, false);
    P2P_DEBUG("[NET]Httpu Bus recv from %s data %s", d.c_str(), hex.c_str());
  }
  return net::Bus::receive(data, len);
}

Stream::Stream() { P2P_OBJECT_INIT(Stream); }

Stream::~Stream() { Stream::destroy(); }

int Stream::init() {
  base_ = engine();
  protocol_ = "udp";
  if (!rcvbuf_) rcvbuf_ = evbuffer_new();
  return rcvbuf_ ? 0 : 1;
}

// The bus goes before the socket reference, because its destructor still unregisters from that
// socket. Pointers are nulled as they are released, so the destructor may run this again after an
// explicit call.
int Stream::destroy() {
  if (rcvbuf_) evbuffer_free(rcvbuf_);
  rcvbuf_ = nullptr;
  delete bus_;
  bus_ = nullptr;
  if (timer_) event_free(timer_);
  timer_ = nullptr;
  if (socket_) socket_->decref();
  socket_ = nullptr;
  return 0;
}

int Stream::prepare() {
  if (role_ == ROLE_CLIENT && !socket_) {
    if (!request_) return 1;
    dest_ = request_->dest();
    // A host that is no IP literal has nowhere to go over UDP.
    if (!dest_.isValid()) {
      P2P_WARN("[HTTP]udp request without an IP destination: %s", urlText().c_str());
      return 1;
    }
    socket_ = net::UdpSocket::create();
    socket_->incref();
    if (socket_->prepare() != 0) return 1;
    if (dest_.isBroadcast()) {
      broadcast_ = true;
      if (!base_) base_ = engine();
      if (base_) {
        // One shot, and the window counts from here, not from the sending of the request.
        timer_ = evtimer_new(base_, &Stream::onWindowEnd, this);
        if (timer_) evtimer_add(timer_, &window_);
      }
    }
    // Answers to a broadcast carry the sender's own address, not dest_, so the bus must listen for
    // any host then.
    bus_ = new Bus(socket_, dest_, broadcast_);
    bus_->onReceive([this](net::Bus*, const net::u8* data, size_t len) { return onDatagram(data, len); });
  }
  return IStream::prepare();
}

// Each datagram is one answer on its own: nothing carries over to the next.
int Stream::onDatagram(const net::u8* data, size_t len) {
  Busy busy(this);
  evbuffer_drain(rcvbuf_, evbuffer_get_length(rcvbuf_));
  evbuffer_add(rcvbuf_, data, len);
  long r = deliver(rcvbuf_);
  // A doomed stream must report a negative value: r == 1 would give 0, so -1 is returned instead.
  if (doomed_) return r - 1 < 0 ? static_cast<int>(r - 1) : -1;
  evbuffer_drain(rcvbuf_, evbuffer_get_length(rcvbuf_));
  Response* resp = response_;
  if (r == 1 && resp && !resp->finished() && resp->state() > 0) {
    // The datagram ended inside the answer: that is all of it.
    if (resp->state() < 4) resp->error(3, "invalid header");
    if (doomed_) return -1;
    if (broadcast_) {
      // Only this answer ends; the stream stays open for the next host's datagram.
      resp->complete();
    } else {
      complete();
      return -1;
    }
  }
  if (doomed_) return -1;
  return static_cast<int>(r - 1);
}

long Stream::deliver(evbuffer* in) {
  if (!broadcast_) return IStream::deliver(in);
  // Only the window ends a broadcast exchange, however many answers come.
  Busy busy(this);
  if (isCompleted()) return -1;
  if (!reader_) return 1;
  setFlag(READING);
  // Runs a copy, so that a handler may replace reader_ during the call.
  Reader reader = reader_;
  reader(in);
  flags_ &= static_cast<uint8_t>(~READING);
  if (doomed_) return 1;
  // A cancellation asked for while READING was set and not yet carried out is done here, once.
  if (isCanceled() && !cancelRan_) {
    cancel();
    return -1;
  }
  return 1;
}

void Stream::onWindowEnd(int, short, void* arg) {
  Stream* self = static_cast<Stream*>(arg);
  Busy busy(self);
  // The fresh answer waiting behind the last one heard nothing: drop it quietly.
  Response* resp = self->response_;
  // If no answer came at all, pre() is null and the handlers stay attached for complete().
  if (resp && resp->pre() && resp->state() == 0) resp->offAll();
  self->complete();
}

int Stream::_write(evbuffer* buf) {
  size_t n = evbuffer_get_length(buf);
  // The largest request that goes out is 1471 bytes; 1472 is already refused.
  if (!socket_ || n >= kMaxDatagram) {
    P2P_ERROR("[HTTP]udp request of %zu bytes does not fit a datagram", n);
    return -1;
  }
  setFlag(WROTE);
  return static_cast<int>(socket_->sendto(buf, dest_, 64));
}

// UDP has no half-close, so there is nothing to send.
int Stream::_shut() { return 0; }

int Stream::_cancel() {
  // Deleting the bus ends its registrations, so later datagrams no longer reach this stream; the
  // socket stays until destroy().
  delete bus_;
  bus_ = nullptr;
  return 0;
}

}  // namespace udp
}  // namespace http
}  // namespace p2p
