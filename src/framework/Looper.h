#pragma once
// Turns an application's hooks into libevent events on the thread's base.

#include <sys/time.h>

#include <map>

#include "framework/Routine.h"

struct event_base;

namespace p2p {

// The calling thread's event base; null outside an application thread.
// __thread rather than thread_local: a constant-initialised pointer needs no
// TLS wrapper, which GCC's null-pointer sanitizer mishandles across TUs.
extern __thread event_base* kEngine;

class Looper : public Object {
 public:
  using Executor = function<void(Object*)>;

  P2P_CREATE(Looper)
  Looper();
  ~Looper() override;
  int init() override;
  int destroy() override;

  // An owner already attached keeps its manager.
  void attachOwner(Object* owner, RoutineManager* manager);
  void detachOwner(Object* owner);

  // Each returns the routine kept by the caller's manager, or null when the
  // caller is not an attached owner (logged) or the descriptor is negative.
  Routine* immediate(Executor executor, Object* caller);
  Routine* onTimeout(const timeval& delay, Executor executor, Object* caller);
  Routine* onInterval(const timeval& period, Executor executor, Object* caller);
  Routine* onSignal(int signal, Executor executor, Object* caller);
  Routine* onReadable(int fd, Executor executor, Object* caller);
  Routine* onWriteable(int fd, Executor executor, Object* caller);

  MessageExecutorPair_s* onMessage(unsigned int msg, Executor executor, Object* owner);
  // Frees pair and cancels its queued deliveries; safe inside its own delivery.
  void offMessage(MessageExecutorPair_s* pair, Object* owner);
  // Queues one immediate per handler; handlers get the owner.
  void emit(unsigned int msg, Object* owner);
  // Calls the handlers now; one removed by an earlier handler is skipped.
  void syncEmit(unsigned int msg, Object* owner);

 private:
  RoutineManager* managerOf(Object* owner, const char* hook);
  Routine* make(RoutineManager* m, Routine::Type type, bool persist, const Executor& executor,
                Object* caller);

  std::map<Object*, RoutineManager*> owners_;
  event_base* base_ = nullptr;
};

}  // namespace p2p
