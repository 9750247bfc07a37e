// HTTP DNS answers come from the network: decoding, decrypting and picking
// the addresses must take any body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/Resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string plain = p2p::http::Resolver::decryptAnswer(body, "abcdefgh");
  // Every address is a part of the text followed by ";": never longer.
  if (p2p::http::Resolver::addressesOf(plain).size() > plain.size() + 1) __builtin_trap();
  if (p2p::http::Resolver::addressesOf(body).size() > body.size() + 1) __builtin_trap();
  return 0;
}
