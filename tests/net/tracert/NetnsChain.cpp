/*
 * Builds a line of network namespaces joined by veth pairs: the client is node 0, the target the
 * last node, the routers lie between. The constructor runs shell commands in order and returns at
 * the first required one that fails, so ok_ must be checked before the chain is used. Names and
 * addresses are derived from indices, which keeps the setup and the address getters in step.
 * runInClient runs code on a thread moved into node 0, and the destructor deletes the namespaces.
 */
#include "net/tracert/NetnsChain.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tracert_test {

namespace {
// Tells apart the chains of one process; the process id in the prefix tells apart processes.
std::atomic<int> gSerial{0};
}

bool NetnsChain::isRoot() { return ::geteuid() == 0; }

std::string NetnsChain::ns(size_t node) const { return prefix_ + std::to_string(node); }

std::string NetnsChain::subnet(size_t link) const {
  // Link k joins nodes k and k + 1, so routers_[k] is the router at its far end. With one router,
  // link 1 leads to the target: 11.77.1.
  bool pub = link < routers_.size() ? routers_[link].publicAddr : true;  // the target looks public
  return std::string(pub ? "11.77." : "10.77.") + std::to_string(link) + ".";
}

bool NetnsChain::sh(const std::string& cmd) const {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Counts from 1, as node 0 is the client; 0 would wrap around. Gives the router's side facing the
// client.
std::string NetnsChain::routerAddr(size_t i) const { return subnet(i - 1) + "2"; }

std::string NetnsChain::targetAddr() const { return subnet(routers_.size()) + "2"; }

NetnsChain::NetnsChain(std::vector<Hop> routers, const char* pingGroup) : routers_(std::move(routers)) {
  prefix_ = "p2ptr" + std::to_string(::getpid()) + "x" + std::to_string(gSerial++) + "n";
  // Set before the first command, so the destructor cleans up after an early return too.
  nodes_ = routers_.size() + 2;
  const size_t target = nodes_ - 1;
  for (size_t n = 0; n < nodes_; ++n)
    if (!sh("ip netns add " + ns(n))) return;
  for (size_t k = 0; k + 1 < nodes_; ++k) {
    std::string a = "v" + std::to_string(k) + "r", b = "v" + std::to_string(k) + "l";
    if (!sh("ip link add " + a + " netns " + ns(k) + " type veth peer name " + b + " netns " + ns(k + 1))) return;
    if (!sh("ip -n " + ns(k) + " addr add " + subnet(k) + "1/24 dev " + a)) return;
    if (!sh("ip -n " + ns(k + 1) + " addr add " + subnet(k) + "2/24 dev " + b)) return;
    if (!sh("ip -n " + ns(k) + " link set " + a + " up")) return;
    if (!sh("ip -n " + ns(k + 1) + " link set " + b + " up")) return;
  }
  for (size_t n = 0; n < nodes_; ++n) {
    sh("ip -n " + ns(n) + " link set lo up");
    if (n < target && !sh("ip -n " + ns(n) + " route add default via " + subnet(n) + "2")) return;
    if (n == target && !sh("ip -n " + ns(n) + " route add default via " + subnet(n - 1) + "1")) return;
    if (n == 0 || n == target) continue;
    const std::string exec = "ip netns exec " + ns(n) + " ";
    if (!sh(exec + "sysctl -w net.ipv4.ip_forward=1")) return;
    sh(exec + "sysctl -w net.ipv4.icmp_ratelimit=0");
    // The default route leads towards the target, so links further back need their own routes.
    // Link n - 1 is attached directly and is left out.
    for (size_t k = 0; k + 1 < n; ++k)
      if (!sh("ip -n " + ns(n) + " route add " + subnet(k) + "0/24 via " + subnet(n - 1) + "1")) return;
    // Only the router's own time-exceeded messages are dropped; it goes on forwarding.
    if (routers_[n - 1].silent && !sh(exec + "iptables -A OUTPUT -p icmp --icmp-type time-exceeded -j DROP")) return;
  }
  if (!sh("ip netns exec " + ns(0) + " sysctl -w net.ipv4.ping_group_range='" + pingGroup + "'")) return;
  ok_ = true;
}

NetnsChain::~NetnsChain() {
  // Deleting a namespace removes its end of every veth pair.
  for (size_t n = 0; n < nodes_; ++n) sh("ip netns del " + ns(n));
}

bool NetnsChain::runInClient(const std::function<void()>& fn) const {
  bool entered = false;
  std::string path = "/var/run/netns/" + ns(0);
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // setns moves only this thread; the test's other threads stay put.
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace tracert_test
