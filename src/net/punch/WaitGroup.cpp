/*
 * Passes a single spray turn among queued workers. Joining an empty queue or the end of a
 * cool-down calls notifyAll, which acts only while the turn is free and offers it to the first
 * attacker, or to the queued bettors when no attacker waits. The worker that accepts locks the
 * turn and leaves the queue itself; giving it back starts the cool-down.
 */
#include "net/punch/WaitGroup.h"

#include <event2/event.h>

#include <algorithm>
#include <vector>

#include "framework/Looper.h"
#include "framework/logger.h"
#include "net/punch/Worker.h"

namespace p2p {
namespace net {
namespace punch {

WaitGroup::WaitGroup() { P2P_OBJECT_INIT(WaitGroup); }

WaitGroup::~WaitGroup() { WaitGroup::destroy(); }

int WaitGroup::destroy() {
  attackQueue_.clear();
  betQueue_.clear();
  if (timer_) {
    event_free(timer_);
    timer_ = nullptr;
  }
  return 0;
}

bool WaitGroup::waitAttack(Worker* w) {
  if (attackQueue_.size() >= kMaxWaiting) return false;
  if (std::find(attackQueue_.begin(), attackQueue_.end(), w) == attackQueue_.end()) attackQueue_.push_back(w);
  if (attackQueue_.size() == 1) notifyAll();
  return true;
}

bool WaitGroup::waitBet(Worker* w) {
  if (betQueue_.size() >= kMaxWaiting) return false;
  if (std::find(betQueue_.begin(), betQueue_.end(), w) == betQueue_.end()) betQueue_.push_back(w);
  if (betQueue_.size() == 1) notifyAll();
  return true;
}

void WaitGroup::notifyAll() {
  if (state_ != kFree) {
    P2P_LOG_IF("net", debug, "[NET]wait group not allow attack state: %d", static_cast<int>(state_));
    return;
  }
  if (attackQueue_.empty()) {
    // A turn may erase workers from the queue: walk a copy, and skip the
    // ones that left meanwhile.
    std::vector<Worker*> bets(betQueue_.begin(), betQueue_.end());
    for (Worker* w : bets) {
      if (std::find(betQueue_.begin(), betQueue_.end(), w) != betQueue_.end()) w->bet();
    }
    return;
  }
  // Worker::attack takes a worker that cannot use the turn out of the queue and calls notifyAll
  // again, so the offer moves on.
  attackQueue_.front()->attack();
}

void WaitGroup::erase(Worker* w) {
  P2P_LOG_IF("net", debug, "[NET]waitGroup erase worker %p", static_cast<void*>(w));
  attackQueue_.remove(w);
  betQueue_.remove(w);
}

bool WaitGroup::release(Worker* w) {
  // The null check matters because lock() without an owner stores null: such a lock ends only
  // through unlock.
  if (state_ != kLocked || owner_ != w || !w) return false;
  unlock();
  return true;
}

void WaitGroup::unlock() {
  state_ = kCooling;
  owner_ = nullptr;
  if (timer_) event_free(timer_);
  timer_ = kEngine ? event_new(kEngine, -1, 0, &WaitGroup::onCooled, this) : nullptr;
  if (timer_) event_add(timer_, &coolDown_);
}

void WaitGroup::onCooled(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<WaitGroup*>(arg);
  event_free(self->timer_);
  self->timer_ = nullptr;
  self->state_ = kFree;
  // Last, since a worker may take the turn in here: the state must be free by then, and a new
  // unlock must not find the freed timer.
  self->notifyAll();
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
