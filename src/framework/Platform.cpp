/*
 * Wraps the thread name, the process's SIGPIPE setting and a per-thread random generator, so
 * seeding and drawing affect only the calling thread's sequence.
 */
#include "framework/Platform.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace p2p {
namespace platform {

void setThreadName(const char* name) {
  char cut[16];
  // strncpy adds no terminator when the name has 15 characters or more, so the last byte is set by
  // hand.
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

void ignoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
      struct sigaction ign;
      std::memset(&ign, 0, sizeof ign);
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

namespace {
std::mt19937& generator() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}
}  // namespace

void seedRandom(unsigned int seed) { generator().seed(seed); }

int random() {
  static_assert(RAND_MAX == 0x7fffffff, "random() mirrors glibc's rand() range");
  // Clearing the top bit keeps the int non-negative: 0xffffffff becomes 0x7fffffff, which is
  // RAND_MAX.
  return static_cast<int>(generator()() & 0x7fffffffu);
}

}  // namespace platform
}  // namespace p2p
