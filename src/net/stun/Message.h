#pragma once
// Classic binding requests and answers: the 20-byte header and the attributes
// this library writes and reads.

#include <cstddef>
#include <cstdint>

#include "net/Common.h"

struct evbuffer;

namespace p2p {
namespace net {

// Bytes 4..7 of every message (where RFC 5389 puts its magic cookie).
extern const uint8_t kCookie[4];

namespace stun {

constexpr size_t kHeaderSize = 20;
constexpr size_t kIdSize = 12;

enum MessageType : uint16_t {
  kBindingRequest = 0x0001,
  kBindingAnswer = 0x0101,
  kBindingError = 0x0111,
};

enum AttributeType : uint16_t {
  kMappedAddress = 0x0001,
  kResponseAddress = 0x0002,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
};

enum ChangeFlags : uint32_t {
  kChangePort = 0x02,
  kChangeIpAndPort = 0x06,
};

// Puts type 0x0001, the length of `attrs`, the cookie and `id` in front of it.
void prependHeader(evbuffer* attrs, const uint8_t id[kIdSize]);

void packChangeRequest(evbuffer* out, uint32_t flags);
// 0, or 1 when the address is neither IPv4 nor IPv6 (nothing is written).
int packAddress(evbuffer* out, uint16_t type, const Address& addr);

struct Answer {
  bool hasMapped = false;
  bool hasSource = false;
  bool hasChanged = false;
  Address mapped;
  Address source;
  Address changed;
};

// Walks the attributes of an answer (the bytes after the header). Each
// attribute is bounded by its own declared length, so a malformed one cannot
// shift the walk; the first of each address attribute counts. Returns 0 for a
// complete list, 1 when it is truncated or an address value does not match
// its family.
int parseAnswer(const uint8_t* data, size_t len, Answer* out);

}  // namespace stun
}  // namespace net
}  // namespace p2p
