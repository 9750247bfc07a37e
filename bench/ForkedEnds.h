#pragma once
// A sender and a receiver, each in a process of its own, moving the same
// 1316-byte messages over real UDP: wovp through the library's socket,
// routing and transport bus, or SRT in live mode. A process per end is what
// lets an end's CPU be told apart: SRT works in threads of its own, so the
// end's bill is its whole process (getrusage), taken the same way for wovp.
// The ends may sit in network namespaces (sender in one, receiver in the
// other), joined before either end opens a socket.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "../tests/net/wovp/LinkSim.h"
#include "framework/Application.h"
#include "net/UdpSocket.h"
#include "net/module.h"
#include "net/punch/Buses.h"

#ifdef TALVO_BENCH_SRT
#include <srt/srt.h>
#include <syslog.h>
#endif

namespace ends {

// A camera stream's unit: seven 188-byte transport stream packets.
constexpr size_t kMsg = 1316;
// A paced source hands over what is due every tick, both transports alike:
// a message at a time like a camera, or in chunks of a 5 ms tick.
constexpr double kTick = 0.005;

inline double mono() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

inline double processCpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Messages the source has handed over by time now (rate in bytes/s, 0: all).
inline uint64_t due(double start, double now, double rate, uint64_t messages) {
  if (rate <= 0) return messages;
  return std::min<uint64_t>(messages, static_cast<uint64_t>((now - start) * rate / kMsg));
}

enum Kind { kWovp, kSrt };

struct Run {
  Kind kind = kWovp;
  uint64_t messages = 0;
  double rate = 0;     // source, bytes/s; 0: as fast as the transport takes them
  double tick = kTick;  // of a paced source, seconds
  double limit = 10;   // seconds of sending at most
  std::string sendAddr = "127.0.0.1", recvAddr = "127.0.0.1";
  std::string sendNs, recvNs;  // network namespaces (empty: this one)
};

// Lives in memory both ends and the parent share.
struct Shared {
  std::atomic<int> sendPort{0}, recvPort{0};
  std::atomic<uint64_t> received{0};
  std::atomic<int> sendDone{0};  // the source handed over its last message
  std::atomic<uint64_t> handed{0};  // messages the source handed over
  std::atomic<int> done{0};      // the receiver stopped
  std::atomic<int> statsRead{0};  // the sender has its transport's counters
  std::atomic<double> start{0};  // first message handed over
  double last = 0;               // last byte delivered
  double cpu[2] = {0, 0};        // sender, receiver
  uint64_t sent = 0, resent = 0;  // wovp: bytes; SRT: packets
  uint64_t droppedPackets = 0;    // SRT: too late to send or to play
  char error[2][160] = {{0}, {0}};
};

struct Result {
  bool ok = false;
  uint64_t sent = 0, delivered = 0;  // bytes the source handed over, bytes delivered
  double seconds = 0, cpuSend = 0, cpuRecv = 0;
  uint64_t sentUnits = 0, resentUnits = 0, droppedPackets = 0;
  double msPerMB(double cpu) const { return delivered ? cpu * 1000 / (delivered / double(1 << 20)) : 0; }
  double goodput() const { return seconds > 0 ? delivered / seconds : 0; }  // bytes/s
};

inline void fail(Shared* s, int end, const std::string& what) {
  std::snprintf(s->error[end], sizeof(s->error[end]), "%s", what.c_str());
}

inline bool waitFor(const std::atomic<int>& v, double until) {
  while (v.load() == 0) {
    if (mono() > until) return false;
    usleep(200);
  }
  return true;
}

// ---- wovp --------------------------------------------------------------

// Hands the transmission the source's messages: what is due every tick, or
// whenever it asks for more (unlimited source).
class PacedWriter {
 public:
  PacedWriter(p2p::net::wovp::Transmission* t, const Run& r, Shared* s) : t_(t), run_(r), s_(s) {
    std::memset(chunk_, 0x5a, sizeof(chunk_));
  }
  ~PacedWriter() {
    if (timer_) event_free(timer_);
  }
  void start(event_base* base) {
    start_ = mono();
    s_->start.store(start_);
    if (run_.rate <= 0) {
      t_->on("writeable", [this](p2p::net::wovp::Transmission*) { hand(written_ + kBurst); });
      hand(kBurst);
      return;
    }
    timer_ = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void* w) { static_cast<PacedWriter*>(w)->tick(); },
                       this);
    timeval tv{0, static_cast<suseconds_t>(run_.tick * 1e6)};
    event_add(timer_, &tv);
    tick();
  }
  uint64_t written() const { return written_; }

 private:
  static constexpr uint64_t kBurst = 16;  // messages per ask of an unlimited source
  void tick() { hand(due(start_, mono(), run_.rate, run_.messages)); }
  void hand(uint64_t upTo) {
    upTo = std::min(upTo, run_.messages);
    if (mono() - start_ > run_.limit) upTo = written_;
    if (upTo > written_) {
      evbuffer* b = evbuffer_new();
      for (; written_ < upTo; ++written_) evbuffer_add(b, chunk_, kMsg);
      t_->write(b);
      evbuffer_free(b);
    }
    if ((written_ == run_.messages || mono() - start_ > run_.limit) && !closed_) {
      closed_ = true;
      s_->handed.store(written_);
      s_->sendDone.store(1);
      if (timer_) event_del(timer_);
      t_->close();
    }
  }
  p2p::net::wovp::Transmission* t_;
  const Run& run_;
  Shared* s_;
  event* timer_ = nullptr;
  double start_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
  unsigned char chunk_[kMsg];
};

inline void wovpEnd(bool sending, const Run& r, Shared* s) {
  const int end = sending ? 0 : 1;
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  if (!app) return fail(s, end, "no application");
  p2p::net::initState();
  {
    p2p::net::UdpSocket* sock = p2p::net::UdpSocket::create();
    p2p::net::Address local;
    local.parseFrom((sending ? r.sendAddr : r.recvAddr) + ":0");
    sock->bind(local);
    sock->incref();
    if (sock->prepare() != 0) {
      fail(s, end, "no UDP socket");
      (sending ? s->sendPort : s->recvPort).store(-1);
    } else {
      (sending ? s->sendPort : s->recvPort).store(sock->port());
      const double until = mono() + r.limit + 5;
      std::atomic<int>& theirs = sending ? s->recvPort : s->sendPort;
      if (waitFor(theirs, until) && theirs.load() > 0) {
        p2p::net::Address peer;
        peer.parseFrom((sending ? r.recvAddr : r.sendAddr) + ":" + std::to_string(theirs.load()));
        auto* bus = new p2p::net::WOVPBus(sock, peer);
        auto* t = p2p::net::wovp::Transmission::create();
        t->setBase(p2p::kEngine);
        t->prepare();
        bus->onReceive([t](p2p::net::Bus*, const unsigned char* d, size_t n) { return t->recv(d, n); });
        t->setSendFunc([bus](evbuffer* d) -> int {
          ssize_t n = bus->send(d);
          return n < 0 ? -1 : static_cast<int>(n);
        });
        const uint64_t total = r.messages * kMsg;
        uint64_t got = 0;
        if (!sending) {
          t->on("readable", [&](p2p::net::wovp::Transmission* x) {
            evbuffer* in = x->recvbuf();
            got += evbuffer_get_length(in);
            evbuffer_drain(in, evbuffer_get_length(in));
            s->received.store(got);
            s->last = mono();
          });
        }
        PacedWriter writer(t, r, s);
        t->sender()->start();
        t->recver()->start();
        const double c0 = processCpu();
        if (sending) writer.start(p2p::kEngine);
        wovptest::runUntil(p2p::kEngine, [&] {
          if (sending) return s->done.load() != 0;
          // A stopped source: what it handed over, once here, is all there is.
          const bool all = got >= total || (s->sendDone.load() && mono() - s->last > 0.5 && got > 0);
          return all || mono() > until;
        }, r.limit + 5);
        s->cpu[end] = processCpu() - c0;
        if (!sending) s->done.store(1);
        if (sending) {
          s->sent = p2p::net::kStat->Wovp.sent;
          s->resent = p2p::net::kStat->Wovp.resent;
        }
        delete t;
        delete bus;
      } else {
        fail(s, end, "no peer port");
      }
    }
    sock->decref();
  }
  p2p::net::destroyState();
  delete app;
}

// ---- SRT ---------------------------------------------------------------

#ifdef TALVO_BENCH_SRT
constexpr int kSrtWindow = 32768;  // packets

// Live mode as a camera stream uses it, with a receive buffer sized for its
// latency; everything else stays SRT's default for live (latency, too-late
// drop, maximum bandwidth, payload size).
inline SRTSOCKET srtLiveSocket() {
  SRTSOCKET u = srt_create_socket();
  SRT_TRANSTYPE live = SRTT_LIVE;
  srt_setsockflag(u, SRTO_TRANSTYPE, &live, sizeof(live));
  int ms = 100;  // a bounded wait, so the loop sees its deadline
  srt_setsockflag(u, SRTO_RCVTIMEO, &ms, sizeof(ms));
  // The receiver holds a latency's worth of packets: room for 120 ms at
  // SRT's own 1 Gbit/s cap, else an unlimited source overflows the default
  // 8192 packets and the connection breaks.
  int window = kSrtWindow, bytes = kSrtWindow * 1472;
  srt_setsockflag(u, SRTO_FC, &window, sizeof(window));
  srt_setsockflag(u, SRTO_RCVBUF, &bytes, sizeof(bytes));
  return u;
}

inline std::string srtOptions() {
  srt_startup();
  SRTSOCKET u = srtLiveSocket();
  int latency = 0, payload = 0, len = sizeof(int);
  bool drop = false;
  int64_t maxbw = 0;
  int blen = sizeof(drop), llen = sizeof(maxbw);
  srt_getsockflag(u, SRTO_LATENCY, &latency, &len);
  len = sizeof(int);
  srt_getsockflag(u, SRTO_PAYLOADSIZE, &payload, &len);
  srt_getsockflag(u, SRTO_TLPKTDROP, &drop, &blen);
  srt_getsockflag(u, SRTO_MAXBW, &maxbw, &llen);
  srt_close(u);
  srt_cleanup();
  char b[256];
  std::snprintf(b, sizeof(b),
                "SRT %s set: SRTO_TRANSTYPE SRTT_LIVE (message API), SRTO_RCVTIMEO 100 ms, SRTO_FC %d packets, SRTO_RCVBUF"
                " %d x 1472 B; live defaults kept: latency %d ms, too-late drop %s, payload %d B, SRTO_MAXBW %lld (1 Gbit/s)",
                SRT_VERSION_STRING, kSrtWindow, kSrtWindow, latency, drop ? "on" : "off", payload,
                static_cast<long long>(maxbw));
  return b;
}

inline sockaddr_in inet(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

inline void srtEnd(bool sending, const Run& r, Shared* s) {
  const int end = sending ? 0 : 1;
  srt_startup();
  srt_setloglevel(LOG_ERR);  // what came too late is counted, not logged
  const double until = mono() + r.limit + 5;
  std::vector<char> buf(1500, 0x5a);
  if (!sending) {
    SRTSOCKET l = srtLiveSocket();
    sockaddr_in a = inet(r.recvAddr, 0);
    int len = sizeof(a);
    if (srt_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || srt_listen(l, 1) != 0 ||
        srt_getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fail(s, end, std::string("listen: ") + srt_getlasterror_str());
      s->recvPort.store(-1);
    } else {
      s->recvPort.store(ntohs(a.sin_port));
      SRTSOCKET c = srt_accept(l, nullptr, nullptr);
      if (c == SRT_INVALID_SOCK) {
        fail(s, end, std::string("accept: ") + srt_getlasterror_str());
      } else {
        const uint64_t total = r.messages * kMsg;
        uint64_t got = 0;
        const double c0 = processCpu();
        while (got < total && mono() < until) {
          const int n = srt_recvmsg2(c, buf.data(), static_cast<int>(buf.size()), nullptr);
          if (n > 0) {
            got += static_cast<uint64_t>(n);
            s->received.store(got);
            s->last = mono();
            continue;
          }
          if (srt_getlasterror(nullptr) != SRT_ETIMEOUT && srt_getlasterror(nullptr) != SRT_EASYNCRCV) break;
          // Live mode gives up on what came too late: a stopped source
          // followed by a quiet socket is the end.
          if (s->sendDone.load() && mono() - s->last > 0.5) break;
        }
        s->cpu[end] = processCpu() - c0;
        SRT_TRACEBSTATS st{};
        if (srt_bstats(c, &st, 0) == 0) s->droppedPackets = static_cast<uint64_t>(st.pktRcvDropTotal);
        s->done.store(1);
        // The sender reads its statistics off a live connection.
        waitFor(s->statsRead, mono() + 2);
        srt_close(c);
      }
    }
    srt_close(l);
  } else {
    if (!waitFor(s->recvPort, until) || s->recvPort.load() < 0) {
      fail(s, end, "no peer port");
    } else {
      SRTSOCKET u = srtLiveSocket();
      sockaddr_in a = inet(r.recvAddr, s->recvPort.load());
      if (srt_connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == SRT_ERROR) {
        fail(s, end, std::string("connect: ") + srt_getlasterror_str());
      } else {
        const double c0 = processCpu();
        const double start = mono();
        s->start.store(start);
        uint64_t written = 0;
        double next = start;
        while (written < r.messages && mono() - start < r.limit) {
          const uint64_t upTo = r.rate > 0 ? due(start, mono(), r.rate, r.messages)
                                           : std::min<uint64_t>(r.messages, written + 16);
          for (; written < upTo; ++written)
            if (srt_sendmsg2(u, buf.data(), static_cast<int>(kMsg), nullptr) == SRT_ERROR) break;
          if (written < upTo) {
            fail(s, end, std::string("send: ") + srt_getlasterror_str());
            break;
          }
          if (r.rate > 0) {
            next += r.tick;
            timespec ts{static_cast<time_t>(next), static_cast<long>((next - static_cast<time_t>(next)) * 1e9)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
          }
        }
        s->handed.store(written);
        s->sendDone.store(1);
        // The ends work until the receiver has what it will get.
        while (!s->done.load() && mono() < until) usleep(1000);
        s->cpu[end] = processCpu() - c0;
        SRT_TRACEBSTATS st{};
        if (srt_bstats(u, &st, 0) == 0) {
          s->sent = static_cast<uint64_t>(st.pktSentTotal);
          s->resent = static_cast<uint64_t>(st.pktRetransTotal);
          s->droppedPackets += static_cast<uint64_t>(st.pktSndDropTotal);
        } else {
          fail(s, end, std::string("statistics: ") + srt_getlasterror_str());
        }
        s->statsRead.store(1);
      }
      srt_close(u);
    }
  }
  srt_cleanup();
}
#endif

// ---- the two processes -------------------------------------------------

inline bool enterNs(const std::string& ns) {
  if (ns.empty()) return true;
  const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

inline pid_t spawn(bool sending, const Run& r, Shared* s) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int end = sending ? 0 : 1;
  if (!enterNs(sending ? r.sendNs : r.recvNs)) {
    fail(s, end, "cannot enter the network namespace");
    (sending ? s->sendPort : s->recvPort).store(-1);
    s->done.store(1);
    _exit(1);
  }
#ifdef TALVO_BENCH_SRT
  if (r.kind == kSrt) {
    srtEnd(sending, r, s);
    _exit(0);
  }
#endif
  wovpEnd(sending, r, s);
  _exit(0);
}

// Runs one transfer; a process that overruns its bound is ended by its PID.
inline Result transfer(const Run& r) {
  Result out;
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return out;
  Shared* s = new (mem) Shared;
  std::fflush(stdout);
  const pid_t recv = spawn(false, r, s);
  const pid_t send = spawn(true, r, s);
  const double until = mono() + r.limit + 15;
  bool killed = false;
  for (pid_t p : {recv, send}) {
    if (p < 0) continue;
    int status = 0;
    while (waitpid(p, &status, WNOHANG) == 0) {
      if (mono() > until) {
        kill(p, SIGKILL);
        waitpid(p, &status, 0);
        killed = true;
        break;
      }
      usleep(10000);
    }
  }
  for (int e = 0; e < 2; ++e)
    if (s->error[e][0]) std::printf("    %s %s: %s\n", r.kind == kWovp ? "wovp" : "SRT", e ? "receiver" : "sender", s->error[e]);
  if (killed) std::printf("    %s: an end overran its bound and was ended\n", r.kind == kWovp ? "wovp" : "SRT");
  out.ok = recv > 0 && send > 0 && !killed && !s->error[0][0] && !s->error[1][0];
  out.sent = s->handed.load() * kMsg;
  out.delivered = s->received.load();
  out.seconds = s->last > s->start.load() ? s->last - s->start.load() : 0;
  out.cpuSend = s->cpu[0];
  out.cpuRecv = s->cpu[1];
  out.sentUnits = s->sent;
  out.resentUnits = s->resent;
  out.droppedPackets = s->droppedPackets;
  s->~Shared();
  munmap(mem, sizeof(Shared));
  return out;
}

// ---- network namespaces ------------------------------------------------

// Two namespaces named after this process, a veth pair between them; loss
// by iptables on each side's input. Removed on destruction.
class NsPair {
 public:
  NsPair() {
    const std::string id = std::to_string(getpid());
    a_ = "wovpbench" + id + "s";
    b_ = "wovpbench" + id + "r";
    va_ = "wvb" + id + "s";
    vb_ = "wvb" + id + "r";
    ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
          sh("ip link add " + va_ + " netns " + a_ + " type veth peer name " + vb_ + " netns " + b_) &&
          sh("ip -n " + a_ + " addr add " + sendAddr() + "/30 dev " + va_) &&
          sh("ip -n " + b_ + " addr add " + recvAddr() + "/30 dev " + vb_) && sh("ip -n " + a_ + " link set " + va_ + " up") &&
          sh("ip -n " + b_ + " link set " + vb_ + " up") && sh("ip -n " + a_ + " link set lo up") &&
          sh("ip -n " + b_ + " link set lo up");
  }
  ~NsPair() {
    sh("ip netns del " + a_ + " 2>/dev/null");
    sh("ip netns del " + b_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  bool setLoss(double p) {
    bool ok = sh("ip netns exec " + a_ + " iptables -F INPUT") && sh("ip netns exec " + b_ + " iptables -F INPUT");
    if (p <= 0 || !ok) return ok;
    char prob[32];
    std::snprintf(prob, sizeof(prob), "%.4f", p);
    return sh("ip netns exec " + a_ + " iptables -A INPUT -i " + va_ + " -m statistic --mode random --probability " + prob +
              " -j DROP") &&
           sh("ip netns exec " + b_ + " iptables -A INPUT -i " + vb_ + " -m statistic --mode random --probability " + prob +
              " -j DROP");
  }
  Run run(Run r) const {
    r.sendNs = a_;
    r.recvNs = b_;
    r.sendAddr = sendAddr();
    r.recvAddr = recvAddr();
    return r;
  }

 private:
  static std::string sendAddr() { return "10.213.0.1"; }
  static std::string recvAddr() { return "10.213.0.2"; }
  static bool sh(const std::string& c) { return std::system(c.c_str()) == 0; }
  std::string a_, b_, va_, vb_;
  bool ok_ = false;
};

}  // namespace ends
