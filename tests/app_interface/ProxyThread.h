#pragma once
// Runs a piece of a test on the proxy thread of a running id, where that
// thread's own network state lives (its own peer, its peer connections).

#include <event2/event.h>

#include <functional>

#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "framework/Application.h"

// Queues `fn` on the loop of the proxy thread of `id`; false when the id has
// no proxy.
inline bool onProxyThread(const char* id, std::function<void()> fn) {
  ClientRef c;
  if (plomFindClient(id, &c) != Lookup::Found || !c->proxy_) return false;
  p2p::Application* app = static_cast<ProxyServer*>(c->proxy_)->app();
  auto* box = new std::function<void()>(std::move(fn));
  static const timeval kNow{0, 0};
  auto run = [](evutil_socket_t, short, void* arg) {
    auto* f = static_cast<std::function<void()>*>(arg);
    (*f)();
    delete f;
  };
  if (event_base_once(app->base(), -1, EV_TIMEOUT, run, box, &kNow) == 0) return true;
  delete box;
  return false;
}
