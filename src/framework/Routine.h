#pragma once
// One registration on the thread's event loop; deleting it cancels it.

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "framework/Function.h"
#include "framework/Object.h"

struct event;

namespace p2p {

class RoutineManager;

// The handle that onMessage returns and offMessage takes back. The manager
// owns it: offMessage frees it, the manager's deletion frees the rest.
struct MessageExecutorPair_s {
  unsigned int msg;
  function<void(Object*)> executor;
};

class Routine : public Object {
 public:
  enum Type : int32_t { kNone = 0, kSync = 1, kOnce = 2, kPersist = 3 };
  using Executor = function<void(Object*)>;

  P2P_CREATE(Routine)
  Routine();
  ~Routine() override;
  int init() override;
  int destroy() override;

  Routine* setExecutor(const Executor& executor);
  Routine* setRoutineManager(RoutineManager* manager);
  Routine* setCaller(Object* caller);
  Routine* setType(Type type);
  Routine* setPersist(bool persist);
  Routine* setEvent(struct event* ev);

  Executor executor() const { return executor_; }
  RoutineManager* routineManager() const { return manager_; }
  Object* caller() const { return caller_; }
  Type type() const { return type_; }
  bool persist() const { return persist_; }
  struct event* event() const { return event_; }

  // Runs the executor in the loop's next pass as if the event had fired.
  void active();
  // Deletes the event; the routine stays but never fires again.
  void inactive();

  // Libevent callback of every routine's event; the argument is the routine.
  static void fire(int fd, short what, void* arg);

 private:
  friend class RoutineManager;
  friend class Looper;

  RoutineManager* manager_ = nullptr;
  Object* caller_ = nullptr;
  Type type_ = kNone;
  Executor executor_;
  struct event* event_ = nullptr;
  bool persist_ = false;
  // Set while the executor runs, so a deletion from inside it is noticed.
  bool* firing_ = nullptr;
  // The subscription an emitted delivery belongs to.
  MessageExecutorPair_s* message_ = nullptr;
};

// The routines and message subscriptions of one owner.
class RoutineManager {
 public:
  RoutineManager() = default;
  ~RoutineManager();
  RoutineManager(const RoutineManager&) = delete;
  RoutineManager& operator=(const RoutineManager&) = delete;

  // Immediates run one per loop pass, first in first out.
  void addSync(Routine* r);
  void delSync(Routine* r);
  // Takes r out of whichever collection its type keeps it in.
  void remove(Routine* r);

  size_t pending() const;

 private:
  friend class Looper;
  friend class Routine;
  void schedule();
  bool subscribed(MessageExecutorPair_s* pair) const;
  Routine* findSync(int id) const;

  Routine* runningSync = nullptr;
  std::list<Routine*> syncRoutines;
  std::set<Routine*> onceRoutines;
  std::set<Routine*> persistRoutines;
  std::map<unsigned int, std::set<MessageExecutorPair_s*>> messageExecutors;
  std::map<MessageExecutorPair_s*, std::set<int>> emitRoutines;
};

}  // namespace p2p
