#include "framework/Application.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "framework/Config.h"
#include "framework/Mutex.h"
#include "framework/Platform.h"
#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"

namespace p2p {

// Thread-local, so each thread can have one bound application and its own configuration.
__thread Application* kApp = nullptr;
__thread Config* kConfig = nullptr;

namespace {
// Counts application objects of both kinds; a running asynchronous application counts as two,
// itself and its inner one.
std::atomic<int> gAlive{0};
}  // namespace

// ---- Application --------------------------------------------------------

Application* Application::with(const std::string& name) {
  // Null comes back for an unknown name, and also for "sync" on a thread that already has an
  // application.
  if (name == "sync") return SyncApplication::create();
  if (name == "async") return AsyncApplication::create();
  return nullptr;
}

Application::Application() {
  gAlive.fetch_add(1);
  P2P_OBJECT_INIT(Application);
}

Application::~Application() {
  Application::destroy();
  gAlive.fetch_sub(1);
}

int Application::init() { return 0; }
int Application::destroy() { return 0; }

int Application::alive() { return gAlive.load(); }

Application* Application::setID(const std::string& v) {
  appId_ = v;
  return this;
}
Application* Application::setKey(const std::string& v) {
  key_ = v;
  return this;
}
Application* Application::setSecretKey(const std::string& v) {
  secretKey_ = v;
  return this;
}
Application* Application::setPackage(const std::string& v) {
  package_ = v;
  return this;
}
Application* Application::setFilesDir(const std::string& v) {
  filesDir_ = v;
  return this;
}
Application* Application::setCacheDir(const std::string& v) {
  cacheDir_ = v;
  return this;
}

// Returns 1 without a cache directory and 0 otherwise, even if the uuid could not be written to
// its file.
int Application::loadUUID() {
  if (cacheDir_.empty()) return 1;
  if (filesDir_.empty()) filesDir_ = cacheDir_;
  std::error_code ec;
  // The error_code overload reports failure without throwing; a directory that cannot be created
  // shows up as a failed fopen.
  std::filesystem::create_directories(filesDir_, ec);
  const std::string file = filesDir_ + "/uuid";
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char word[50] = {0};
    // The width 49 leaves the last byte of `word` for the terminating zero.
    if (std::fscanf(f, "%49s", word) == 1) {
      uuid_ = word;
    } else {
      P2P_ERROR("generate uuid failed.");
    }
    std::fclose(f);
  }
  // Covers a missing, unreadable or blank file alike: a new id is generated and the file is
  // rewritten with it.
  if (uuid_.empty()) {
    uuid_ = util::genGUID();
    if (FILE* f = std::fopen(file.c_str(), "w+")) {
      std::fputs(uuid_.c_str(), f);
      std::fclose(f);
    }
  }
  P2P_INFO("uuid=%s", uuid_.c_str());
  std::filesystem::create_directories(cacheDir_, ec);
  return 0;
}

// ---- GlobalLibevent -----------------------------------------------------

GlobalLibevent::GlobalLibevent() {
  // libevent gives locks only to bases created after this call, and the locks are what let another
  // thread stop a loop.
  evthread_use_pthreads();
  platform::ignoreSigPipe();
}

GlobalLibevent::~GlobalLibevent() {
  // Threads that still run a loop at exit would lose their locks under them.
  if (Application::alive() == 0) libevent_global_shutdown();
}

event_base* GlobalLibevent::newBase() {
  // A function-local static is built once, even with several threads arriving together, and before
  // the first base.
  static GlobalLibevent global;
  event_config* cfg = event_config_new();
  event_base* base = nullptr;
  if (cfg) {
    event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    base = event_base_new_with_config(cfg);
    event_config_free(cfg);
  }
  if (!base) logger::info("evbase failed");
  return base;
}

// ---- SyncApplication ----------------------------------------------------

SyncApplication* SyncApplication::create() {
  auto* app = new SyncApplication();
  // bound_ stays false when init refused the thread. Deleting the object is then harmless to the
  // application already there, because destroy returns at once.
  if (!app->bound_) {
    delete app;
    return nullptr;
  }
  app->setId(incId());
  app->setTypeName("SyncApplication");
  return app;
}

SyncApplication::SyncApplication() { P2P_OBJECT_INIT(SyncApplication); }
SyncApplication::~SyncApplication() { SyncApplication::destroy(); }

// Binds the calling thread. The object must also be destroyed on this thread, since destroy clears
// the thread-local pointers of whichever thread calls it.
int SyncApplication::init() {
  if (kApp != nullptr) {
    // A callback on a library thread may try this; the caller gets null, not an abort.
    P2P_ERROR("kApp == nullptr failed: this thread already has application %p", static_cast<void*>(kApp));
    return -1;
  }
  bound_ = true;
  kApp = this;
  base_ = GlobalLibevent::newBase();
  kEngine = base_;
  P2P_DEBUG("create base %p", static_cast<void*>(base_));
  kConfig = Config::create();
  manager_ = new RoutineManager();
  looper_ = Looper::create();
  looper_->attachOwner(this, manager_);
  defer::init();
  return 0;
}

int SyncApplication::destroy() {
  if (!bound_) return 0;
  // Cleared first, so a second call, such as the one from the destructor, does nothing.
  bound_ = false;
  // Deferred work runs while the looper and the base still exist.
  defer::process();
  if (looper_) {
    looper_->detachOwner(this);
    delete looper_;
    looper_ = nullptr;
  }
  delete manager_;
  manager_ = nullptr;
  defer::destroy();
  // The base goes after the looper and the manager, because freeing a libevent event touches the
  // base it belongs to.
  if (base_) event_base_free(base_);
  base_ = nullptr;
  delete kConfig;
  kConfig = nullptr;
  kEngine = nullptr;
  kApp = nullptr;
  return 0;
}

void SyncApplication::run(const Handler& onStart, const Handler& onStop) {
  // Refuses a thread other than the bound one, and a base that could not be created; no handler is
  // called then.
  if (!bound_ || kApp != this || !kEngine) {
    P2P_WARN("kEngine nullptr");
    return;
  }
  if (uuid_.empty()) loadUUID();
  // An empty argument keeps the handler stored before.
  if (onStart) onStart_ = onStart;
  if (onStart_) {
    // Calls a copy, so a handler that replaces onStart_ does not destroy the function being
    // executed.
    Handler start = onStart_;
    start();
  }
  // Blocks until stop ends the loop or no events are left to wait for.
  event_base_dispatch(kEngine);
  if (onStop) onStop_ = onStop;
  if (onStop_) {
    Handler stopped = onStop_;
    stopped();
  }
}

void SyncApplication::stop() {
  // Callbacks already active still run before the loop ends. Called before dispatch, it lets the
  // loop make one pass.
  if (base_) event_base_loopexit(base_, nullptr);
}

MessageExecutorPair_s* SyncApplication::onMessage(unsigned int msg, Executor executor, Object* owner) {
  // After destroy there is no looper, so this and the calls below return null or do nothing.
  return looper_ ? looper_->onMessage(msg, executor, owner) : nullptr;
}
void SyncApplication::offMessage(MessageExecutorPair_s* pair, Object* owner) {
  if (looper_) looper_->offMessage(pair, owner);
}
void SyncApplication::emit(unsigned int msg, Object* owner) {
  if (looper_) looper_->emit(msg, owner);
}
void SyncApplication::syncEmit(unsigned int msg, Object* owner) {
  if (looper_) looper_->syncEmit(msg, owner);
}
Routine* SyncApplication::immediate(Executor executor, Object* caller) {
  return looper_ ? looper_->immediate(executor, caller) : nullptr;
}
Routine* SyncApplication::onTimeout(const timeval& delay, Executor executor, Object* caller) {
  return looper_ ? looper_->onTimeout(delay, executor, caller) : nullptr;
}
Routine* SyncApplication::onInterval(const timeval& period, Executor executor, Object* caller) {
  return looper_ ? looper_->onInterval(period, executor, caller) : nullptr;
}
Routine* SyncApplication::onSignal(int signal, Executor executor, Object* caller) {
  return looper_ ? looper_->onSignal(signal, executor, caller) : nullptr;
}
Routine* SyncApplication::onReadable(int fd, Executor executor, Object* caller) {
  return looper_ ? looper_->onReadable(fd, executor, caller) : nullptr;
}
Routine* SyncApplication::onWriteable(int fd, Executor executor, Object* caller) {
  return looper_ ? looper_->onWriteable(fd, executor, caller) : nullptr;
}

// ---- AsyncApplication ---------------------------------------------------

AsyncApplication::AsyncApplication() { P2P_OBJECT_INIT(AsyncApplication); }
AsyncApplication::~AsyncApplication() { AsyncApplication::destroy(); }

int AsyncApplication::init() {
  mutex_ = Mutex::create();
  return 0;
}

int AsyncApplication::destroy() {
  if (!mutex_) return 0;
  // The thread must have ended before the mutex is deleted, because body locks it up to its last
  // step.
  stop();
  join();
  if (started_ && !joined_) {
    P2P_ERROR("AsyncApplication %p deleted on its own thread", static_cast<void*>(this));
    return -1;
  }
  delete mutex_;
  mutex_ = nullptr;
  return 0;
}

void AsyncApplication::run(const Handler& onStart, const Handler& onStop) {
  mutex_->lock();
  // started_ is not reset after a join, so a finished application cannot be run again.
  if (started_ || base_) {
    P2P_ERROR("base_ == nullptr failed: an asynchronous application runs once");
    mutex_->unlock();
    return;
  }
  stopped_ = false;
  // Drops a stop requested before run; one that arrives from here on is kept for body to find.
  stopRequested_ = false;
  onStart_ = onStart;
  onStop_ = onStop;
  // Writes the uuid file before the thread exists; the inner application is given the same
  // directories and reads the id from there.
  loadUUID();
  const int rc = pthread_create(&thread_, nullptr, &AsyncApplication::threadMain, this);
  if (rc != 0) {
    P2P_ERROR("application thread failed to start: %d", rc);
    mutex_->unlock();
    return;
  }
  // body begins by locking mutex_, which is still held here, so it cannot get ahead of this
  // assignment.
  started_ = true;
  // The wake-up comes from the event that body queues for its loop, or from its failure path, so
  // run returns once the loop is turning or has failed to start.
  mutex_->wait();
  mutex_->unlock();
}

void* AsyncApplication::threadMain(void* arg) {
  static_cast<AsyncApplication*>(arg)->body();
  return nullptr;
}

void AsyncApplication::body() {
  mutex_->lock();
  platform::setThreadName("TalvoP2PModule");
  platform::seedRandom(time::current(nullptr).usec);
  // Created on this thread because the binding is per thread; the object that run was called on
  // stays unbound.
  inner_ = SyncApplication::create();
  if (!inner_ || !kEngine) {
    P2P_WARN("kEngine nullptr");
    mutex_->notify();
    mutex_->lock();
    delete inner_;
    inner_ = nullptr;
    mutex_->unlock();
    return;
  }
  // The settings are copied at this point, so they have to be set before run.
  inner_->setID(appId_)->setKey(key_)->setSecretKey(secretKey_)->setPackage(package_);
  inner_->setFilesDir(filesDir_)->setCacheDir(cacheDir_);
  base_ = kEngine;
  if (onStart_) {
    Handler start = onStart_;
    start();
  }
  // A stop that came while the thread was starting ends the loop after its first pass.
  if (stopRequested_ && !stopped_) {
    inner_->stop();
    stopped_ = true;
  }
  // With no descriptor and no timeout this event fires only through event_active, which makes the
  // notification come from inside the running loop.
  event* started = event_new(kEngine, -1, 0,
                             [](evutil_socket_t, short, void* self) {
                               static_cast<AsyncApplication*>(self)->mutex_->notify();
                             },
                             this);
  if (started) event_active(started, EV_TIMEOUT, 0);
  // Passes no handlers, since the outer object calls its own before and after the loop.
  inner_->run(nullptr, nullptr);
  if (started) event_free(started);
  if (onStop_) {
    Handler stopped = onStop_;
    stopped();
  }
  mutex_->notify();
  mutex_->lock();
  // Deleted on the thread that created it and under the mutex, so a forwarded call finds either a
  // live object or null.
  delete inner_;
  inner_ = nullptr;
  mutex_->unlock();
}

void AsyncApplication::stop() {
  if (!mutex_) return;
  mutex_->lock();
  // Recorded even while inner_ is still null, so that body can honour it later; stopped_ keeps the
  // loop from being stopped twice.
  stopRequested_ = true;
  if (!stopped_ && inner_) {
    inner_->stop();
    stopped_ = true;
  }
  mutex_->unlock();
}

void AsyncApplication::join() {
  // Refused before the join lock: another thread may hold it while it waits
  // for this very thread.
  if (onOwnThread()) {
    P2P_ERROR("join refused: called on the application's own thread");
    return;
  }
  std::lock_guard<std::mutex> guard(joinMutex_);
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

bool AsyncApplication::onOwnThread() const { return started_ && pthread_equal(pthread_self(), thread_); }

SyncApplication* AsyncApplication::innerLocked() { return inner_; }

// Holds the mutex across the whole forwarded call so that the inner application cannot be deleted
// during it; before the start and after the end the result is `none`.
#define P2P_FORWARD(expr, none)          \
  mutex_->lock();                        \
  SyncApplication* in = innerLocked();   \
  auto result = in ? (expr) : (none);    \
  mutex_->unlock();                      \
  return result

MessageExecutorPair_s* AsyncApplication::onMessage(unsigned int msg, Executor executor, Object* owner) {
  P2P_FORWARD(in->onMessage(msg, executor, ownerFor(owner, in)), static_cast<MessageExecutorPair_s*>(nullptr));
}
Routine* AsyncApplication::immediate(Executor executor, Object* caller) {
  P2P_FORWARD(in->immediate(executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
Routine* AsyncApplication::onTimeout(const timeval& delay, Executor executor, Object* caller) {
  P2P_FORWARD(in->onTimeout(delay, executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
Routine* AsyncApplication::onInterval(const timeval& period, Executor executor, Object* caller) {
  P2P_FORWARD(in->onInterval(period, executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
Routine* AsyncApplication::onSignal(int signal, Executor executor, Object* caller) {
  P2P_FORWARD(in->onSignal(signal, executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
Routine* AsyncApplication::onReadable(int fd, Executor executor, Object* caller) {
  P2P_FORWARD(in->onReadable(fd, executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
Routine* AsyncApplication::onWriteable(int fd, Executor executor, Object* caller) {
  P2P_FORWARD(in->onWriteable(fd, executor, ownerFor(caller, in)), static_cast<Routine*>(nullptr));
}
#undef P2P_FORWARD

void AsyncApplication::offMessage(MessageExecutorPair_s* pair, Object* owner) {
  mutex_->lock();
  if (inner_) inner_->offMessage(pair, ownerFor(owner, inner_));
  mutex_->unlock();
}
void AsyncApplication::emit(unsigned int msg, Object* owner) {
  mutex_->lock();
  if (inner_) inner_->emit(msg, ownerFor(owner, inner_));
  mutex_->unlock();
}
void AsyncApplication::syncEmit(unsigned int msg, Object* owner) {
  mutex_->lock();
  if (inner_) inner_->syncEmit(msg, ownerFor(owner, inner_));
  mutex_->unlock();
}

}  // namespace p2p
