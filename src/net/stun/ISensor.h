#pragma once
// One STUN test of the NAT detection chain: send, wait, retry, parse.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "framework/Observable.h"
#include "net/Common.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Detector;
class STUNBus;

namespace stun {

enum Sensor_e : uint8_t {
  ACCESS_SENSOR = 1,
  OPEN_SENSOR = 2,
  RESTRICT_SENSOR = 4,
  DYNAMIC_SENSOR = 8,
  SYMMETRIC_SENSOR = 16,
  LAW_SENSOR = 32,
  ALIVE_SENSOR = 64,
};

class ISensor : public Observable {
 public:
  // Null for a value that names no sensor.
  static ISensor* create(Sensor_e kind);

  ISensor();
  ~ISensor() override;
  int init() override;
  int destroy() override;

  P2P_OBSERVABLE_ON(ISensor)

  virtual int prepare();
  virtual int handle();
  virtual int listen();
  virtual int pack();
  virtual int ifRecved() = 0;
  virtual int ifTimeout() = 0;
  virtual int send();
  // Makes a replaced sensor inert while code of it may still be on the stack:
  // no timer, no keep-alive, no routed answers, no events, no detector.
  virtual void halt();

  void setDetector(Detector* d) { detector_ = d; }
  void setBase(event_base* base) { base_ = base; }
  void setRetryTimes(int n) { retryTimes_ = n; }
  int retryTimes() const { return retryTimes_; }

  // One answer's attributes (the bytes after the header); `inaddr` is the
  // local address it arrived at. 0 when the answer was incomplete.
  int receive(const uint8_t* data, size_t len, const Address& inaddr);
  void setTimeout();
  void timeout();

  void addFeature(uint8_t bits);
  bool hasFeature(uint8_t bits) const;
  void setStep(int step);

  Detector* detector() const { return detector_; }
  event_base* base() const { return base_; }
  evbuffer* data() const { return data_; }
  STUNBus* bus() const { return bus_; }
  const Address& mapAddr() const { return mapAddr_; }
  const Address& chgAddr() const { return chgAddr_; }
  const Address& innerAddr() const { return innerAddr_; }
  const Address& stunAddr() const { return stunAddr_; }
  const Address& recvAddr() const { return recvAddr_; }
  const timeval& nextWait() const { return timeout_; }
  bool halted() const { return halted_; }

 protected:
  void cancelTimer();
  // Tries the next of the detector's first three servers with the test's own
  // address roles; error 1 "stun timeout" when none is left.
  int nextServer();

  event_base* base_ = nullptr;
  Detector* detector_ = nullptr;
  int retryTimes_ = 3;
  STUNBus* bus_ = nullptr;
  int index_ = 0;
  Address stunAddr_;
  Address recvAddr_;
  evbuffer* data_ = nullptr;
  Address mapAddr_;
  Address chgAddr_;
  Address innerAddr_;
  event* timer_ = nullptr;
  timeval timeout_ = {0, 500000};
  double startTime_ = 0;
  // The RTT sample runs from the last send, not across retry waits.
  double sendTime_ = 0;
  bool halted_ = false;
};

}  // namespace stun
}  // namespace net
}  // namespace p2p
