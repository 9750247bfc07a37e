#pragma once
// The thread's wovp connections, one per peer name: made on demand for a
// client stream or when a peer connects to us, deleted after 15 s idle.
// Event: "new_conn" (the connection in curConn()).

#include <map>
#include <string>
#include <utility>

#include "framework/Function.h"
#include "framework/Observable.h"

struct event;
struct event_base;

namespace p2p {
namespace net {
class Connection;
}
namespace http {
namespace wovp {

class Connection;

class ConnPool : public Observable {
 public:
  static constexpr double kInuse = 0.0;

  P2P_CREATE(ConnPool)
  P2P_OBSERVABLE_ON(ConnPool)
  ConnPool();
  ~ConnPool() override;
  int init() override;
  int destroy() override;

  int start();
  Connection* get(const std::string& peerName);
  int add(Connection* conn);
  void update();
  // A peer connection the peer opened towards us.
  void accept(net::Connection* netConn);
  Connection* curConn() const { return current_; }
  const std::map<std::string, std::pair<Connection*, double>>& connections() const { return connections_; }
  void setIdleLimit(double s) { idleLimit_ = s; }

 private:
  void forget(Connection* c);
  void count();
  static void onTimer(int, short, void* arg);
  static void onAccept(net::Connection* netConn, void* arg);

  event_base* base_ = nullptr;
  std::map<std::string, std::pair<Connection*, double>> connections_;
  Connection* current_ = nullptr;
  event* timer_ = nullptr;
  double idleLimit_ = 15.0;
  bool closed_ = false;
};

extern __thread ConnPool* kConnPool;

// The wovp part of the HTTP module's init and destroy, with the network
// module under it: init runs net::init first, destroy net::destroy last. 0.
int init();
int destroy();

}  // namespace wovp
}  // namespace http
}  // namespace p2p
