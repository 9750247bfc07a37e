/*
 * Turns hook calls into libevent events, each wrapped in a Routine that is kept by the
 * RoutineManager attached for the calling owner. An owner must therefore be attached before any
 * hook works for it. The event hooks share one path: find the manager, pick the base, build the
 * routine, give it an event and store it. Messages build on this, since emit queues an immediate
 * per handler and notes its id so that offMessage can cancel it, while syncEmit calls handlers
 * directly without the loop.
 */
#include "framework/Looper.h"

#include <event2/event.h>

#include <vector>

#include "framework/logger.h"

namespace p2p {

__thread event_base* kEngine = nullptr;

Looper::Looper() { P2P_OBJECT_INIT(Looper); }
Looper::~Looper() { Looper::destroy(); }

int Looper::init() {
  owners_.clear();
  // Events land on the base of the thread that built the looper.
  base_ = kEngine;
  return 0;
}

int Looper::destroy() {
  owners_.clear();
  return 0;
}

void Looper::attachOwner(Object* owner, RoutineManager* manager) { owners_.emplace(owner, manager); }

// Drops only the map entry; the manager is not freed here, and an unknown owner is ignored.
void Looper::detachOwner(Object* owner) { owners_.erase(owner); }

RoutineManager* Looper::managerOf(Object* owner, const char* hook) {
  auto it = owners_.find(owner);
  if (it == owners_.end()) {
    P2P_WARN("%s refused: %p is not an attached owner", hook, static_cast<void*>(owner));
    return nullptr;
  }
  return it->second;
}

Routine* Looper::make(RoutineManager* m, Routine::Type type, bool persist, const Executor& executor,
                      Object* caller) {
  Routine* r = Routine::create();
  r->setExecutor(executor)->setRoutineManager(m)->setCaller(caller)->setType(type)->setPersist(persist);
  return r;
}

namespace {
// A looper built before its thread had a base holds null and falls back to the calling thread's
// kEngine; if that is null too, the hooks return null.
event_base* loopBase(event_base* own) { return own ? own : kEngine; }
}  // namespace

Routine* Looper::immediate(Executor executor, Object* caller) {
  RoutineManager* m = managerOf(caller, "immediate");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  Routine* r = make(m, Routine::kSync, false, executor, caller);
  // With descriptor -1 and no flags the event waits for nothing by itself. Unlike the other hooks,
  // this one never calls event_add and leaves the routine to addSync.
  r->setEvent(event_new(base, -1, 0, &Routine::fire, r));
  m->addSync(r);
  return r;
}

Routine* Looper::onTimeout(const timeval& delay, Executor executor, Object* caller) {
  RoutineManager* m = managerOf(caller, "onTimeout");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  Routine* r = make(m, Routine::kOnce, false, executor, caller);
  r->setEvent(event_new(base, -1, 0, &Routine::fire, r));
  // The delay counts from now, and without EV_PERSIST the event fires once: {2, 0} means one call
  // about two seconds from here.
  if (r->event()) event_add(r->event(), &delay);
  m->onceRoutines.insert(r);
  return r;
}

Routine* Looper::onInterval(const timeval& period, Executor executor, Object* caller) {
  RoutineManager* m = managerOf(caller, "onInterval");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  Routine* r = make(m, Routine::kPersist, true, executor, caller);
  // EV_PERSIST makes libevent re-arm the event with the same period after each firing, so {0,
  // 500000} fires about twice a second.
  r->setEvent(event_new(base, -1, EV_TIMEOUT | EV_PERSIST, &Routine::fire, r));
  if (r->event()) event_add(r->event(), &period);
  m->persistRoutines.insert(r);
  return r;
}

Routine* Looper::onSignal(int signal, Executor executor, Object* caller) {
  RoutineManager* m = managerOf(caller, "onSignal");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  Routine* r = make(m, Routine::kPersist, true, executor, caller);
  r->setEvent(event_new(base, signal, EV_SIGNAL | EV_PERSIST, &Routine::fire, r));
  // A null timeout keeps the event pending with no time limit, so only the signal fires it.
  if (r->event()) event_add(r->event(), nullptr);
  m->persistRoutines.insert(r);
  return r;
}

Routine* Looper::onReadable(int fd, Executor executor, Object* caller) {
  // Tested before the owner lookup, so a negative descriptor gives null without a warning in the
  // log.
  if (fd < 0) return nullptr;
  RoutineManager* m = managerOf(caller, "onReadable");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  Routine* r = make(m, Routine::kPersist, true, executor, caller);
  r->setEvent(event_new(base, fd, EV_READ | EV_PERSIST, &Routine::fire, r));
  if (r->event()) event_add(r->event(), nullptr);
  m->persistRoutines.insert(r);
  return r;
}

Routine* Looper::onWriteable(int fd, Executor executor, Object* caller) {
  if (fd < 0) return nullptr;
  RoutineManager* m = managerOf(caller, "onWriteable");
  event_base* base = loopBase(base_);
  if (!m || !base) return nullptr;
  // Not persistent in libevent: fires once; active() fires it again.
  Routine* r = make(m, Routine::kPersist, true, executor, caller);
  r->setEvent(event_new(base, fd, EV_WRITE, &Routine::fire, r));
  if (r->event()) event_add(r->event(), nullptr);
  m->persistRoutines.insert(r);
  return r;
}

MessageExecutorPair_s* Looper::onMessage(unsigned int msg, Executor executor, Object* owner) {
  RoutineManager* m = managerOf(owner, "onMessage");
  if (!m) return nullptr;
  // The new pair is the subscription's handle, so registering the same executor twice gives two
  // entries and two deliveries.
  auto* pair = new MessageExecutorPair_s{msg, executor};
  m->messageExecutors[msg].insert(pair);
  return pair;
}

void Looper::offMessage(MessageExecutorPair_s* pair, Object* owner) {
  RoutineManager* m = managerOf(owner, "offMessage");
  if (!m || !pair) return;
  if (!m->subscribed(pair)) {
    P2P_WARN("offMessage of unknown handle %p", static_cast<void*>(pair));
    return;
  }
  auto sub = m->messageExecutors.find(pair->msg);
  sub->second.erase(pair);
  if (sub->second.empty()) m->messageExecutors.erase(sub);
  auto queued = m->emitRoutines.find(pair);
  if (queued != m->emitRoutines.end()) {
    // Copied because erasing the entry destroys the set that holds the ids. If handlers A and B
    // have queued routines 41 and 42, removing A deletes 41 only and B still gets its message.
    const std::set<int> ids = queued->second;
    m->emitRoutines.erase(queued);
    // The delivery running right now is among them; deleting it is safe
    // because its callback notices and leaves it alone.
    for (int id : ids) delete m->findSync(id);
  }
  delete pair;
}

void Looper::emit(unsigned int msg, Object* owner) {
  RoutineManager* m = managerOf(owner, "emit");
  if (!m) return;
  auto it = m->messageExecutors.find(msg);
  if (it == m->messageExecutors.end()) return;
  const std::set<MessageExecutorPair_s*> handlers = it->second;
  for (MessageExecutorPair_s* pair : handlers) {
    Routine* r = immediate(pair->executor, owner);
    if (!r) continue;
    r->message_ = pair;
    // The id links the queued routine to its subscription; without it offMessage could not find
    // the delivery and would free the pair with the routine still queued.
    m->emitRoutines[pair].insert(r->id());
  }
}

void Looper::syncEmit(unsigned int msg, Object* owner) {
  RoutineManager* m = managerOf(owner, "syncEmit");
  if (!m) return;
  auto it = m->messageExecutors.find(msg);
  if (it == m->messageExecutors.end()) return;
  // Handlers may subscribe or unsubscribe while this runs, which would change the live set under
  // the loop. A handler added during the round waits for the next one. The order follows the
  // pairs' addresses, not the order of subscription.
  const std::set<MessageExecutorPair_s*> handlers = it->second;
  for (MessageExecutorPair_s* pair : handlers) {
    // An earlier handler may have unsubscribed (and freed) this one.
    if (!m->subscribed(pair)) continue;
    // The clone lets a handler unsubscribe itself, which frees the pair, while its code is still
    // running. Changes a mutable lambda makes to its own captures stay in the clone and are lost.
    Executor fn = pair->executor;
    if (fn) fn(owner);
  }
}

}  // namespace p2p
