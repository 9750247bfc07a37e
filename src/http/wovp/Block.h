#pragma once
// The block framing of one wovp transmission: a 9-byte header (stream id,
// payload length, type; big-endian) in front of each payload.

#include <cstddef>
#include <cstdint>

struct evbuffer;

namespace p2p {
namespace http {
namespace wovp {

enum BlockType : uint8_t {
  DATA = 1,   // more bytes of an open channel
  NEW = 2,    // opens the channel
  END = 3,    // the sender shut its side
  RESET = 4,  // the sender cancelled the channel
};

constexpr size_t kBlockHeader = 9;
constexpr size_t kMaxBlockPayload = 16384;
constexpr uint32_t kNoSid = 0xFFFFFFFFu;

struct BlockHeader {
  uint32_t sid = 0;
  uint32_t length = 0;
  uint8_t type = 0;
};

inline bool isBlockType(uint8_t t) { return t >= DATA && t <= RESET; }

void encodeHeader(const BlockHeader& h, unsigned char out[kBlockHeader]);
BlockHeader decodeHeader(const unsigned char in[kBlockHeader]);

// Moves up to `limit` bytes of `src` behind a header into `dst`; returns the
// payload length framed.
size_t frame(evbuffer* dst, evbuffer* src, uint32_t sid, BlockType type, size_t limit);

}  // namespace wovp
}  // namespace http
}  // namespace p2p
