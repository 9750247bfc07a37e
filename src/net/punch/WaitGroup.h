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
  // The turn belongs to owner until it gives it back (release or unlock).
  void lock(Worker* owner = nullptr) {
    state_ = kLocked;
    owner_ = owner;
  }
  void unlock();
  // Unlocks when w holds the turn; false otherwise.
  bool release(Worker* w);
  u32 state() const { return state_; }
  Worker* owner() const { return state_ == kLocked ? owner_ : nullptr; }

  const std::list<Worker*>& attackQueue() const { return attackQueue_; }
  const std::list<Worker*>& betQueue() const { return betQueue_; }
  void setCoolDown(const timeval& t) { coolDown_ = t; }

 private:
  static void onCooled(evutil_socket_t, short, void* arg);

  u32 state_ = kFree;
  Worker* owner_ = nullptr;
  std::list<Worker*> attackQueue_;
  std::list<Worker*> betQueue_;
  event* timer_ = nullptr;
  timeval coolDown_{60, 0};
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
