// Routing cost per received datagram: the socket's per-source radix tries
// against a plain map of prefix lists scanned for the longest match.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "Ratios.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/Bus.h"
#include "net/Socket.h"

using namespace p2p::net;

namespace {

// Does no I/O, so a run measures routing alone. The pointer overload of sendto reports the whole
// datagram as sent, while the evbuffer overload returns 0 and leaves the buffer untouched.
class NullSocket : public Socket {
 public:
  int prepare() override { return 0; }
  ssize_t sendto(evbuffer*, const Address&, u32) override { return 0; }
  ssize_t sendto(const u8*, size_t len, const Address&, u32) override { return static_cast<ssize_t>(len); }
};

class PrefixBus : public Bus {
 public:
  // Registers from feat_, not from the moved-from parameter. remote_ and feat_ must then stay
  // unchanged, because the destructor hands the same pair back to unregist.
  PrefixBus(Socket* s, const Address& remote, std::vector<u8> feat) : Bus(s), feat_(std::move(feat)) {
    remote_ = remote;
    socket_->regist(remote_, feat_.data(), feat_.size(), this);
  }
  ~PrefixBus() override { socket_->unregist(remote_, feat_.data(), feat_.size(), this); }
  // Nearly free on purpose of measurement: it gives the low bit of the length, which is 0 for the
  // 64-byte packets used here.
  int receive(const u8*, size_t len) override { return static_cast<int>(len & 1); }
  std::vector<u8> feat_;
};

Address peer(int i) { return Address::ipv4(htonl(0xC6336400u + static_cast<u32>(i)), htons(static_cast<u16>(4000 + i))); }

// Features shaped like the system's: transport, punch and STUN prefixes.
std::vector<std::vector<u8>> features() {
  // No entry is a prefix of another, so at most one of them matches a given packet.
  return {{0x06, 0xFC, 0x00, 0x50}, {0x06, 0xFC, 0x00, 0x51}, {0x04, 0x01}, {0x04, 0x02},
          {0x01, 0x01},             {0x05},                   {0x07, 0x00, 0x01}};
}

struct Fixture {
  Fixture() {
    sock = new NullSocket();
    sock->incref();
    // Creates 16 * 7 = 112 buses, peer by peer and feature by feature. MapScan walks buses in this
    // same order to build its table, so the two loops must change together.
    for (int p = 0; p < 16; ++p)
      for (auto& f : features()) buses.push_back(new PrefixBus(sock, peer(p), f));
    buses.push_back(new PrefixBus(sock, kEmptyAddr, {0x01, 0x01}));
    for (int i = 0; i < 256; ++i) {
      auto f = features()[static_cast<size_t>(i) % features().size()];
      std::vector<u8> pkt(f);
      // Packet 9 takes feature 9 % 7 = 2, so it is 04 01 followed by 62 bytes of value 9.
      pkt.resize(64, static_cast<u8>(i));
      // Every 16th packet comes from a stranger and falls back to the wildcard.
      if (i % 16 == 15) pkt[0] = 0x01, pkt[1] = 0x01;
      packets.push_back(pkt);
      // Only peers 0 to 15 have buses, so peer(16) is unknown to both tables.
      sources.push_back(i % 16 == 15 ? peer(16) : peer(i % 15));
    }
  }
  ~Fixture() {
    // The buses go first, since each destructor still calls unregist on the socket.
    for (Bus* b : buses) delete b;
    sock->decref();
  }
  NullSocket* sock;
  std::vector<Bus*> buses;
  std::vector<std::vector<u8>> packets;
  std::vector<Address> sources;
};

void Dispatch(benchmark::State& state) {
  Fixture fx;
  Address dst;
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = fx.packets[i & 255];
    benchmark::DoNotOptimize(fx.sock->dispatch(p.data(), static_cast<ssize_t>(p.size()), fx.sources[i & 255], dst, 60));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void MapScan(benchmark::State& state) {
  Fixture fx;
  std::map<Address, std::vector<std::pair<std::vector<u8>, Bus*>>> table;
  size_t k = 0;
  for (int p = 0; p < 16; ++p)
    for (auto& f : features()) table[peer(p)].push_back({f, fx.buses[k++]});
  // k has reached 112 here, the index of the wildcard bus that the fixture appended last.
  table[kEmptyAddr].push_back({{0x01, 0x01}, fx.buses[k]});
  auto longest = [](const std::vector<std::pair<std::vector<u8>, Bus*>>& list, const u8* d, size_t n) {
    Bus* best = nullptr;
    size_t bestLen = 0;
    // The length test comes before memcmp and keeps the comparison inside the packet. Among
    // equally long matches the first one stays.
    for (auto& e : list)
      if (e.first.size() <= n && e.first.size() > bestLen && std::memcmp(e.first.data(), d, e.first.size()) == 0) {
        best = e.second;
        bestLen = e.first.size();
      }
    return best;
  };
  Address dst, rsp, in;
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = fx.packets[i & 255];
    Bus* b = nullptr;
    auto it = table.find(fx.sources[i & 255]);
    if (it != table.end()) b = longest(it->second, p.data(), p.size());
    // Also reached when the source is known but none of its prefixes match. The wildcard key
    // already exists, so operator[] inserts nothing.
    if (!b) b = longest(table[kEmptyAddr], p.data(), p.size());
    // The same per-packet bookkeeping the socket does for the bus.
    rsp = fx.sources[i & 255];
    in = dst;
    benchmark::DoNotOptimize(&rsp);
    benchmark::DoNotOptimize(&in);
    benchmark::DoNotOptimize(b ? b->receive(p.data(), p.size()) : 0);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Dispatch);
BENCHMARK(MapScan);

}  // namespace

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {{"Dispatch", "MapScan"}}); }
