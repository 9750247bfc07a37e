/*
 * Carries packets over a TCP stream through a libevent bufferevent and restores their boundaries
 * on arrival. prepare has to precede connect; after that onRead collects bytes in input_,
 * readFrames cuts them into packets and dispatch hands these to the buses. sendto does the
 * reverse, putting a length after the two type bytes, except for STUN messages, which already
 * carry one. When the stream ends, the socket is closed first and then every bus still registered
 * is told.
 */
#include "net/TcpSocket.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/Looper.h"
#include "framework/Platform.h"
#include "framework/logger.h"
#include "net/Bus.h"

namespace p2p {
namespace net {

// Receive buffer wanted for a stream, 1 MiB; connected raises smaller ones towards it.
int so_recvbuf = 1048576;

namespace {
// Shared by all TCP sockets, so one frame in 50 overall is logged, not one in 50 per socket.
std::atomic<unsigned> frameCount{0};

bool isStun(u16 type) { return type == TcpSocket::kStunRequest || type == TcpSocket::kStunSuccess; }

// Keeps a socket alive across a callback that may hand its last reference
// to a bus handler; an unreferenced socket is left to its owner.
struct Hold {
  explicit Hold(Socket* s) : s_(s->refs() > 0 ? s : nullptr) {
    if (s_) s_->incref();
  }
  ~Hold() {
    if (s_) s_->decref();
  }
  Socket* s_;
};
}  // namespace

TcpSocket::TcpSocket() { P2P_OBJECT_INIT(TcpSocket); }

TcpSocket::~TcpSocket() { TcpSocket::destroy(); }

int TcpSocket::init() {
  input_ = evbuffer_new();
  return input_ ? 0 : 1;
}

// close goes first because it frees the bufferevent, whose read callback fills input_. The
// pointers are nulled so the destructor's repeat finds nothing to free.
int TcpSocket::destroy() {
  close();
  if (resume_) {
    event_free(resume_);
    resume_ = nullptr;
  }
  if (input_) {
    evbuffer_free(input_);
    input_ = nullptr;
  }
  return 0;
}

int TcpSocket::prepare() {
  if (bufev_) {
    P2P_WARN("TCP connection was ready");
    assert(false && "TCP connection was ready");
    return 1;
  }
  if (!kEngine) {
    P2P_WARN("kEngine nullptr");
    return 1;
  }
  // Deferred callbacks run from the event loop, not from inside the call that caused them.
  // Close-on-free is not set, so close has to close the descriptor itself.
  bufev_ = bufferevent_socket_new(kEngine, -1, BEV_OPT_DEFER_CALLBACKS);
  if (!bufev_) return 1;
  // A local port was asked for, so the descriptor must exist before connecting. With port 0 it
  // stays -1 and the connect call creates one.
  if (address_.port() != 0) {
    int fd = createTcpSocket(address_.hostPort());
    if (fd < 0) {
      bufferevent_free(bufev_);
      bufev_ = nullptr;
      return 1;
    }
    bufferevent_setfd(bufev_, fd);
    fd_ = fd;
  }
  // Survives close, so a later prepare uses the same event again.
  if (!resume_) resume_ = event_new(kEngine, -1, 0, &TcpSocket::onResume, this);
  bufferevent_setcb(bufev_, &TcpSocket::onRead, nullptr, &TcpSocket::onEvent, this);
  if (bufferevent_enable(bufev_, EV_READ | EV_WRITE) != 0) return 1;
  return 0;
}

int TcpSocket::connect(const Address& server) {
  if (!bufev_) {
    P2P_WARN("TCP connection not ready");
    assert(false && "TCP connection not ready");
    return 1;
  }
  if (logger::canLog("net")) {
    std::string s = server.toString();
    P2P_DEBUG("[NET]tcp connect %s", s.c_str());
  }
  Address to = server;
  // Only starts the attempt: 0 here does not mean connected. The outcome arrives in onEvent.
  int ret = bufferevent_socket_connect(bufev_, to.sa(), static_cast<int>(to.length()));
  if (ret != 0) {
    P2P_ERROR("tcp connect error %p ret %d", static_cast<void*>(this), ret);
    return 1;
  }
  // Fetched again because the connect call may just have created the descriptor.
  fd_ = bufferevent_getfd(bufev_);
  if (fd_ < 0) {
    P2P_ERROR("tcp connect error %p", static_cast<void*>(this));
    return 1;
  }
  remote_ = server;
  // Linux has no SO_NOSIGPIPE; a write to a reset stream must not kill us.
  platform::ignoreSigPipe();
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    perror("getsockname() failed");
  } else {
    // readFrames passes this as the destination of each packet. If the lookup fails, connect still
    // returns 0 and only the address stays unset.
    local_ = Address(reinterpret_cast<sockaddr*>(&ss), len);
    port_ = local_.hostPort();
    if (logger::canLog("net")) {
      std::string l = local_.toString();
      P2P_DEBUG("[NET]local address %s", l.c_str());
    }
  }
  return 0;
}

void TcpSocket::connected() {
  int fd = bufferevent_getfd(bufev_);
  int size = 0;
  socklen_t len = sizeof(size);
  // The buffer is only ever raised: a size of 131072 leads to a request for 1048576, while one
  // already that large is left alone.
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size >= so_recvbuf) return;
  int want = so_recvbuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
    int err = errno;
    P2P_WARN("sockfd:%d  setsockopt SO_RCVBUF error:%d", fd, err);
    return;
  }
  // Linux doubles the value and caps it at rmem_max: report what it took.
  len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
    P2P_LOG_IF("net", debug, "[NET]tcp socket %p receive buffer %d (asked %d)", static_cast<void*>(this), size, want);
}

void TcpSocket::onRead(bufferevent* bev, void* arg) {
  auto* self = static_cast<TcpSocket*>(arg);
  // Moves the bytes over, which empties the bufferevent's own input so that it can go on reading.
  evbuffer_add_buffer(self->input_, bufferevent_get_input(bev));
  Hold hold(self);
  self->readFrames();
}

void TcpSocket::onResume(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<TcpSocket*>(arg);
  // Nothing new is read here; the frames were left in input_ when a dispatch asked to stop.
  Hold hold(self);
  self->readFrames();
}

void TcpSocket::onEvent(bufferevent*, short what, void* arg) {
  auto* self = static_cast<TcpSocket*>(arg);
  if (what & BEV_EVENT_CONNECTED) {
    self->connected();
    return;
  }
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    // Closed first, so a send from inside an error handler is refused.
    self->close();
    // Nothing of self is used after this call, since a handler may release the last reference.
    self->error(7, "tcp connection close", 0);
  }
}

// Alternates between state 0, waiting for the 4 header bytes, and state 1, waiting for the body.
// The state and the header fields are members, so a frame may arrive in pieces over several calls.
// The loop tests input_ each time because a handler may have destroyed the socket's buffer.
void TcpSocket::readFrames() {
  std::vector<u8> packet;
  while (input_) {
    size_t have = evbuffer_get_length(input_);
    if (state_ == 0) {
      if (have < 4) return;
      u8 h[4];
      evbuffer_remove(input_, h, 4);
      // Both fields are in network order: bytes 1 and 2 make 258.
      frameType_ = static_cast<u16>((h[0] << 8) | h[1]);
      frameLen_ = static_cast<u16>((h[2] << 8) | h[3]);
      state_ = 1;
      continue;
    }
    bool stun = isStun(frameType_);
    // A STUN length leaves out the header's last 16 bytes, so a length of 8 means 24 more bytes to
    // wait for.
    size_t body = stun ? frameLen_ + 16u : frameLen_;
    if (have < body) return;
    // Other packets lose the length field: a frame with length 3 becomes a packet of 2 + 3 = 5
    // bytes, as the sender's caller passed it. STUN keeps the field, being part of the message.
    size_t head = stun ? 4 : 2;
    packet.resize(head + body);
    packet[0] = static_cast<u8>(frameType_ >> 8);
    packet[1] = static_cast<u8>(frameType_);
    if (stun) {
      packet[2] = static_cast<u8>(frameLen_ >> 8);
      packet[3] = static_cast<u8>(frameLen_);
    }
    if (body) evbuffer_remove(input_, packet.data() + head, body);
    // Reset before dispatch, so that after a stop the next pass begins at a header.
    state_ = 0;
    if (frameCount.fetch_add(1, std::memory_order_relaxed) % 50 == 0 && logger::canLog("net")) {
      std::string r = remote_.toString();
      P2P_DEBUG("[NET]socket %p tcp recv from %s pktlen %zd", static_cast<void*>(this), r.c_str(),
                static_cast<ssize_t>(packet.size()));
    }
    // A stream has no ttl to report, so 0 is passed and the bus sees 64 hops. A negative result is
    // the bus's request to stop.
    if (dispatch(packet.data(), static_cast<ssize_t>(packet.size()), remote_, local_, 0) < 0) {
      // Stop for now; whole frames still buffered must not wait for bytes
      // that may never come, so they resume in the loop's next pass. Only a
      // socket someone holds may be touched after a stop.
      if (refs_ > 0 && resume_ && input_ && evbuffer_get_length(input_) > 0) event_active(resume_, EV_TIMEOUT, 0);
      return;
    }
  }
}

ssize_t TcpSocket::sendto(evbuffer* packet, const Address& dest, u32 ttl) {
  size_t len = packet ? evbuffer_get_length(packet) : 0;
  std::vector<u8> copy(len);
  // Copies without draining, so the caller's packet stays whole. A null or empty packet has length
  // 0 and is refused by the other overload.
  if (len) evbuffer_copyout(packet, copy.data(), len);
  return sendto(copy.data(), len, dest, ttl);
}

ssize_t TcpSocket::sendto(const u8* data, size_t len, const Address& dest, u32) {
  // On a closed stream the buses are told as well as the caller, who gets -1.
  if (!bufev_) {
    error(7, "tcp connection close", 0);
    return -1;
  }
  if (!data || len < 2) {
    P2P_WARN("invalid data");
    return -1;
  }
  u16 type = static_cast<u16>((data[0] << 8) | data[1]);
  evbuffer* frame = evbuffer_new();
  if (!frame) return -1;
  if (isStun(type)) {
    // Sent unchanged: its own length must describe it, or the stream is lost.
    size_t attrs = len >= 4 ? static_cast<size_t>((data[2] << 8) | data[3]) : 0;
    // The 20 header bytes are not part of the stated length: a message of 28 bytes must state 8.
    if (len < 20 || attrs + 20 != len) {
      P2P_WARN("invalid stun packet length %zu", len);
      evbuffer_free(frame);
      return -1;
    }
    evbuffer_add(frame, data, len);
  } else {
    if (len > kMaxPacket) {
      P2P_WARN("packet too long for a tcp frame: %zu", len);
      evbuffer_free(frame);
      return -1;
    }
    // The length counts what follows the type: a packet of 100 bytes gets length 98 and takes 102
    // bytes on the stream.
    u8 l[2] = {static_cast<u8>((len - 2) >> 8), static_cast<u8>(len - 2)};
    evbuffer_add(frame, data, 2);
    evbuffer_add(frame, l, 2);
    evbuffer_add(frame, data + 2, len - 2);
  }
  // Moves the content into the output queue, leaving the emptied frame to be freed here. Success
  // means queued, not delivered, and is returned as 0, not as a byte count.
  int ret = bufferevent_write_buffer(bufev_, frame);
  evbuffer_free(frame);
  if (ret == 0) touch(dest);
  return ret == 0 ? 0 : -1;
}

void TcpSocket::error(int code, const std::string& msg, int) {
  // A handler may delete later buses or release the socket's last reference.
  Hold hold(this);
  // Handlers may change buses_, so the loop runs over a copy and checks that each bus is still
  // registered before calling it.
  std::vector<Bus*> snapshot(buses_.begin(), buses_.end());
  for (Bus* b : snapshot)
    if (buses_.count(b)) b->error(code, msg);
}

void TcpSocket::close() {
  // Makes a second close harmless, such as the one from destroy after the stream has ended.
  if (!bufev_) return;
  P2P_LOG_IF("net", debug, "[NET]close port %d", port_);
  int fd = bufferevent_getfd(bufev_);
  bufferevent_disable(bufev_, EV_READ | EV_WRITE);
  bufferevent_free(bufev_);
  bufev_ = nullptr;
  if (fd > 0) ::close(fd);
  // Keeps Socket::destroy from closing the same number again, which might belong to another file
  // by then.
  fd_ = -1;
}

}  // namespace net
}  // namespace p2p
