#include "http/wovp/Stream.h"

#include <event2/buffer.h>

#include "framework/logger.h"
#include "http/Request.h"
#include "http/wovp/ConnPool.h"
#include "http/wovp/Connection.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"

namespace p2p {
namespace http {
namespace wovp {

namespace {
bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::char_traits<char>::length(tail);
  // The size test comes first because s.size() - n would wrap around for a string shorter than the
  // tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
}  // namespace

Stream::Stream() { P2P_OBJECT_INIT(Stream); }

Stream::~Stream() { Stream::destroy(); }

int Stream::init() {
  base_ = engine();
  protocol_ = "wovp";
  if (!sendbuf_) sendbuf_ = evbuffer_new();
  if (!recvbuf_) recvbuf_ = evbuffer_new();
  return sendbuf_ && recvbuf_ ? 0 : 1;
}

int Stream::destroy() {
  if (watermark_) evbuffer_remove_cb_entry(sendbuf_, watermark_);
  watermark_ = nullptr;
  unbind();
  if (sendbuf_) evbuffer_free(sendbuf_);
  sendbuf_ = nullptr;
  if (recvbuf_) evbuffer_free(recvbuf_);
  recvbuf_ = nullptr;
  if (piece_) evbuffer_free(piece_);
  piece_ = nullptr;
  return 0;
}

void Stream::unbind() {
  if (!connection_) return;
  Connection* c = connection_;
  // Cleared before del(), so a call back into this stream finds no connection and a second
  // unbind() does nothing.
  connection_ = nullptr;
  c->del(this);
}

void Stream::onResume() {
  if (connection_) connection_->resumeRead();
}

void Stream::endOfInput() {
  Busy busy(this);
  if (!isPaused() && evbuffer_get_length(recvbuf_) > 0) deliver(recvbuf_);
  if (doomed_) return;
  if (isPaused() && evbuffer_get_length(recvbuf_) > 0) {
    endPending_ = true;
    return;
  }
  complete();
}

void Stream::readParked() {
  if (evbuffer_get_length(recvbuf_) == 0 && !endPending_) return;
  Busy busy(this);
  if (!piece_ && !(piece_ = evbuffer_new())) return;
  // A piece at a time, so that a reader that pauses again leaves the rest
  // here, not in whatever it writes to.
  while (!isPaused() && !isCompleted() && evbuffer_get_length(recvbuf_) > 0) {
    const size_t before = evbuffer_get_length(recvbuf_);
    evbuffer_remove_buffer(recvbuf_, piece_, kMaxBlockPayload);
    deliver(piece_);
    if (doomed_) return;
    evbuffer_prepend_buffer(recvbuf_, piece_);
    if (evbuffer_get_length(recvbuf_) == before) {
      // The parser waits for more than a piece: give it all.
      deliver(recvbuf_);
      if (doomed_) return;
      break;
    }
  }
  if (endPending_ && !isPaused()) {
    endPending_ = false;
    complete();
  }
}

int Stream::prepare() {
  if (role_ == ROLE_CLIENT && !connection_) {
    if (!request_) return 1;
    std::string host = request_->host();
    remote_ = host.size() > 5 ? host.substr(0, host.size() - 5) : std::string();
    local_ = net::kMyself ? net::kMyself->name() : std::string();
    if (endsWith(remote_, ".p2p")) {
      direct_ = true;
      remote_.resize(remote_.size() - 4);
    }
    if (remote_.empty() || !kConnPool) return 1;
    Connection* c = kConnPool->get(remote_);
    if (!c) return 1;
    if (direct_ && c->netConn() && c->netConn()->state() == net::Connection::kDirectFailed) {
      P2P_WARN("[HTTP]%p, connection direct unreachable", static_cast<void*>(this));
      return 1;
    }
    connection_ = c;
    sid_ = c->allocsid();
    c->enter(this);
  }
  if (connection_)
    connection_->on("complete", [this](Connection*) { endOfInput(); }, this);
  return IStream::prepare();
}

long Stream::send(BlockType type, bool limited) {
  if (!connection_) return -1;
  long r = connection_->transmit(this, type, limited);
  if (type == NEW && r != -1) setFlag(WROTE);
  return r;
}

void Stream::afterTransmit() {
  inTransmit_ = false;
  if (watermarkPending_) {
    // Reset before the event, because a handler that writes can set it again.
    watermarkPending_ = false;
    triggerWaterMark();
  }
}

int Stream::_write(evbuffer* buf) {
  Busy busy(this);
  inTransmit_ = true;
  size_t n = evbuffer_get_length(buf);
  evbuffer_remove_buffer(buf, sendbuf_, n);
  if (!isWrote()) send(NEW, true);
  afterTransmit();
  // The full length is reported even if no block went out, since the bytes now wait in sendbuf_
  // for absorb().
  return static_cast<int>(n);
}

long Stream::absorb() {
  if (evbuffer_get_length(sendbuf_) == 0) return -1;
  Busy busy(this);
  inTransmit_ = true;
  long r = -1;
  if (!isWrote()) r = send(NEW, true);
  if (isWrote()) {
    // If NEW returned 500 and emptied the buffer, no DATA follows; if 200 bytes remain, DATA goes
    // out at once and its result replaces the 500.
    if (isClosed())
      r = send(END, false);
    else if (r == -1 || evbuffer_get_length(sendbuf_) > 0)  // no empty DATA behind a NEW that took all
      r = send(DATA, true);
  }
  afterTransmit();
  return r;
}

int Stream::_shut() {
  Busy busy(this);
  if (isCallable("writable") || isCallable("unwritable"))
    P2P_WARN("must off listen water event before shut");
  inTransmit_ = true;
  if (!isWrote()) send(NEW, true);
  if (isWrote()) send(END, false);
  afterTransmit();
  return 0;
}

int Stream::_cancel() {
  evbuffer_drain(sendbuf_, evbuffer_get_length(sendbuf_));
  evbuffer_drain(recvbuf_, evbuffer_get_length(recvbuf_));
  // RESET follows only a NEW that went out, and it must precede unbind(), which drops the
  // connection it travels on.
  if (connection_ && isWrote()) connection_->transmit(this, BlockType::RESET, true);
  unbind();
  return 0;
}

void Stream::eof(int code, const std::string& text) {
  P2P_LOG_IF("http", debug, "[HTTP]%p, eof, code:%d, msg:%s", static_cast<void*>(this), code, text.c_str());
  // Codes 6, 7, 10 and 13 end the stream, 12 ends only a direct one, and the rest leave it
  // untouched.
  switch (code) {
    case 6:
    case 7:
    case 10:
    case 13:
      break;
    case 12:
      if (direct_) break;
      return;
    default:
      return;
  }
  unbind();
  IStream::eof(2, "EOF reached!");
}

void Stream::setWaterMark(size_t low, size_t high) {
  low_ = low;
  high_ = high;
  if (watermark_) evbuffer_remove_cb_entry(sendbuf_, watermark_);
  watermark_ = evbuffer_add_cb(sendbuf_, &Stream::onSendbuf, this);
}

void Stream::onSendbuf(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  Stream* self = static_cast<Stream*>(arg);
  if (info->n_added == 0 && info->n_deleted == 0) return;
  if (self->inTransmit_) {
    self->watermarkPending_ = true;
    return;
  }
  self->triggerWaterMark();
}

void Stream::triggerWaterMark() {
  // With the default marks, 10485761 bytes raise "unwritable", an empty buffer raises "writable",
  // and the lengths between raise nothing.
  size_t len = evbuffer_get_length(sendbuf_);
  // At or below the low mark, as the tcp stream does: with the default mark of
  // 0 a writer held back by "unwritable" would otherwise never resume.
  if (len > high_)
    trigger("unwritable");
  else if (len <= low_)
    trigger("writable");
}

}  // namespace wovp
}  // namespace http
}  // namespace p2p
