// Peer names arrive in URLs, tokens and punch messages: judging and applying
// one must never read past the decoded bytes, and base62 must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/Common.h"
#include "net/Peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool valid = p2p::net::Peer::isValidName(text);
  p2p::net::Peer* peer = p2p::net::Peer::create();
  int rc = peer->setName(text);
  if (valid && rc != 0) __builtin_trap();
  if (rc == 0 && peer->name() != text) __builtin_trap();
  delete peer;

  if (size > 0 && size <= 64) {
    std::vector<uint8_t> bytes(data, data + size), copy = bytes;
    std::string enc = p2p::net::base62::encode(copy.data(), copy.size());
    std::vector<uint8_t> back(size);
    if (p2p::net::base62::decode(enc, back.data(), back.size()) != 0) __builtin_trap();
    if (back != bytes) __builtin_trap();
  }
  return 0;
}
