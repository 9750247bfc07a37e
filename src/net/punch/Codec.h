#pragma once
// The punch message codec: header {type, length} followed by typed
// attributes. Used by the punch states, which hand it the worker's picture of
// both ends of the attempt: a state's forward(type) is
//   worker->forward(codec.cached(packet_, type, stateDepth == 1, token))
// with token = kTokens[remote name]; send and knock use bare(type).

#include <cstddef>
#include <cstdint>

#include "net/Common.h"
#include "net/Peer.h"

struct evbuffer;

namespace p2p {
namespace net {
namespace punch {

// Message types.
enum : uint16_t {
  SYN = 0x0401,
  ECHO = 0x0402,
  CONFIRM = 0x0403,
  INFORM = 0x0404,
  KNOCK = 0x0405,
  ATTACK = 0x0422,
  WAIT = 0x0423,
  PROBE = 0x0424,
  REFLECT = 0x0425,
  HIT = 0x0430,
  TECHO = 0x0431,
  TCONFIRM = 0x0432,
  INIT = 0x04FF,
};

// Attribute types.
enum : uint16_t {
  NETTYPE = 0x0400,
  AIM = 0x0442,
  LEVEL = 0x0443,
  OUTER = 0x0444,
  AGENT = 0x0445,
  INNER = 0x0446,
  PREDICTION = 0x0448,
  CHARACTER = 0x0450,
  TOKEN = 0x0451,
};

// A port prediction: flag, port step, first port, number of ports.
struct Prediction {
  uint8_t flag = 0;
  uint16_t step = 0;
  uint16_t start = 0;
  uint16_t number = 0;
};

// TTL of a knock: one hop past the first public router; 5 when the depth
// byte wraps to 0 (255, not measured).
inline uint32_t knockTtl(uint8_t depth) {
  uint8_t ttl = static_cast<uint8_t>(depth + 1);
  return ttl == 0 ? 5 : ttl;
}

// The worker's picture of the attempt. Messages are built from it and
// parsed into it; none of the pointers is owned.
struct Codec {
  Character* myself = nullptr;  // the own endpoint
  Character* target = nullptr;  // the remote endpoint
  Peer* local = nullptr;        // own peer: its Characters go out as CHARACTER
  Peer* remote = nullptr;       // remote peer: takes each received CHARACTER
  Prediction* myPrediction = nullptr;
  Prediction* hisPrediction = nullptr;
  uint32_t* token = nullptr;
  const void* owner = nullptr;  // named in log lines (the worker)

  static void prependHeader(evbuffer* packet, uint16_t type);
  static void appendToken(evbuffer* packet, uint32_t token);
  void appendNetType(evbuffer* packet) const;
  void appendAimAddr(evbuffer* packet) const;
  void appendLevel(evbuffer* packet) const;
  void appendAgentAddr(evbuffer* packet) const;
  void appendOuterAddr(evbuffer* packet) const;
  void appendInnerAddr(evbuffer* packet) const;
  void appendPrediction(evbuffer* packet) const;
  void appendCharacters(evbuffer* packet) const;
  static void appendCharacter(evbuffer* packet, const Character* c);
  // Leaves an invalid address out, with a warning.
  static void appendAddr(const Address& addr, uint16_t type, evbuffer* packet);

  // A relayed message: with the full attribute block when full (state depth
  // 1), else bare. The caller owns the buffer.
  evbuffer* build(uint16_t type, bool full, uint32_t token) const;
  // Builds into cache once; later calls return the cached bytes unchanged
  // whatever type they name.
  evbuffer* cached(evbuffer*& cache, uint16_t type, bool full, uint32_t token) const;
  // A bare message (send, knock, spray, keep-alive).
  static evbuffer* bare(uint16_t type);

  // One address value in the family of the own aim.
  bool readAddr(Address& out, Reader& reader) const;
  // The message type, or 0 when the message cannot be read; applies what the
  // attributes before any fault said.
  uint16_t parsePacket(const uint8_t* data, size_t len) const;

 private:
  bool ownIsIPv6() const;
  bool applyCharacter(Reader& r, uint16_t vlen) const;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
