#pragma once
// Per-thread start and stop of the HTTP engine.

#include "http/Hub.h"

namespace p2p {
namespace http {

class Server;

extern __thread Hub* kHub;

// On the thread's loop, before dispatching: the hub with the resolver, then
// the TCP pools. 0.
int init();
// On the same thread after the loop: listener and pools, then the hub. 0.
int destroy();
// Registers a server with the thread's hub: 0, or 1 for a taken name.
int load(Server* server);

}  // namespace http
}  // namespace p2p
