#pragma once
// The reliable, ordered, full-duplex byte stream of the wovp transport. It
// never touches a socket: its owner hands it incoming datagrams (recv) and the
// function through which datagrams leave (setSendFunc).
// Events: "readable", "writeable", "complete", "waiting", "terminate",
// "error" (2 "invalid packet", 6 "reset by local", 7 "connection lost!").

#include <cstdint>

#include "framework/Function.h"
#include "framework/Observable.h"
#include "net/wovp/Recver.h"
#include "net/wovp/Sender.h"

struct evbuffer;
struct event_base;

namespace p2p {

// Who decided a reset: this side, or the peer through its RESET datagram.
enum State { kLocalReset = 0, kPeerReset = 1 };

namespace net {
namespace wovp {

class Transmission : public Observable {
 public:
  // How submit cuts the send buffer: everything (a short tail included), or
  // whole datagrams only.
  enum Mode { kCutAll = 0, kCutWhole = 1 };

  P2P_CREATE(Transmission)
  P2P_OBSERVABLE_ON(Transmission)
  Transmission();
  ~Transmission() override;
  int init() override;
  int destroy() override;

  virtual int prepare();
  virtual int write(evbuffer* buf);
  virtual int recv(const unsigned char* bytes, size_t len);
  virtual int close();
  virtual void reset(State state);

  // Hands one datagram to the owner's send function.
  int send(evbuffer* datagram);

  event_base* base() const { return base_; }
  void setBase(event_base* b) { base_ = b; }
  void setSendFunc(function<int(evbuffer*)> f) { sendFunc_ = f; }
  Sender* sender() const { return sender_; }
  Recver* recver() const { return recver_; }
  evbuffer* sendbuf() const { return sendbuf_; }
  evbuffer* recvbuf() const { return recvbuf_; }
  double lastRecvTime() const { return lastRecv_; }

  bool isClosing() const { return isClosing_; }
  bool isClosed() const { return isClosed_; }
  bool isStarted() const { return started_; }
  bool readDone() const { return readDone_; }
  bool isCompleted() const { return isCompleted_; }

 private:
  int absorb();
  int submit(Mode mode);

  event_base* base_ = nullptr;
  function<int(evbuffer*)> sendFunc_;
  Sender* sender_ = nullptr;
  Recver* recver_ = nullptr;
  evbuffer* recvbuf_ = nullptr;
  evbuffer* sendbuf_ = nullptr;
  double lastRecv_ = 0;
  bool isClosing_ = false;
  bool isClosed_ = false;
  bool started_ = false;
  bool readDone_ = false;
  bool isCompleted_ = false;
};

}  // namespace wovp
}  // namespace net
}  // namespace p2p
