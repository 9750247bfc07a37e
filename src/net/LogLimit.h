#pragma once
// Lines that anybody on the network can cause (refused, unrouted or foreign
// datagrams) are limited per thread and per line: a few a second, and the
// next line written says how many were left out before it.

#include <cstdint>

#include "framework/logger.h"

namespace p2p {
namespace net {

struct LogLimit {
  static constexpr uint64_t kWindowMs = 1000;
  static constexpr uint32_t kPerWindow = 5;

  uint32_t perWindow = kPerWindow;
  uint64_t windowStart = 0;
  uint32_t inWindow = 0;
  uint64_t skipped = 0;

  // True when a line may be written now; then `left` holds how many lines
  // were left out since the last one written (and the count starts over).
  bool allow(uint64_t& left);
  bool allow(uint64_t& left, uint64_t nowMs);
};

}  // namespace net
}  // namespace p2p

// One limit per call site and thread. Constant-initialised and trivially
// destroyed, so the thread-local needs no wrapper.
#define P2P_LOG_LIMITED(level, fmt, ...)                                                     \
  do {                                                                                       \
    static thread_local ::p2p::net::LogLimit p2pLimit_;                                      \
    uint64_t p2pLeft_ = 0;                                                                   \
    if (p2pLimit_.allow(p2pLeft_)) {                                                         \
      if (p2pLeft_)                                                                          \
        P2P_LOG_AT(level, "%llu lines like the next left out", static_cast<unsigned long long>(p2pLeft_)); \
      P2P_LOG_AT(level, fmt, ##__VA_ARGS__);                                                 \
    }                                                                                        \
  } while (0)
// The same for a line the module guards with its tag.
#define P2P_LOG_LIMITED_IF(tag, level, fmt, ...)                                \
  do {                                                                          \
    if (::p2p::logger::canLog(tag)) P2P_LOG_LIMITED(level, fmt, ##__VA_ARGS__); \
  } while (0)
