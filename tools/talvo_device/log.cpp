/*
 * Writes the device's log to standard error, stamping its own lines and the library's with local
 * time and a level. After install() has run, the library's level sinks and line() meet in emit(),
 * while text from the app layer passes through funnel() unstamped. Until then line() works, but
 * drops debug lines.
 */
#include "log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app_interface/app_p2p.h"
#include "framework/logger.h"

namespace talvo_device {
namespace log {
namespace {

// Set by install() and read by line() on whichever thread logs, hence atomic.
std::atomic<bool> debugOn{false};

std::string stamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm local;
  char date[32] = "";
  if (localtime_r(&secs, &local)) std::strftime(date, sizeof(date), "%F %T", &local);
  char out[48];
  // Microseconds are cut to milliseconds and padded to three digits: 45678 gives ".045".
  std::snprintf(out, sizeof(out), "%s.%03ld", date, static_cast<long>(tv.tv_usec / 1000));
  return out;
}

// One write per line, so lines of different threads never interleave.
void emit(const char* level, const char* text) {
  std::string l = "[" + stamp() + "][" + level + "]" + text;
  if (l.empty() || l.back() != '\n') l += '\n';
  std::fputs(l.c_str(), stderr);
}

// The app layer's funnel stamps and tags its lines itself.
const char* funnel(const char* id, int type, const char* text) {
  (void)id;
  if (type == 1001 && text) {
    std::string l = text;
    if (l.empty() || l.back() != '\n') l += '\n';
    std::fputs(l.c_str(), stderr);
  }
  return nullptr;
}

}  // namespace

void install() {
  const char* dbg = std::getenv("TALVO_DEVICE_DEBUG");
  debugOn = dbg && *dbg;
  p2p::logger::Sink debug;
  if (debugOn) {
    debug = [](const char* t) { emit("DBG", t); };
    std::string tags = dbg;
    size_t at = 0;
    // For "http,net" (size 8) the first comma is at 4, so "http" is taken and at becomes 5; then
    // end is 8, "net" is taken and at = 9 ends the loop.
    while (at <= tags.size()) {
      size_t end = tags.find(',', at);
      if (end == std::string::npos) end = tags.size();
      std::string tag = tags.substr(at, end - at);
      // The logger keeps the pointer: only the literals may go in.
      for (const char* known : {"http", "wovp", "net", "object"})
        if (tag == known) p2p::logger::enable(known);
      at = end + 1;
    }
  }
  p2p::logger::set(debug, [](const char* t) { emit("INF", t); }, debug, [](const char* t) { emit("WRN", t); },
                   [](const char* t) { emit("ERR", t); });
  setUserCallbackToPlom(nullptr, &funnel, nullptr);
}

void line(const char* level, const char* fmt, ...) {
  if (std::strcmp(level, "DBG") == 0 && !debugOn) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 2047 characters is cut off, not refused.
  int n = std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  emit(level, (std::string("[device]") + text).c_str());
}

}  // namespace log
}  // namespace talvo_device
