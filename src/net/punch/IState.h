#pragma once
// The punch state base: the resend timer with its retry budget, building,
// relaying and parsing punch messages, and the receive path every state
// shares (round-trip estimate, simultaneous-start tie-break, restart).

#include <event2/util.h>
#include <sys/time.h>

#include <string>

#include "framework/Object.h"
#include "net/Common.h"
#include "net/punch/Codec.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

namespace punch {

class Worker;

enum State {
  kInit = 0,
  kAwake = 1,
  kInform = 2,
  kReflect = 3,
  kAttack = 4,
  kCollision = 5,
  kPredict = 6,
  // 7 is reserved
  kBet = 8,
  kSyn = 9,
  kEcho = 10,
  kTEcho = 11,
  kConfirm = 12,
  kTConfirm = 13,
  kAcked = 14,
  kTAcked = 15,
  kWait = 16,
  kBetWait = 17,
  kProbe = 18,
};

class IState : public Object {
 public:
  IState();
  ~IState() override;
  int init() override;
  int destroy() override;

  virtual int doAction();
  // True when the message completed what the state waited for.
  virtual bool onResult(u16 type) = 0;
  // Negative: the state cannot start (it has reported its own error).
  virtual int prepare();
  virtual int handle();
  virtual void stop();

  // Null for 7 and beyond 18.
  static IState* create(State state);

  Worker* worker() const { return worker_; }
  event_base* base() const { return base_; }
  void setWorker(Worker* w) { worker_ = w; }
  void setBase(event_base* b) { base_ = b; }
  int retries() const { return retries_; }
  const timeval& interval() const { return interval_; }
  bool timing() const { return timer_ != nullptr; }
  bool stopped() const { return stopped_; }

  // Arms the resend timer for the current interval (none for a zero one).
  void listen();
  void timeout();
  int receive(const u8* data, size_t len);

  // Messages, through the codec over the worker's picture of the attempt.
  // A relayed message is built once per state (with the attributes at
  // depth 1) and re-sent from the cache.
  int forward(u16 type);
  // Bare, direct, TTL 64.
  int send(u16 type);
  // Bare KNOCK with the small TTL that ends past the own NAT.
  int knock();
  u16 parsePacket(const u8* data, size_t len);
  Codec codec() const;

 protected:
  void deleteTimer();
  static void onTimer(evutil_socket_t, short, void* arg);

  u16 type_ = 0;
  event_base* base_ = nullptr;
  Worker* worker_ = nullptr;
  event* timer_ = nullptr;
  evbuffer* packet_ = nullptr;
  timeval interval_{0, 500000};
  double startTime_ = 0;
  int retries_ = 3;

 private:
  bool stopped_ = false;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
