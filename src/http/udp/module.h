#pragma once
// The UDP transport's part of the HTTP module's start and stop. HTTP over UDP
// is client-only, so nothing listens.

#include <cstdint>

namespace p2p {
namespace http {

class IListener;

namespace udp {

extern __thread uint16_t listening;
extern __thread IListener* kListener;

// Nothing to set up; 0.
int init();
// Clears the port and removes a registered listener from the hub; 0.
int destroy();

}  // namespace udp
}  // namespace http
}  // namespace p2p
