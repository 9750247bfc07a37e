/*
 * Keeps one handler per event name and calls it with the object itself. warn and error are built
 * on trigger: they store the code and message first, so the handler can read them from the object
 * it is given.
 */
#include "framework/Observable.h"

#include <cctype>

namespace p2p {

Observable::Observable() { Observable::init(); }
Observable::~Observable() { Observable::destroy(); }

int Observable::init() { return 0; }

int Observable::destroy() {
  events_.clear();
  errcode_ = 0;
  errmsg_.clear();
  return 0;
}

Observable* Observable::off(const char* name) {
  events_.erase(name);
  return this;
}

Observable* Observable::offAll() {
  events_.clear();
  return this;
}

// Tells only whether the name has an entry; the handler stored there is not examined.
bool Observable::isCallable(const char* name) { return events_.find(name) != events_.end(); }

void Observable::trigger(const char* name) {
  auto it = events_.find(name);
  if (it == events_.end()) {
    P2P_DEBUG("%s %u %p can not find callback of %s!", typeName(), static_cast<unsigned>(id()),
              static_cast<void*>(this), name);
    return;
  }
  // The copy keeps the handler alive if it replaces or removes itself, or
  // deletes this object.
  Handler handler = it->second;
  // Must stay the last step, as the handler may have deleted this object; warn and error end with
  // trigger for the same reason.
  handler(this);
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
  trigger("error");
}

}  // namespace p2p
