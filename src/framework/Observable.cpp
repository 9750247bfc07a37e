/*
 * Stores one handler per event name and runs it in place, even if it removes or replaces itself or
 * deletes the object. For the length of a call, triggerIfAny links a Running record on its stack
 * into running_. Code that drops handlers checks that chain and, through release, hands a running
 * one over to its record.
 */
#include "framework/Observable.h"

#include <cctype>

namespace p2p {

Observable::Observable() { Observable::init(); }
Observable::~Observable() {
  Observable::destroy();
  // The records sit in stack frames that outlast this object; the mark stops their destructors
  // from writing to its running_.
  for (Running* r = running_; r; r = r->prev) r->dead = true;
}

int Observable::init() { return 0; }

void Observable::release(Handler& h) {
  Running* outer = nullptr;
  // Goes from the innermost call outward, so the last match is the outermost one, which returns
  // last.
  for (Running* r = running_; r; r = r->prev)
    if (r->slot == &h) {
      r->slot = nullptr;
      outer = r;
    }
  if (outer) {
    outer->kept.swap(h);
  } else {
    h = nullptr;
  }
}

void Observable::releaseAll() {
  if (!running_) return;
  for (auto& e : events_) release(e.second);
}

int Observable::destroy() {
  releaseAll();
  events_.clear();
  errcode_ = 0;
  errmsg_.clear();
  return 0;
}

Observable* Observable::off(const char* name) {
  auto it = events_.find(name);
  if (it == events_.end()) return this;
  // Must precede erase, which would otherwise destroy a function that is still running.
  release(it->second);
  events_.erase(it);
  return this;
}

Observable* Observable::offAll() {
  releaseAll();
  events_.clear();
  return this;
}

bool Observable::isCallable(const char* name) { return events_.find(name) != events_.end(); }

void Observable::trigger(const char* name) {
  if (!triggerIfAny(name))
    P2P_DEBUG("%s %u %p can not find callback of %s!", typeName(), static_cast<unsigned>(id()),
              static_cast<void*>(this), name);
}

bool Observable::triggerIfAny(const char* name) {
  auto it = events_.find(name);
  if (it == events_.end()) return false;
  Running run(this, &it->second);
  // The handler may erase its entry or delete this object, so neither is touched afterwards.
  it->second(this);
  return true;
}

void Observable::warn(int code, const std::string& msg) {
  P2P_DEBUG("%s %u %p %d %s", typeName(), static_cast<unsigned>(id()), static_cast<void*>(this), code,
            msg.c_str());
  warncode_ = code;
  warnmsg_ = msg;
  trigger("warn");
}

void Observable::error(int code, const std::string& msg) {
  P2P_DEBUG("%s %u %p %d %s", typeName(), static_cast<unsigned>(id()), static_cast<void*>(this), code,
            msg.c_str());
  errcode_ = code;
  errmsg_ = msg;
  // Comes last: the handler can read the code and text stored above, and may delete this object.
  trigger("error");
}

}  // namespace p2p
