#pragma once
// A virtual clock for a whole fuzz target: this header defines the process's
// clock_gettime and gettimeofday (include it in one file of a target only).
// While the calling thread has the clock on, the monotonic clocks and
// gettimeofday read the virtual time, so libevent's timers, the library's
// time stamps and the transport's clock all follow it and one input is one
// deterministic run that takes no real time. CLOCK_REALTIME, other threads,
// and this one outside a run read the real clocks (the fuzzer times its runs
// by the wall clock).

#include <dlfcn.h>
#include <event2/event.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <vector>

namespace vclock {

// Not zero: code takes a zero time for "never".
constexpr uint64_t kEpochUs = 1700000000ULL * 1000000ULL;
thread_local bool on = false;
thread_local uint64_t nowUs = kEpochUs;

inline void start() {
  nowUs = kEpochUs;
  on = true;
}
inline void stop() { on = false; }

// The earliest deadline of the timers pending on base, or 0 for none. The
// base must have been made with the clock on: libevent's wall and monotonic
// clocks are then the same virtual one, and deadlines read back unshifted.
inline uint64_t nextDeadline(event_base* base) {
  // Read after the walk: the walk holds the base's lock, which event_pending takes.
  std::vector<const event*> all;
  event_base_foreach_event(
      base,
      [](const event_base*, const event* ev, void* arg) -> int {
        static_cast<std::vector<const event*>*>(arg)->push_back(ev);
        return 0;
      },
      &all);
  uint64_t next = 0;
  for (const event* ev : all) {
    timeval tv;
    if (!(event_pending(ev, EV_TIMEOUT, &tv) & EV_TIMEOUT)) continue;
    uint64_t at = static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
    if (next == 0 || at < next) next = at;
  }
  return next;
}

// Runs what is due now, as one turn of the loop would (and what that turn
// made due at once).
inline void runDue(event_base* base) { event_base_loop(base, EVLOOP_NONBLOCK); }

// The clock jumps to the next deadline, whose timer fires with any other due.
inline void tick(event_base* base) {
  uint64_t at = nextDeadline(base);
  if (at > nowUs) nowUs = at;
  runDue(base);
}

// The loop stalls for us, then fires what came due meanwhile.
inline void stall(event_base* base, uint64_t us) {
  nowUs += us;
  runDue(base);
}

}  // namespace vclock

// Exported: the shared libraries (libevent) must bind to these, not to libc's.
extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts) {
  // The wall clock stays real: the fuzzer times its runs by it, from a signal
  // handler too.
  const bool monotonic = id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW ||
                         id == CLOCK_BOOTTIME;
  if (vclock::on && monotonic) {
    ts->tv_sec = static_cast<time_t>(vclock::nowUs / 1000000ULL);
    ts->tv_nsec = static_cast<long>(vclock::nowUs % 1000000ULL) * 1000L;
    return 0;
  }
  using Fn = int (*)(clockid_t, struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(id, ts);
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz) {
  if (vclock::on) {
    tv->tv_sec = static_cast<time_t>(vclock::nowUs / 1000000ULL);
    tv->tv_usec = static_cast<suseconds_t>(vclock::nowUs % 1000000ULL);
    return 0;
  }
  using Fn = int (*)(struct timeval*, void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gettimeofday"));
  return real(tv, tz);
}

}  // extern "C"
