#pragma once
// The spray sockets of an Attack or Bet action: each a DirectBus on a fresh
// UDP socket; the one a reply arrives on becomes the worker's direct bus.

#include <set>

#include "net/Common.h"

struct evbuffer;

namespace p2p {
namespace net {

class Bus;

namespace punch {

class Worker;

class SprayBuses {
 public:
  ~SprayBuses() { closeAll(); }
  // A bus on a new socket bound to local (port 0 when local has none);
  // null when the socket does not open.
  Bus* open(Worker* w, const Address& local);
  // Hands the hit bus to the worker and closes the others.
  void adopt(Worker* w);
  void closeAll();
  Bus* hit() const { return hit_; }
  void setHit(Bus* b) { hit_ = b; }
  size_t size() const { return buses_.size(); }

 private:
  std::set<Bus*> buses_;
  Bus* hit_ = nullptr;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
