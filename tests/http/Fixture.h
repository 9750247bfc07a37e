#pragma once
// Small in-memory transport and helpers shared by the HTTP tests.

#include <event2/buffer.h>
#include <event2/event.h>

#include <string>
#include <vector>

#include "http/IStream.h"
#include "http/Request.h"
#include "http/Response.h"

namespace httptest {

// What a MemStream did; outlives the stream, which may delete itself.
struct Wire {
  std::string out;
  int shuts = 0;
  int cancels = 0;
  bool deleted = false;
};

class MemStream : public p2p::http::IStream {
 public:
  MemStream(Wire* wire, event_base* base, const char* protocol) : wire_(wire) {
    base_ = base;
    protocol_ = protocol;
  }
  ~MemStream() override {
    MemStream::destroy();
    wire_->deleted = true;
  }
  int _write(evbuffer* buf) override {
    size_t n = evbuffer_get_length(buf);
    std::string s(n, '\0');
    evbuffer_remove(buf, &s[0], n);
    wire_->out += s;
    setFlag(WROTE);
    return 0;
  }
  int _shut() override {
    ++wire_->shuts;
    return 0;
  }
  int _cancel() override {
    ++wire_->cancels;
    return 0;
  }
  Wire* wire_;
};

inline MemStream* newStream(Wire* w, event_base* base = nullptr, const char* protocol = "tcp") {
  return p2p::Object::make<MemStream>("MemStream", w, base, protocol);
}

// A client request and its response on a MemStream, not yet executed.
inline p2p::http::Request* clientOn(MemStream* s) {
  p2p::http::Request* req = p2p::http::Request::create();
  s->setRole(p2p::http::ROLE_CLIENT);
  s->setRequest(req);
  s->setResponse(req->response());
  return req;
}

// A server request and its response on a MemStream, prepared (reading).
inline p2p::http::Request* serverOn(MemStream* s) {
  p2p::http::Request* req = p2p::http::Request::create();
  s->setRole(p2p::http::ROLE_SERVER);
  s->setRequest(req);
  s->setResponse(req->response());
  s->prepare();
  return req;
}

inline std::string text(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  if (!s.empty()) evbuffer_copyout(b, &s[0], s.size());
  return s;
}

inline void add(evbuffer* b, const std::string& s) { evbuffer_add(b, s.data(), s.size()); }

}  // namespace httptest

namespace httptest {

// A "mem" transport that IStream::with can make: each stream gets its own
// Wire, kept in order of creation, on the test's event base.
struct MemTransport {
  static MemTransport*& current() {
    static MemTransport* t = nullptr;
    return t;
  }
  explicit MemTransport(event_base* base) : base_(base) {
    current() = this;
    p2p::http::IStream::registerTransport("mem", &MemTransport::make);
  }
  ~MemTransport() {
    p2p::http::IStream::registerTransport("mem", nullptr);
    current() = nullptr;
    // Exchanges a test left open end with the transport.
    for (size_t i = 0; i < streams.size(); ++i)
      if (!wires[i]->deleted) streams[i]->dispose();
    for (Wire* w : wires) delete w;
  }
  static p2p::http::IStream* make() {
    MemTransport* t = current();
    t->wires.push_back(new Wire);
    MemStream* s = newStream(t->wires.back(), t->base_, "mem");
    t->streams.push_back(s);
    return s;
  }
  event_base* base_;
  std::vector<Wire*> wires;
  std::vector<MemStream*> streams;  // may dangle once their wire says deleted
};

}  // namespace httptest
