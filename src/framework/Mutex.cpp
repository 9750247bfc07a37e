/*
 * Wraps a recursive pthread mutex and a condition, with waiting_ as the flag that wait and notify
 * share under the lock.
 */
#include "framework/Mutex.h"

#include <cassert>

namespace p2p {

Mutex::Mutex() { P2P_OBJECT_INIT(Mutex); }
Mutex::~Mutex() { Mutex::destroy(); }

int Mutex::init() {
  waiting_ = false;
  pthread_mutexattr_init(&attr_);
  pthread_mutexattr_settype(&attr_, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr_);
  pthread_cond_init(&cond_, nullptr);
  return 0;
}

int Mutex::destroy() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
  pthread_mutexattr_destroy(&attr_);
  return 0;
}

void Mutex::lock() { pthread_mutex_lock(&mutex_); }
void Mutex::unlock() { pthread_mutex_unlock(&mutex_); }

// Hold exactly one level here: pthread_cond_wait gives up a single level, so a deeper lock would
// keep the notifier out.
void Mutex::wait() {
  assert(!waiting_ && "!waiting_");
  waiting_ = true;
  while (waiting_) pthread_cond_wait(&cond_, &mutex_);
}

void Mutex::notify() {
  if (!waiting_) return;
  waiting_ = false;
  pthread_mutex_unlock(&mutex_);
  pthread_cond_signal(&cond_);
}

}  // namespace p2p
