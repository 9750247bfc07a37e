// Server requests: URL from Host, the virtual host in the first path segment,
// ranges and destinations.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Fixture.h"

using namespace p2p::http;
using namespace httptest;

namespace {

// What a server request looked like when "parsed" fired. If that event never comes, the strings
// stay empty and the comparisons in the tests fail.
struct Seen {
  std::string url, host, path;
  bool rewritten = false;
  std::map<std::string, std::string> params;
  int err = 0;
};

// Sends one GET through an in-memory stream. extra holds complete header lines, each with its own
// line end, because the blank line that closes the block follows it directly.
Seen serve(const std::string& target, const std::string& hostHeader, const std::string& extra = "") {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = serverOn(s);
  Seen seen;
  // The values are copied inside the event, so nothing is read from the request after the stream
  // has been disposed of.
  req->on("parsed", [&seen](Request* r) {
    seen.url = r->url();
    seen.host = r->host();
    seen.path = r->path();
    seen.rewritten = r->rewritten();
    seen.params = r->params();
  });
  req->on("error", [&seen](Request* r) { seen.err = r->errcode(); });
  evbuffer* in = evbuffer_new();
  add(in, "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + extra + "\r\n");
  s->deliver(in);
  evbuffer_free(in);
  s->dispose();
  return seen;
}

// The first path segment becomes the host if it contains a dot and the Host header is an IP
// address or a longer name ending in ".ombo". So "/a.b/c/d" sent to "dev.ombo" turns into host
// "a.b" and path "/c/d", while "example.com:8080" keeps its path. For "/" on an IP address host()
// reads "default", with the port if there was one, but url() keeps the address.
TEST(HttpRequest, VirtualHostFromTheFirstSegment) {
  struct {
    const char* target;
    const char* hostHeader;
    const char* host;
    const char* path;
    const char* url;
    bool rewritten;
  } cases[] = {
      {"/app.ombo/ipc.flv?a=1", "127.0.0.1:9000", "app.ombo", "/ipc.flv", "http://app.ombo/ipc.flv?a=1", true},
      {"/app.ombo", "127.0.0.1:9000", "app.ombo", "/", "http://app.ombo/", true},
      {"/", "127.0.0.1:9000", "default:9000", "/", "http://127.0.0.1:9000/", false},
      {"/", "127.0.0.1", "default", "/", "http://127.0.0.1/", false},
      {"/nodot/x", "127.0.0.1:9000", "127.0.0.1:9000", "/nodot/x", "http://127.0.0.1:9000/nodot/x", false},
      {"/a.b/c/d", "dev.ombo", "a.b", "/c/d", "http://a.b/c/d", true},
      {"/a.b/c", ".ombo", ".ombo", "/a.b/c", "http://.ombo/a.b/c", false},  // five characters: no
      {"/a.b/c", "example.com:8080", "example.com:8080", "/a.b/c", "http://example.com:8080/a.b/c", false},
      {"/res.ombo/q", "[::1]:8080", "res.ombo", "/q", "http://res.ombo/q", true},
  };
  for (const auto& c : cases) {
    Seen s = serve(c.target, c.hostHeader);
    EXPECT_EQ(s.err, 0) << c.target << " " << c.hostHeader;
    EXPECT_EQ(s.host, c.host) << c.target << " " << c.hostHeader;
    EXPECT_EQ(s.path, c.path) << c.target << " " << c.hostHeader;
    EXPECT_EQ(s.url, c.url) << c.target << " " << c.hostHeader;
    EXPECT_EQ(s.rewritten, c.rewritten) << c.target << " " << c.hostHeader;
  }
  // The query survives the rewriting, and "%2B" decodes to a plus sign that is not then turned
  // into a blank.
  EXPECT_EQ(serve("/app.ombo/ipc.flv?a=1&b=x%2By", "127.0.0.1:1").params,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "x+y"}}));
}

// A target with scheme and host overrides the Host header. It also stays as it is although its
// host is an IP address and its first segment has a dot, the combination that is rewritten for a
// plain path.
TEST(HttpRequest, ProxiedTargetIsTheUrl) {
  Seen s = serve("http://10.0.0.5:81/app.ombo/x?q=1", "ignored");
  EXPECT_EQ(s.url, "http://10.0.0.5:81/app.ombo/x?q=1");
  EXPECT_EQ(s.host, "10.0.0.5:81");
  EXPECT_FALSE(s.rewritten);
}

TEST(HttpRequest, RangesFromTheHeader) {
  Request* one = Request::create();
  one->setAction(0);
  evbuffer* in = evbuffer_new();
  add(in, "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=100-\r\n\r\n");
  one->parse(in);
  EXPECT_EQ(one->range().from, 100);
  // A to of 0 stands for an open end, so "100-" gives 100 and 0.
  EXPECT_EQ(one->range().to, 0);
  EXPECT_FALSE(one->isMultiRange());
  delete one;

  Request* many = Request::create();
  many->setAction(0);
  // Goes into the same buffer, which works because the first request had no body and was consumed
  // to its end. The blanks after the commas must not disturb the numbers.
  add(in, "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9, 20-29, 40-\r\n\r\n");
  many->parse(in);
  // ASSERT, because the lines below index the vector.
  ASSERT_EQ(many->multiRanges().size(), 3u);
  EXPECT_EQ(many->multiRanges()[1].from, 20);
  EXPECT_EQ(many->multiRanges()[1].to, 29);
  EXPECT_EQ(many->multiRanges()[2].from, 40);
  delete many;
  evbuffer_free(in);
}

// The destination is filled only when the host is already an address: a name gives an empty
// string. The brackets of an IPv6 host are dropped, so "[::1]:443" prints as "::1:443", and https
// without a port gets 443.
TEST(HttpRequest, DestinationOfIpLiterals) {
  struct {
    const char* url;
    const char* dest;
  } cases[] = {{"http://192.168.1.2:8080/x", "192.168.1.2:8080"},
               {"http://[::1]:443/", "::1:443"},
               {"https://10.0.0.1/", "10.0.0.1:443"},
               {"http://name.example/", ""}};
  for (const auto& c : cases) {
    Request* req = Request::create();
    req->setUrl(c.url);
    EXPECT_EQ(req->parseUrl(), 0) << c.url;
    EXPECT_EQ(req->dest().toString(), c.dest) << c.url;
    delete req;
  }
}

TEST(HttpRequest, InvalidRangeIsRefused) {
  Request* req = Request::create();
  // The end lies before the start, so no header is written.
  req->range(Range{20, 10});
  EXPECT_FALSE(req->hasHeader("Range"));
  // Not refused although 0 is less than 5, since a to of 0 means an open end and yields
  // "bytes=5-". With true as second argument the header is set but the range kept in the request
  // is not.
  req->range(Range{5, 0}, true);
  EXPECT_EQ(req->header("Range"), "bytes=5-");
  EXPECT_EQ(req->range().from, 0) << "kept range unchanged";
  delete req;
}

TEST(HttpRequest, UrlParts) {
  // Expected parts as libevent's URI parser (non-conformant mode) splits
  // them; the port joins the host unless it is 80.
  struct {
    const char* url;
    // 0 for a URL that was split, 1 for one that was refused.
    int result;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    // Runs from the first "?" to the "#", so "/a?b?c" gives "b?c"; the fragment itself appears in
    // no part.
    const char* query;
  } cases[] = {
      {"http://h/", 0, "http", "h", 80, "/", ""},
      {"http://h", 0, "http", "h", 80, "/", ""},
      {"http://h?x=1", 0, "http", "h", 80, "/", "x=1"},
      {"http://Example.COM:8080/a/b?c=d&e", 0, "http", "Example.COM:8080", 8080, "/a/b", "c=d&e"},
      {"https://h:443/p", 0, "https", "h:443", 443, "/p", ""},
      {"https://h", 0, "https", "h:443", 443, "/", ""},
      {"http://h:/p", 0, "http", "h", 80, "/p", ""},
      {"http://h:0/p", 0, "http", "h", 80, "/p", ""},
      {"http://h:00080/x", 0, "http", "h", 80, "/x", ""},
      {"http://h:000081/x", 0, "http", "h:81", 81, "/x", ""},
      {"http://h:65535/p", 0, "http", "h:65535", 65535, "/p", ""},
      {"http://h:65536/p", 1, "", "", 0, "", ""},
      {"http://h:123456/p", 1, "", "", 0, "", ""},
      {"http://h:8x/p", 1, "", "", 0, "", ""},
      {"http://a:b:c/", 1, "", "", 0, "", ""},
      {"http://user@h:81/p", 0, "http", "h:81", 81, "/p", ""},
      {"http://h%41/p", 0, "http", "h%41", 80, "/p", ""},
      {"http://[::1]:8080/x", 0, "http", "[::1]:8080", 8080, "/x", ""},
      {"http://h/p#frag", 0, "http", "h", 80, "/p", ""},
      {"http://h/p?q#f", 0, "http", "h", 80, "/p", "q"},
      {"http://h/a?b?c", 0, "http", "h", 80, "/a", "b?c"},
      {"http://h/?", 0, "http", "h", 80, "/", ""},
      {"http://h_1.~x-y/", 0, "http", "h_1.~x-y", 80, "/", ""},
      {"http://h/p q", 0, "http", "h", 80, "/p q", ""},
      {"http:///p", 1, "", "", 0, "", ""},
      {"HTTP://h/", 1, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    Request* req = Request::create();
    req->setUrl(c.url);
    ASSERT_EQ(req->parseUrl(), c.result) << c.url;
    // The parts are compared only for accepted URLs; in refused rows the empty strings and zeros
    // are just filler.
    if (c.result == 0) {
      EXPECT_EQ(req->scheme(), c.scheme) << c.url;
      EXPECT_EQ(req->host(), c.host) << c.url;
      EXPECT_EQ(req->port(), c.port) << c.url;
      EXPECT_EQ(req->path(), c.path) << c.url;
      EXPECT_EQ(req->query(), c.query) << c.url;
    }
    delete req;
  }
}

// A host is taken as an IPv4 address exactly when inet_pton takes it.
TEST(RequestUrl, DottedQuadHostsAsInetPtonReadsThem) {
  const char* hosts[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4",
                         "1.02.3.4", "1.2.3.0", "1..2.3", ".1.2.3", "1.2.3.", "1.2.3.4a", "a.b.c.d", "10.0.0.255",
                         "1.2.3.04", "999.1.1.1", "1.2.3.256", "192.168.001.1", "0.0.0.00"};
  for (const char* host : hosts) {
    Request* req = Request::create();
    req->setUrl(std::string("http://") + host + ":8080/");
    ASSERT_EQ(req->parseUrl(), 0) << host;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
      EXPECT_EQ(req->dest(), p2p::net::Address::ipv4(a.s_addr, htons(8080))) << host;
    } else {
      EXPECT_FALSE(req->dest().isValid()) << host;
    }
    delete req;
  }
}

// CR, LF and NUL anywhere in a URL refuse it, wherever they fall in the
// eight-byte steps of the scan; the bytes next to them in value do not.
TEST(RequestUrl, ControlBytesAtEveryPositionAreRefused) {
  const std::string path = "/abcdefghijklmnopqrstu";
  for (size_t at = 1; at < path.size(); ++at) {
    for (char b : {'\r', '\n', '\0', '\x01', '\x0c', '\x0e', '\x7f', '\x8d', '\xff'}) {
      std::string p = path;
      p[at] = b;
      Request* req = Request::create();
      req->setUrl("http://h" + p);
      const bool control = b == '\r' || b == '\n' || b == '\0';
      EXPECT_EQ(req->parseUrl(), control ? 1 : 0) << at << " " << int(b);
      if (!control) {
        EXPECT_EQ(req->path(), p) << at << " " << int(b);
      }
      delete req;
    }
  }
}

}  // namespace
