/*
 * Converts block headers to and from their wire bytes and cuts a buffer into framed blocks.
 * decodeHeader() accepts any type byte, so the caller has to check it with isBlockType().
 */
#include "http/wovp/Block.h"

#include <event2/buffer.h>

namespace p2p {
namespace http {
namespace wovp {

namespace {
void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
}  // namespace

void encodeHeader(const BlockHeader& h, unsigned char out[kBlockHeader]) {
  put32(out, h.sid);
  put32(out + 4, h.length);
  out[8] = h.type;
}

BlockHeader decodeHeader(const unsigned char in[kBlockHeader]) {
  BlockHeader h;
  h.sid = get32(in);
  h.length = get32(in + 4);
  h.type = in[8];
  return h;
}

// A null or empty src still yields a bare header with length 0. With a limit of 16384, 40000
// waiting bytes leave in three calls: 16384, 16384 and 7232.
size_t frame(evbuffer* dst, evbuffer* src, uint32_t sid, BlockType type, size_t limit) {
  size_t n = src ? evbuffer_get_length(src) : 0;
  if (n > limit) n = limit;
  // The length field is 32 bits wide; an END never carries more than that.
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  unsigned char head[kBlockHeader];
  encodeHeader(BlockHeader{sid, static_cast<uint32_t>(n), type}, head);
  evbuffer_add(dst, head, sizeof(head));
  // Moves the bytes, so src keeps only what was not framed.
  if (n) evbuffer_remove_buffer(src, dst, n);
  return n;
}

}  // namespace wovp
}  // namespace http
}  // namespace p2p
