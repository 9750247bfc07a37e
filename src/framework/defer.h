#pragma once
// Per-thread deferred deletion: objects that end inside their own callbacks
// are deleted by a 500 ms sweep of the thread's loop.

#include <vector>

#include "framework/Function.h"
#include "framework/Object.h"

struct event;

namespace p2p {
namespace defer {

extern __thread std::vector<Object*>* dieobjs;
extern __thread std::vector<function<void()>>* tasks;
extern __thread struct event* timer;

void init();
// The queue owns obj from here on; a destroyed or already queued object is
// refused, so nothing is deleted twice.
void del(Object* obj);
void process();
void destroy();

}  // namespace defer
}  // namespace p2p
