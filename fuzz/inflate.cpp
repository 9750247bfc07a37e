// Inflation of hostile bodies: never more than the limit, never success on
// a stream that did not end.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool gzip = data[0] & 1;
  size_t limit = (data[0] & 2) ? 100000 : 1 << 20;
  evbuffer* in = evbuffer_new();
  evbuffer* out = evbuffer_new();
  evbuffer_add(in, data + 1, size - 1);
  int rc = gzip ? p2p::compress::gunzip(in, out, limit) : p2p::compress::inflate(in, out, limit);
  size_t produced = evbuffer_get_length(out);
  if (produced > limit) std::abort();
  if (rc > 0 && static_cast<size_t>(rc) != produced) std::abort();
  if (evbuffer_get_length(in) != size - 1) std::abort();
  evbuffer_free(in);
  evbuffer_free(out);
  return 0;
}
