/*
 * Runs executors from libevent events and keeps routines listed with their manager until they are
 * deleted. Immediates wait in a queue: schedule arms the front one with a zero timeout, fire runs
 * it and deletes it, and that deletion passes through destroy, remove and delSync, which arms the
 * next. Deleting a routine early takes the same path, so it both cancels the event and keeps the
 * queue moving.
 */
#include "framework/Routine.h"

#include <event2/event.h>

namespace p2p {

Routine::Routine() { P2P_OBJECT_INIT(Routine); }
Routine::~Routine() { Routine::destroy(); }

int Routine::init() {
  manager_ = nullptr;
  caller_ = nullptr;
  type_ = kNone;
  executor_.clear();
  event_ = nullptr;
  persist_ = false;
  firing_ = nullptr;
  message_ = nullptr;
  return 0;
}

int Routine::destroy() {
  // Unlinking comes first because remove reads type_ and message_, which init resets; with kNone
  // the manager would keep a dangling pointer. The reset also makes a second destroy harmless.
  if (manager_) manager_->remove(this);
  if (event_) event_free(event_);
  if (firing_) *firing_ = true;
  return init();
}

Routine* Routine::setExecutor(const Executor& executor) {
  executor_ = executor;
  return this;
}
Routine* Routine::setRoutineManager(RoutineManager* manager) {
  manager_ = manager;
  return this;
}
Routine* Routine::setCaller(Object* caller) {
  caller_ = caller;
  return this;
}
Routine* Routine::setType(Type type) {
  type_ = type;
  return this;
}
Routine* Routine::setPersist(bool persist) {
  persist_ = persist;
  return this;
}
Routine* Routine::setEvent(struct event* ev) {
  event_ = ev;
  return this;
}

void Routine::active() {
  if (event_) event_active(event_, EV_TIMEOUT | EV_PERSIST, 0);
}

void Routine::inactive() {
  if (!event_) return;
  event_free(event_);
  event_ = nullptr;
  // A scheduled immediate without its event would hold up the owner's queue.
  if (type_ == kSync && manager_ && manager_->runningSync == this) {
    manager_->runningSync = nullptr;
    manager_->schedule();
  }
}

void Routine::fire(int, short, void* arg) {
  Routine* r = static_cast<Routine*>(arg);
  // The executor may delete the routine (a persistent one, or an emitted
  // delivery whose handler unsubscribes), so run a copy and notice it.
  Executor fn = r->executor_;
  Object* caller = r->caller_;
  const bool oneShot = r->type_ == kSync || r->type_ == kOnce;
  bool gone = false;
  r->firing_ = &gone;
  if (fn) fn(caller);
  if (gone) return;
  // The flag is a local of this call, so a persistent routine must not keep its address: a later
  // destroy would write through it.
  r->firing_ = nullptr;
  if (oneShot) delete r;
}

RoutineManager::~RoutineManager() {
  // No immediate may be scheduled while the queue is torn down.
  Routine* running = runningSync;
  // Each delete below unlinks its routine through destroy and remove, which is what shrinks the
  // collections and ends the loops. A listed routine must therefore have its manager set.
  runningSync = nullptr;
  while (!syncRoutines.empty()) delete syncRoutines.front();
  while (!onceRoutines.empty()) delete *onceRoutines.begin();
  while (!persistRoutines.empty()) delete *persistRoutines.begin();
  emitRoutines.clear();
  delete running;
  for (auto& entry : messageExecutors)
    for (MessageExecutorPair_s* pair : entry.second) delete pair;
  messageExecutors.clear();
}

// Keeps at most one immediate armed; runningSync stays set until that routine is deleted or made
// inactive, and the loop repeats only to pass over routines without an event.
void RoutineManager::schedule() {
  while (!runningSync && !syncRoutines.empty()) {
    runningSync = syncRoutines.front();
    syncRoutines.pop_front();
    if (runningSync->event_) {
      const timeval zero{0, 0};
      event_add(runningSync->event_, &zero);
    } else {
      // Without an event it can never fire: skip it; its owner still deletes it.
      runningSync = nullptr;
    }
  }
}

void RoutineManager::addSync(Routine* r) {
  syncRoutines.push_back(r);
  schedule();
}

void RoutineManager::delSync(Routine* r) {
  if (r == runningSync) {
    runningSync = nullptr;
    schedule();
  } else {
    syncRoutines.remove(r);
  }
}

void RoutineManager::remove(Routine* r) {
  switch (r->type_) {
    case Routine::kSync:
      delSync(r);
      break;
    case Routine::kOnce:
      onceRoutines.erase(r);
      break;
    case Routine::kPersist:
      persistRoutines.erase(r);
      break;
    default:
      break;
  }
  // An emitted delivery is also indexed by id under its subscription, and a subscription's entry
  // goes with its last delivery.
  if (r->message_) {
    auto it = emitRoutines.find(r->message_);
    if (it != emitRoutines.end()) {
      it->second.erase(r->id());
      if (it->second.empty()) emitRoutines.erase(it);
    }
    r->message_ = nullptr;
  }
}

size_t RoutineManager::pending() const {
  return (runningSync ? 1 : 0) + syncRoutines.size() + onceRoutines.size() + persistRoutines.size();
}

bool RoutineManager::subscribed(MessageExecutorPair_s* pair) const {
  // Compares addresses only: a stale handle is never dereferenced.
  for (const auto& entry : messageExecutors)
    if (entry.second.count(pair)) return true;
  return false;
}

Routine* RoutineManager::findSync(int id) const {
  // The armed immediate has already left syncRoutines, so it is checked separately.
  if (runningSync && runningSync->id() == id) return runningSync;
  for (Routine* r : syncRoutines)
    if (r->id() == id) return r;
  return nullptr;
}

}  // namespace p2p
