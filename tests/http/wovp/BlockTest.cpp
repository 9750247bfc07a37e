// Block headers and framing against vectors from python3 struct.pack('>IIB').
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "Pipe.h"
#include "http/wovp/Block.h"

using namespace p2p::http::wovp;
using wovptest::unhex;

namespace {

// One row of the table: hex is the complete frame for the other three fields, that is a 4-byte
// big-endian sid, a 4-byte payload length, the type byte and then the payload.
struct Vector {
  uint32_t sid;
  BlockType type;
  std::string payload;
  const char* hex;
};

TEST(WovpBlock, FramesMatchVectors) {
  const Vector cases[] = {
      {3, NEW, "hello", "00000003000000050268656c6c6f"},
      {0xFFFFFFFE, END, "", "fffffffe0000000003"},
      {0x01020304, DATA, std::string("\x00\xff", 2), "01020304000000020100ff"},
      {2, BlockType::RESET, "", "000000020000000004"},
  };
  for (const Vector& v : cases) {
    evbuffer* src = evbuffer_new();
    evbuffer* dst = evbuffer_new();
    evbuffer_add(src, v.payload.data(), v.payload.size());
    // The return value counts payload bytes alone, so the two rows with an empty payload expect 0
    // although nine header bytes are written.
    EXPECT_EQ(frame(dst, src, v.sid, v.type, kMaxBlockPayload), v.payload.size());
    std::string out(evbuffer_get_length(dst), '\0');
    evbuffer_copyout(dst, &out[0], out.size());
    EXPECT_EQ(out, unhex(v.hex)) << v.hex;
    BlockHeader h = decodeHeader(reinterpret_cast<const unsigned char*>(out.data()));
    EXPECT_EQ(h.sid, v.sid);
    EXPECT_EQ(h.length, v.payload.size());
    EXPECT_EQ(h.type, v.type);
    evbuffer_free(src);
    evbuffer_free(dst);
  }
}

TEST(WovpBlock, FrameCutsAtTheLimitAndLeavesTheRest) {
  evbuffer* src = evbuffer_new();
  evbuffer* dst = evbuffer_new();
  std::string body(40000, 'x');
  evbuffer_add(src, body.data(), body.size());
  EXPECT_EQ(frame(dst, src, 7, DATA, kMaxBlockPayload), 16384u);
  // Framing moves bytes out of src instead of copying them, so 23616 of the 40000 stay there for
  // the next call.
  EXPECT_EQ(evbuffer_get_length(src), 40000u - 16384u);
  unsigned char head[9];
  evbuffer_copyout(dst, head, 9);
  // python3: struct.pack('>IIB', 7, 16384, 1).hex()
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 9), unhex("000000070000400001"));
  evbuffer_free(src);
  evbuffer_free(dst);
}

TEST(WovpBlock, OnlyTypesOneToFourAreBlocks) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) EXPECT_EQ(isBlockType(static_cast<uint8_t>(t)), t >= 1 && t <= 4) << t;
}

}  // namespace
