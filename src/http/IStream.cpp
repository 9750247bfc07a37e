/*
 * Carries one request and response over a transport and decides when that exchange is over.
 * Incoming bytes pass through deliver() to the reader, and outgoing ones go through write() to the
 * transport's _write(). The flags CLOSED (sending done) and COMPLETED (receiving done) together
 * mean finished, which leads to dispose(). Operations that run handlers hold a Busy guard, so a
 * deletion asked for meanwhile waits until the outermost guard ends, and doomed_ tells the code in
 * between to stop.
 */
#include "http/IStream.h"

#include <map>

#include "framework/logger.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/Stream.h"
#include "http/udp/Stream.h"
#if __has_include("http/wovp/Stream.h")
#include "http/wovp/Stream.h"
#define P2P_HAVE_WOVP_STREAM 1
#endif

namespace p2p {
namespace http {

IStream::IStream() { IStream::init(); }

IStream::~IStream() { IStream::destroy(); }

int IStream::init() { return 0; }

// Both messages lose their pointers to this stream before the request is deleted. Otherwise
// Request::destroy() would find its carrier still set and call dispose() on a stream already being
// destroyed.
int IStream::destroy() {
  Request* req = request_;
  Response* resp = response_;
  request_ = nullptr;
  response_ = nullptr;
  reader_ = Reader();
  if (resp) {
    if (resp->stream() == this) resp->setStream(nullptr);
    if (resp->carrier() == this) resp->setCarrier(nullptr);
  }
  if (req) {
    if (req->stream() == this) req->setStream(nullptr);
    if (req->carrier() == this) req->setCarrier(nullptr);
    // A resume or a redirect took over, or the owner keeps it.
    if (!(req->option() & Request::KEEP) && !req->next()) delete req;
  }
  return 0;
}

IStream* IStream::offAll() {
  reader_ = Reader();
  Observable::offAll();
  return this;
}

namespace {
// Each thread has its own table, created by its first registration. While it is null, only the
// built-in transports are known.
__thread std::map<std::string, IStream::Factory>* tFactories = nullptr;
}  // namespace

void IStream::registerTransport(const std::string& name, Factory make) {
  if (!tFactories) tFactories = new std::map<std::string, Factory>();
  if (make)
    (*tFactories)[name] = make;
  else
    tFactories->erase(name);
}

// Registered factories are asked first, which is how a registration can replace a built-in name
// such as "tcp".
IStream* IStream::with(const std::string& transport) {
  if (tFactories) {
    auto it = tFactories->find(transport);
    if (it != tFactories->end()) return it->second();
  }
  if (transport == "udp") return udp::Stream::create();
  if (transport == "tcp") return tcp::Stream::create();
#ifdef P2P_HAVE_WOVP_STREAM
  if (transport == "wovp") return wovp::Stream::create();
#endif
  return nullptr;
}

IStream* IStream::onReadable(Reader reader) {
  reader_ = reader;
  return this;
}

IStream* IStream::setRole(Role_e role) {
  role_ = role;
  return this;
}

IStream* IStream::setRequest(Request* req) {
  request_ = req;
  if (req) {
    req->setStream(this);
    req->setCarrier(this);
    req->setProtocol(protocol_);
    // Action 1 marks the message this side sends: the request on a client, the response on a
    // server. The role must therefore be set before the messages.
    req->setAction(role_ == ROLE_CLIENT ? 1 : 0);
  }
  return this;
}

IStream* IStream::setResponse(Response* resp) {
  response_ = resp;
  if (resp) {
    resp->setStream(this);
    resp->setCarrier(this);
    resp->setProtocol(protocol_);
    resp->setAction(role_ == ROLE_CLIENT ? 0 : 1);
  }
  return this;
}

int IStream::prepare() {
  if (response_) response_->listen();
  if (request_) request_->listen();
  return 0;
}

std::string IStream::urlText() const { return request_ ? redact(request_->url()) : std::string(); }

void IStream::dispose() {
  if (busy_ > 0) {
    doomed_ = true;
    return;
  }
  delete this;
}

void IStream::pause() {
  if (paused_) return;
  paused_ = true;
  onPause();
}

void IStream::resume() {
  if (!paused_) return;
  paused_ = false;
  onResume();
}

// Returns -1 when the stream is completed or a delayed cancel ran, 1 without touching the input
// when paused or without a reader, else the reader's result, where 0 completes the receiving side.
long IStream::deliver(evbuffer* in) {
  Busy busy(this);
  if (isCompleted()) return -1;
  if (!reader_ || paused_) return 1;
  setFlag(READING);
  // A copy: the parser may remove the reader while it runs.
  Reader reader = reader_;
  long r = reader(in);
  flags_ &= static_cast<uint8_t>(~READING);
  if (doomed_) return r;
  if (r < 0) {
    onParseError();
    return r;
  }
  if (r == 0) setFlag(COMPLETED);
  if (isFinished()) {
    dispose();
    return r;
  }
  // A cancel() made while the reader ran only set the flag; its real work happens here, now that
  // READING is cleared.
  if (isCanceled() && !cancelRan_) {
    cancel();
    return -1;
  }
  return r;
}

// The incoming message is unusable: the exchange ends and the connection with it.
void IStream::onParseError() {
  setFlag(COMPLETED);
  if (role_ == ROLE_SERVER) {
    Response* resp = response_;
    if (resp && !resp->finished() && resp->state() <= 10) {
      // Whatever a handler announced no longer holds.
      resp->clearHeaders();
      resp->setStatus(400);
      resp->setHeader("Connection", "close");
      resp->setBody(nullptr, 0);
      resp->close();
      if (doomed_) return;
    }
    // The transport is cancelled unless the stream has closed and its response announces
    // "Connection: close", as after the 400 above.
    if (!isClosed() || !resp || resp->header("Connection") != "close") {
      setFlag(CLOSED | RESET);
      _cancel();
      if (resp && !resp->finished()) resp->error(13, "connection closed");
    }
  } else {
    setFlag(CLOSED | RESET);
    _cancel();
    if (request_ && !request_->finished()) request_->error(13, "connection closed");
  }
  if (doomed_) return;
  dispose();
}

std::string IStream::getRemote() { return remote_; }

std::string IStream::getLocal() { return local_; }

void IStream::setWaterMark(size_t, size_t) {}

int IStream::write(evbuffer* buf) {
  if (isClosed()) return -1;
  return _write(buf);
}

int IStream::close() {
  Busy busy(this);
  if (isClosed()) return -1;
  // Set before _shut(), so a nested close() returns -1.
  setFlag(CLOSED);
  _shut();
  if (isFinished() && !isReset() && !isCanceled()) dispose();
  return 0;
}

void IStream::complete() {
  Busy busy(this);
  if (isCompleted()) return;
  trigger("complete");
  setFlag(COMPLETED);
  if (!doomed_ && isFinished() && !isReset() && !isCanceled()) dispose();
}

// Three cases: with both sides open, both messages get the error; with only sending open, the
// outgoing one; with only receiving open, the incoming one. Handlers may doom the stream, hence
// the checks between steps.
void IStream::failOpenSides(int code, const std::string& text) {
  IEntity* out = role_ == ROLE_SERVER ? static_cast<IEntity*>(response_) : static_cast<IEntity*>(request_);
  if (!isCompleted() && !isClosed()) {
    setFlag(CLOSED);
    if (request_) request_->error(code, text);
    if (doomed_) return;
    if (response_) response_->error(code, text);
    if (doomed_) return;
    complete();
  } else if (isCompleted() && !isClosed()) {
    setFlag(CLOSED);
    if (out) out->error(code, text);
  } else if (isClosed() && !isCompleted()) {
    IEntity* in = role_ == ROLE_SERVER ? static_cast<IEntity*>(request_) : static_cast<IEntity*>(response_);
    if (in) in->error(code, text);
    if (doomed_) return;
    complete();
  }
}

void IStream::eof(int code, const std::string& text) {
  Busy busy(this);
  P2P_LOG_IF("http", debug, "[HTTP]Stream %u(%p) error: %d, %s", static_cast<unsigned>(id()),
             static_cast<void*>(this), code, text.c_str());
  // With RESET set, complete() leaves the disposal to this method.
  setFlag(RESET);
  failOpenSides(code, text);
  dispose();
}

int IStream::cancel() {
  Busy busy(this);
  if (cancelRan_ || doomed_) return 0;
  if (isFinished()) {
    P2P_WARN("Stream(%s) for %s was finished!", roleName(), urlText().c_str());
    return 0;
  }
  setFlag(CANCELED);
  if (isReading()) {
    P2P_WARN("[HTTP]stream %u(%p) is reading, delay cancel", static_cast<unsigned>(id()), static_cast<void*>(this));
    return 1;
  }
  // Keeps a nested cancel() from running the transport's _cancel() twice.
  cancelRan_ = true;
  _cancel();
  failOpenSides(5, "Canceled!");
  dispose();
  return 0;
}

}  // namespace http
}  // namespace p2p
