/*
 * Sets up and tears down one thread's hub and statistics. Both pointers are thread-local, so
 * load() works only on a thread that has called init().
 */
#include "http/module.h"

#include "framework/logger.h"
#include "http/Resolver.h"
#include "http/Server.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"
#include "http/udp/module.h"
#include "http/wovp/ConnPool.h"

namespace p2p {
namespace http {

__thread Hub* kHub = nullptr;
__thread Stat* kStat = nullptr;

int init() {
  if (!kStat) kStat = new Stat();
  kHub = Hub::create();
  kHub->add(Resolver::create());
  tcp::init();
  udp::init();
  wovp::init();
  return 0;
}

int destroy() {
  // Runs in the reverse order of init(), so the hub outlives the transports.
  wovp::destroy();
  udp::destroy();
  tcp::destroy();
  delete kHub;
  kHub = nullptr;
  delete kStat;
  kStat = nullptr;
  return 0;
}

int load(Server* server) {
  if (!kHub) {
    P2P_WARN("http module hasn‘t been inited!");
    return 1;
  }
  return kHub->add(server);
}

}  // namespace http
}  // namespace p2p
