// A peer's block stream into the HTTP module as the app runs it, on a virtual
// clock: the network module accepts the peer's connection and the wovp pool
// takes it, the connection's own Listener turns
// each channel the peer opens into a server request, the hub parses and
// dispatches it, and the proxy answers (its /feedback route takes the
// device's POSTs; the relay routes refuse a peer). The stream is cut into
// reads at fuzzer-chosen places. No crash, no leak, channels only of the
// peer's parity, and no feedback body held beyond its cap.
//
// Input: byte 0 picks the read size (bits 0-3, plus one); then records:
//   [op & 3 == 0] [u16 n] [n bytes]  stream bytes arrive
//   [1] [k]    the last bytes arrive again (k + 1) times: a peer that sends
//              much with little input
//   [2]        the clock runs to the next due timer, which fires
//   [3] [k]    the loop stalls (k + 1) * 100 ms; what came due fires

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_interface/app_common.h"
#include "app_interface/http-proxy.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/defer.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Server.h"
#include "http/module.h"
#include "http/wovp/ConnPool.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Stream.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/wovp/Recver.h"
#include "net/wovp/Transmission.h"
#include "virtual_clock.h"

using namespace p2p;
using namespace p2p::http;

namespace {

const char kOwn[] = "6RD9g73rori2mdFI4n";
const char kPeer[] = "b0r9SheXcd3tHpu7";

// The feedback body the proxy may hold for one request.
constexpr size_t kFeedbackCap = ProxyServer::kFeedbackMax;
// Repeated bytes one input may ask for in all.
constexpr size_t kMaxRepeated = 1u << 20;

void abortUnless(bool ok) {
  if (!ok) abort();
}

// The app's device-data callback: a short reply, which the proxy ciphers back.
char* deviceData(const char*, uint8_t*, size_t len) {
  char* reply = static_cast<char*>(malloc(32));
  if (reply) snprintf(reply, 32, "{\"got\":%zu}", len);
  return reply;
}


wovp::Connection* pooled() {
  if (!wovp::kConnPool) return nullptr;
  auto it = wovp::kConnPool->connections().find(kPeer);
  return it == wovp::kConnPool->connections().end() ? nullptr : it->second.first;
}

// FUZZ_TRACE=1 prints the channels after every record, to check what a
// seed reaches.
void trace(size_t at) {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  wovp::Connection* c = pooled();
  if (!on) return;
  fprintf(stderr, "@%zu t=%.3f conn %p", at, (vclock::nowUs - vclock::kEpochUs) / 1e6, static_cast<void*>(c));
  if (c) {
    for (auto& e : c->streams()) {
      Request* r = e.second ? e.second->request() : nullptr;
      fprintf(stderr, " | %u %s body %zu resp %d", e.first, r ? r->url().c_str() : "-",
              r ? evbuffer_get_length(r->body()) : 0, r && r->response() ? r->response()->status() : -1);
    }
  }
  fprintf(stderr, "\n");
}

void checkConnection() {
  wovp::Connection* c = pooled();
  if (!c) return;
  for (auto& e : c->streams()) {
    wovp::Stream* s = e.second;
    // The peer opens even ids only; the own side opens none here.
    abortUnless(e.first % 2 == 0 && e.first != wovp::kNoSid);
    Request* r = s ? s->request() : nullptr;
    if (!r || r->path() != "/feedback") continue;
    abortUnless(evbuffer_get_length(r->body()) <= kFeedbackCap + wovp::kMaxBlockPayload);
  }
}

// Bytes of the peer arrive in reads of `cut`, as far as the receiver would
// take them (it refuses data past its unread cap).
// The peer's connection, until the network module ends it.
// The app's message callback: log lines go nowhere (the console is slow).
const char* appMessage(const char*, int, const char*) { return nullptr; }

net::wovp::Transmission* transmission() {
  auto it = net::kConnections->find(kPeer);
  return it == net::kConnections->end() ? nullptr : it->second->transmission();
}

void arrive(const uint8_t* bytes, size_t n, size_t cut) {
  for (size_t at = 0; at < n; at += cut) {
    net::wovp::Transmission* t = transmission();
    if (!t) return;
    evbuffer* in = t->recvbuf();
    if (evbuffer_get_length(in) >= net::wovp::Recver::kMaxUnread) break;
    size_t k = n - at < cut ? n - at : cut;
    evbuffer_add(in, bytes + at, k);
    t->trigger("readable");
    if (wovp::Connection* c = pooled()) c->polling();
    // The peer takes whatever the proxy sends.
    if ((t = transmission())) evbuffer_drain(t->sendbuf(), evbuffer_get_length(t->sendbuf()));
    checkConnection();
  }
}

void setUp() {
  defer::init();
  http::init();
  net::kMyself->setName(kOwn);
  ProxyServer* proxy = ProxyServer::create();
  proxy->setClientId("fuzz");
  proxy->setRemoteName(kPeer);
  proxy->setLocalName(kOwn);
  http::load(proxy);
  // The peer opens its connection with a start message to our outer
  // address: the network module accepts it and hands it to the pool. Its
  // transmission stays unstarted, so what the proxy sends piles up and each
  // read drains it.
  static const uint8_t kStart[] = {0x04, 0xFF, 0x00, 0x00};
  net::accept(kPeer, net::kMyself->outer(), kStart, sizeof kStart);
  if (!transmission() || !pooled()) abort();
}

void tearDown() {
  http::destroy();
  defer::destroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vclock::start();
  static bool once = [] {
    kEngine = GlobalLibevent::newBase();
    net::setTraceRouteFactory([]() -> net::TraceRoute* { return nullptr; });
    srvname::setMaster(kProxyServerName);
    sg_device_data_handle.store(deviceData);
    sg_msg_handle.store(appMessage);
    return true;
  }();
  (void)once;
  if (size < 1) {
    vclock::stop();
    return 0;
  }
  const size_t cut = (data[0] & 15) + 1;
  setUp();
  const uint8_t* last = nullptr;
  size_t lastLen = 0, repeated = 0;
  size_t off = 1;
  while (off < size) {
    const uint8_t op = data[off++] & 3;
    if (op == 0) {
      if (off + 2 > size) break;
      size_t n = static_cast<size_t>(data[off] << 8 | data[off + 1]);
      off += 2;
      if (n > size - off) n = size - off;
      arrive(data + off, n, cut);
      last = data + off;
      lastLen = n;
      off += n;
    } else if (op == 1) {
      const unsigned k = off < size ? data[off++] + 1u : 1u;
      for (unsigned i = 0; i < k && last && repeated + lastLen <= kMaxRepeated; ++i) {
        repeated += lastLen;
        arrive(last, lastLen, cut);
      }
    } else if (op == 2) {
      vclock::tick(kEngine);
    } else {
      const unsigned k = off < size ? data[off++] + 1u : 1u;
      vclock::stall(kEngine, k * 100000u);
    }
    checkConnection();
    trace(off);
  }
  tearDown();
  vclock::stop();
  return 0;
}
