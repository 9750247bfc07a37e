#pragma once
// The seven tests of the detection chain.

#include "net/stun/ISensor.h"

namespace p2p {
namespace net {

class Socket;

namespace stun {

// Binding request to the server; tries up to three servers.
class AccessSensor : public ISensor {
 public:
  static constexpr int kRetryTimes = 30;
  P2P_CREATE(AccessSensor)
  AccessSensor();
  ~AccessSensor() override;
  int init() override;
  int destroy() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Asks the server to answer from its other IP and port.
class OpenSensor : public ISensor {
 public:
  P2P_CREATE(OpenSensor)
  OpenSensor();
  ~OpenSensor() override;
  int init() override;
  int destroy() override;
  int handle() override;
  int listen() override;
  int pack() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Asks the server to answer from its other port.
class RestrictSensor : public ISensor {
 public:
  P2P_CREATE(RestrictSensor)
  RestrictSensor();
  ~RestrictSensor() override;
  int init() override;
  int destroy() override;
  int handle() override;
  int listen() override;
  int pack() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Binding request to the changed address: does the mapping move?
class DynamicSensor : public ISensor {
 public:
  P2P_CREATE(DynamicSensor)
  DynamicSensor();
  ~DynamicSensor() override;
  int init() override;
  int destroy() override;
  int listen() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Binding request to the other IP: does the mapping depend on the destination?
class SymmetricSensor : public ISensor {
 public:
  P2P_CREATE(SymmetricSensor)
  SymmetricSensor();
  ~SymmetricSensor() override;
  int init() override;
  int destroy() override;
  int listen() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Second look at the port allocation of a symmetric NAT.
class LawSensor : public ISensor {
 public:
  P2P_CREATE(LawSensor)
  LawSensor();
  ~LawSensor() override;
  int init() override;
  int destroy() override;
  int listen() override;
  int ifRecved() override;
  int ifTimeout() override;
};

// Keeps the mapping open and reports when it moves.
class AliveSensor : public ISensor {
 public:
  static constexpr int kKeepaliveInterval = 30;
  static constexpr int kKeepaliveRetryTimes = 5;
  P2P_CREATE(AliveSensor)
  AliveSensor();
  ~AliveSensor() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  int ifRecved() override;
  int ifTimeout() override;
  void halt() override;
  // One keep-alive firing: a request with 3 s first wait and 5 sends.
  void keepalive();

 private:
  void stopKeepalive();

  Socket* kaSocket_ = nullptr;
  Address kaAddr_;
};

}  // namespace stun
}  // namespace net
}  // namespace p2p
