// talvo_device: a simulated network camera on the library's own stacks, for
// end-to-end tests and the demo. The library is symmetric: the device is the
// library accepting.
//
//   talvo_device --server IP:PORT [--server IP:PORT ...] --product ID --device NAME
//                --flv FILE [--lan-port PORT] [--rate BYTES_PER_S]
//
// Prints one line "INFO <peer-to-peer information>" on standard output once
// its own address is known; logs go to standard error. Runs until SIGINT or
// SIGTERM.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_server.h"
#include "framework/Application.h"
#include "http/Server.h"
#include "http/module.h"
#include "http/tcp/Stream.h"
#include "log.h"
#include "net/Common.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"
#include "plom_info.h"

namespace {

using talvo_device::DeviceServer;

// Filled by parse and then only read. lan is a flag of its own because 0 is accepted as a port, so
// lanPort == 0 cannot mean "no LAN".
struct Options {
  std::vector<p2p::net::Address> servers;
  talvo_device::Settings settings;
  bool lan = false;
  uint16_t lanPort = 0;
};

// Exit status asked for by the application thread (0: none yet).
std::atomic<int> gFatal{0};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: talvo_device --server IP:PORT [--server IP:PORT ...] --product ID --device NAME --flv FILE\n"
               "                    [--lan-port PORT] [--rate BYTES_PER_S]\n"
               "  --server    a STUN/relay server (repeat for more)\n"
               "  --product   the product id (at most 10 characters)\n"
               "  --device    the device name (at most 64 characters)\n"
               "  --flv       the file served as the live stream\n"
               "  --lan-port  also answer on the local network at this TCP port\n"
               "  --rate      stream bytes per second, at least 1 (default: as fast as the path takes)\n"
               "Prints \"INFO <peer-to-peer information>\" on standard output once its address is known:\n"
               "the text an app passes to setDevicePlomInfo. Logs go to standard error; runs until\n"
               "SIGINT or SIGTERM.\n");
}

// Accepts a whole decimal number from 0 to max inclusive: with max 65535, "65535" passes, while
// "65536", "80x" and the empty string fail. *out is written only on success.
bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
  if (!text || !*text) return false;
  // strtoull reports overflow through errno but never clears it, so a stale value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // The minus sign needs its own test: strtoull accepts "-1" and wraps it to a huge unsigned value
  // instead of failing.
  if (errno || *end || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// 0 to run, -1 when the help was printed, otherwise the exit status.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return -1;
    }
    if (a.compare(0, 2, "--") != 0) {
      std::fprintf(stderr, "talvo_device: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
    // From here on an option must have a value. This is checked before the option's name, so an
    // unknown option at the end of the line is reported as lacking one.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "talvo_device: %s needs a value\n", a.c_str());
      return 2;
    }
    // Steps over the value, so that the loop's own increment lands on the next option.
    ++i;
    unsigned long long n = 0;
    if (a == "--server") {
      p2p::net::Address addr;
      if (addr.parseFrom(v) != 0 || !addr.isValid()) {
        std::fprintf(stderr, "talvo_device: bad server address %s\n", v);
        return 2;
      }
      // Servers add up in the order given, and main uses the first as the trace target. For the
      // other options a repeat replaces the earlier value.
      o->servers.push_back(addr);
    } else if (a == "--product") {
      o->settings.productId = v;
    } else if (a == "--device") {
      o->settings.deviceName = v;
    } else if (a == "--flv") {
      o->settings.flvPath = v;
    } else if (a == "--lan-port") {
      if (!parseNumber(v, 65535, &n)) {
        std::fprintf(stderr, "talvo_device: bad LAN port %s\n", v);
        return 2;
      }
      o->lan = true;
      o->lanPort = static_cast<uint16_t>(n);
    } else if (a == "--rate") {
      // Zero is refused here because a rate of 0 in Settings already means "no limit", which is
      // what leaving the option out gives.
      if (!parseNumber(v, 1ULL << 40, &n) || n == 0) {
        std::fprintf(stderr, "talvo_device: bad rate %s\n", v);
        return 2;
      }
      o->settings.rate = n;
    } else {
      std::fprintf(stderr, "talvo_device: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (o->servers.empty() || o->settings.productId.empty() || o->settings.deviceName.empty() ||
      o->settings.flvPath.empty()) {
    usage(stderr);
    return 2;
  }
  // The app keeps at most this much of each, and keys the information with it.
  if (o->settings.productId.size() > 10 || o->settings.deviceName.size() > 64) {
    std::fprintf(stderr, "talvo_device: the product id takes at most 10 characters, the device name 64\n");
    return 2;
  }
  struct stat st;
  // Checked at the start, so that a wrong path ends the run with status 2 before any network work.
  // A directory fails the regular-file test even when it is readable.
  if (stat(o->settings.flvPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(o->settings.flvPath.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "talvo_device: %s is not a readable file\n", o->settings.flvPath.c_str());
    return 2;
  }
  return 0;
}

// From the application thread: main's signal wait ends and exits with code.
void fail(int code) {
  int expected = 0;
  // Only the first failure sets the exit status: the exchange succeeds only while gFatal is still
  // 0.
  gFatal.compare_exchange_strong(expected, code);
  // The status is stored before the signal is sent, so main finds it after waking. SIGTERM is
  // blocked, so it stays pending if main has not reached sigwait yet.
  kill(getpid(), SIGTERM);
}

// Runs on the application thread at each "ready" event. Each valid name is passed to the server,
// but the information line goes out once. *printed is set only after the line was written.
void onReady(DeviceServer* server, bool* printed) {
  p2p::net::Peer* me = p2p::net::kMyself;
  std::string name = me->name();
  if (!p2p::net::Peer::isValidName(name)) {
    DEV_ERR("ready without a valid own peer name (\"%s\")", name.c_str());
    fail(1);
    return;
  }
  // Only a warning: start-up goes on and the information line is still printed.
  if (me->netType() & 0x40) DEV_WRN("UDP looks blocked (NAT type %s)", p2p::net::strNetType(me->netType()));
  server->setOwnName(name);
  DEV_INF("ready: peer name %s, outer %s, inner %s, agent %s", name.c_str(), me->outer().toString().c_str(),
          me->inner().toString().c_str(), me->agent().toString().c_str());
  if (*printed) return;  // one information line per run
  const talvo_device::Settings& s = server->settings();
  std::string info = talvo_device::plomInfo(name, s.productId, s.deviceName);
  // A valid peer name can still be unusable here: plomInfo returns an empty string for one longer
  // than kMaxInfoName, so 46 bytes are already fatal.
  if (info.empty()) {
    DEV_ERR("peer name %s does not fit the information string", name.c_str());
    fail(1);
    return;
  }
  std::printf("INFO %s\n", info.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting script
  // would not see the line while the device runs.
  std::fflush(stdout);
  *printed = true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (int rc = parse(argc, argv, &opt)) return rc < 0 ? 0 : rc;  // -1: the help was asked for
  talvo_device::log::install();
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // New threads inherit this mask, so the application thread cannot be interrupted by a stop
  // signal either.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  p2p::http::srvname::setMaster(talvo_device::kServerName);
  p2p::Application* app = p2p::Application::with("async");
  if (!app) {
    DEV_ERR("cannot create the application");
    return 1;
  }
  // Stays false when the start callback returns early. main reads it right after run(), which
  // relies on that callback having finished by then.
  bool started = false;
  bool printed = false;
  bool destroyed = false;
  // Like the app, the device measures the path towards its first server.
  p2p::net::TraceRoute::setDefaultTarget(opt.servers.front().toString());
  // The first callback starts the device and the second tears it down. Both capture main's locals
  // by reference, so main must not return before the application thread has ended.
  app->run(
      [&]() {
        p2p::http::init();
        DeviceServer* server = DeviceServer::create();
        server->configure(opt.settings);
        if (p2p::http::load(server) != 0) {
          DEV_ERR("cannot load the device server");
          // When load fails the server still belongs to this callback. After a successful load it
          // is not deleted here.
          delete server;
          return;
        }
        if (opt.lan) {
          p2p::http::tcp::listen(opt.lanPort);
          // Success is judged by the listener object, not by a return value. Returning here leaves
          // started false, so main exits with status 1.
          if (!p2p::http::tcp::kListener) {
            DEV_ERR("cannot listen on LAN port %u", static_cast<unsigned>(opt.lanPort));
            return;
          }
          DEV_INF("LAN port %u", static_cast<unsigned>(p2p::http::tcp::listening));
        }
        // The handlers are registered before detectWith below, so that an early event from the
        // detection finds them in place.
        p2p::net::kMyself->on(
            "ready", [server, &printed](p2p::net::Peer*) { onReady(server, &printed); }, server);
        p2p::net::kMyself->on(
            "error",
            [&printed](p2p::net::Peer*) {
              DEV_WRN("detection error%s", printed ? "" : " before the own address was known");
            },
            server);
        p2p::net::kMyself->on(
            "changed", [](p2p::net::Peer*) { DEV_WRN("own mapped address changed; the information line is stale"); },
            server);
        p2p::net::kMyself->on(
            "punch",
            [](p2p::net::Peer* me) { DEV_INF("NAT type %s", p2p::net::strNetType(me->netType())); }, server);
        std::string list;
        for (const auto& a : opt.servers) list += " " + a.toString();
        DEV_INF("product %s, device %s, file %s, rate %llu B/s, detecting with%s", opt.settings.productId.c_str(),
                opt.settings.deviceName.c_str(), opt.settings.flvPath.c_str(),
                static_cast<unsigned long long>(opt.settings.rate), list.c_str());
        p2p::net::detectWith(opt.servers);
        // Reached only when every step above succeeded.
        started = true;
      },
      [&]() {
        // Makes a repeated call harmless: the http module is torn down once.
        if (destroyed) return;
        destroyed = true;
        p2p::http::destroy();
      });

  int code = 0;
  // Without a started device nothing would call fail(), and sigwait would block until someone sent
  // a signal.
  if (!started) {
    code = 1;
  } else {
    int sig = 0;
    // Ends on SIGINT or SIGTERM from outside, or on the SIGTERM that fail() sends.
    sigwait(&stops, &sig);
    // Tells the two kinds of SIGTERM apart: after fail(1) this is 1, after an outside stop it is
    // still 0.
    code = gFatal.load();
    DEV_INF("%s, stopping", code ? "fatal error" : sig == SIGINT ? "SIGINT" : "SIGTERM");
  }
  // A failed start takes this path too. The join has to come before the delete and the return,
  // since the application thread may still be using the object and main's locals.
  app->stop();
  app->join();
  delete app;
  return code;
}
