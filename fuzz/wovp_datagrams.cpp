// Arbitrary datagrams into a live transmission that also sends: no crash,
// and nothing it keeps grows beyond its bounds.
// Input: records of [u16 length][bytes]; a length of 0xFFFF instead runs one
// pacing tick, reply and feedback timeout.

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/wovp/Transmission.h"

using namespace p2p::net::wovp;

namespace {

int discard(evbuffer*) { return 0; }

Transmission* fresh(event_base* base) {
  Transmission* t = Transmission::create();
  t->setBase(base);
  t->prepare();
  t->setSendFunc(discard);
  t->on("readable", [](Transmission* x) { evbuffer_drain(x->recvbuf(), evbuffer_get_length(x->recvbuf())); });
  t->on("writeable", [](Transmission* x) {
    static const unsigned char chunk[3000] = {1};
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, chunk, sizeof(chunk));
    x->write(b);
    evbuffer_free(b);
  });
  t->sender()->start();
  t->recver()->start();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static event_base* base = event_base_new();
  Transmission* t = fresh(base);
  size_t off = 0;
  while (off + 2 <= size) {
    const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    if (len == 0xFFFF) {
      t->sender()->pacing();
      t->recver()->reply();
      t->sender()->onFBKTimeout();
    } else {
      const size_t n = len < size - off ? len : size - off;
      t->recv(data + off, n);
      off += n;
    }
    if (t->recver()->reorderCount() > Recver::kReorderSpan) abort();
    if (t->recver()->windowSize() >= Recver::kWindowMax) abort();
    if (t->sender()->records() > Sender::kMaxInflight) abort();
    if (t->isCompleted()) {
      delete t;
      t = fresh(base);
    }
  }
  delete t;
  return 0;
}
