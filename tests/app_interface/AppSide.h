/*
 * Creating an AppSide points the four global callback handles at its static functions, and
 * destroying it clears them, so its lifetime frames a test. The recorded state is static and
 * shared by all objects: handlers write it under mu(), and getters return copies taken under the
 * same lock. The hook has its own mutex and the pace is an atomic, so neither needs mu().
 */
#pragma once
// The app's side of the callbacks for the service tests: every message goes
// to LogCapture (so the waits of LoopbackStun.h see it), the record questions
// get the answers a test sets, and stream bytes, device data and reports are
// kept per id. A test may hook every message (for calls back into the library).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "app_interface/app_common.h"

// Owns its strings, so it stays valid after the library's report is gone.
struct Report {
  std::string type, status, uniqueId;
  uint64_t dataSize = 0;
  int code = 0;
};

class AppSide {
 public:
  using Hook = std::function<void(const std::string& id, int type, const std::string& text)>;

  AppSide() {
    reset();
    sg_msg_handle.store(&AppSide::onMessage);
    sg_recv_handle.store(&AppSide::onStream);
    sg_device_data_handle.store(&AppSide::onDeviceData);
    sg_reportdata_handle.store(&AppSide::onReport);
  }
  ~AppSide() {
    // The hook goes first, so messages that come during the rest of the teardown find none.
    setHook(nullptr);
    sg_msg_handle.store(nullptr);
    sg_recv_handle.store(nullptr);
    sg_device_data_handle.store(nullptr);
    sg_reportdata_handle.store(nullptr);
    reset();
  }

  // Answers 8000 with "1" and 8001 with `path`; empty: no recording.
  static void record(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu());
    st().recordPath = path;
  }
  // A player that takes the stream at `bytesPerSecond` (0: at once).
  static void pace(uint64_t bytesPerSecond) { paceRef() = bytesPerSecond; }
  static void setHook(Hook h) {
    std::lock_guard<std::mutex> lock(hookMu());
    hook() = std::move(h);
  }
  static std::string streamOf(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu());
    // An id that was never seen gets an empty entry and so reads as "".
    return st().streams[id];
  }
  static size_t pieces(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu());
    return st().pieces[id];
  }
  static std::vector<std::string> deviceData() {
    std::lock_guard<std::mutex> lock(mu());
    return st().deviceData;
  }
  static std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu());
    return st().reports;
  }

  static const char* onMessage(const char* id, int type, const char* text) {
    LogCapture::onMessage(id, type, text);
    Hook h;
    {
      std::lock_guard<std::mutex> lock(hookMu());
      // Copied and then called with no lock held: a hook that calls the library may cause another
      // message, which comes back through here.
      h = hook();
    }
    if (h) h(id ? id : "", type, text ? text : "");
    std::lock_guard<std::mutex> lock(mu());
    if (type == PLOM_MSG_RECORD_ASK) return st().recordPath.empty() ? "0" : "1";
    if (type == PLOM_MSG_RECORD_PATH) {
      // The pointer must outlive the lock and this call, so the text is kept in the state until
      // the next path question or a reset.
      st().answer = st().recordPath;
      return st().answer.c_str();
    }
    return nullptr;
  }

 private:
  struct State {
    std::string recordPath, answer;
    std::map<std::string, std::string> streams;
    std::map<std::string, size_t> pieces;
    std::vector<std::string> deviceData;
    std::vector<Report> reports;
  };
  static std::atomic<uint64_t>& paceRef() {
    static std::atomic<uint64_t> bps{0};
    return bps;
  }
  static void reset() {
    paceRef() = 0;
    std::lock_guard<std::mutex> lock(mu());
    st() = State();
  }
  static void onStream(const char* id, uint8_t* data, size_t len) {
    {
      // The lock ends before the sleep, so tests can read the state while a slow player is being
      // imitated.
      std::lock_guard<std::mutex> lock(mu());
      st().streams[id].append(reinterpret_cast<char*>(data), len);
      ++st().pieces[id];
    }
    // 50000 bytes at 100000 bytes per second sleep 500000 microseconds.
    if (const uint64_t bps = paceRef()) std::this_thread::sleep_for(std::chrono::microseconds(len * 1000000 / bps));
  }
  static char* onDeviceData(const char*, uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mu());
    // Built from pointer and length, so zero bytes within the data are kept.
    st().deviceData.emplace_back(reinterpret_cast<char*>(data), len);
    return nullptr;
  }
  static void onReport(const char*, data_report_t* r) {
    Report x;
    x.type = r->report_type ? r->report_type : "";
    x.status = r->status ? r->status : "";
    x.uniqueId = r->unique_id ? r->unique_id : "";
    x.dataSize = r->data_size;
    x.code = r->err_code;
    std::lock_guard<std::mutex> lock(mu());
    st().reports.push_back(x);
  }
  // Function-local statics need no definition in a source file and are created at first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::mutex& hookMu() {
    static std::mutex m;
    return m;
  }
  static State& st() {
    static State s;
    return s;
  }
  static Hook& hook() {
    static Hook h;
    return h;
  }
};
