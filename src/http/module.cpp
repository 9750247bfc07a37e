#include "http/module.h"

#include "framework/logger.h"
#include "http/Resolver.h"
#include "http/Server.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"

namespace p2p {
namespace http {

thread_local Hub* kHub = nullptr;

// The udp and wovp transports join init and destroy as they land.
int init() {
  kHub = Hub::create();
  kHub->add(Resolver::create());
  tcp::init();
  return 0;
}

int destroy() {
  tcp::destroy();
  delete kHub;
  kHub = nullptr;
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
