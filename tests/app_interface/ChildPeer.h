#pragma once
// A helper process for tests: spawned with its standard output on a pipe,
// it prints "PORT n" first; further lines can be read as it prints them.
// Ended (SIGTERM) and reaped with the object.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

class ChildPeer {
 public:
  explicit ChildPeer(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // Kept open: a peer that logs on stdout must not meet a closed pipe.
    out_ = fdopen(fds[0], "r");
    char line[64] = "";
    if (out_ && std::fgets(line, sizeof(line), out_)) std::sscanf(line, "PORT %d", &port_);
  }
  ~ChildPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  int port() const { return port_; }

  // The next line it printed (without its end), or "" when none came in time.
  std::string readLine(int timeoutMs) {
    if (!out_) return "";
    pollfd p{fileno(out_), POLLIN, 0};
    // stdio may hold a line already; otherwise wait for the pipe.
    if (!hasBuffered() && poll(&p, 1, timeoutMs) <= 0) return "";
    char line[512];
    if (!std::fgets(line, sizeof(line), out_)) return "";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  bool hasBuffered() const {
#if defined(__GLIBC__)
    return out_->_IO_read_ptr < out_->_IO_read_end;
#else
    return false;
#endif
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};
