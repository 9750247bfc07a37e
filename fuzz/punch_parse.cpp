// The punch codec alone on hostile messages: the first byte picks the own
// address family, the rest is the message. What workers and listen buses do
// with a message is fuzzed whole by punch_worker and listen_handshake.
#include <cstddef>
#include <cstdint>

#include "net/Peer.h"
#include "net/punch/Codec.h"

using namespace p2p::net;

namespace {
Address addr(const char* text) {
  Address a;
  a.parseFrom(text);
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool v6 = mode & 1;
  ++data;
  --size;
  Peer* remote = Peer::create();
  Character me{}, him{};
  me.aim = addr(v6 ? "[2001:db8::1]:4000" : "192.0.2.1:4000");
  punch::Prediction mine, his;
  uint32_t token = 0;
  punch::Codec codec;
  codec.myself = &me;
  codec.target = &him;
  codec.remote = remote;
  codec.myPrediction = &mine;
  codec.hisPrediction = &his;
  codec.token = &token;
  codec.parsePacket(size ? data : nullptr, size);
  delete remote;
  return 0;
}
