/*
 * Points the five logger slots at one callback that appends to a process-wide, mutex-guarded
 * vector until the object is destroyed, so tests can search what was logged.
 */
#pragma once
// Captures the library's log lines for the duration of a test.

#include <mutex>
#include <string>
#include <vector>

#include "framework/logger.h"

class NetLog {
 public:
  NetLog() {
    lines().clear();
    auto sink = [](const char* s) {
      std::lock_guard<std::mutex> lock(mutex());
      lines().push_back(s);
    };
    p2p::logger::set(sink, sink, sink, sink, sink);
  }
  ~NetLog() { p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr); }

  // Counts matching lines, not occurrences: a line that holds part twice adds one.
  static size_t count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex());
    size_t n = 0;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    // A function-local static gives every including source the same mutex without a separate
    // definition.
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};
