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
