// A peer's block stream, cut into reads at fuzzer-chosen places: the
// connection must frame it without crashing, open only channels of the
// peer's parity, and never keep bytes it cannot frame.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/IStream.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Stream.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/wovp/Transmission.h"

using namespace p2p::http;

namespace {
const char kPeer[] = "b0r9SheXcd3tHpu7";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!p2p::net::kMyself) {
    p2p::net::kMyself = p2p::net::Peer::create();
    p2p::net::kMyself->setName("6RD9g73rori2mdFI4n");
  }
  if (size < 1) return 0;
  size_t cut = data[0] % 16 + 1;
  // A real peer connection with its transmission unstarted: block writes pile
  // up in its send buffer, which each round drains.
  p2p::net::Connection* net = p2p::net::Connection::create();
  net->peer()->setName(kPeer);
  evbuffer* in = net->transmission()->recvbuf();
  wovp::Connection* conn = wovp::Connection::create();
  conn->setPeerName(kPeer)->setNetConn(net);
  conn->prepare();
  conn->on("fresh", [](wovp::Connection* c) {
    if (c->lastsid() % 2 != 0 || c->lastsid() == wovp::kNoSid) __builtin_trap();
    wovp::Stream* s = wovp::Stream::create();
    s->setSid(c->lastsid());
    s->setConnection(c);
    c->enter(s);
    c->setCurrent(s);
    s->setRole(ROLE_SERVER);
    s->onReadable([](evbuffer* in) {
      evbuffer_drain(in, evbuffer_get_length(in));
      return 1L;
    });
    s->prepare();
  }, net);
  for (size_t at = 1; at < size; at += cut) {
    size_t n = size - at < cut ? size - at : cut;
    evbuffer_add(in, data + at, n);
    net->trigger("readable");
    if (evbuffer_get_length(in) >= 9) __builtin_trap();
    conn->polling();
    evbuffer* out = net->transmission()->sendbuf();
    evbuffer_drain(out, evbuffer_get_length(out));
  }
  delete conn;
  delete net;
  return 0;
}
