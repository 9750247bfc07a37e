#pragma once
// A line of network namespaces made by the test: client, routers, target.
// Link k joins node k and node k+1; its subnet is 10.77.k.0/24 when the
// router at its right end should look private, 11.77.k.0/24 when public
// (inside the namespaces only). The left end is .1, the right end .2, so
// router i answers from x.77.(i-1).2.

#include <functional>
#include <string>
#include <vector>

namespace tracert_test {

struct Hop {
  bool publicAddr = false;
  bool silent = false;  // drops its own time-exceeded answers
};

class NetnsChain {
 public:
  static bool isRoot();

  // pingGroup: the client's net.ipv4.ping_group_range ("0 0" lets root make
  // echo sockets, "1 0" forbids everyone).
  NetnsChain(std::vector<Hop> routers, const char* pingGroup = "0 0");
  ~NetnsChain();
  NetnsChain(const NetnsChain&) = delete;
  NetnsChain& operator=(const NetnsChain&) = delete;

  bool ok() const { return ok_; }
  std::string routerAddr(size_t i) const;  // 1-based, the address it answers from
  std::string targetAddr() const;

  // Runs fn on a thread that has entered the client namespace, and joins it.
  bool runInClient(const std::function<void()>& fn) const;

 private:
  std::string ns(size_t node) const;
  std::string subnet(size_t link) const;
  bool sh(const std::string& cmd) const;

  std::vector<Hop> routers_;
  std::string prefix_;
  size_t nodes_ = 0;
  bool ok_ = false;
};

}  // namespace tracert_test
