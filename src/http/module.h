#pragma once
// Per-thread start and stop of the HTTP engine.

#include <cstdint>

#include "http/Hub.h"

namespace p2p {
namespace http {

class Server;

// The thread's HTTP statistics: the number of pooled wovp connections.
struct Stat {
  uint32_t Wovp = 0;
};

extern __thread Hub* kHub;
extern __thread Stat* kStat;

// On the thread's loop, before dispatching: the hub with the resolver, then
// the TCP pools, then the wovp pool. 0.
int init();
// On the same thread after the loop: the wovp pool, listener and pools, then
// the hub. 0.
int destroy();
// Registers a server with the thread's hub: 0, or 1 for a taken name.
int load(Server* server);

}  // namespace http
}  // namespace p2p
