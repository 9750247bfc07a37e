// libFuzzer target: the incremental response parser under random splits.
#include "http_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzhttp::fuzzOne<p2p::http::Response>(data, size);
}
