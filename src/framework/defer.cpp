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
// Entries before `head` are deleted already; the vector is emptied once the
// outermost sweep ends, so a sweep nested in a destructor just goes on.
thread_local size_t head = 0;
thread_local int depth = 0;

bool queued(Object* obj) { return std::find(dieobjs->begin() + head, dieobjs->end(), obj) != dieobjs->end(); }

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
  if (dieobjs) {
    ++depth;
    // Destructors run here may queue more; they are deleted in this sweep.
    while (head < dieobjs->size()) {
      Object* obj = (*dieobjs)[head++];
      P2P_DEBUG("defer do delete (%d, %s)", obj->id(), obj->typeName());
      delete obj;
    }
    if (--depth == 0) {
      dieobjs->clear();
      head = 0;
    }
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
