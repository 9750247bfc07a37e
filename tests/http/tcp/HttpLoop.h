#pragma once
// One thread's HTTP stack for a test: a synchronous application, the hub
// with the resolver, the pools and the listener on an ephemeral port.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <event2/event.h>

#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/logger.h"
#include "http/module.h"
#include "http/Resolver.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"

namespace tcptest {

// The thread's transport state, read through functions so test bodies stay
// short.
__attribute__((noinline)) inline p2p::http::tcp::ConnPools* pools() { return p2p::http::tcp::kConnPools; }
__attribute__((noinline)) inline p2p::http::tcp::Listener* listener() { return p2p::http::tcp::kListener; }
__attribute__((noinline)) inline uint16_t listening() { return p2p::http::tcp::listening; }
__attribute__((noinline)) inline void setHub(p2p::http::Hub* hub) { p2p::http::kHub = hub; }

class HttpLoop {
 public:
  HttpLoop() : app_(p2p::SyncApplication::create()) {
    // TALVO_TEST_LOG=1 shows the library's lines while debugging a test.
    if (std::getenv("TALVO_TEST_LOG")) {
      auto line = [](const char* l) { std::fprintf(stderr, "%s\n", l); };
      p2p::logger::set(line, line, line, line, line);
      p2p::logger::enable("http");
    }
    hub_ = p2p::http::Hub::create();
    setHub(hub_);
    resolver_ = p2p::http::Resolver::create();
    hub_->add(resolver_);
    p2p::http::tcp::init();
    port_ = p2p::http::tcp::listen(0);
  }
  ~HttpLoop() {
    p2p::http::tcp::destroy();
    setHub(nullptr);
    delete hub_;
    delete app_;
  }
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  int port() const { return port_; }
  p2p::http::Hub* hub() const { return hub_; }
  // Runs the loop until done() holds or `seconds` pass; returns done().
  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    struct Ctx {
      const std::function<bool()>* done;
      std::chrono::steady_clock::time_point deadline;
    } ctx{&done, deadline};
    event* tick = event_new(p2p::kEngine, -1, EV_PERSIST, [](evutil_socket_t, short, void* arg) {
      auto* c = static_cast<Ctx*>(arg);
      if ((*c->done)() || std::chrono::steady_clock::now() >= c->deadline) event_base_loopbreak(p2p::kEngine);
    }, &ctx);
    timeval period{0, 5000};
    event_add(tick, &period);
    if (!done()) event_base_dispatch(p2p::kEngine);
    event_free(tick);
    return done();
  }
  // Runs the loop for a while.
  void spin(double seconds) {
    runUntil([] { return false; }, seconds);
  }

 private:
  p2p::SyncApplication* app_;
  p2p::http::Hub* hub_ = nullptr;
  p2p::http::Resolver* resolver_ = nullptr;
  int port_ = 0;
};

}  // namespace tcptest
