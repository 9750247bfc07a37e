// Cost and goodput of the wovp transport, measured side by side in one run:
//  - per byte: a transfer over a lossless in-process link against a bare
//    evbuffer copy of the same bytes (Google Benchmark, bytes per second);
//  - (a) goodput on an unlimited link against the design cap of 200
//    datagrams per 5 ms tick;
//  - (b) goodput and resent bytes on 20 Mbit/s links by RTT and loss, and
//    per cell the resent bytes against the bytes the link dropped;
//  - (c) process CPU time per delivered MB against kernel TCP on loopback;
//  - (d) the same over real UDP sockets on loopback, as an app pays for it:
//    sender and receiver on threads of their own, each with its own loop and
//    network state, every datagram through the library's UDP socket, its
//    routing and the transport bus; CPU of both ends per delivered MB against
//    kernel TCP over the same loopback.
//  - (e) wovp against SRT in live mode, the same 1316-byte messages over
//    loopback from an unlimited and from a 20 Mbit/s source: CPU of each end
//    per delivered MB, goodput, wovp/SRT;
//  - (f) (root) goodput of both between two network namespaces at 0, 1 and
//    5% random loss each way.
// --smoke runs everything with tiny sizes in a few seconds (CI).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "../tests/net/wovp/LinkSim.h"
#include "ForkedEnds.h"
#include "framework/Application.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"

using namespace wovptest;
using p2p::net::wovp::Transmission;
namespace wovp = p2p::net::wovp;

namespace {

double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Transfer {
  uint64_t delivered = 0;
  double seconds = 0;
  double cpu = 0;
  uint64_t resent = 0;
  uint64_t sent = 0;
  uint64_t spurious = 0;  // DATA datagrams the receiver already had
  DirectionStats data, feedback;  // the link's a -> b and b -> a
};

// Moves total bytes a -> b, or as many as fit in limit seconds.
// precise: a loop whose timers fire to the microsecond, so the simulated
// link hands over each datagram at its own time rather than in the bursts a
// millisecond timer makes.
Transfer transfer(const LinkParams& p, uint64_t total, double limit, uint64_t seed = 1, bool precise = false) {
  p2p::net::initState();
  event_base* base = nullptr;
  if (precise) {
    event_config* c = event_config_new();
    event_config_set_flag(c, EVENT_BASE_FLAG_PRECISE_TIMER);
    base = event_base_new_with_config(c);
    event_config_free(c);
  } else {
    base = event_base_new();
  }
  Transfer r;
  {
    LinkParams back = p;
    Pair pair(base, p, back, seed);
    Source src(pair.a, total, seed, false);
    Sink sink(pair.b, seed, false);
    src.install();
    sink.install();
    const double c0 = cpuSeconds(), t0 = wovp::clock::seconds();
    pair.connect();
    runUntil(base, [&] { return sink.received() >= total || sink.mismatch(); }, limit);
    r.seconds = wovp::clock::seconds() - t0;
    r.cpu = cpuSeconds() - c0;
    r.delivered = sink.mismatch() ? 0 : sink.received();
    r.resent = p2p::net::kStat->Wovp.resent;
    r.sent = p2p::net::kStat->Wovp.sent;
    r.spurious = p2p::net::kStat->Wovp.spurious;
    r.data = pair.ab().stats();
    r.feedback = pair.ba().stats();
  }
  event_base_free(base);
  p2p::net::destroyState();
  return r;
}

// Kernel TCP over 127.0.0.1 in this process: one writer thread, one reader.
Transfer tcpLoopback(uint64_t total) {
  Transfer r;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    if (ls >= 0) close(ls);
    return r;
  }
  const double c0 = cpuSeconds(), t0 = wovp::clock::seconds();
  std::thread writer([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(s);
      return;
    }
    std::vector<unsigned char> buf(16384, 7);
    uint64_t left = total;
    while (left > 0) {
      ssize_t n = send(s, buf.data(), left < buf.size() ? left : buf.size(), 0);
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    close(s);
  });
  int c = accept(ls, nullptr, nullptr);
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = c >= 0 ? recv(c, buf.data(), buf.size(), 0) : -1;
    if (n <= 0) break;
    r.delivered += static_cast<uint64_t>(n);
  }
  writer.join();
  r.seconds = wovp::clock::seconds() - t0;
  r.cpu = cpuSeconds() - c0;
  if (c >= 0) close(c);
  close(ls);
  return r;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// One end of a transfer over a real UDP socket pair on 127.0.0.1. Each end
// publishes its port, takes the other's, and runs until the receiver has
// everything (or limit seconds). Returns the end's own CPU seconds.
double udpEnd(bool sending, uint64_t total, double limit, std::promise<uint16_t>* mine,
              std::shared_future<uint16_t> theirs, std::atomic<uint64_t>* received, Transfer* stats) {
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  if (!app) return 0;
  p2p::net::initState();
  double cpu = 0;
  {
    p2p::net::UdpSocket* sock = p2p::net::UdpSocket::create();
    p2p::net::Address local;
    local.parseFrom("127.0.0.1:0");
    sock->bind(local);
    sock->incref();
    if (sock->prepare() != 0) {
      mine->set_value(0);
    } else {
      mine->set_value(sock->port());
      const uint16_t other = theirs.get();
      p2p::net::Address peer;
      peer.parseFrom("127.0.0.1:" + std::to_string(other));
      auto* bus = new p2p::net::WOVPBus(sock, peer);
      Transmission* t = Transmission::create();
      t->setBase(p2p::kEngine);
      t->prepare();
      bus->onReceive([t](p2p::net::Bus*, const unsigned char* d, size_t n) { return t->recv(d, n); });
      t->setSendFunc([bus](evbuffer* d) -> int {
        ssize_t r = bus->send(d);
        return r < 0 ? -1 : static_cast<int>(r);
      });
      Source src(t, total, 1, false);
      Sink sink(t, 1, false);
      if (sending)
        src.install();
      else
        sink.install();
      t->sender()->start();
      t->recver()->start();
      const double c0 = threadCpuSeconds();
      runUntil(p2p::kEngine, [&] {
        if (!sending) received->store(sink.received());
        return other == 0 || received->load() >= total;
      }, limit);
      cpu = threadCpuSeconds() - c0;
      if (sending) {
        stats->resent = p2p::net::kStat->Wovp.resent;
        stats->sent = p2p::net::kStat->Wovp.sent;
      }
      delete t;
      delete bus;
    }
    sock->decref();
  }
  p2p::net::destroyState();
  delete app;
  return cpu;
}

Transfer udpTransfer(uint64_t total, double limit) {
  std::promise<uint16_t> portA, portB;
  std::shared_future<uint16_t> a = portA.get_future().share(), b = portB.get_future().share();
  std::atomic<uint64_t> received{0};
  Transfer r;
  double cpuSend = 0, cpuRecv = 0;
  const double t0 = wovp::clock::seconds();
  std::thread sender([&] { cpuSend = udpEnd(true, total, limit, &portA, b, &received, &r); });
  std::thread receiver([&] { cpuRecv = udpEnd(false, total, limit, &portB, a, &received, &r); });
  sender.join();
  receiver.join();
  r.seconds = wovp::clock::seconds() - t0;
  r.cpu = cpuSend + cpuRecv;
  r.delivered = received.load();
  std::printf("    sender %.2f ms/MB, receiver %.2f ms/MB, goodput %.1f MB/s, resent %.2f%% of sent\n",
              r.delivered ? cpuSend * 1000 / (r.delivered / double(1 << 20)) : 0.0,
              r.delivered ? cpuRecv * 1000 / (r.delivered / double(1 << 20)) : 0.0,
              r.seconds > 0 ? r.delivered / r.seconds / (1 << 20) : 0.0, r.sent ? 100.0 * r.resent / r.sent : 0.0);
  return r;
}

LinkParams lossless() {
  LinkParams p;
  p.delay = 0.001;
  return p;
}

void BM_EvbufferCopy(benchmark::State& state) {
  std::vector<unsigned char> chunk(16384, 1);
  evbuffer* a = evbuffer_new();
  evbuffer* b = evbuffer_new();
  std::vector<unsigned char> out(1135);
  for (auto _ : state) {
    // What a datagram's bytes minimally go through: into a buffer, out again.
    evbuffer_add(a, chunk.data(), chunk.size());
    while (evbuffer_get_length(a) > 0) {
      const int n = evbuffer_remove(a, out.data(), out.size());
      evbuffer_add(b, out.data(), static_cast<size_t>(n));
    }
    evbuffer_drain(b, evbuffer_get_length(b));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  evbuffer_free(a);
  evbuffer_free(b);
}
BENCHMARK(BM_EvbufferCopy);

void BM_WovpLossless(benchmark::State& state) {
  const uint64_t total = 32ull << 20;
  double cpu = 0;
  for (auto _ : state) {
    Transfer t = transfer(lossless(), total, 60);
    cpu += t.cpu;
    state.SetIterationTime(t.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["cpu_s_per_MB"] = cpu / (state.iterations() * 32.0);
}
BENCHMARK(BM_WovpLossless)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

const char* name(ends::Kind k) { return k == ends::kWovp ? "wovp" : "SRT"; }

void printEnd(ends::Kind k, const ends::Result& r) {
  std::printf("      %-4s goodput %6.2f Mbit/s, delivered %5.1f%%, sender %6.2f ms/MB, receiver %6.2f ms/MB; resent %.2f%% of"
              " sent %s%s\n",
              name(k), r.goodput() * 8 / 1e6, r.sent ? 100.0 * r.delivered / r.sent : 0.0, r.msPerMB(r.cpuSend),
              r.msPerMB(r.cpuRecv), r.sentUnits ? 100.0 * r.resentUnits / r.sentUnits : 0.0,
              k == ends::kSrt ? "packets" : "bytes",
              k == ends::kSrt ? (", dropped too late " + std::to_string(r.droppedPackets)).c_str() : "");
}

// (e): one source against both transports; false when an end failed.
bool againstSrt(const char* source, double rate, uint64_t messages, double limit, double tick = ends::kTick) {
  ends::Run run;
  run.rate = rate;
  run.tick = tick;
  run.messages = messages;
  run.limit = limit;
  if (rate > 0)
    std::printf("    %s (what is due every %.0f us), %llu messages (%.1f MiB):\n", source, tick * 1e6,
                (unsigned long long)messages, messages * ends::kMsg / double(1 << 20));
  else
    std::printf("    %s, %llu messages (%.1f MiB):\n", source, (unsigned long long)messages,
                messages * ends::kMsg / double(1 << 20));
  run.kind = ends::kWovp;
  const ends::Result w = ends::transfer(run);
  printEnd(ends::kWovp, w);
#ifdef TALVO_BENCH_SRT
  run.kind = ends::kSrt;
  const ends::Result t = ends::transfer(run);
  printEnd(ends::kSrt, t);
  if (!w.ok || !t.ok || !w.delivered || !t.delivered) return false;
  const double ws = w.msPerMB(w.cpuSend), wr = w.msPerMB(w.cpuRecv), ts = t.msPerMB(t.cpuSend), tr = t.msPerMB(t.cpuRecv);
  std::printf("(e) %s: CPU per delivered MB wovp/SRT: sender %.2fx, receiver %.2fx, both ends %.2f / %.2f ms ="
              " ratio %.2fx; goodput ratio %.2fx\n",
              source, ws / ts, wr / tr, ws + wr, ts + tr, (ws + wr) / (ts + tr), w.goodput() / t.goodput());
  return true;
#else
  return w.ok && w.delivered;
#endif
}

// (f): the namespaces, one cell per loss, source and transport.
void inNamespaces(bool smoke) {
  if (geteuid() != 0) {
    std::printf("\n(f) network namespaces: not root: skipped\n");
    return;
  }
  ends::NsPair ns;
  if (!ns.ok()) {
    std::printf("\n(f) network namespaces: could not be set up: skipped\n");
    return;
  }
  const double seconds = smoke ? 0.5 : 4;
  std::printf("\n(f) two network namespaces, a veth pair, random loss by iptables on each side's input;"
              " %.1f s of sending per cell: goodput Mbit/s (delivered %% of what the source handed over)\n",
              seconds);
  std::printf("%-22s", "source / loss");
  const double losses[] = {0, 0.01, 0.05};
  for (double l : losses) std::printf("   %12.0f%% wovp   %12.0f%% SRT", l * 100, l * 100);
  std::printf("\n");
  for (double rate : {0.0, 20e6 / 8}) {
    std::printf("%-22s", rate > 0 ? "20 Mbit/s" : "unlimited");
    for (double l : losses) {
      if (!ns.setLoss(l)) {
        std::printf("  (iptables failed)");
        continue;
      }
      for (ends::Kind k : {ends::kWovp, ends::kSrt}) {
#ifndef TALVO_BENCH_SRT
        if (k == ends::kSrt) {
          std::printf("   %18s", "(no SRT)");
          continue;
        }
#endif
        ends::Run run;
        run.kind = k;
        run.rate = rate;
        run.limit = rate > 0 ? seconds + 1 : seconds;
        run.messages = rate > 0 ? static_cast<uint64_t>(rate * seconds / ends::kMsg) : (1ull << 30) / ends::kMsg;
        const ends::Result r = ends::transfer(ns.run(run));
        // "!": an end failed (its message is above).
        std::printf("   %8.2f (%5.1f%%)%s", r.goodput() * 8 / 1e6,
                    r.sent ? 100.0 * r.delivered / r.sent : 0.0, r.ok ? "" : "!");
        std::fflush(stdout);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --smoke: tiny sizes and short cells, only to show the binary runs and
  // prints its ratios (CI).
  // --udp: block (d) alone (for a profiler); --srt: (e) alone; --netns: (f)
  // alone.
  bool smoke = false, udpOnly = false, srtOnly = false, nsOnly = false;
  for (int i = 1; i < argc;) {
    bool* flag = std::strcmp(argv[i], "--smoke") == 0   ? &smoke
                 : std::strcmp(argv[i], "--udp") == 0   ? &udpOnly
                 : std::strcmp(argv[i], "--srt") == 0   ? &srtOnly
                 : std::strcmp(argv[i], "--netns") == 0 ? &nsOnly
                                                        : nullptr;
    if (!flag) {
      ++i;
      continue;
    }
    *flag = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  const bool one = udpOnly || srtOnly || nsOnly;
  if (!smoke && !one) benchmark::RunSpecifiedBenchmarks();

  const double MB = 1 << 20;
  const uint64_t perByteTotal = smoke ? 4ull << 20 : 64ull << 20;
  const uint64_t bulkTotal = smoke ? 8ull << 20 : 128ull << 20;
  const double cellSeconds = smoke ? 0.15 : 4.0;
  // Per byte: CPU of the whole wovp path (both ends, link included) against
  // a bare evbuffer copy of the same bytes.
  if (!one) {
    const uint64_t total = perByteTotal;
    std::vector<unsigned char> chunk(16384, 1), out(1135);
    evbuffer* a = evbuffer_new();
    evbuffer* b = evbuffer_new();
    const double c0 = cpuSeconds();
    for (uint64_t done = 0; done < total; done += chunk.size()) {
      evbuffer_add(a, chunk.data(), chunk.size());
      while (evbuffer_get_length(a) > 0) {
        const int n = evbuffer_remove(a, out.data(), out.size());
        evbuffer_add(b, out.data(), static_cast<size_t>(n));
      }
      evbuffer_drain(b, evbuffer_get_length(b));
    }
    const double copyCpu = cpuSeconds() - c0;
    evbuffer_free(a);
    evbuffer_free(b);
    Transfer w = transfer(lossless(), total, 60);
    std::printf("\nper byte: wovp %.1f MB/s of CPU, evbuffer copy %.1f MB/s of CPU, ratio %.1fx\n",
                w.delivered / MB / w.cpu, total / MB / copyCpu, (w.cpu / (w.delivered / MB)) / (copyCpu / (total / MB)));
  }
  // (a) the unlimited link against the pacing cap.
  if (!one) {
    const double cap = 200.0 * wovp::kMDU / 0.005;
    Transfer w = transfer(lossless(), bulkTotal, 60);
    const double goodput = w.delivered / w.seconds;
    std::printf("\n(a) unlimited link: goodput %.1f MB/s, design cap %.1f MB/s (200 x %zu B per 5 ms), ratio %.2f\n",
                goodput / MB, cap / MB, wovp::kMDU, goodput / cap);
  }
  // (b) 20 Mbit/s links. Resent bytes (header + payload) against the DATA
  // bytes the link dropped (its queue's tail drops and its random losses):
  // a resend beyond a drop was needless, and so is every DATA the receiver
  // already had (spurious).
  if (!one) {
    std::printf("\n(b) 20 Mbit/s link, 50 ms queue, %.2f s per cell: goodput Mbit/s (link share) / resent bytes %% of sent\n",
                cellSeconds);
    std::printf("%-8s", "RTT\\loss");
    const double losses[] = {0, 0.01, 0.02, 0.05};
    for (double l : losses) std::printf("%22.0f%%", l * 100);
    std::printf("\n");
    std::vector<Transfer> cells;
    for (double rtt : {0.010, 0.050, 0.200}) {
      std::printf("%5.0f ms", rtt * 1000);
      for (double l : losses) {
        LinkParams p;
        p.rate = 20e6 / 8;
        p.queueLimit = static_cast<size_t>(p.rate * 0.05);  // 50 ms of buffer
        p.delay = rtt / 2;
        p.loss = l;
        Transfer w = transfer(p, 1ull << 40, cellSeconds);
        const double mbit = w.delivered * 8 / w.seconds / 1e6;
        std::printf("   %6.2f (%3.0f%%) / %5.2f%%", mbit, mbit / 20 * 100, w.sent ? 100.0 * w.resent / w.sent : 0);
        cells.push_back(w);
      }
      std::printf("\n");
    }
    std::printf("\n(b') per cell: resent bytes / DATA bytes dropped by the link (queue + random) = ratio; spurious DATA;"
                " feedback datagrams dropped\n");
    size_t k = 0;
    for (double rtt : {0.010, 0.050, 0.200}) {
      for (double l : losses) {
        const Transfer& w = cells[k++];
        const uint64_t dropped = w.data.tailDroppedBytes + w.data.lostBytes;
        std::printf("%5.0f ms %2.0f%%: resent %10llu / dropped %10llu (queue %llu, random %llu) = %5.2fx; spurious %6llu;"
                    " feedback dropped %llu of %llu\n",
                    rtt * 1000, l * 100, (unsigned long long)w.resent, (unsigned long long)dropped,
                    (unsigned long long)w.data.tailDroppedBytes, (unsigned long long)w.data.lostBytes,
                    dropped ? static_cast<double>(w.resent) / dropped : (w.resent ? 999.0 : 0.0),
                    (unsigned long long)w.spurious, (unsigned long long)(w.feedback.tailDropped + w.feedback.lost),
                    (unsigned long long)w.feedback.offered);
      }
    }
  }
  // (b'') The lossless cells again with precise timers: how much of the
  // rate rule's overshoot comes from receive-rate samples of datagrams that
  // reached the receiver in one burst.
  if (!one) {
    std::printf("\n(b'') 0%% loss, precise timers: goodput Mbit/s, resent / dropped bytes\n");
    for (double rtt : {0.010, 0.050, 0.200}) {
      LinkParams p;
      p.rate = 20e6 / 8;
      p.queueLimit = static_cast<size_t>(p.rate * 0.05);
      p.delay = rtt / 2;
      Transfer w = transfer(p, 1ull << 40, cellSeconds, 1, true);
      std::printf("%5.0f ms: %6.2f Mbit/s, resent %10llu / dropped %10llu, spurious %llu\n", rtt * 1000,
                  w.delivered * 8 / w.seconds / 1e6, (unsigned long long)w.resent,
                  (unsigned long long)(w.data.tailDroppedBytes + w.data.lostBytes), (unsigned long long)w.spurious);
    }
  }
  // (c) CPU per delivered MB against kernel TCP on loopback.
  if (!one) {
    const uint64_t total = bulkTotal;
    Transfer w = transfer(lossless(), total, 60);
    Transfer t = tcpLoopback(total);
    const double wc = w.cpu / (w.delivered / MB), tc = t.cpu / (t.delivered / MB);
    std::printf("\n(c) CPU per delivered MB: wovp %.2f ms, kernel TCP loopback %.2f ms, ratio %.1fx\n", wc * 1000,
                tc * 1000, wc / tc);
  }
  // (d) over real UDP sockets against kernel TCP, both measured now.
  if (!one || udpOnly) {
    const uint64_t total = smoke ? 8ull << 20 : 64ull << 20;
    std::printf("\n(d) real UDP sockets on loopback, %llu MiB:\n", (unsigned long long)(total >> 20));
    Transfer w = udpTransfer(total, smoke ? 20 : 120);
    Transfer t = tcpLoopback(total);
    if (w.delivered < total) {
      std::printf("(d) wovp delivered %llu of %llu bytes\n", (unsigned long long)w.delivered,
                  (unsigned long long)total);
      benchmark::Shutdown();
      return 1;
    }
    const double wc = w.cpu / (w.delivered / MB), tc = t.cpu / (t.delivered / MB);
    std::printf("(d) CPU per delivered MB: wovp over UDP %.2f ms, kernel TCP loopback %.2f ms, ratio %.1fx\n",
                wc * 1000, tc * 1000, wc / tc);
  }
  // (e) against SRT live, each end in a process of its own.
  if (!one || srtOnly) {
    std::printf("\n(e) wovp against SRT live on loopback, %zu-byte messages, each end a process of its own"
                " (its CPU: the whole process, the transport's own threads included; goodput: from the first"
                " message handed over to the last byte delivered, SRT's latency included)\n", ends::kMsg);
#ifdef TALVO_BENCH_SRT
    std::printf("    %s\n", ends::srtOptions().c_str());
#else
    std::printf("(e) SRT not found: skipped (wovp alone below)\n");
#endif
    const double rate = 20e6 / 8, paced = smoke ? 0.5 : 8;
    const uint64_t pacedMessages = static_cast<uint64_t>(rate * paced / ends::kMsg);
    // The pacing's grain counts: per message, SRT's receiver hands over each
    // packet on a wake-up of its own.
    const bool ok = againstSrt("unlimited source", 0, (smoke ? 2ull << 20 : 64ull << 20) / ends::kMsg, smoke ? 10 : 30) &&
                    againstSrt("20 Mbit/s source in 5 ms chunks", rate, pacedMessages, paced + 5) &&
                    againstSrt("20 Mbit/s source by the message", rate, pacedMessages, paced + 5, ends::kMsg / rate);
    if (!ok) {
      std::printf("(e) an end failed\n");
      benchmark::Shutdown();
      return 1;
    }
  }
  // (f) in network namespaces with loss (root only; not in the smoke run).
  if ((!one && !smoke) || nsOnly) inNamespaces(smoke);
  benchmark::Shutdown();
  return 0;
}
