#pragma once
#include <cassert>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/Function.h"
#include "framework/Object.h"
#include "framework/logger.h"

namespace p2p {

// Case-insensitive order of header names; bytes are taken unsigned so
// non-ASCII names from the network stay well defined. Transparent, so a
// lookup by a literal or a slice of a line builds no string.
struct NoCaseCompare {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    // ASCII folding, as tolower does in the C locale, without a call per byte.
    for (size_t i = 0; i < n; ++i) {
      unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
      // Names looked up are mostly spelled alike: equal bytes need no folding.
      if (ca == cb) continue;
      if (ca - 'A' < 26u) ca += 32;
      if (cb - 'A' < 26u) cb += 32;
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

namespace detail {
// Marks the trigger frames running on an observable, so a handler that
// deletes the observable ends the pass instead of touching freed memory.
struct TriggerFrame {
  bool dead = false;
  TriggerFrame* prev = nullptr;
};
}  // namespace detail

class Observable : public Object {
 public:
  struct Comparer {
    bool operator()(const char* a, const char* b) const { return a != b && std::strcmp(a, b) < 0; }
  };
  using Handler = function<void(Object*)>;
  using Events = std::map<const char*, Handler, Comparer>;

  Observable();
  ~Observable() override;
  int init() override;
  int destroy() override;

  virtual Observable* off(const char* name);
  virtual Observable* offAll();
  virtual bool isCallable(const char* name);
  virtual void trigger(const char* name);
  virtual void warn(int code, const std::string& msg);
  virtual void error(int code, const std::string& msg);

  int errcode() const { return errcode_; }
  std::string errmsg() const { return errmsg_; }
  int warncode() const { return warncode_; }
  std::string warnmsg() const { return warnmsg_; }
  Events& callback() { return events_; }

 protected:
  template <class T>
  T* onAs(const char* name, function<void(T*)> handler) {
    assert(handler && "handler");
    Handler fresh([handler](Object* o) { handler(static_cast<T*>(o)); });
    auto it = events_.find(name);
    if (it == events_.end()) {
      events_.emplace(name, Handler()).first->second.swap(fresh);
    } else {
      release(it->second);
      it->second.swap(fresh);
    }
    return static_cast<T*>(this);
  }

  // trigger() for an event that may have no handler: false, and no line, then.
  bool triggerIfAny(const char* name);

  Events events_;
  int errcode_ = 0;
  std::string errmsg_;
  int warncode_ = 0;
  std::string warnmsg_;

 private:
  // A handler runs where it is stored, without a copy per trigger. Removing,
  // replacing or deleting it while it runs moves it into the outermost pass
  // running it instead, which ends it once its call has returned.
  struct Running {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    Running(Observable* o, Handler* s) : owner(o), slot(s), prev(o->running_) { o->running_ = this; }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    ~Running() {
      if (!dead) owner->running_ = prev;
    }
    Observable* owner;
    Handler* slot;  // null once the handler was moved into `kept`
    Running* prev;
    Handler kept;
    bool dead = false;
  };
  // Empties `h`; if it is running, the outermost pass running it keeps it.
  void release(Handler& h);
  void releaseAll();

  Running* running_ = nullptr;
};

// Gives class T its typed `on(name, handler)`.
#define P2P_OBSERVABLE_ON(T) \
  T* on(const char* name, ::p2p::function<void(T*)> handler) { return this->template onAs<T>(name, handler); }

template <class T>
class MultiObservable : public Object {
 public:
  using Handler = function<void(Object*)>;
  using Callers = std::map<Object*, Handler>;
  using Events = std::map<const char*, Callers, Observable::Comparer>;

  MultiObservable() { MultiObservable::init(); }
  ~MultiObservable() override {
    MultiObservable::destroy();
    for (detail::TriggerFrame* f = frames_; f; f = f->prev) f->dead = true;
  }
  int init() override { return 0; }
  int destroy() override {
    events_.clear();
    errcode_ = 0;
    errmsg_.clear();
    return 0;
  }

  virtual T* on(const char* name, function<void(T*)> handler, Object* caller) {
    assert(caller != nullptr && "caller != nullptr");
    if (!handler) return off(name, caller);
    events_[name][caller] = Handler([handler](Object* o) { handler(dynamic_cast<T*>(o)); });
    return static_cast<T*>(this);
  }

  virtual T* off(const char* name, Object* caller) {
    auto it = events_.find(name);
    if (it == events_.end()) return static_cast<T*>(this);
    if (caller) {
      it->second.erase(caller);
      if (it->second.empty()) events_.erase(it);
    } else {
      events_.erase(it);
    }
    return static_cast<T*>(this);
  }

  virtual T* offAll(Object* caller) {
    if (!caller) {
      events_.clear();
      return static_cast<T*>(this);
    }
    for (auto it = events_.begin(); it != events_.end();) {
      it->second.erase(caller);
      it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
    return static_cast<T*>(this);
  }

  virtual bool isCallable(const char* name) {
    auto it = events_.find(name);
    return it != events_.end() && !it->second.empty();
  }

  // Runs over a snapshot, but skips a handler that an earlier one of the same
  // pass removed (its listener may be gone), and stops if this object is deleted.
  virtual void trigger(const char* name) {
    auto it = events_.find(name);
    if (it == events_.end()) return;
    std::vector<std::pair<Object*, Handler>> snapshot(it->second.begin(), it->second.end());
    detail::TriggerFrame frame;
    frame.prev = frames_;
    frames_ = &frame;
    for (auto& entry : snapshot) {
      if (!stillRegistered(name, entry.first)) continue;
      entry.second(this);
      if (frame.dead) return;
    }
    frames_ = frame.prev;
  }

  virtual void warn(int code, const std::string& msg) {
    P2P_WARN("%p warn:%d msg:%s", static_cast<void*>(this), code, msg.c_str());
    warncode_ = code;
    warnmsg_ = msg;
    trigger("warn");
  }

  virtual void error(int code, const std::string& msg) {
    P2P_WARN("%p err:%d msg:%s", static_cast<void*>(this), code, msg.c_str());
    errcode_ = code;
    errmsg_ = msg;
    trigger("error");
  }

  int errcode() const { return errcode_; }
  std::string errmsg() const { return errmsg_; }
  int warncode() const { return warncode_; }
  std::string warnmsg() const { return warnmsg_; }

 protected:
  bool stillRegistered(const char* name, Object* caller) const {
    auto it = events_.find(name);
    return it != events_.end() && it->second.count(caller) != 0;
  }

  Events events_;
  int errcode_ = 0;
  std::string errmsg_;
  int warncode_ = 0;
  std::string warnmsg_;
  detail::TriggerFrame* frames_ = nullptr;
};

}  // namespace p2p
