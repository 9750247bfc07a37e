/*
 * Keeps the callbacks, log switches and client map that the app layer shares, and turns link
 * events and log lines into calls of the app's message callback. The callbacks are atomics, so a
 * thread may replace one while another is about to call it; each sender loads the pointer once,
 * then tests and calls that copy. Framework log text comes in through the plom_ sinks and passes
 * RKLogMessageFunc, which formats, stamps, escapes and delivers it. Without a callback a log line
 * goes to standard output, while plomSendMessage returns false.
 */
#include "app_interface/app_common.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/logger.h"

std::atomic<plom_recv_handle_t> sg_recv_handle{nullptr};
std::atomic<plom_msg_handle_t> sg_msg_handle{nullptr};
std::atomic<plom_device_data_handle_t> sg_device_data_handle{nullptr};
std::atomic<plom_report_handle_t> sg_reportdata_handle{nullptr};
std::atomic<bool> consoleLogEnable{true};
std::atomic<bool> logFileEnable{true};

std::map<std::string, AppPlomClient*> AppClientMap;
std::mutex mapMutex;

static_assert(sizeof(app_config_t) == 32, "app_config_t layout");
static_assert(offsetof(app_config_t, type) == 24, "app_config_t layout");

extern "C" {

// A null argument keeps the callback set before, so this can replace a callback but not clear it.
// The stores are separate: another thread may briefly see the new recv with the old msg.
void setUserCallbackToPlom(plom_recv_handle_t recv, plom_msg_handle_t msg, plom_device_data_handle_t devdata) {
  if (recv) sg_recv_handle.store(recv);
  if (msg) sg_msg_handle.store(msg);
  if (devdata) sg_device_data_handle.store(devdata);
}

void setContentDetail(const void*, const void*, plom_report_handle_t report) {
  if (report) sg_reportdata_handle.store(report);
}

void setLogEnable(bool console, bool file) {
  consoleLogEnable.store(console);
  logFileEnable.store(file);
}

}  // extern "C"

// Both failure events, -1 and -2, become message 1005, so the app can't tell them apart by type.
int plomEventMessage(int event) {
  switch (event) {
    case PLOM_EVENT_READY: return PLOM_MSG_READY;
    case PLOM_EVENT_FAILED:
    case PLOM_EVENT_TCP_FAILED: return PLOM_MSG_FAILED;
    case PLOM_EVENT_UPLOAD_FAILED: return PLOM_MSG_UPLOAD_FAILED;
    case PLOM_EVENT_NO_RETURN: return PLOM_MSG_NO_RETURN;
    case PLOM_EVENT_END_STREAM: return PLOM_MSG_END_STREAM;
    case PLOM_EVENT_REFUSE: return PLOM_MSG_DEVICE_REFUSE;
    default: return 0;
  }
}

std::string serviceEndPayload(bool complete, int code) {
  // The longest result, "terminated" with code -2147483648, takes 50 characters and the
  // terminator, so nothing is cut.
  char buf[64];
  if (complete)
    std::snprintf(buf, sizeof(buf), "{\"errormsg\":\"complete\", \"errorcode\":%d}", code);
  else
    std::snprintf(buf, sizeof(buf), "{\"errormsg\":\"terminated\", \"errorcode\":%d}", code);
  return buf;
}

std::string plomRedacted(const std::string& text) { return p2p::logger::masked(text); }

std::string modePayload(const char* text) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "{\"mode\":\"%s\"}", text ? text : "");
  return buf;
}

bool plomSendMessage(const char* id, int type, const char* text, std::string* answer) {
  // Cleared before the callback test, so a caller that reuses its string never reads an old answer
  // after false or a null reply.
  if (answer) answer->clear();
  plom_msg_handle_t cb = sg_msg_handle.load();
  if (!cb) return false;
  const char* reply = cb(id ? id : "", type, text ? text : "");
  if (answer && reply) *answer = reply;
  return true;
}

namespace {

thread_local bool tInLogCallback = false;

// Length of the well-formed UTF-8 sequence at p (2 to 4 bytes), or 0.
size_t utf8Sequence(const unsigned char* p) {
  const unsigned char c = p[0];
  size_t n = 0;
  // Narrowed below for four lead bytes: e0 and f0 would otherwise admit overlong forms, ed
  // surrogates, and f4 values above U+10FFFF. So e0 80 80 is refused, while e0 a0 80 passes.
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A terminator fails this test and the loop's, so a sequence cut by the string's end returns 0
  // before anything past it is read.
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  return n;
}

// Copies a message as text: a control byte (but line end and tab) and a byte
// that is not part of UTF-8 text become "\xNN", so that bytes from the
// network or a wrong key never reach the app's log raw.
void copyAsText(const char* in, char* out, size_t cap) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  size_t o = 0;
  while (*p) {
    size_t n = *p < 0x80 ? 1 : utf8Sequence(p);
    const bool control = *p < 0x20 ? *p != '\n' && *p != '\t' : *p == 0x7f;
    if (n == 0 || control) {
      // Leaves room for the terminator and never splits an escape: with cap 10, o = 5 still fits
      // (9 < 10), o = 6 stops.
      if (o + 4 >= cap) break;
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[*p >> 4];
      out[o++] = kHex[*p & 15];
      ++p;
      continue;
    }
    if (o + n >= cap) break;
    for (size_t i = 0; i < n; ++i) out[o++] = static_cast<char>(*p++);
  }
  out[o] = '\0';
}

}  // namespace

void RKLogMessageFunc(const char* format, ...) {
  if (!format) return;
  char message[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  // After a failure the buffer's content can't be relied on. Text over 4095 bytes is merely cut; a
  // character split there comes out as escapes.
  if (n < 0) message[0] = '\0';

  timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm local;
  char date[32] = "";
  if (localtime_r(&secs, &local)) std::strftime(date, sizeof(date), "%F %T", &local);

  char line[4096];
  int stamp = std::snprintf(line, sizeof(line), "[%s.%ld]", date, static_cast<long>(tv.tv_usec / 1000));
  if (stamp < 0 || static_cast<size_t>(stamp) >= sizeof(line)) stamp = 0;
  copyAsText(message, line + stamp, sizeof(line) - static_cast<size_t>(stamp));
  plom_msg_handle_t cb = sg_msg_handle.load();
  // A line the app's log callback causes on its own thread (it called into
  // the library, which logged) would call it again, without end: it goes to
  // standard output instead. Other threads' lines still reach the callback.
  if (cb && !tInLogCallback) {
    tInLogCallback = true;
    cb("", PLOM_MSG_LOG, line);
    tInLogCallback = false;
  } else {
    std::printf("建议配置setUserCallbackToPlom--%s\n", line);
  }
}

// The text goes in as an argument, so a percent sign in it isn't read as a format.
void plom_d(const char* text) { RKLogMessageFunc("[DBG]%s\n", text); }
void plom_i(const char* text) { RKLogMessageFunc("[INF]%s\n", text); }
void plom_w(const char* text) { RKLogMessageFunc("[WRN]%s\n", text); }
void plom_e(const char* text) { RKLogMessageFunc("[ERR]%s\n", text); }

void plomInstallLogSinks() {
  // Read only at this call: switching console logging off later doesn't remove sinks already set.
  if (!consoleLogEnable.load()) return;
  p2p::logger::enable("http");
  p2p::logger::enable("wovp");
  p2p::logger::enable("net");
  p2p::logger::enable("object");
  p2p::logger::set(plom_d, plom_i, p2p::logger::Sink(), plom_w, plom_e);
}
