// Loopback throughput of a TCP receiver that fixes SO_RCVBUF at 1 MiB (as a
// client connection would) against one that Linux autotunes. Setting the
// option stops autotuning and caps the buffer at twice net.core.rmem_max.
#include <benchmark/benchmark.h>

#include "Ratios.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// 64 << 20 is 67,108,864 bytes for each iteration, and the sender's loop stops at exactly this
// count.
constexpr size_t kTotal = 64 << 20;

// Each iteration opens a new connection, so buffer growth from one does not carry over to the
// next; connection setup and the thread's start and join are timed too.
void transfer(bool fixed, benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then writes it into sin, which connect
  // reuses below.
  bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
  listen(l, 1);
  int effective = 0;
  for (auto _ : state) {
    std::thread sender([&] {
      int s = accept(l, nullptr, nullptr);
      std::vector<char> buf(256 << 10, 'x');
      for (size_t sent = 0; sent < kTotal;) {
        ssize_t n = send(s, buf.data(), std::min(buf.size(), kTotal - sent), 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // Closing ends the stream, so the receiver's recv returns 0 and its loop finishes.
      close(s);
    });
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (fixed) {
      int size = 1048576;
      // Must come before connect, because TCP settles its window scale during the handshake.
      setsockopt(c, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    std::vector<char> buf(64 << 10);
    size_t got = 0;
    for (ssize_t n; (n = recv(c, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
    socklen_t olen = sizeof(effective);
    // Read after the data has arrived, so growth by autotuning shows; the last iteration's value
    // is the one reported.
    getsockopt(c, SOL_SOCKET, SO_RCVBUF, &effective, &olen);
    close(c);
    sender.join();
    benchmark::DoNotOptimize(got);
  }
  close(l);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["rcvbuf_KiB"] = effective / 1024.0;
}

void Autotuned(benchmark::State& state) { transfer(false, state); }
void Fixed1MiB(benchmark::State& state) { transfer(true, state); }
// Wall time is used because the receiving thread spends part of the transfer blocked, which its
// CPU time would miss.
BENCHMARK(Autotuned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Fixed1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {{"Fixed1MiB", "Autotuned"}}); }
