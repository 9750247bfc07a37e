/*
 * Forks a python3 STUN server with its stdin and stdout on pipes and gives a test a line-based
 * command channel to it. start() launches the child and takes both ports from its READY line.
 * After that command() writes one line and waits for one reply, and the mode, set and counting
 * calls build a command and parse that reply. Launch and replies both go through readLine(), which
 * keeps bytes past a newline in buf_ for the next call. These calls block the test's thread up to
 * a time limit. stop(), which the destructor also runs, ends and reaps the child.
 */
#pragma once
// Runs tools/stun_server (python3) as a child process and talks to it over
// its stdin/stdout: start, switch modes, read request counts, stop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testpeer {

class StunServer {
 public:
  struct Options {
    std::string ip1 = "127.0.0.1";
    std::string ip2 = "127.0.0.2";
    std::string mode = "normal";
    std::string netns;  // run inside this network namespace
    bool relay = false;  // also be the peers' relay agent
    std::vector<std::string> extra;
  };

  static std::string scriptPath() {
#ifdef TEST_TOOLS_DIR
    return std::string(TEST_TOOLS_DIR) + "/stun_server/stun_server.py";
#else
    return "tools/stun_server/stun_server.py";
#endif
  }

  StunServer() = default;
  // Not copyable, since a copy would close the same pipe ends and wait for the same child again.
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;
  ~StunServer() { stop(); }

  // True once the server printed its READY line (within 10 s).
  bool start(const Options& opt) {
    opt_ = opt;
    signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    std::vector<std::string> args;
    if (!opt.netns.empty()) args = {"ip", "netns", "exec", opt.netns};
    std::vector<std::string> own = {"python3", scriptPath(), "--ip", opt.ip1, "--ip", opt.ip2, "--mode", opt.mode};
    args.insert(args.end(), own.begin(), own.end());
    if (opt.relay) args.push_back("--relay");
    args.insert(args.end(), opt.extra.begin(), opt.extra.end());
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      // argv points into the strings of args, so args must stay unchanged until execvp has run.
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached when execvp fails. _exit skips the exit handlers and stdio buffers inherited from
      // the test process. The child's end of the pipe closes with it, so start() sees end of file
      // and need not wait out its 10 s.
      _exit(127);
    }
    // The parent drops the child's ends. If it kept out[1] open, read() would not report end of
    // file after the child's death.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // Keeps programs executed later, such as a second server, from inheriting these ends. An
    // inherited write end would hold this server's stdin open after stop() closed it.
    fcntl(toChild_, F_SETFD, FD_CLOEXEC);
    fcntl(fromChild_, F_SETFD, FD_CLOEXEC);
    std::string line;
    if (!readLine(&line, 10000) || line.rfind("READY ", 0) != 0) return false;
    // {"ips": [..], "ports": [p1, p2]}
    const size_t at = line.find("\"ports\": [");
    if (at == std::string::npos) return false;
    // The searched text is 10 characters long, so p is at the first digit. With "3478, 3479]" the
    // first strtol stops at the comma, end + 1 steps over it, and the second skips the space and
    // reads 3479.
    const char* p = line.c_str() + at + 10;
    char* end = nullptr;
    port1_ = int(std::strtol(p, &end, 10));
    port2_ = int(std::strtol(end + 1, nullptr, 10));
    return port1_ > 0 && port2_ > 0;
  }

  void stop() {
    // Closing stdin gives the child end of file. It then has about 2 s (100 waits of 20 ms) to
    // exit before SIGKILL.
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      // Zero means the child still runs. If the loop above already reaped it, this call returns -1
      // and nothing is killed.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
  }

  // Sends one command line; returns the reply line ("" on time-out).
  std::string command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (toChild_ < 0 || write(toChild_, line.data(), line.size()) != ssize_t(line.size())) return "";
    std::string reply;
    return readLine(&reply, 5000) ? reply : "";
  }
  bool mode(const std::string& m) { return command("mode " + m) == "OK"; }
  bool set(const std::string& key, const std::string& value) { return command("set " + key + " " + value) == "OK"; }

  // Requests seen on ip:port over "udp" or "tcp"; with `change` >= 0 only
  // those with that CHANGE-REQUEST value.
  int requests(const std::string& ip, int port, const char* proto = "udp", int change = -1) {
    std::string cmd = "count " + ip + ":" + std::to_string(port) + " " + proto;
    if (change >= 0) cmd += " " + std::to_string(change);
    const std::string reply = command(cmd);
    // "COUNT 3" gives 3. A time-out or a different reply gives -1, so a failed query can't pass
    // for a count of zero.
    return reply.rfind("COUNT ", 0) == 0 ? std::atoi(reply.c_str() + 6) : -1;
  }
  // Distinct transaction ids seen there.
  int ids(const std::string& ip, int port, const char* proto = "udp") {
    const std::string reply = command("ids " + ip + ":" + std::to_string(port) + " " + proto);
    return reply.rfind("IDS ", 0) == 0 ? std::atoi(reply.c_str() + 4) : -1;
  }

  // What the relay did since start or the last "reset"; all -1 when the
  // server does not answer.
  struct RelayCounters {
    long datagrams = -1;
    long bytes = -1;
    long dropped = -1;
  };
  RelayCounters relayCounters() {
    RelayCounters c;
    const std::string reply = command("stats");
    const size_t at = reply.find("\"relay\": {");
    if (reply.rfind("STATS ", 0) != 0 || at == std::string::npos) return c;
    // Cut down to the relay object, so that a field of the same name elsewhere in the reply isn't
    // picked up.
    const std::string relay = reply.substr(at, reply.find('}', at) - at);
    auto field = [&relay](const char* name) {
      const size_t f = relay.find(std::string("\"") + name + "\": ");
      // The 4 covers the two quotes, the colon and the space around the name. A missing field
      // gives -1 for that counter alone.
      return f == std::string::npos ? -1L : std::strtol(relay.c_str() + f + std::strlen(name) + 4, nullptr, 10);
    };
    c.datagrams = field("datagrams");
    c.bytes = field("bytes");
    c.dropped = field("dropped");
    return c;
  }

  int port1() const { return port1_; }
  int port2() const { return port2_; }
  const std::string& ip1() const { return opt_.ip1; }
  const std::string& ip2() const { return opt_.ip2; }
  std::string primary() const { return opt_.ip1 + ":" + std::to_string(port1_); }
  std::string alternate() const { return opt_.ip2 + ":" + std::to_string(port2_); }

 private:
  bool readLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        // One read may bring several lines; the rest stays for the next call, which looks here
        // before it polls.
        buf_.erase(0, nl + 1);
        return true;
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now())
                               .count());
      if (left <= 0) return false;
      pollfd pfd = {fromChild_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the deadline decides whether
      // to go on.
      if (poll(&pfd, 1, left) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }

  Options opt_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int port1_ = 0;
  int port2_ = 0;
  std::string buf_;
};

}  // namespace testpeer
