/*
 * Launches a coturn process for a test and removes it afterwards. start() makes a scratch
 * directory, settles on a port, forks the server and polls it with binding requests until one is
 * answered; the primary and alternate addresses are built from the port it settled on. The
 * destructor stops the process first and then deletes the directory, so a start() that gave up
 * halfway is cleaned up as well.
 */
#pragma once
// coturn as an outside STUN server: started with an empty configuration file,
// two listening IPs and no TLS, DTLS or CLI, on loopback or inside a network
// namespace. Its alternate address is the other IP with the next port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace stuntest {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

inline bool haveTurnserver() { return access(kTurnserver, X_OK) == 0; }

// True when UDP and TCP `port` are free on both IPs.
inline bool portFree(const std::string& ip1, const std::string& ip2, int port) {
  for (const std::string& ip : {ip1, ip2}) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = socket(AF_INET, type, 0);
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
      // Binding is the test itself: it fails if another socket holds the port on this IP. The
      // descriptor is closed either way, so the port is free again for the server.
      const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

// Answers a classic binding request within 200 ms.
inline bool answers(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  // A bare 20-byte header: type 0x0001 (binding request), length 0 and a 16-byte transaction id.
  // The id does not start with the magic cookie 0x2112A442, which makes the request a classic one.
  const uint8_t req[20] = {0, 1, 0, 0, 0x12, 0x21, 0x34, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  timeval tv = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[1500];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // 0x0101 is a binding success response; a timeout gives n = -1 and counts as no answer.
  return n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
}

// Runs fn on a thread inside network namespace ns ("" = this one).
template <class F>
void inNamespace(const std::string& ns, F fn) {
  if (ns.empty()) {
    fn();
    return;
  }
  // setns moves only the calling thread, so a short-lived thread keeps the caller in its own
  // namespace. If the namespace cannot be opened or entered, fn is not run.
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool in = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (in) fn();
  });
  t.join();
}

class Coturn {
 public:
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Allows about 2 s (100 polls of 20 ms) for a clean exit. Once the child is reaped here, the
      // next waitpid returns -1, not 0, and SIGKILL is skipped.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Within 5 s; in a namespace of its own, port 3478 is taken as free.
  bool start(const std::string& ip1 = "127.0.0.1", const std::string& ip2 = "127.0.0.2",
             const std::string& netns = "") {
    ip1_ = ip1;
    ip2_ = ip2;
    char tmpl[] = "/tmp/stun-coturn-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    const std::string conf = dir_ + "/empty.conf";
    std::ofstream(conf.c_str()).close();
    if (!netns.empty()) port_ = 3478;
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      // Even ports from 20000 to 49998, so that p + 1, the alternate port, stays below 50000.
      const int p = 20000 + 2 * (std::rand() % 15000);
      if (portFree(ip1, ip2, p) && portFree(ip1, ip2, p + 1)) port_ = p;
    }
    if (port_ == 0) return false;
    const std::string port = std::to_string(port_);
    const std::string pidfile = dir_ + "/turnserver.pid";
    const std::string log = dir_ + "/turnserver.log";
    const std::string db = dir_ + "/turndb";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const char* args[] = {kTurnserver, "-c", conf.c_str(), "--listening-ip", ip1.c_str(), "--listening-ip",
                            ip2.c_str(), "--listening-port", port.c_str(), "--no-tls", "--no-dtls", "--no-cli",
                            "--pidfile", pidfile.c_str(), "--log-file", log.c_str(), "--db", db.c_str(), nullptr};
      if (!netns.empty()) {
        const int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      }
      execv(kTurnserver, const_cast<char* const*>(args));
      // _exit leaves the forked copy without running the test process's exit handlers or flushing
      // its stdio buffers.
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      inNamespace(netns, [&] { up = answers(ip1_, port_); });
      if (!up) usleep(100000);
    }
    return up;
  }

  std::string primary() const { return ip1_ + ":" + std::to_string(port_); }
  std::string alternate() const { return ip2_ + ":" + std::to_string(port_ + 1); }

 private:
  // Stays -1 until fork; the destructor signals only a positive pid, since kill(-1) would reach
  // every process it may signal.
  pid_t pid_ = -1;
  // 0 means no port chosen yet, which keeps the search in start() going.
  int port_ = 0;
  std::string ip1_, ip2_;
  std::string dir_;
};

}  // namespace stuntest
