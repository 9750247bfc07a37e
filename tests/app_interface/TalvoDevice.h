#pragma once
// The simulated device (tools/talvo_device) as a child process of a test,
// with the stand-in stream file, its information line, its LAN port and its
// log; and a few helpers the service tests share.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/md5.h>

#include "Threads.h"

inline int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

// Polls `cond` every 20 ms until it holds or `ms` pass.
inline bool eventually(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string md5Hex(const std::string& data) {
  unsigned char d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Bytes that no cipher or off-by-one leaves unchanged: a counter through an
// LCG, with an FLV head so the device serves it as a stream.
inline std::string streamPattern(size_t n, uint32_t seed) {
  std::string s("FLV\x01\x05\x00\x00\x00\x09", 9);
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>(x >> 16));
  }
  s.resize(n);
  return s;
}

class TalvoDevice {
 public:
  struct Options {
    std::string server;  // ip:port of the STUN server
    std::string product = "PRODX1";
    std::string device = "cam-0001";
    size_t streamBytes = 100000;
    uint64_t rate = 0;    // bytes per second, 0: unpaced
    bool lan = true;      // also listen on a LAN port
    bool debug = false;   // the device's debug lines (voice byte counts)
  };

  static std::string path() {
#ifdef TEST_TOOLS_DIR
    return std::string(TEST_TOOLS_DIR) + "/talvo_device/talvo_device";
#else
    return "tools/talvo_device/talvo_device";
#endif
  }

  TalvoDevice() = default;
  TalvoDevice(const TalvoDevice&) = delete;
  TalvoDevice& operator=(const TalvoDevice&) = delete;
  ~TalvoDevice() {
    stop();
    if (!flvPath_.empty()) std::remove(flvPath_.c_str());
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  // True once the device printed its information line (and its LAN port).
  bool start(const Options& o, int timeoutMs = 20000) {
    static int serial = 0;
    const std::string stem = "/tmp/svctest." + std::to_string(getpid()) + "." + std::to_string(++serial);
    flvPath_ = stem + ".flv";
    logPath_ = stem + ".log";
    stream_ = streamPattern(o.streamBytes, static_cast<uint32_t>(serial * 7919));
    {
      std::ofstream f(flvPath_, std::ios::binary);
      f.write(stream_.data(), static_cast<std::streamsize>(stream_.size()));
    }
    std::vector<std::string> args = {path(),          "--server", o.server, "--product", o.product, "--device",
                                      o.device,        "--flv",    flvPath_};
    if (o.lan) args.insert(args.end(), {"--lan-port", "0"});
    if (o.rate) args.insert(args.end(), {"--rate", std::to_string(o.rate)});
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes takes its device with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int err = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      // Nothing of the test (the proxy's listener above all) lives on in the device.
      syscall(SYS_close_range, 3u, ~0u, 0u);
      if (o.debug) setenv("TALVO_DEVICE_DEBUG", "1", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    if (pid_ < 0) return false;
    std::string line;
    if (!readLine(&line, timeoutMs) || line.compare(0, 5, "INFO ") != 0) return false;
    info_ = line.substr(5);
    if (!o.lan) return true;
    return eventually(
        [&] {
          const std::string log = this->log();
          const size_t at = log.find("[device]LAN port ");
          if (at == std::string::npos) return false;
          lanPort_ = static_cast<uint16_t>(std::atoi(log.c_str() + at + 17));
          return lanPort_ != 0;
        },
        timeoutMs);
  }

  // Stops the device process where it stands (it reads and answers nothing)
  // or lets it go on.
  void pause(bool on) {
    if (pid_ > 0) kill(pid_, on ? SIGSTOP : SIGCONT);
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);  // a paused device takes no SIGINT
      kill(pid_, SIGINT);
      int status = 0;
      bool gone = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000);
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Gone at once, as a device that loses its power: nothing is closed in order.
  void crash() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const std::string& info() const { return info_; }
  uint16_t lanPort() const { return lanPort_; }
  const std::string& stream() const { return stream_; }
  std::string log() const { return readWhole(logPath_); }
  // Lines of the log that contain `text`.
  std::vector<std::string> lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string l;
    while (std::getline(in, l))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(const std::string& text) const { return lines(text).size(); }

 private:
  bool readLine(std::string* line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    line->clear();
    while (true) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char c;
      if (read(out_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string flvPath_, logPath_, info_, stream_;
  uint16_t lanPort_ = 0;
};
