#pragma once
// A packet channel on a socket: it registers byte prefixes for a remote
// address (or any) and receives what the socket routes to it.

#include <sys/types.h>

#include <string>

#include "framework/Function.h"
#include "net/Common.h"

struct evbuffer;

namespace p2p {
namespace net {

class Socket;

class Bus {
 public:
  using ReceiveCb = function<int(Bus*, const u8*, size_t)>;
  using ErrorCb = function<void(Bus*, int, const std::string&)>;

  explicit Bus(Socket* socket);
  virtual ~Bus();

  virtual void aimAt(const Address& aim);
  virtual ssize_t send(evbuffer* packet);
  virtual ssize_t send(evbuffer* packet, u32 ttl);
  virtual ssize_t send(const u8* data, size_t len);
  virtual ssize_t send(const u8* data, size_t len, u32 ttl);
  // A negative result asks the socket to stop reading for now.
  virtual int receive(const u8* data, size_t len);

  Bus* onReceive(const ReceiveCb& fn) {
    receivecb_ = fn;
    return this;
  }
  Bus* onError(const ErrorCb& fn) {
    errorcb_ = fn;
    return this;
  }
  ReceiveCb receivecb() const { return receivecb_; }
  void error(int code, const std::string& msg);

  Address addr() const { return aim_; }
  Address& rspaddr() { return rspaddr_; }
  Address inaddr() const { return inaddr_; }
  Socket* socket() const { return socket_; }
  int hops() const { return hops_; }

 protected:
  friend class Socket;

  Socket* socket_;
  Address aim_;
  Address remote_;
  Address rspaddr_;
  Address inaddr_;
  int hops_ = -1;
  ReceiveCb receivecb_;
  ErrorCb errorcb_;
};

}  // namespace net
}  // namespace p2p
