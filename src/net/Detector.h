#pragma once
// Learns the mapped address from STUN servers and, in full mode, classifies
// the NAT by a chain of sensors run one at a time on one socket.

#include <cstdint>
#include <vector>

#include "framework/Observable.h"
#include "net/Common.h"
#include "net/stun/ISensor.h"

struct event_base;

namespace p2p {
namespace net {

class Socket;
class Peer;

class Detector : public Observable {
 public:
  enum Mode_e { kFullTest = 0, kMappedOnly = 2 };

  // The IPv4 and IPv6 server this thread prefers.
  static thread_local Address kServer;
  static thread_local Address kServer6;

  P2P_CREATE(Detector)
  Detector();
  ~Detector() override;
  int init() override;
  int destroy() override;

  P2P_OBSERVABLE_ON(Detector)

  void setMode(Mode_e mode) { mode_ = mode; }
  void setRetryTimes(int n) { retryTimes_ = n; }
  void setProtocol(uint8_t protocol) { protocol_ = protocol; }
  void setSocket(Socket* socket);
  void setServers(const std::vector<Address>& servers);

  int start();
  int enter(stun::Sensor_e kind);
  void reset();

  void assignAddress(Peer* peer);
  void assignNetType(Peer* peer);

  Mode_e mode() const { return mode_; }
  uint8_t protocol() const { return protocol_; }
  Socket* socket() const { return socket_; }
  stun::Sensor_e sensor() const { return sensorType_; }
  stun::ISensor* currentSensor() const { return sensor_; }
  event_base* base() const { return base_; }
  std::vector<Address> servers() const { return servers_; }
  int retryTimes() const { return retryTimes_; }
  double rtt() const { return rtt_; }
  const Address& mapAddr() const { return mapAddr_; }
  const Address& chgAddr() const { return chgAddr_; }
  const Address& innerAddr() const { return innerAddr_; }
  const Address& stunAddr() const { return stunAddr_; }
  uint8_t netType() const { return netType_; }
  int step() const { return step_; }
  bool gotMapAddr() const { return gotMapAddr_; }
  bool gotNatType() const { return gotNatType_; }

  // Written by the sensors.
  void setRtt(double rtt) { rtt_ = rtt; }
  void setChgAddr(const Address& a) { chgAddr_ = a; }
  void addFeature(uint8_t bits) { netType_ |= bits; }
  void setStep(int step) { step_ = step; }

 private:
  // A replaced sensor may still be on the stack: it is made inert now and
  // deleted by the thread's deferred deletion.
  static void retire(stun::ISensor* sensor);

  event_base* base_ = nullptr;
  Mode_e mode_ = kFullTest;
  uint8_t protocol_ = 0;
  Socket* socket_ = nullptr;
  stun::Sensor_e sensorType_ = stun::ACCESS_SENSOR;
  stun::ISensor* sensor_ = nullptr;
  std::vector<Address> servers_;
  int retryTimes_ = 0;
  double rtt_ = 0;
  bool gotMapAddr_ = false;
  bool gotNatType_ = false;
  Address mapAddr_;
  Address chgAddr_;
  Address innerAddr_;
  Address stunAddr_;
  uint8_t netType_ = 0;
  int step_ = 0;
};

}  // namespace net
}  // namespace p2p
