#include "http/wovp/Connection.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>

#include "framework/Util.h"
#include "framework/logger.h"
#include "http/Request.h"
#include "http/wovp/Listener.h"
#include "http/wovp/Stream.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/wovp/Transmission.h"

namespace p2p {
namespace http {
namespace wovp {

namespace {
std::string ownName() { return net::kMyself ? net::kMyself->name() : std::string(); }
}  // namespace

Connection::Connection() { P2P_OBJECT_INIT(Connection); }

Connection::~Connection() { Connection::destroy(); }

int Connection::init() {
  if (!out_) out_ = evbuffer_new();
  if (!listener_) {
    listener_ = Listener::create();
    listener_->setConn(this);
  }
  return out_ ? 0 : 1;
}

int Connection::destroy() {
  if (netConn_) {
    net::Connection* c = netConn_;
    c->offAll(this);
    c->reset();
    netConn_ = nullptr;
    trigger("disconnect");
  }
  delete listener_;
  listener_ = nullptr;
  // Deleted bound streams would take their requests along unheard.
  endStreams(13, "connection closed");
  streams_.clear();
  tank_.list.clear();
  current_ = nullptr;
  if (out_) evbuffer_free(out_);
  out_ = nullptr;
  if (kick_) event_free(kick_);
  kick_ = nullptr;
  if (holdTimer_) event_free(holdTimer_);
  holdTimer_ = nullptr;
  MultiObservable<Connection>::destroy();
  return 0;
}

Connection* Connection::setPeerName(const std::string& name) {
  peerName_ = name;
  return this;
}

int Connection::prepare() {
  std::string own = ownName();
  if (peerName_.empty() || own.empty()) {
    P2P_ERROR("wovp conn without a peer name (%s) or an own name (%s)", logger::masked(peerName_).c_str(),
              logger::masked(own).c_str());
    return 1;
  }
  // The side whose name sorts later takes the odd ids, so the two never meet.
  ownId_ = peerName_ < own ? 0 : 1;
  if (!netConn_) return 0;
  netConn_->on("readable", [this](net::Connection* c) { read(c->transmission()->recvbuf()); }, this);
  netConn_->on("writeable", [this](net::Connection*) { polling(); }, this);
  netConn_->on("error", [this](net::Connection*) { onNetError(); }, this);
  netConn_->on("complete", [this](net::Connection*) {
    P2P_DEBUG("%p, wovp conn complete", static_cast<void*>(this));
    trigger("complete");
  }, this);
  netConn_->on("disconnect", [this](net::Connection* c) {
    P2P_DEBUG("net conn %p disconnect", static_cast<void*>(c));
    unbind();
  }, this);
  netConn_->on("waiting", [this](net::Connection*) { unbind(); }, this);
  return 0;
}

void Connection::unbind() {
  if (!netConn_) return;
  int code = netConn_->errcode();
  std::string msg = netConn_->errmsg();
  netConn_->offAll(this);
  // Cleared before the streams end, so a handler that tries to write gets -1 from transmit(), and
  // a second unbind() returns at once.
  netConn_ = nullptr;
  // Whatever the transport's last word was, these channels are over.
  if (code != 6 && code != 7 && code != 10 && code != 13) {
    // A plain close with code 0, for example, reaches the streams as 13, while 7 passes with its
    // own message.
    code = 13;
    msg = "connection closed";
  }
  endStreams(code, msg);
  trigger("disconnect");
}

// Walks a copy, since del() erases from streams_. Each stream is unregistered and detached before
// eof(), so its handlers already find the channel gone.
void Connection::endStreams(int code, const std::string& msg) {
  std::map<uint32_t, Stream*> copy = streams_;
  for (auto& e : copy) {
    // A handler of an earlier stream may have ended this one.
    auto it = streams_.find(e.first);
    if (it == streams_.end() || it->second != e.second) continue;
    Stream* s = e.second;
    del(s);
    s->detach();
    s->eof(code, msg);
  }
}

void Connection::onNetError() {
  P2P_DEBUG("%p, wovp conn error", static_cast<void*>(this));
  if (!netConn_) return;
  int code = netConn_->errcode();
  std::string msg = netConn_->errmsg();
  std::map<uint32_t, Stream*> copy = streams_;
  // Ends even ids before odd ones: channels 2, 3, 4, 5 go in the order 2, 4, 3, 5. Unlike
  // endStreams() this does not unregister them itself.
  for (int parity = 0; parity < 2; ++parity) {
    for (auto& e : copy) {
      if (static_cast<int>(e.first % 2) != parity) continue;
      // A handler of an earlier stream may have ended this one.
      auto it = streams_.find(e.first);
      if (it == streams_.end() || it->second != e.second) continue;
      e.second->eof(code, msg);
    }
  }
}

// ownId_ starts at 0 if the peer's name sorts before ours, else at 1, so the ids run 2, 4, 6 or 3,
// 5, 7. Steps of two keep the parity even when the counter wraps, and ids still in use are
// skipped.
uint32_t Connection::allocsid() {
  do {
    ownId_ += 2;
  } while (streams_.count(ownId_) || ownId_ == kNoSid);
  return ownId_;
}

// The stream needs its sid beforehand, as it is the map key here and in del(). It joins at the end
// of the turn list.
void Connection::enter(Stream* s) {
  streams_[s->sid()] = s;
  trigger("new_stream");
  tank_.list.push_back(s);
}

bool Connection::connected() { return netConn_ && netConn_->state() == net::Connection::kConnected; }

void Connection::read(evbuffer* in) {
  if (!in) return;
  if (broken_) {
    evbuffer_drain(in, evbuffer_get_length(in));
    return;
  }
  for (;;) {
    if (!inBlock_) {
      size_t avail = evbuffer_get_length(in);
      if (avail < kBlockHeader) return;
      unsigned char head[kBlockHeader];
      evbuffer_remove(in, head, sizeof(head));
      BlockHeader h = decodeHeader(head);
      if (!isBlockType(h.type)) {
        P2P_WARN("invalid block type, %u, length:%zu, chanid:%u, blklen:%u", static_cast<unsigned>(h.type), avail,
                 h.sid, h.length);
        // Nothing after this can be framed: drop it all and end every channel.
        broken_ = true;
        evbuffer_drain(in, evbuffer_get_length(in));
        if (netConn_) netConn_->reset();
        // The reset's own error usually ended them already.
        endStreams(6, "reset by local");
        return;
      }
      blockSid_ = h.sid;
      remaining_ = h.length;
      blockType_ = h.type;
      current_ = nullptr;
      auto it = streams_.find(h.sid);
      if (it != streams_.end()) {
        current_ = it->second;
      } else if (h.type == NEW && h.sid != kNoSid && peerParity(h.sid)) {
        if (peerChannels() >= kMaxPeerChannels) {
          // Each channel costs a stream, messages and a hub entry.
          if (refused_++ % 1000 == 0)
            P2P_WARN("wovp conn %p refuses channel %u: %zu open, %zu refused", static_cast<void*>(this), h.sid,
                     peerChannels(), refused_);
          refuse(h.sid);
        } else {
          lastsid_ = h.sid;
          trigger("fresh");
        }
      }
      inBlock_ = 1;
    }
    if (remaining_ > 0) {
      size_t avail = evbuffer_get_length(in);
      if (avail == 0) return;
      size_t n = std::min<size_t>(avail, remaining_);
      const bool park = current_ && current_->isPaused();
      if (park) {
        n = std::min(n, parkRoom(current_));
        if (n == 0) {
          stall();
          return;
        }
      }
      unstall();
      remaining_ -= static_cast<uint32_t>(n);
      if (current_) {
        Stream* s = current_;
        evbuffer_remove_buffer(in, s->recvbuf(), n);
        if (!park && evbuffer_get_length(s->recvbuf())) s->deliver(s->recvbuf());
        // The parser may have ended the exchange, which unregisters the stream.
      } else {
        evbuffer_drain(in, n);
      }
      if (remaining_ > 0) continue;
    }
    unstall();
    Stream* s = current_;
    uint8_t type = blockType_;
    current_ = nullptr;
    blockType_ = 0;
    inBlock_ = 0;
    if (s && type == END) {
      s->endOfInput();
    } else if (s && type == RESET) {
      del(s);
      s->detach();
      s->eof(10, "reset by peer");
    }
    if (broken_) return;
  }
}

size_t Connection::parked() const {
  size_t n = 0;
  for (const auto& e : streams_) n += evbuffer_get_length(e.second->recvbuf());
  return n;
}

size_t Connection::parkRoom(Stream* s) const {
  const size_t mine = evbuffer_get_length(s->recvbuf());
  const size_t all = parked();
  if (mine >= kParkLimit || all >= kConnParkLimit) return 0;
  return std::min(kParkLimit - mine, kConnParkLimit - all);
}

void Connection::stall() {
  if (stalled_) return;
  stalled_ = true;
  if (!holdTimer_) {
    holdTimer_ = evtimer_new(engine(), [](evutil_socket_t, short, void* arg) {
      auto* c = static_cast<Connection*>(arg);
      if (c->stalled_ && c->current_ && c->current_->isPaused()) c->endHeld();
    }, this);
    if (!holdTimer_) return;
  }
  timeval tv = time::secondsToTimeval(holdLimit_);
  evtimer_add(holdTimer_, &tv);
}

void Connection::unstall() {
  if (!stalled_) return;
  stalled_ = false;
  if (holdTimer_) evtimer_del(holdTimer_);
}

void Connection::endHeld() {
  Stream* s = current_;
  const uint32_t sid = s->sid();
  P2P_WARN("wovp conn %p ends channel %u: unread for %.1f s with %zu bytes parked, it held every other channel",
           static_cast<void*>(this), sid, holdLimit_, evbuffer_get_length(s->recvbuf()));
  // Its bytes still on the way are dropped; the reading goes on from the loop.
  del(s);
  s->detach();
  refuse(sid);
  s->eof(6, "reset by local");
}

void Connection::resumeRead() {
  if (!kick_) {
    kick_ = event_new(engine(), -1, 0, [](evutil_socket_t, short, void* arg) {
      static_cast<Connection*>(arg)->onKick();
    }, this);
    if (!kick_) return;
  }
  event_active(kick_, 0, 0);
}

void Connection::onKick() {
  // Parked bytes go first: they came before anything still in the transmission.
  std::vector<std::pair<uint32_t, Stream*>> list(streams_.begin(), streams_.end());
  for (auto& e : list) {
    auto it = streams_.find(e.first);
    if (it == streams_.end() || it->second != e.second) continue;
    if (!e.second->isPaused()) e.second->readParked();
  }
  if (stalled_ && netConn_ && netConn_->transmission()) read(netConn_->transmission()->recvbuf());
}

// Returns the payload bytes taken, which may be 0 for an empty block, or -1 when nothing was
// taken. out_ is shared scratch space and has to be empty again on return.
long Connection::transmit(Stream* s, BlockType type, bool limited) {
  if (!netConn_ || (s->direct() && !connected())) return -1;
  net::wovp::Transmission* t = netConn_->transmission();
  // A closing transmission takes nothing more: the bytes stay with the stream,
  // which ends when the connection goes.
  if (!t || t->isClosing() || t->isClosed()) return -1;
  size_t left = evbuffer_get_length(s->sendbuf());
  size_t n = frame(out_, s->sendbuf(), s->sid(), type, limited ? kMaxBlockPayload : left);
  P2P_TRACE("transmit: channel: %d block type: %d block size: %zu, sendbuf size: %zu", static_cast<int>(s->sid()),
            static_cast<int>(type), n + kBlockHeader, evbuffer_get_length(s->sendbuf()));
  if (t->write(out_) != 0) {
    // Put the payload back in front of what is left: nothing is lost.
    evbuffer_drain(out_, kBlockHeader);
    // With 10 payload bytes, out_ holds 19; the 9 of the header are dropped and the 10 return to
    // the front in their old order.
    evbuffer_prepend_buffer(s->sendbuf(), out_);
    evbuffer_drain(out_, evbuffer_get_length(out_));
    return -1;
  }
  evbuffer_drain(out_, evbuffer_get_length(out_));
  return static_cast<long>(n);
}

// Serves at most one stream per call and returns 1 if it took bytes. With three streams and the
// cursor at 1, positions 1, 2, 0 are tried; if 2 sends, the cursor becomes 3, which the modulo
// turns into 0 next time.
int Connection::polling() {
  size_t count = tank_.list.size();
  // The size is tested again each round because absorb() may shrink the list; this also keeps the
  // modulo from dividing by zero.
  for (size_t i = 0; i < count && i < tank_.list.size(); ++i) {
    size_t pos = (tank_.cursor + i) % tank_.list.size();
    Stream* s = tank_.list[pos];
    if (s->direct() && !connected()) continue;
    if (s->absorb() > 0) {
      tank_.cursor = static_cast<uint32_t>(pos + 1);
      return 1;
    }
  }
  tank_.cursor = 0;
  return 0;
}

size_t Connection::peerChannels() const {
  size_t n = 0;
  for (const auto& e : streams_)
    if (peerParity(e.first)) ++n;
  return n;
}

// Sends only the nine header bytes, with length 0. If the write fails they are drained, or they
// would end up in front of the next block.
void Connection::refuse(uint32_t sid) {
  if (!netConn_ || !netConn_->transmission()) return;
  unsigned char head[kBlockHeader];
  BlockHeader h;
  h.sid = sid;
  h.type = RESET;
  encodeHeader(h, head);
  evbuffer_add(out_, head, sizeof(head));
  if (netConn_->transmission()->write(out_) != 0) evbuffer_drain(out_, evbuffer_get_length(out_));
}

size_t Connection::expireHeads(double now, double limit) {
  std::vector<Stream*> late;
  for (const auto& e : streams_) {
    Stream* s = e.second;
    Request* req = s->request();
    // Only requests the peer opened are judged. With a limit of 10, a channel opened at second 100
    // is kept at 109.9 and late at 110.
    if (!peerParity(e.first) || s->role() != ROLE_SERVER || !req) continue;
    // Past the head the parser is in the body (state 4 and on).
    if (req->finished() || req->state() >= 4 || now - s->openedAt() < limit) continue;
    late.push_back(s);
  }
  for (Stream* s : late) {
    if (!streams_.count(s->sid())) continue;  // an earlier cancel ended it
    P2P_WARN("wovp conn %p: no request head on channel %u after %.0f s", static_cast<void*>(this), s->sid(), limit);
    uint32_t sid = s->sid();
    del(s);
    s->detach();
    // The detached stream has lost its channel, so the connection sends the RESET under the saved
    // id.
    refuse(sid);
    s->cancel();
  }
  return late.size();
}

// Unregisters the stream without deleting it.
void Connection::del(Stream* s) {
  P2P_DEBUG("del stream:%p, id:%d, count:%zu, connection:%p", static_cast<void*>(s), static_cast<int>(s->sid()),
            streams_.size(), static_cast<void*>(this));
  if (current_ == s) {
    current_ = nullptr;
    // Its bytes are dropped from now on: the reading may go on.
    resumeRead();
  }
  auto it = streams_.find(s->sid());
  if (it != streams_.end() && it->second == s) streams_.erase(it);
  offAll(s);
  auto pos = std::find(tank_.list.begin(), tank_.list.end(), s);
  if (pos != tank_.list.end()) {
    size_t idx = static_cast<size_t>(pos - tank_.list.begin());
    tank_.list.erase(pos);
    // Keeps the cursor on the same stream: with A, B, C and the cursor at 2, removing A moves C to
    // position 1 and the cursor with it.
    if (idx < tank_.cursor) --tank_.cursor;
  }
  // Comes last, so handlers of "idle" see the map and the turn list already updated.
  if (streams_.empty()) trigger("idle");
}

}  // namespace wovp
}  // namespace http
}  // namespace p2p
