#pragma once
// A loopback STUN server for the whole test process, the client
// configuration that names it, and waits on the app's messages. The proxy's
// server list is filled by the first start of a process and kept, so every
// start of one process has to name the same server for detection to work.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "app_interface/app_p2p.h"
#include "app_interface/http-proxy.h"
#include "support/StunServer.h"

inline testpeer::StunServer* sharedStun() {
  static testpeer::StunServer server;
  // Also the relay agent, so that a device process can be reached through it.
  static const bool up = [] {
    testpeer::StunServer::Options o;
    o.relay = true;
    return server.start(o);
  }();
  return up ? &server : nullptr;
}

inline app_config_t stunConfig(const testpeer::StunServer& s) {
  app_config_t c{};
  c.server = "127.0.0.1";
  c.ip = "127.0.0.1";
  c.port = s.port1();
  return c;
}

inline std::vector<std::string> stunList() {
  std::lock_guard<std::mutex> lock(dnsMutex);
  std::vector<std::string> out;
  for (const p2p::net::Address& a : sg_stun_servers) out.push_back(a.toString());
  return out;
}

// Detection can reach `s`: the list is still empty (this start fills it) or
// an earlier start of the process filled it with `s` first.
inline bool listReaches(const testpeer::StunServer& s) {
  std::vector<std::string> list = stunList();
  return list.empty() || list.front() == s.primary();
}

// Takes the captured messages until one of `type` for `id` arrives or
// `timeoutMs` passes; everything taken is appended to `seen`.
inline bool waitForMessage(std::vector<Received>* seen, const std::string& id, int type, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t checked = 0;
  while (true) {
    for (Received& r : LogCapture::take()) seen->push_back(std::move(r));
    for (; checked < seen->size(); ++checked)
      if ((*seen)[checked].type == type && (*seen)[checked].id == id) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::vector<std::string> logLines(const std::vector<Received>& seen) {
  std::vector<std::string> out;
  for (const Received& r : seen)
    if (r.type == PLOM_MSG_LOG) out.push_back(r.text);
  return out;
}

// An app-layer line of client `id` ("[TAG]id##[function][line]:text\n") at
// any level.
inline bool hasClientLine(const std::vector<std::string>& lines, const std::string& id, const std::string& text) {
  for (const std::string& l : lines) {
    std::string m = afterStamp(l);
    if (m.size() < 5 || m[0] != '[' || m[4] != ']') continue;
    const std::string head = m.substr(0, 5) + id + "##[";
    if (m.compare(0, head.size(), head) != 0) continue;
    const size_t colon = m.find("]:", head.size());
    if (colon == std::string::npos) continue;
    const size_t open = m.rfind("][", colon - 1);
    if (open == std::string::npos || open < head.size()) continue;
    const std::string line = m.substr(open + 2, colon - open - 2);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    if (m.compare(colon + 2, std::string::npos, text + "\n") == 0) return true;
  }
  return false;
}

inline std::string dumpLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}
