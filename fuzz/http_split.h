#pragma once
// Shared body of the HTTP parser fuzz targets: the input is parsed whole and
// again cut at points drawn from its first bytes; both runs must agree, and
// neither may crash, hang or leak.

#include <event2/buffer.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/Request.h"
#include "http/Response.h"

namespace fuzzhttp {

struct Outcome {
  std::vector<std::string> messages;  // one summary per message read
  size_t left = 0;
  bool operator==(const Outcome& o) const { return messages == o.messages && left == o.left; }
};

template <class E>
std::string summary(E* e, int r) {
  std::string s = std::to_string(r) + "|" + std::to_string(e->errcode()) + "|" + e->errmsg() + "|";
  for (auto& h : e->headers()) s += h.first + ":" + h.second + "\n";
  size_t n = evbuffer_get_length(e->body());
  s += std::to_string(n + static_cast<size_t>(e->ndelivered()));
  return s;
}

// Messages one after another on one input, as a keep-alive connection reads them.
template <class E>
Outcome run(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, bool drain) {
  Outcome out;
  evbuffer* in = evbuffer_new();
  size_t fed = 0, next = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(size);
  for (int guard = 0; guard < 64; ++guard) {
    E* e = E::create();
    e->setAction(0);
    if (drain)
      e->on("chunk", [](E* x) { evbuffer_drain(x->body(), evbuffer_get_length(x->body())); });
    int r = 1;
    for (;;) {
      if (evbuffer_get_length(in) > 0) r = e->parse(in);
      if (r != 1 || next >= ends.size()) break;
      evbuffer_add(in, data + fed, ends[next] - fed);
      fed = ends[next++];
    }
    if (r != 1) out.messages.push_back(summary(e, r));
    delete e;
    if (r != 0 || (evbuffer_get_length(in) == 0 && next >= ends.size())) break;
  }
  out.left = evbuffer_get_length(in) + (size - fed);
  evbuffer_free(in);
  return out;
}

template <class E>
int fuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned seed = data[0] | (data[1] << 8);
  bool drain = seed & 1;
  data += 2;
  size -= 2;
  std::vector<size_t> cuts;
  size_t at = 0;
  while (size > 0 && cuts.size() < 32) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % (size / 4 + 1);
    if (at >= size) break;
    cuts.push_back(at);
  }
  Outcome whole = run<E>(data, size, {}, drain);
  Outcome split = run<E>(data, size, cuts, drain);
  if (!(whole == split)) std::abort();
  return 0;
}

}  // namespace fuzzhttp
