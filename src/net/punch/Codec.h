#pragma once
// The punch message codec: header {type, length} followed by typed
// attributes. Used by the punch states, which hand it the worker's picture of
// both ends of the attempt: a state's forward(type) is
//   worker->forward(codec.cached(packet_, type, stateDepth == 1, token))
// with token = kTokens[remote name]; send and knock use bare(type).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// One message as read, before anything of it is applied: the worker first
// decides whether its sender may change the picture.
struct Message {
  enum : uint16_t {
    kNetType = 1 << 0,
    kAim = 1 << 1,
    kOuter = 1 << 2,
    kAgent = 1 << 3,
    kInner = 1 << 4,
    kLevel = 1 << 5,
    kPrediction = 1 << 6,
    kToken = 1 << 7,
  };
  uint16_t type = 0;  // 0 when the message cannot be read
  uint16_t has = 0;   // the attributes read
  bool attributes = false;  // any attribute with a value, CHARACTER included
  uint8_t netType = 0;
  Address aim, outer, agent, inner;
  int8_t level = 0;
  Prediction prediction;
  uint32_t token = 0;
  std::vector<Character> characters;  // layout-checked, usable ones only

  bool holds(uint16_t attr) const { return (has & attr) != 0; }
};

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

  // A message as lower-case hex for a log line, every TOKEN value shown as x.
  static std::string hexForLog(const uint8_t* data, size_t len);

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
  // attributes before any fault said (read, then apply).
  uint16_t parsePacket(const uint8_t* data, size_t len) const;
  // Reads without applying: out holds what came before any fault; its type
  // is 0 when the message cannot be read. Returns out.type.
  uint16_t read(const uint8_t* data, size_t len, Message& out) const;
  // Writes what m carries into the picture. A CHARACTER may add a Character
  // to the remote peer or refresh one of the same aim, never move one.
  void apply(const Message& m) const;

 private:
  bool ownIsIPv6() const;
  bool readCharacter(Reader& r, uint16_t vlen, Message& out) const;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
