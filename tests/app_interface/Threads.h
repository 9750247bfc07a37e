#pragma once
// Threads of this process as /proc/self/task lists them. A thread that
// pthread_join has already seen end may stay listed for a moment while the
// kernel finishes its exit (the join wakes on the cleared thread id, before
// the task is released); such a thread is flagged exiting and not counted.

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

// True when the task is gone or past the start of its exit (PF_EXITING in
// the flags, the ninth field of its stat line).
inline bool taskExiting(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return true;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 7; ++i)
    if (!(fields >> field)) return true;
  constexpr unsigned long kExiting = 0x4;
  return (std::stoul(field) & kExiting) != 0;
}

// Live threads of this process with that name (the library names its own).
inline int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name && !taskExiting(e->d_name)) ++n;
  }
  closedir(d);
  return n;
}
