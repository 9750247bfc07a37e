/*
 * Creating a LogCapture empties the store and points the app's message handle at a static
 * callback; destroying it sets the handle to null. Messages stay in arrival order until they are
 * taken, so a read also empties the store. The callback is a plain function pointer without
 * context, which is why the store is static and shared by all instances: keep one alive at a time.
 * The free functions below pick stamped log lines apart.
 */
#pragma once
// Collects what reaches the app's message callback.

#include <mutex>
#include <string>
#include <vector>

#include "app_interface/app_common.h"

struct Received {
  std::string id;
  int type;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    clear();
    sg_msg_handle.store(&LogCapture::onMessage);
  }
  ~LogCapture() { sg_msg_handle.store(nullptr); }

  static std::vector<Received> take() {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<Received> out;
    out.swap(store());
    return out;
  }
  // Drains through take(), so messages of other types are lost too, not kept for a later call.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : take())
      if (r.type == PLOM_MSG_LOG) out.push_back(r.text);
    return out;
  }
  static void clear() { take(); }

  static const char* onMessage(const char* id, int type, const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    store().push_back(Received{id ? id : "(null)", type, text ? text : "(null)"});
    return nullptr;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Received>& store() {
    static std::vector<Received> s;
    return s;
  }
};

// "[YYYY-MM-DD HH:MM:SS.ms]" at the start, milliseconds without leading zeros.
inline bool hasStamp(const std::string& line) {
  const char* shape = "[dddd-dd-dd dd:dd:dd.";
  size_t i = 0;
  for (; shape[i]; ++i) {
    if (i >= line.size()) return false;
    char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  size_t digits = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i, ++digits;
  // "5", "45", "120" and a lone "0" pass; "045" does not, because a longer number may not begin
  // with 0.
  if (digits < 1 || digits > 3 || (digits > 1 && line[i - digits] == '0')) return false;
  return i < line.size() && line[i] == ']';
}

// "text" is "head<number>tail": the shape of a line carrying __LINE__.
inline bool matchesWithNumber(const std::string& text, const std::string& head, const std::string& tail) {
  // Requires at least one character for the number and keeps head and tail from overlapping in a
  // short text.
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string mid = text.substr(head.size(), text.size() - head.size() - tail.size());
  return mid.find_first_not_of("0123456789") == std::string::npos;
}

// The message part of a funnel line, after its "[date time.ms]" stamp.
inline std::string afterStamp(const std::string& line) {
  size_t p = line.find(']');
  return p == std::string::npos ? line : line.substr(p + 1);
}
