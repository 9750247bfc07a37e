#pragma once
// An application owns one event loop: a libevent base dispatched on one
// thread, with that thread's routines, deferred deletion and configuration.

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "framework/Function.h"
#include "framework/Looper.h"
#include "framework/Object.h"

struct event_base;

namespace p2p {

class Config;
class Mutex;
class Application;

// The calling thread's application and configuration; null elsewhere.
extern __thread Application* kApp;
extern __thread Config* kConfig;

class Application : public Object {
 public:
  using Executor = function<void(Object*)>;
  using Handler = function<void()>;

  // "sync" or "async"; any other name gives null.
  static Application* with(const std::string& name);

  Application();
  ~Application() override;
  int init() override;
  int destroy() override;

  virtual void run(const Handler& onStart, const Handler& onStop) = 0;
  virtual void stop() = 0;
  virtual void join() = 0;
  virtual MessageExecutorPair_s* onMessage(unsigned int msg, Executor executor, Object* owner) = 0;
  virtual void offMessage(MessageExecutorPair_s* pair, Object* owner) = 0;
  virtual void emit(unsigned int msg, Object* owner) = 0;
  virtual void syncEmit(unsigned int msg, Object* owner) = 0;
  virtual Routine* immediate(Executor executor, Object* caller) = 0;
  virtual Routine* onTimeout(const timeval& delay, Executor executor, Object* caller) = 0;
  virtual Routine* onInterval(const timeval& period, Executor executor, Object* caller) = 0;
  virtual Routine* onSignal(int signal, Executor executor, Object* caller) = 0;
  virtual Routine* onReadable(int fd, Executor executor, Object* caller) = 0;
  virtual Routine* onWriteable(int fd, Executor executor, Object* caller) = 0;

  void run() { run(nullptr, nullptr); }
  // The same hooks with the application itself as the owner. Deleting the
  // returned routine cancels it. An immediate or a timeout deletes itself once
  // its executor has run, so its handle must be dropped by then (clear it in
  // the executor, where deleting it is also safe); the others stay until deleted. Whatever is left goes with
  // the application.
  Routine* immediate(Executor executor) { return immediate(executor, this); }
  Routine* onTimeout(const timeval& delay, Executor executor) { return onTimeout(delay, executor, this); }
  Routine* onInterval(const timeval& period, Executor executor) { return onInterval(period, executor, this); }
  Routine* onSignal(int signal, Executor executor) { return onSignal(signal, executor, this); }
  Routine* onReadable(int fd, Executor executor) { return onReadable(fd, executor, this); }
  Routine* onWriteable(int fd, Executor executor) { return onWriteable(fd, executor, this); }

  Application* setID(const std::string& v);
  Application* setKey(const std::string& v);
  Application* setSecretKey(const std::string& v);
  Application* setPackage(const std::string& v);
  Application* setFilesDir(const std::string& v);
  Application* setCacheDir(const std::string& v);
  const std::string& ID() const { return appId_; }
  const std::string& key() const { return key_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& package() const { return package_; }
  const std::string& filesDir() const { return filesDir_; }
  const std::string& cacheDir() const { return cacheDir_; }
  const std::string& uuid() const { return uuid_; }

  event_base* base() const { return base_; }

  // 1 without a cache directory; otherwise reads or creates the identity file.
  int loadUUID();

  // Applications alive in the process; libevent's global state stays while any is.
  static int alive();

 protected:
  event_base* base_ = nullptr;
  Looper* looper_ = nullptr;
  RoutineManager* manager_ = nullptr;
  Handler onStart_;
  Handler onStop_;
  std::string appId_;
  std::string key_;
  std::string secretKey_;
  std::string package_;
  std::string filesDir_;
  std::string cacheDir_;
  std::string uuid_;
};

class SyncApplication : public Application {
 public:
  // Null when the calling thread already has an application.
  static SyncApplication* create();
  SyncApplication();
  ~SyncApplication() override;
  int init() override;
  int destroy() override;

  using Application::immediate;
  using Application::onInterval;
  using Application::onReadable;
  using Application::onSignal;
  using Application::onTimeout;
  using Application::onWriteable;
  using Application::run;

  // Returns when the loop has ended; onStop runs before it returns.
  void run(const Handler& onStart, const Handler& onStop) override;
  // From any thread.
  void stop() override;
  void join() override {}
  MessageExecutorPair_s* onMessage(unsigned int msg, Executor executor, Object* owner) override;
  void offMessage(MessageExecutorPair_s* pair, Object* owner) override;
  void emit(unsigned int msg, Object* owner) override;
  void syncEmit(unsigned int msg, Object* owner) override;
  Routine* immediate(Executor executor, Object* caller) override;
  Routine* onTimeout(const timeval& delay, Executor executor, Object* caller) override;
  Routine* onInterval(const timeval& period, Executor executor, Object* caller) override;
  Routine* onSignal(int signal, Executor executor, Object* caller) override;
  Routine* onReadable(int fd, Executor executor, Object* caller) override;
  Routine* onWriteable(int fd, Executor executor, Object* caller) override;

  // False when construction was refused (the thread already had an application).
  bool bound() const { return bound_; }

 private:
  bool bound_ = false;
};

class AsyncApplication : public Application {
 public:
  P2P_CREATE(AsyncApplication)
  AsyncApplication();
  // Stops and joins a thread still running (unless called on that thread).
  ~AsyncApplication() override;
  int init() override;
  int destroy() override;

  using Application::immediate;
  using Application::onInterval;
  using Application::onReadable;
  using Application::onSignal;
  using Application::onTimeout;
  using Application::onWriteable;
  using Application::run;

  // Returns once the new thread's loop is dispatching and onStart has run on it.
  void run(const Handler& onStart, const Handler& onStop) override;
  // From any thread; a stop that arrives while the thread starts is kept.
  void stop() override;
  // Waits for the thread once; refuses to join from the thread itself.
  void join() override;
  // True when called on the application's own thread, where it can be
  // stopped but neither joined nor deleted.
  bool onOwnThread() const;
  // These forward to the thread's application and are meant for its own
  // thread; outside the thread's life they do nothing and return null.
  MessageExecutorPair_s* onMessage(unsigned int msg, Executor executor, Object* owner) override;
  void offMessage(MessageExecutorPair_s* pair, Object* owner) override;
  void emit(unsigned int msg, Object* owner) override;
  void syncEmit(unsigned int msg, Object* owner) override;
  Routine* immediate(Executor executor, Object* caller) override;
  Routine* onTimeout(const timeval& delay, Executor executor, Object* caller) override;
  Routine* onInterval(const timeval& period, Executor executor, Object* caller) override;
  Routine* onSignal(int signal, Executor executor, Object* caller) override;
  Routine* onReadable(int fd, Executor executor, Object* caller) override;
  Routine* onWriteable(int fd, Executor executor, Object* caller) override;

 private:
  static void* threadMain(void* arg);
  void body();
  SyncApplication* innerLocked();
  Object* ownerFor(Object* caller, SyncApplication* in) const { return caller == this ? in : caller; }

  SyncApplication* inner_ = nullptr;
  pthread_t thread_{};
  bool stopped_ = false;
  Mutex* mutex_ = nullptr;
  bool started_ = false;        // a thread was started by run
  bool stopRequested_ = false;  // stop() since run began
  std::mutex joinMutex_;
  bool joined_ = false;
};

class GlobalLibevent {
 public:
  GlobalLibevent();
  virtual ~GlobalLibevent();
  // A base for the calling thread, with the precise timer, or null.
  static event_base* newBase();
};

}  // namespace p2p
