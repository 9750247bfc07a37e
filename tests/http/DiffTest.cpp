// Differential test of the codec against http-parser: the same messages fed
// whole, split at every byte and pipelined must agree, except where a
// divergence is listed as intended.
#include <gtest/gtest.h>
#include <http_parser.h>
#include <strings.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fixture.h"

using namespace p2p::http;
using httptest::add;
using httptest::text;

namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct Msg {
  bool ok = true;
  std::string method, target;
  int status = 0;
  int major = 0, minor = 0;
  std::map<std::string, std::string, NoCase> headers;
  std::string body;
  size_t end = 0;  // offset just past the message
};

// ---- the oracle ----
struct Oracle {
  std::vector<Msg> msgs;
  Msg cur;
  std::string field, value;
  bool inValue = false;
  size_t base = 0;
  const char* data = nullptr;

  void flushHeader() {
    if (!field.empty()) cur.headers[field] = value;
    field.clear();
    value.clear();
    inValue = false;
  }
  static Oracle* of(http_parser* p) { return static_cast<Oracle*>(p->data); }
  static int onBegin(http_parser* p) {
    of(p)->cur = Msg();
    return 0;
  }
  static int onUrl(http_parser* p, const char* at, size_t n) {
    of(p)->cur.target.append(at, n);
    return 0;
  }
  static int onField(http_parser* p, const char* at, size_t n) {
    Oracle* o = of(p);
    if (o->inValue) o->flushHeader();
    o->field.append(at, n);
    return 0;
  }
  static int onValue(http_parser* p, const char* at, size_t n) {
    Oracle* o = of(p);
    o->inValue = true;
    o->value.append(at, n);
    return 0;
  }
  static int onHeadersComplete(http_parser* p) {
    Oracle* o = of(p);
    o->flushHeader();
    o->cur.major = p->http_major;
    o->cur.minor = p->http_minor;
    if (p->type == HTTP_REQUEST) o->cur.method = http_method_str(static_cast<http_method>(p->method));
    o->cur.status = p->status_code;
    return 0;
  }
  static int onBody(http_parser* p, const char* at, size_t n) {
    of(p)->cur.body.append(at, n);
    return 0;
  }
  static int onComplete(http_parser* p) {
    Oracle* o = of(p);
    // Trailer fields are not kept by the codec; drop them here too.
    o->field.clear();
    o->value.clear();
    o->inValue = false;
    o->msgs.push_back(o->cur);
    return 0;
  }

  // Whole input at once; messages that parse, then one failed if it stops early.
  static std::vector<Msg> run(const std::string& in, http_parser_type type) {
    Oracle o;
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = onBegin;
    s.on_url = onUrl;
    s.on_header_field = onField;
    s.on_header_value = onValue;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onComplete;
    http_parser p;
    http_parser_init(&p, type);
    p.data = &o;
    // Offsets of message ends, by feeding one byte at a time after the first pass.
    size_t done = 0;
    std::vector<size_t> ends;
    for (size_t i = 0; i < in.size(); ++i) {
      size_t before = o.msgs.size();
      size_t n = http_parser_execute(&p, &s, in.data() + i, 1);
      if (n != 1 || HTTP_PARSER_ERRNO(&p) != HPE_OK) {
        Msg bad;
        bad.ok = false;
        o.msgs.push_back(bad);
        return o.msgs;
      }
      if (o.msgs.size() > before) o.msgs.back().end = i + 1;
      done = i + 1;
    }
    (void)done;
    return o.msgs;
  }
};

// ---- ours ----
template <class E>
struct Probe : E {
  int parseFirstLine(char* line, size_t len) override {
    int r = E::parseFirstLine(line, len);
    if constexpr (std::is_same<E, Request>::value) target = this->path();
    return r;
  }
  std::string target;
};

template <class E>
std::vector<Msg> ours(const std::string& in, const std::vector<size_t>& cuts) {
  std::vector<Msg> out;
  evbuffer* buf = evbuffer_new();
  size_t fed = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  size_t next = 0;
  for (;;) {
    Probe<E>* e = p2p::Object::make<Probe<E>>("Probe");
    e->setAction(0);
    Msg m;
    int r = 1;
    while (true) {
      if (evbuffer_get_length(buf) > 0) r = e->parse(buf);
      if (r != 1 || next >= ends.size()) break;
      add(buf, in.substr(fed, ends[next] - fed));
      fed = ends[next++];
    }
    if (r == 1) {  // the input ended inside a message
      delete e;
      break;
    }
    m.ok = r == 0 && e->errcode() == 0;
    if (m.ok) {
      if constexpr (std::is_same<E, Request>::value) {
        m.method = strHttpMethod(e->method()) ? strHttpMethod(e->method()) : "";
        m.target = e->target;
      } else {
        m.status = e->status();
      }
      m.major = e->version().major;
      m.minor = e->version().minor;
      for (auto& h : e->headers()) m.headers[h.first] = h.second;
      m.body = text(e->body());
      m.end = fed - evbuffer_get_length(buf);
    }
    delete e;
    out.push_back(m);
    if (!m.ok || (evbuffer_get_length(buf) == 0 && fed == in.size())) break;
  }
  evbuffer_free(buf);
  return out;
}

// ---- the corpus, with the divergences the design intends ----
struct Case {
  const char* name;
  std::string bytes;
  std::set<std::string> diverge;  // fields allowed (and expected) to differ
};

const std::vector<Case>& requests() {
  static const std::vector<Case> c = {
      {"get", "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\nAccept: text/html\r\nX-Id: 7\r\n\r\n", {}},
      {"post-length", "POST /api HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}", {}},
      {"put-chunked",
       "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;name=val\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       {}},
      {"lf-only", "GET / HTTP/1.1\nHost: h\nX: y\n\n", {}},
      {"duplicate-names", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\r\n", {}},
      {"head", "HEAD /i HTTP/1.0\r\nHost: h\r\n\r\n", {}},
      {"delete", "DELETE /r/1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", {}},
      {"patch", "PATCH /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", {}},
      // continuation lines are appended as they are, by both
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n  b\r\n\r\n", {}},
      // a leading part of a method name selects that method
      {"method-prefix", "GE /x HTTP/1.1\r\nHost: h\r\n\r\n", {"ok"}},
      // the target runs to the last space
      {"target-space", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", {"ok"}},
      // whitespace before the colon stays in the name, for both
      {"space-before-colon", "GET / HTTP/1.1\r\nHost: h\r\nX-Y : z\r\n\r\n", {}},
      // the length is read as a digit prefix
      {"length-prefix", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3x\r\n\r\nabc", {"ok"}},
      // only POST, PUT and PATCH carry a body
      {"get-with-body", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", {"body", "end"}},
      // trailing whitespace of a value is kept, by both
      {"trailing-space", "GET / HTTP/1.1\r\nHost: h\r\nX: v  \r\n\r\n", {}},
      // a size line without digits is an error for both
      {"bad-chunk-size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {}},
      // a header line without a colon is an error for both
      {"no-colon", "GET / HTTP/1.1\r\nHost: h\r\nbroken\r\n\r\n", {}},
      // two lengths that disagree are an error for both
      {"two-lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc", {}},
  };
  return c;
}

const std::vector<Case>& responses() {
  static const std::vector<Case> c = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", {}},
      {"chunked", "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;e\r\nd\r\n0\r\n\r\n", {}},
      {"no-content", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", {}},
      {"not-found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", {}},
      {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", {}},
      {"lf-only", "HTTP/1.1 200 OK\nContent-Length: 1\n\nz", {}},
      {"not-modified", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", {}},
      {"two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 3\r\n\r\nabc", {}},
  };
  return c;
}

std::string show(const std::vector<Msg>& v) {
  std::string s;
  for (auto& m : v) {
    s += "{ok=" + std::to_string(m.ok) + " " + m.method + " " + m.target + " " + std::to_string(m.status) + " v" +
         std::to_string(m.major) + "." + std::to_string(m.minor) + " end=" + std::to_string(m.end) + " body=" + m.body +
         " h=";
    for (auto& h : m.headers) s += h.first + ":" + h.second + ";";
    s += "}";
  }
  return s;
}

// Fields that differ between two message lists (the defaults a request
// gains are not on the wire and are left out).
std::set<std::string> differences(std::vector<Msg> a, std::vector<Msg> b, bool request) {
  std::set<std::string> d;
  if (a.size() != b.size()) d.insert("count");
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    Msg &x = a[i], &y = b[i];
    if (x.ok != y.ok) {
      d.insert("ok");
      continue;
    }
    if (!x.ok) continue;
    if (request) {
      for (const char* def : {"Accept", "Connection", "User-Agent"})
        if (!y.headers.count(def)) x.headers.erase(def);
    }
    if (x.method != y.method) d.insert("method");
    if (x.target != y.target) d.insert("target");
    if (x.status != y.status) d.insert("status");
    if (x.major != y.major || x.minor != y.minor) d.insert("version");
    if (x.headers != y.headers) d.insert("headers");
    if (x.body != y.body) d.insert("body");
    if (x.end != y.end) d.insert("end");
  }
  return d;
}

template <class E>
void compare(const std::vector<Case>& corpus, http_parser_type type) {
  bool request = type == HTTP_REQUEST;
  for (const auto& c : corpus) {
    std::vector<Msg> oracle = Oracle::run(c.bytes, type);
    std::vector<Msg> whole = ours<E>(c.bytes, {});
    EXPECT_EQ(differences(whole, oracle, request), c.diverge)
        << c.name << "\n ours:   " << show(whole) << "\n oracle: " << show(oracle);
    for (size_t k = 1; k < c.bytes.size(); ++k) {
      ASSERT_EQ(show(ours<E>(c.bytes, {k})), show(whole)) << c.name << " split at " << k;
    }
  }
  // pipelines of two and three messages that both sides read alike
  std::vector<const Case*> plain;
  for (const auto& c : corpus)
    if (c.diverge.empty()) plain.push_back(&c);
  for (size_t i = 0; i < plain.size(); ++i) {
    for (size_t j = 0; j < plain.size(); ++j) {
      std::string two = plain[i]->bytes + plain[j]->bytes;
      std::string three = two + plain[(i + j) % plain.size()]->bytes;
      for (const std::string* in : {&two, &three}) {
        std::vector<Msg> oracle = Oracle::run(*in, type);
        std::vector<Msg> whole = ours<E>(*in, {});
        EXPECT_TRUE(differences(whole, oracle, request).empty())
            << plain[i]->name << "+" << plain[j]->name << "\n ours:   " << show(whole) << "\n oracle: " << show(oracle);
        std::vector<size_t> bytes;
        for (size_t k = 1; k < in->size(); ++k) bytes.push_back(k);
        EXPECT_EQ(show(ours<E>(*in, bytes)), show(whole)) << plain[i]->name << "+" << plain[j]->name;
      }
    }
  }
}

TEST(HttpDiff, RequestsAgreeWithHttpParser) { compare<Request>(requests(), HTTP_REQUEST); }

TEST(HttpDiff, ResponsesAgreeWithHttpParser) { compare<Response>(responses(), HTTP_RESPONSE); }

}  // namespace
