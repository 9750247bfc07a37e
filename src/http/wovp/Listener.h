#pragma once
// Answers the channels a peer opens on one wovp connection with server streams.

#include <cstdint>

#include "http/IListener.h"

namespace p2p {
namespace http {
namespace wovp {

class Connection;

class Listener : public IListener {
 public:
  P2P_CREATE(Listener)
  Listener();
  ~Listener() override;
  int init() override;
  int destroy() override;
  int listen(uint16_t port) override;
  int close() override;

  void setConn(Connection* c) { conn_ = c; }
  Connection* conn() const { return conn_; }

 private:
  void fresh(Connection* c);
  Connection* conn_ = nullptr;
};

}  // namespace wovp
}  // namespace http
}  // namespace p2p
