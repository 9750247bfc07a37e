#pragma once
// Recursive mutex with a condition for one waiter at a time.

#include <pthread.h>

#include "framework/Object.h"

namespace p2p {

class Mutex : public Object {
 public:
  P2P_CREATE(Mutex)
  Mutex();
  ~Mutex() override;
  int init() override;
  int destroy() override;

  void lock();
  void unlock();
  // With the lock held: blocks until notify(); holds the lock again on return.
  void wait();
  // With the lock held: wakes the waiter and gives up one level of the lock.
  // Without a waiter it does nothing, and the lock stays held.
  void notify();

 private:
  bool waiting_ = false;
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  pthread_mutexattr_t attr_;
};

}  // namespace p2p
