#pragma once
// What a wovp connection needs of the peer connection under it: its state,
// the transmission's receive buffer, a way to write and to reset, and the
// events "readable", "writeable", "error", "complete", "disconnect",
// "waiting". The peer connection of the network layer is adapted to this.

#include <string>

#include "framework/Observable.h"

struct evbuffer;

namespace p2p {
namespace http {
namespace wovp {

class NetConn : public MultiObservable<NetConn> {
 public:
  enum State { kNew = 0, kContacted = 1, kConnected = 2, kDirectFailed = 3, kUnusable = 4 };
  ~NetConn() override = default;
  virtual int state() = 0;
  virtual const std::string& peerName() = 0;
  // The in-order bytes received and not yet consumed.
  virtual evbuffer* recvbuf() = 0;
  // Takes all of buf onto the reliable stream.
  virtual int write(evbuffer* buf) = 0;
  // A local reset of the transmission.
  virtual void reset() = 0;
};

}  // namespace wovp
}  // namespace http
}  // namespace p2p
