/*
 * Holds the thread's listener state for HTTP over UDP; teardown takes a registered listener out of
 * the hub before deleting it.
 */
#include "http/udp/module.h"

#include "http/IListener.h"
#include "http/module.h"

namespace p2p {
namespace http {
namespace udp {

__thread uint16_t listening = 0;
__thread IListener* kListener = nullptr;

int init() { return 0; }

int destroy() {
  listening = 0;
  if (IListener* l = kListener) {
    kListener = nullptr;
    if (kHub) kHub->del(l);
    delete l;
  }
  return 0;
}

}  // namespace udp
}  // namespace http
}  // namespace p2p
