/*
 * Turns binding requests into bytes and answers back into addresses. The pack functions append
 * attributes to an evbuffer, and prependHeader() goes last because the header carries their total
 * length. parseAnswer() walks a received list and gives each address value to readAddress()
 * through a Reader of its own.
 */
#include "net/stun/Message.h"

#include <event2/buffer.h>


namespace p2p {
namespace net {

const uint8_t kCookie[4] = {0x12, 0x21, 0x34, 0x43};

namespace stun {

namespace {
void put16(evbuffer* out, uint16_t v) {
  const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  evbuffer_add(out, b, 2);
}

// Reads one address value that fills exactly `len` bytes.
bool readAddress(Reader& r, size_t len, Address* out) {
  r.rb8();  // reserved
  const uint8_t family = r.rb8();
  // Reserved byte, family, port and IP make 1 + 1 + 2 + 4 = 8 bytes for IPv4 and 1 + 1 + 2 + 16 =
  // 20 for IPv6.
  if (family == 0x01 && len == 8) {
    *out = r.ripv4();
  } else if (family == 0x02 && len == 20) {
    *out = r.ripv6();
  } else {
    return false;
  }
  return !r.overrun();
}
}  // namespace

void prependHeader(evbuffer* attrs, const uint8_t id[kIdSize]) {
  // Taken before the header goes in, so its 20 bytes are not counted.
  const size_t len = evbuffer_get_length(attrs);
  uint8_t head[kHeaderSize];
  head[0] = uint8_t(kBindingRequest >> 8);
  head[1] = uint8_t(kBindingRequest);
  head[2] = uint8_t(len >> 8);
  head[3] = uint8_t(len);
  std::memcpy(head + 4, kCookie, sizeof kCookie);
  std::memcpy(head + 8, id, kIdSize);
  evbuffer_prepend(attrs, head, sizeof head);
}

void packChangeRequest(evbuffer* out, uint32_t flags) {
  // For kChangeIpAndPort the bytes are 00 03 00 04 00 00 00 06.
  put16(out, kChangeRequest);
  put16(out, 4);
  const uint8_t v[4] = {uint8_t(flags >> 24), uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
  evbuffer_add(out, v, 4);
}

int packAddress(evbuffer* out, uint16_t type, const Address& addr) {
  if (!addr.isIPv4() && !addr.isIPv6()) return 1;
  const bool v6 = addr.isIPv6();
  put16(out, type);
  put16(out, v6 ? 20 : 8);
  const uint8_t head[2] = {0, uint8_t(v6 ? 0x02 : 0x01)};
  evbuffer_add(out, head, 2);
  // port() and v4() are copied as they lie in memory, without the conversion put16() does.
  const uint16_t port = addr.port();
  evbuffer_add(out, &port, 2);
  if (v6) {
    evbuffer_add(out, addr.v6(), 16);
  } else {
    const uint32_t ip = addr.v4();
    evbuffer_add(out, &ip, 4);
  }
  return 0;
}

int parseAnswer(const uint8_t* data, size_t len, Answer* out) {
  Reader r(data, len);
  while (!r.eof()) {
    if (r.size() < 4) return 1;
    const uint16_t type = r.rb16();
    const uint16_t alen = r.rb16();
    if (r.size() < alen) return 1;
    Reader value(r.ptr(), alen);
    r.skip(alen);
    bool* seen = nullptr;
    Address* slot = nullptr;
    switch (type) {
      case kMappedAddress: seen = &out->hasMapped; slot = &out->mapped; break;
      case kSourceAddress: seen = &out->hasSource; slot = &out->source; break;
      case kChangedAddress: seen = &out->hasChanged; slot = &out->changed; break;
      // r is already past this value, so an unknown attribute is skipped whole.
      default: continue;
    }
    Address addr;
    // A repeated attribute must be well formed too, although only the first is kept.
    if (!readAddress(value, alen, &addr)) return 1;
    if (!*seen) {
      *seen = true;
      *slot = addr;
    }
  }
  return r.overrun() ? 1 : 0;
}

}  // namespace stun
}  // namespace net
}  // namespace p2p
