// NAT classification against real Linux NATs: the STUN server, a router and
// the client each live in a network namespace the test creates (root only).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Coturn.h"
#include "DetectorFixture.h"
#include "support/StunServer.h"

using namespace stuntest;
using testpeer::StunServer;

namespace {

// srv (198.18.1.1 and .2) -- rtr (198.18.1.254 | 10.77.0.1) -- cli (10.77.0.2)
class NatLab {
 public:
  explicit NatLab(const std::string& nat) {
    // The process id in the names keeps test processes that run at the same time from colliding.
    const std::string tag = std::to_string(getpid());
    srv = "stun" + tag + "s";
    rtr = "stun" + tag + "r";
    cli = "stun" + tag + "c";
    std::vector<std::string> cmds = {
        "ip netns add " + srv,
        "ip netns add " + rtr,
        "ip netns add " + cli,
        "ip -n " + srv + " link set lo up",
        "ip -n " + rtr + " link set lo up",
        "ip -n " + cli + " link set lo up",
        "ip -n " + rtr + " link add pub type veth peer name wan netns " + srv,
        "ip -n " + rtr + " link add lan type veth peer name eth0 netns " + cli,
        "ip -n " + srv + " addr add 198.18.1.1/24 dev wan",
        "ip -n " + srv + " addr add 198.18.1.2/24 dev wan",
        "ip -n " + srv + " link set wan up",
        "ip -n " + srv + " route add 10.77.0.0/24 via 198.18.1.254",
        "ip -n " + rtr + " addr add 198.18.1.254/24 dev pub",
        "ip -n " + rtr + " addr add 10.77.0.1/24 dev lan",
        "ip -n " + rtr + " link set pub up",
        "ip -n " + rtr + " link set lan up",
        "ip netns exec " + rtr + " sysctl -q -w net.ipv4.ip_forward=1",
        "ip -n " + cli + " addr add 10.77.0.2/24 dev eth0",
        "ip -n " + cli + " link set eth0 up",
        "ip -n " + cli + " route add default via 10.77.0.1",
    };
    // All rules go into the router, and -w waits for the iptables lock instead of failing. A name
    // that matches no branch, such as "none", leaves plain routing.
    const std::string ipt = "ip netns exec " + rtr + " iptables -w ";
    if (nat == "port-restricted") {
      cmds.push_back(ipt + "-t nat -A POSTROUTING -o pub -j MASQUERADE");
      // A packet from an address the client has not sent to matches no mapping and ends up at the
      // router itself. Dropping it there keeps it from leaving a conntrack entry that would clash
      // with the client's later send to that same address and force another source port.
      cmds.push_back(ipt + "-A INPUT -i pub -p udp -m conntrack --ctstate NEW -j DROP");
    } else if (nat == "symmetric") {
      // Each new flow gets a random source port, so two destinations see two different mappings of
      // one client socket.
      cmds.push_back(ipt + "-t nat -A POSTROUTING -o pub -j MASQUERADE --random-fully");
    } else if (nat == "full-cone") {
      // A second public address stands for the client alone: SNAT keeps the port on the way out,
      // and DNAT lets in packets from any sender. The address must be on pub so that the router
      // answers ARP for it.
      cmds.push_back("ip -n " + rtr + " addr add 198.18.1.100/24 dev pub");
      cmds.push_back(ipt + "-t nat -A POSTROUTING -s 10.77.0.2 -o pub -j SNAT --to-source 198.18.1.100");
      cmds.push_back(ipt + "-t nat -A PREROUTING -i pub -d 198.18.1.100 -j DNAT --to-destination 10.77.0.2");
    } else if (nat == "udp-blocked") {
      // The router forwards no UDP in either direction, so the detector hears only silence.
      cmds.push_back(ipt + "-A FORWARD -p udp -j DROP");
    }
    for (const std::string& c : cmds) {
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) {
        // Returning instead of throwing means the destructor still runs and removes the namespaces
        // made so far.
        failed = c;
        return;
      }
    }
  }
  ~NatLab() {
    // Results are ignored, since after a failed build some of the names may not exist. Deleting a
    // namespace also takes its veth ends with it.
    for (const std::string& ns : {cli, rtr, srv}) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }

  std::string srv, rtr, cli;
  std::string failed;  // the command that failed, if any
};

// Values copied out of the detector while it still exists; the test checks them after the thread,
// the detector and the socket are gone.
struct Outcome {
  bool entered = false;  // the thread got into the client namespace
  bool finished = false;
  std::string events;
  // Stays -1 if the detection never ran, a value no row of the table expects.
  int netType = -1;
  Address mapped;
  Address inner;
  int step = 0;
};

// Runs a full test on a thread of its own inside the client namespace.
Outcome detectIn(const std::string& ns, const std::vector<Address>& servers, int retries) {
  Outcome out;
  // setns changes only the calling thread, so the test's main thread keeps its own namespace. The
  // join below makes it valid to capture out by reference and to read it afterwards.
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    out.entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (!out.entered) return;
    Loop loop;
    // Opened after setns, because a socket belongs to the namespace its thread is in when it is
    // created.
    p2p::net::UdpSocket* sock = openUdp("0.0.0.0:0");
    {
      // The inner scope destroys the detector before the socket's reference is dropped below.
      DetectorRun r(sock);
      r.det->setMode(Detector::kFullTest);
      r.det->setRetryTimes(retries);
      r.det->setServers(servers);
      r.det->start();
      out.finished = loop.runUntil(
          [&] {
            // Success alone does not end the wait: the detector must also have reached
            // ALIVE_SENSOR or set the 0x40 bit, which is the result when UDP is blocked. An error
            // ends it at once.
            return r.saw("error") || (r.saw("success") && (r.det->sensor() == p2p::net::stun::ALIVE_SENSOR ||
                                                           (r.det->netType() & 0x40)));
          },
          40);
      out.events = r.joined();
      out.netType = r.det->netType();
      out.mapped = r.det->mapAddr();
      out.inner = r.det->innerAddr();
      out.step = r.det->step();
    }
    sock->decref();
  });
  t.join();
  return out;
}

struct NatCase {
  const char* name;
  const char* nat;
  int netType;
  // What toNatType makes of the netType byte. Several bytes can share one type: 0x00 and 0x20 both
  // give FullCone.
  p2p::net::NatType_ type;
  const char* mappedIp;  // nullptr: no mapping (blocked)
  bool portKept;         // the NAT keeps the client's port
  bool coturn = false;   // coturn instead of the test server
};

// gtest finds this by argument lookup and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const NatCase& c, std::ostream* os) { *os << c.name; }

class StunNat : public ::testing::TestWithParam<NatCase> {};

TEST_P(StunNat, Classifies) {
  if (geteuid() != 0) GTEST_SKIP() << "NAT emulation needs root (network namespaces and iptables)";
  const NatCase& c = GetParam();
  // Declared before both servers and so destroyed after them: the namespace outlives the objects
  // that work in it.
  NatLab lab(c.nat);
  ASSERT_EQ("", lab.failed) << "building the namespaces failed";
  StunServer server;
  Coturn coturn;
  std::string primary;
  if (c.coturn) {
    if (!haveTurnserver()) GTEST_SKIP() << "coturn's turnserver is not installed";
    ASSERT_TRUE(coturn.start("198.18.1.1", "198.18.1.2", lab.srv)) << "turnserver did not answer";
    primary = coturn.primary();
  } else {
    StunServer::Options o;
    // Both addresses are on the server's wan interface. Two are needed for answers that come from
    // a changed IP.
    o.ip1 = "198.18.1.1";
    o.ip2 = "198.18.1.2";
    o.netns = lab.srv;
    o.extra = {"--no-tcp"};
    ASSERT_TRUE(server.start(o));
    primary = server.primary();
  }

  // Three sends per test keep the silent cases short.
  const Outcome out = detectIn(lab.cli, {addr(primary)}, 3);
  // These two are ASSERTs because the other fields mean nothing if the detection did not run to
  // its end.
  ASSERT_TRUE(out.entered) << "could not enter " << lab.cli;
  ASSERT_TRUE(out.finished) << out.events;
  // The blocked row expects the same events: silence ends in success too, and only netType and the
  // unset mapped address tell it apart.
  EXPECT_EQ("mapped,success", out.events);
  EXPECT_EQ(c.netType, out.netType) << std::hex << out.netType;
  EXPECT_EQ(c.type, p2p::net::toNatType(uint8_t(out.netType)));
  if (!c.mappedIp) {
    EXPECT_FALSE(out.mapped.isValid());
    return;
  }
  EXPECT_EQ("10.77.0.2", out.inner.toString().substr(0, out.inner.toString().find(':')));
  // The port 1 only completes the text for the parser; the comparison is by IP.
  Address ip = addr(std::string(c.mappedIp) + ":1");
  EXPECT_TRUE(out.mapped.areSameIP(ip)) << out.mapped.toString();
  // Rows with a random port skip this check and do not demand a difference, as a random port could
  // happen to be the same.
  if (c.portKept) {
    EXPECT_EQ(out.inner.port(), out.mapped.port()) << out.mapped.toString();
  }
}

// Without NAT the mapped address is the client's own 10.77.0.2. The coturn rows repeat three NATs
// with the same expected values, so the result can't depend on the test server. The names become
// part of the gtest names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, StunNat,
    ::testing::Values(NatCase{"NoNat", "none", 0x00, p2p::net::FullCone, "10.77.0.2", true},
                      NatCase{"FullCone", "full-cone", 0x20, p2p::net::FullCone, "198.18.1.100", true},
                      NatCase{"PortRestricted", "port-restricted", 0x26, p2p::net::PortRestrictedCone, "198.18.1.254",
                              true},
                      // Law goes where Symmetric went, so its mapping repeats: regular steps.
                      NatCase{"Symmetric", "symmetric", 0x32, p2p::net::Symmetric, "198.18.1.254", false},
                      NatCase{"UdpBlocked", "udp-blocked", 0x40, p2p::net::Blocked, nullptr, false},
                      NatCase{"FullConeCoturn", "full-cone", 0x20, p2p::net::FullCone, "198.18.1.100", true, true},
                      NatCase{"PortRestrictedCoturn", "port-restricted", 0x26, p2p::net::PortRestrictedCone,
                              "198.18.1.254", true, true},
                      NatCase{"SymmetricCoturn", "symmetric", 0x32, p2p::net::Symmetric, "198.18.1.254", false,
                              true}),
    [](const ::testing::TestParamInfo<NatCase>& i) { return std::string(i.param.name); });

}  // namespace
