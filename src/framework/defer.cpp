#include "framework/defer.h"

#include <event2/event.h>

#include <algorithm>
#include <cassert>

#include "framework/Looper.h"
#include "framework/Util.h"
#include "framework/logger.h"

namespace p2p {
namespace defer {

__thread std::vector<Object*>* dieobjs = nullptr;
__thread std::vector<function<void()>>* tasks = nullptr;
__thread struct event* timer = nullptr;

namespace {
// The batch being deleted by the running sweep, and how far it got.
thread_local std::vector<Object*>* sweeping = nullptr;
thread_local size_t sweptUpTo = 0;

bool queued(Object* obj) {
  if (std::find(dieobjs->begin(), dieobjs->end(), obj) != dieobjs->end()) return true;
  return sweeping && std::find(sweeping->begin() + sweptUpTo, sweeping->end(), obj) != sweeping->end();
}

void sweep(evutil_socket_t, short, void*) { process(); }
}  // namespace

void init() {
  if (dieobjs || tasks) {
    P2P_WARN("defer has been inited or forget to destroy last defer");
    assert(dieobjs == nullptr && "dieobjs == nullptr");
    assert(tasks == nullptr && "tasks == nullptr");
    return;
  }
  dieobjs = new std::vector<Object*>();
  tasks = new std::vector<function<void()>>();
  if (!kEngine) {
    P2P_WARN("kEngine nullptr");
    return;
  }
  timer = event_new(kEngine, -1, EV_TIMEOUT | EV_PERSIST, &sweep, nullptr);
  const timeval period = 500_ms;
  if (timer) event_add(timer, &period);
}

void del(Object* obj) {
  if (!obj) return;
  if (obj->id() < 0) {
    P2P_WARN("access invalid object");
    return;
  }
  if (!dieobjs) {
    // No sweep on this thread: keeping the object beats freeing it under its caller.
    P2P_WARN("Object %s: %d refused, defer not inited on this thread", obj->typeName(), obj->id());
    return;
  }
  if (queued(obj)) {
    P2P_WARN("Object %s: %d has been defer deleted", obj->typeName(), obj->id());
    return;
  }
  dieobjs->push_back(obj);
}

void process() {
  if (sweeping) return;  // a destructor flushing again: the running sweep gets it
  // Batch by batch: destructors run here may queue more, deleted in this sweep.
  while (dieobjs && !dieobjs->empty()) {
    std::vector<Object*> batch;
    batch.swap(*dieobjs);
    sweeping = &batch;
    for (sweptUpTo = 0; sweptUpTo < batch.size();) {
      Object* obj = batch[sweptUpTo++];
      P2P_DEBUG("defer do delete (%d, %s)", obj->id(), obj->typeName());
      delete obj;
    }
    sweeping = nullptr;
  }
  while (tasks && !tasks->empty()) {
    function<void()> task = tasks->front();
    tasks->erase(tasks->begin());
    if (task) task();
  }
}

void destroy() {
  process();
  if (timer) event_free(timer);
  delete dieobjs;
  delete tasks;
  timer = nullptr;
  dieobjs = nullptr;
  tasks = nullptr;
}

}  // namespace defer
}  // namespace p2p
