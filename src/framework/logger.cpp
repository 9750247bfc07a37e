#include "framework/logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace p2p {
namespace logger {
namespace {

struct Sinks {
  Sink level[5];
};
enum { kDebug, kInfo, kTrace, kWarn, kError };

struct Comparer {
  bool operator()(const char* a, const char* b) const { return a != b && std::strcmp(a, b) < 0; }
};
using Modules = std::map<const char*, bool, Comparer>;

// Readers take a snapshot with an atomic load; writers publish a new copy, so
// no thread ever sees a sink or the tag table half-written.
std::shared_ptr<const Sinks> gSinks;
std::shared_ptr<const Modules> gModules;
std::mutex gWriteMutex;
// Cheap answers for the usual case, no sink for a level and no tag enabled:
// the shared_ptr loads above go through a lock, and hot paths ask per line.
std::atomic<unsigned> gLevelsSet{0};
std::atomic<bool> gAnyTag{false};

void emit(int level, const char* fmt, va_list ap) {
  if (!(gLevelsSet.load(std::memory_order_acquire) & (1u << level))) return;
  std::shared_ptr<const Sinks> sinks = std::atomic_load(&gSinks);
  if (!sinks || !sinks->level[level]) return;
  char line[4096];
  std::memset(line, 0, sizeof(line));
  std::vsnprintf(line, sizeof(line) - 1, fmt, ap);
  sinks->level[level](line);
}

}  // namespace

void set(Sink debug, Sink info, Sink trace, Sink warn, Sink error) {
  auto fresh = std::make_shared<Sinks>();
  fresh->level[kDebug] = debug;
  fresh->level[kInfo] = info;
  fresh->level[kTrace] = trace;
  fresh->level[kWarn] = warn;
  fresh->level[kError] = error;
  unsigned mask = 0;
  for (int i = 0; i < 5; ++i)
    if (fresh->level[i]) mask |= 1u << i;
  std::lock_guard<std::mutex> lock(gWriteMutex);
  std::atomic_store(&gSinks, std::shared_ptr<const Sinks>(std::move(fresh)));
  gLevelsSet.store(mask, std::memory_order_release);
}

void enable(const char* tag) {
  std::lock_guard<std::mutex> lock(gWriteMutex);
  std::shared_ptr<const Modules> old = std::atomic_load(&gModules);
  auto fresh = old ? std::make_shared<Modules>(*old) : std::make_shared<Modules>();
  (*fresh)[tag] = true;
  std::atomic_store(&gModules, std::shared_ptr<const Modules>(std::move(fresh)));
  gAnyTag.store(true, std::memory_order_release);
}

bool canLog(const char* tag) {
  if (!gAnyTag.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const Modules> modules = std::atomic_load(&gModules);
  if (!modules) return false;
  auto it = modules->find(tag);
  return it != modules->end() && it->second;
}

#define LEVEL_FUNCTION(name, level) \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    emit(level, fmt, ap);           \
    va_end(ap);                     \
  }
LEVEL_FUNCTION(debug, kDebug)
LEVEL_FUNCTION(info, kInfo)
LEVEL_FUNCTION(trace, kTrace)
LEVEL_FUNCTION(warn, kWarn)
LEVEL_FUNCTION(error, kError)
#undef LEVEL_FUNCTION

}  // namespace logger
}  // namespace p2p
