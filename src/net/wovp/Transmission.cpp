/*
 * Moves bytes between two evbuffers and a Sender and Recver pair, and runs the shutdown of both
 * directions. Outgoing bytes gather in sendbuf_ and are cut into datagrams when the sender reports
 * room or on close; incoming datagrams are dispatched on their first two bytes. The flags
 * isClosing_, isClosed_, readDone_ and isCompleted_ record how far each direction has ended.
 * Handlers may call back in from an event, so reset checks the flags again after raising one.
 * setBase has to come before prepare, which passes the loop on.
 */
#include "net/wovp/Transmission.h"

#include <event2/buffer.h>

#include <algorithm>

#include "framework/logger.h"

namespace p2p {
namespace net {
namespace wovp {

Transmission::Transmission() { P2P_OBJECT_INIT(Transmission); }
Transmission::~Transmission() { Transmission::destroy(); }

int Transmission::init() {
  sender_ = Sender::create();
  recver_ = Recver::create();
  sender_->setTrans(this);
  recver_->setTrans(this);
  recvbuf_ = evbuffer_new();
  sendbuf_ = evbuffer_new();
  return recvbuf_ && sendbuf_ ? 0 : -1;
}

int Transmission::destroy() {
  delete sender_;
  delete recver_;
  sender_ = nullptr;
  recver_ = nullptr;
  if (recvbuf_) evbuffer_free(recvbuf_);
  if (sendbuf_) evbuffer_free(sendbuf_);
  recvbuf_ = sendbuf_ = nullptr;
  return 0;
}

int Transmission::prepare() {
  sender_->setBase(base_);
  recver_->setBase(base_);
  sender_->on("lost", [this](Sender*) {
    // Code 7 is raised before the reset, because reset reports 6 while errcode_ is still 0.
    error(7, "connection lost!");
    reset(kLocalReset);
  });
  // With a whole datagram buffered only whole ones are cut and the rest waits for more bytes; when
  // the owner has nothing to add, the short tail goes out too.
  sender_->on("writeable", [this](Sender*) { submit(absorb() ? kCutWhole : kCutAll); });
  sender_->on("closed", [this](Sender*) { isClosed_ = true; });
  recver_->on("readable", [this](Recver* r) {
    evbuffer_add_buffer(recvbuf_, r->content());
    trigger("readable");
  });
  recver_->on("error", [](Recver*) {});
  recver_->on("complete", [this](Recver*) {
    if (readDone_) return;
    readDone_ = true;
    // A close from inside "complete" already announced "waiting".
    const bool wasClosing = isClosing_;
    trigger("complete");
    recver_->reset();
    if (wasClosing) trigger("waiting");
  });
  return 0;
}

// Only moves the bytes into sendbuf_; they leave on the sender's next "writeable" or on close.
// Returns 1 with buf untouched once closing, -1 if the move fails.
int Transmission::write(evbuffer* buf) {
  if (isClosing_ || isClosed_) {
    P2P_WARN("connection has closed, write is not allowed!");
    return 1;
  }
  return evbuffer_add_buffer(sendbuf_, buf) == 0 ? 0 : -1;
}

int Transmission::recv(const unsigned char* bytes, size_t len) {
  const double now = clock::seconds();
  lastRecv_ = now;
  const int type = len >= 2 ? bytes[0] << 8 | bytes[1] : -1;
  if (type == (kFeature << 8 | kTypeReset)) {
    // kPeerReset sends no RESET back, so two ends do not keep answering each other.
    reset(kPeerReset);
    return -1;
  }
  // A terminated transmission neither buffers nor answers, whatever error
  // came first.
  if (isCompleted_ || errcode_ == 6 || errcode_ == 7) {
    reset(kLocalReset);
    return -1;
  }
  if (type == (kFeature << 8 | kTypeData)) {
    const int r = recver_->receive(bytes, len, now);
    // Past the peer's end of stream the fresh receiver keeps acknowledging
    // late copies, but nobody reads them.
    if (readDone_) evbuffer_drain(recver_->content(), evbuffer_get_length(recver_->content()));
    return r;
  }
  if (type == (kFeature << 8 | kTypeFeedback)) return sender_->onFBK(bytes, len);
  error(2, "invalid packet");
  return 0;
}

int Transmission::send(evbuffer* datagram) {
  started_ = true;
  if (!sendFunc_) return 1;
  return sendFunc_(datagram);
}

int Transmission::close() {
  if (isClosing_) return 1;
  P2P_DEBUG("close trans:%p", static_cast<void*>(this));
  // The rest is submitted before the sender is closed: a closed sender is not writable, and submit
  // would stop at once.
  submit(kCutAll);
  sender_->close();
  isClosing_ = true;
  if (readDone_) trigger("waiting");
  return 0;
}

int Transmission::absorb() {
  for (;;) {
    const size_t len = evbuffer_get_length(sendbuf_);
    if (len >= kMDU) return 1;
    trigger("writeable");
    // Only growth earns another round, so a handler that adds nothing ends the loop. From 0 to 300
    // bytes, still below kMDU, it is asked again; if the length stays 300, the result is 0.
    if (evbuffer_get_length(sendbuf_) <= len) return 0;
  }
}

int Transmission::submit(Mode mode) {
  int count = 0;
  while (evbuffer_get_length(sendbuf_) > 0) {
    if (mode == kCutWhole && evbuffer_get_length(sendbuf_) < kMDU) break;
    // What the full queue cannot take stays in sendbuf_ for a later "writeable".
    if (!sender_->writable()) break;
    DataCache* d = DataCache::create();
    const size_t len = std::min(evbuffer_get_length(sendbuf_), kMDU);
    if (d->take(sendbuf_, len) != len) {
      delete d;
      break;
    }
    // -1 is also the index 0xFFFFFFFF: only a sender that stopped taking
    // datagrams refused it. The payload lives in d: its bytes go back as a
    // copy.
    if (sender_->write(d) == -1 && !sender_->writable()) {
      const unsigned char* bytes = evbuffer_pullup(d->buffer(), -1);
      if (bytes) evbuffer_prepend(sendbuf_, bytes, d->size());
      delete d;
      break;
    }
    ++count;
  }
  return count;
}

void Transmission::reset(State state) {
  P2P_DEBUG("%p, reset, isClosed:%d, isCompleted:%d, state:%d, isStarted:%d, base:%p", static_cast<void*>(this),
            isClosed_, isCompleted_, static_cast<int>(state), started_, static_cast<void*>(base_));
  if (isClosed_ && (isCompleted_ || readDone_)) return;
  if (!isClosed_) {
    evbuffer_drain(sendbuf_, evbuffer_get_length(sendbuf_));
    isClosing_ = isClosed_ = true;
    if (errcode_ == 0) error(6, "reset by local");
    sender_->reset();
    // An "error" handler may have finished the reset already.
    if (isCompleted_) return;
  }
  if (!isCompleted_ && !readDone_) {
    if (errcode_ == 0) error(6, "reset by local");
    if (isCompleted_) return;
    P2P_DEBUG("%p reset state:%u", static_cast<void*>(this), static_cast<unsigned>(state));
    // Set before the event, so a reset called from the handler returns at its first check and
    // "complete" is not raised twice.
    readDone_ = true;
    trigger("complete");
    if (isCompleted_) return;
    recver_->reset();
  }
  if (state == kLocalReset && base_ && started_) {
    evbuffer* rst = evbuffer_new();
    evbuffer_add(rst, kResetDatagram, kResetSize);
    send(rst);
    evbuffer_free(rst);
    P2P_DEBUG("%p, trigger waiting", static_cast<void*>(this));
    trigger("waiting");
    if (isCompleted_) return;
  }
  P2P_DEBUG("%p, on reset, terminate", static_cast<void*>(this));
  isCompleted_ = true;
  trigger("terminate");
}

}  // namespace wovp
}  // namespace net
}  // namespace p2p
