#pragma once
// Lets one worker of the thread spray at a time, then cools down for 60 s
// before the next turn. Workers queue for an attack turn or a bet turn.

#include <event2/util.h>
#include <sys/time.h>

#include <list>

#include "framework/Observable.h"
#include "net/Common.h"

struct event;

namespace p2p {
namespace net {
namespace punch {

class Worker;

class WaitGroup : public Observable {
 public:
  enum { kFree = 0, kLocked = 1, kCooling = 2 };
  static constexpr size_t kMaxWaiting = 5;

  P2P_CREATE(WaitGroup)
  WaitGroup();
  ~WaitGroup() override;
  int destroy() override;

  bool waitAttack(Worker* w);
  bool waitBet(Worker* w);
  void notifyAll();
  void erase(Worker* w);
  void lock() { state_ = kLocked; }
  void unlock();
  u32 state() const { return state_; }

  const std::list<Worker*>& attackQueue() const { return attackQueue_; }
  const std::list<Worker*>& betQueue() const { return betQueue_; }
  void setCoolDown(const timeval& t) { coolDown_ = t; }

 private:
  static void onCooled(evutil_socket_t, short, void* arg);

  u32 state_ = kFree;
  std::list<Worker*> attackQueue_;
  std::list<Worker*> betQueue_;
  event* timer_ = nullptr;
  timeval coolDown_{60, 0};
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
