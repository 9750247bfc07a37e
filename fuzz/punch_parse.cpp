// Punch messages and listen handshakes from hostile peers: the first byte
// picks the own aim's family and the path, the rest is the datagram.
#include <cstddef>
#include <cstdint>

#include "net/Peer.h"
#include "net/punch/Codec.h"
#include "net/punch/ListenBus.h"

using namespace p2p::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 0x80) {
    // The listen check: peer id of either length, then the message type.
    size_t idlen = (mode & 1) ? ListenBus::kIdLen6 : ListenBus::kIdLen4;
    if (size >= idlen) handshakeName(data, idlen);
    return 0;
  }
  Peer* remote = Peer::create();
  Character me{}, him{};
  Address aim;
  aim.parseFrom((mode & 1) ? "[2001:db8::1]:4000" : "192.0.2.1:4000");
  me.aim = aim;
  punch::Prediction mine, his;
  uint32_t token = 0;
  punch::Codec codec;
  codec.myself = &me;
  codec.target = &him;
  codec.remote = remote;
  codec.myPrediction = &mine;
  codec.hisPrediction = &his;
  codec.token = &token;
  // An exact-size copy, so any read past the end trips the sanitizer.
  uint8_t* copy = new uint8_t[size ? size : 1];
  for (size_t i = 0; i < size; ++i) copy[i] = data[i];
  codec.parsePacket(copy, size);
  delete[] copy;
  delete remote;
  return 0;
}
