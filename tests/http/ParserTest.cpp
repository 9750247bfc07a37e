// The incremental parser: every split of the input gives the same message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Fixture.h"

using namespace p2p::http;
using httptest::add;
using httptest::text;

namespace {

// One parse run as plain values, copied out before the message is deleted, so that two runs can be
// compared with ==. Here result is what parse last returned: 1 asks for more input, 0 means the
// message ended, -1 means it failed.
struct Snap {
  int result = 1;
  int err = 0;
  std::string errmsg;
  int method = 0;
  std::string path, url, host;
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> params;
  std::string body;
  std::string left;
  // Counts rather than flags, so an event that fires twice, or not at all, under some split makes
  // the comparison fail.
  int parsed = 0, completes = 0, chunkExts = 0;
  int errAtComplete = -1;  // the error code as "complete" fired; -1 before

  // Covers every field of Snap. A field added above must be added here too, or splits that
  // disagree on it would still pass.
  bool operator==(const Snap& o) const {
    return result == o.result && err == o.err && errmsg == o.errmsg && method == o.method && path == o.path &&
           url == o.url && host == o.host && status == o.status && reason == o.reason && headers == o.headers &&
           params == o.params && body == o.body && left == o.left && parsed == o.parsed &&
           completes == o.completes && chunkExts == o.chunkExts && errAtComplete == o.errAtComplete;
  }
};

// Lets gtest print a failed comparison. It leaves out url, host, reason, params and chunkExts, so
// two values can print alike and still be unequal; look at those fields when that happens.
std::ostream& operator<<(std::ostream& os, const Snap& s) {
  os << "result=" << s.result << " err=" << s.err << "(" << s.errmsg << ") method=" << s.method << " path=" << s.path
     << " status=" << s.status << " body=[" << s.body << "] left=[" << s.left << "] parsed=" << s.parsed
     << " completes=" << s.completes << " errAtComplete=" << s.errAtComplete << " headers={";
  for (auto& h : s.headers) os << h.first << ":" << h.second << ";";
  return os << "}";
}

// Feeds `msg` cut at `cuts` into one input buffer, as a transport would;
// with `chains`, each piece is a chain of its own and all are parsed at once,
// so lines and chunk heads lie across chains within one pass.
template <class E>
Snap feed(const std::string& msg, const std::vector<size_t>& cuts, bool drainChunks = false, bool chains = false) {
  // Runs one fresh entity over the whole message and returns what could be seen of it. The
  // handlers below hold references to locals of this function, which works because the entity is
  // deleted before they go out of scope.
  E* e = E::create();
  e->setAction(0);
  Snap s;
  int delivered = 0;
  e->on("parsed", [&s](E*) { ++s.parsed; });
  e->on("complete", [&s](E* x) {
    ++s.completes;
    // Read inside the event, since errcode() after parse would not tell whether the error was
    // already set when "complete" fired.
    s.errAtComplete = x->errcode();
  });
  e->on("chunk-ext", [&s](E*) { ++s.chunkExts; });
  std::string drained;
  // Each handler call copies the body and then empties it, so the bytes end up in drained and the
  // entity's own body holds only what no event took.
  if (drainChunks)
    e->on("chunk", [&](E* x) {
      drained += text(x->body());
      delivered += 1;
      evbuffer_drain(x->body(), evbuffer_get_length(x->body()));
    });
  evbuffer* in = evbuffer_new();
  size_t at = 0;
  // The message length closes the list: no cuts gives one piece, {k} gives two, and 1 to n-1 gives
  // a piece per byte. A cut at 0 or at n makes an empty piece, so parse must also bear a call that
  // brings nothing new.
  std::vector<size_t> ends = cuts;
  ends.push_back(msg.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string piece = msg.substr(at, ends[i] - at);
    at = ends[i];
    if (chains) {
      evbuffer* own = evbuffer_new();
      add(own, piece);
      // Moves the chain to the end of the input without merging it into the one before, so the cut
      // stays a chain boundary. The emptied source can then be freed.
      evbuffer_add_buffer(in, own);
      evbuffer_free(own);
      // Only the last piece goes on to parse, which therefore meets all the chains in a single
      // call.
      if (i + 1 < ends.size()) continue;
    } else {
      add(in, piece);
    }
    s.result = e->parse(in);
    // Feeding stops at the first result that is not 1. Pieces after that are not added to the
    // buffer and are accounted for in left.
    if (s.result != 1) break;
  }
  // Unread input plus the pieces not yet fed, so the value does not depend on the cut. With a
  // length of 3 and "xyzw" cut after "xyz", the buffer is empty and the substring gives "w", the
  // same as when the message is fed whole.
  s.left = text(in) + msg.substr(at);
  evbuffer_free(in);
  s.err = e->errcode();
  s.errmsg = e->errmsg();
  // Puts the body together again in either mode: drained is empty without the draining handler,
  // and body() supplies whatever the handler did not take.
  s.body = drained + text(e->body());
  for (auto& h : e->headers()) s.headers[h.first] = h.second;
  // Has to be a compile-time branch, because each side calls accessors that are used for one of
  // the two entity types only.
  if constexpr (std::is_same<E, Request>::value) {
    s.method = e->method();
    s.path = e->path();
    s.url = e->url();
    s.host = e->host();
    s.params = e->params();
  } else {
    s.status = e->status();
    s.reason = e->reason();
  }
  delete e;
  return s;
}

template <class E>
void expectSplitInvariant(const std::string& msg, const Snap& whole, bool drain = false) {
  // Compares four ways of feeding with the whole run: two pieces parsed one after the other, a
  // piece per byte, two chains in one parse, and a chain per byte in one parse. A failed ASSERT
  // leaves only this helper, so the caller goes on with its next case.
  for (size_t k = 0; k <= msg.size(); ++k) {
    Snap s = feed<E>(msg, {k}, drain);
    ASSERT_EQ(s, whole) << "split at " << k << " of " << msg;
  }
  std::vector<size_t> bytes;
  for (size_t k = 1; k < msg.size(); ++k) bytes.push_back(k);
  ASSERT_EQ(feed<E>(msg, bytes, drain), whole) << "byte by byte: " << msg;
  for (size_t k = 0; k <= msg.size(); ++k) {
    Snap s = feed<E>(msg, {k}, drain, true);
    ASSERT_EQ(s, whole) << "two chains cut at " << k << " of " << msg;
  }
  ASSERT_EQ(feed<E>(msg, bytes, drain, true), whole) << "a chain per byte: " << msg;
}

// The whole message is checked against literal values first, and the splits are then checked
// against that run. In the chunked row, sizes 4, 5 and A (ten) yield "Wikipedia0123456789", the
// trailer line is consumed without joining the body, "NEXT" stays in the input, and one
// "chunk-ext" fires because only the first size line has an extension.
TEST(HttpParser, RequestsAnySplit) {
  struct Case {
    std::string msg;
    int result, method;
    std::string path, host, body, left;
    std::map<std::string, std::string> someHeaders;
    std::map<std::string, std::string> params;
    int chunkExts;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 0, METHOD_GET, "/", "example.com", "", "", {{"Host", "example.com"}}, {}, 0},
      {"POST /api HTTP/1.1\r\nHost: h:8080\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}GET /next HTTP/1.1\r\n",
       0, METHOD_POST, "/api", "h:8080", "{\"a\":1}", "GET /next HTTP/1.1\r\n", {{"Content-Length", "7"}}, {}, 0},
      {"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
       "4;ext=1\r\nWiki\r\n5\r\npedia\r\nA \r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT",
       0, METHOD_POST, "/up", "h", "Wikipedia0123456789", "NEXT", {{"Transfer-Encoding", "chunked"}}, {}, 1},
      {"GET /c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\n", 0, METHOD_GET, "/c", "h", "", "",
       {{"X-Long", "a  b\tc"}}, {{"x", "1"}, {"y", "A"}}, 0},
      {"GET /d HTTP/1.1\r\nhost: h\r\ncontent-type: a\r\nCONTENT-TYPE: b\r\nconnection: close\r\n\r\n", 0, METHOD_GET, "/d",
       "h", "", "", {{"content-type", "b"}, {"Connection", "close"}}, {}, 0},
      {"GET /lf HTTP/1.1\nHost: h\nX:  v \n\n", 0, METHOD_GET, "/lf", "h", "", "", {{"X", "v "}}, {}, 0},
      {"POST /f?q=0 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2",
       0, METHOD_POST, "/f", "h", "a=1&b=2", "", {}, {{"a", "1"}, {"b", "2"}, {"q", "0"}}, 0},
      // a request with "Connection: close" and no length has no body
      {"POST /nc HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET", 0, METHOD_POST, "/nc", "h", "", "GET", {}, {}, 0},
      // only POST, PUT and PATCH carry a body
      {"GET /g HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 0, METHOD_GET, "/g", "h", "", "abc", {}, {}, 0},
      {"PATCH /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxyz", 0, METHOD_PATCH, "/p", "h", "xy", "z", {}, {}, 0},
      // a leading part of a method name selects it; a target may hold spaces
      {"GE /a b HTTP/1.1\r\nHost: h\r\n\r\n", 0, METHOD_GET, "/a b", "h", "", "", {}, {}, 0},
      {"M-SEARCH /x HTTP/1.1\r\nHost: h\r\n\r\n", 0, METHOD_UNKNOWN, "/x", "h", "", "", {}, {}, 0},
      // a NUL inside the token is a byte like any other: no method matches
      {std::string("G\0T /n HTTP/1.1\r\nHost: h\r\n\r\n", 28), 0, METHOD_UNKNOWN, "/n", "h", "", "", {}, {}, 0},
  };
  for (const auto& c : cases) {
    Snap whole = feed<Request>(c.msg, {});
    EXPECT_EQ(whole.result, c.result) << c.msg;
    EXPECT_EQ(whole.err, 0) << c.msg << " " << whole.errmsg;
    EXPECT_EQ(whole.method, c.method) << c.msg;
    EXPECT_EQ(whole.path, c.path) << c.msg;
    EXPECT_EQ(whole.host, c.host) << c.msg;
    EXPECT_EQ(whole.parsed, 1) << c.msg;
    EXPECT_EQ(whole.body, c.body) << c.msg;
    EXPECT_EQ(whole.left, c.left) << c.msg;
    EXPECT_EQ(whole.completes, 1) << c.msg;
    EXPECT_EQ(whole.chunkExts, c.chunkExts) << c.msg;
    // Only the listed headers are looked up, since a request also carries defaults. The Snap map
    // is case-sensitive, so the spelling counts as well: "content-type: a" followed by
    // "CONTENT-TYPE: b" is stored under the first spelling with the last value, and "connection:
    // close" keeps the default's "Connection".
    for (auto& h : c.someHeaders) {
      auto it = whole.headers.find(h.first);
      ASSERT_NE(it, whole.headers.end()) << h.first;
      EXPECT_EQ(it->second, h.second) << c.msg;
    }
    // Params from the query and from a form body land in one map: "/f?q=0" with the body "a=1&b=2"
    // gives q, a and b. A missing one reads as an empty string here, which differs from every
    // expected value.
    for (auto& p : c.params) EXPECT_EQ(whole.params[p.first], p.second) << c.msg;
    expectSplitInvariant<Request>(c.msg, whole);
  }
}

TEST(HttpParser, HeaderNamesAreOneRegardlessOfCase) {
  Snap s = feed<Request>("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nuser-agent: me\r\n\r\n", {});
  int n = 0;
  for (auto& h : s.headers) {
    // Snap's map tells spellings apart, so if the entity had kept "X-A" and "x-a" as two headers,
    // both would be counted here and n would be 2.
    if (strcasecmp(h.first.c_str(), "x-a") != 0) continue;
    ++n;
    EXPECT_EQ(h.second, "2");
  }
  EXPECT_EQ(n, 1);
  // a parsed header replaces the default of the same name; the other defaults stay
  EXPECT_EQ(s.headers["User-Agent"], "me");
  // Neither of these two was in the message, so they show that replacing User-Agent left the other
  // defaults alone.
  EXPECT_EQ(s.headers["Accept"], "*/*");
  EXPECT_EQ(s.headers["Connection"], "Keep-Alive");
}

// Shows where a response body ends. Status 204 and 304 have none, so "hello" or the chunk framing
// behind them stays in left in spite of the headers. With "Connection: close" and no length, all
// bytes go to the body and the result stays 1, because only the end of the connection could finish
// it.
TEST(HttpParser, ResponsesAnySplit) {
  struct Case {
    std::string msg;
    int result, status;
    std::string body, left;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 404", 0, 200, "hello", "HTTP/1.1 404"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/10\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
       0, 206, "abcd", ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 0, 204, "", "hello"},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, 304, "", "0\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil the end", 1, 200, "until the end", ""},
      {"HTTP/1.1 200 Custom Reason Here\r\nContent-Length: 0\r\n\r\n", 0, 200, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3abc\r\n\r\nxyzw", 0, 200, "xyz", "w"},
      // lengths that agree name one body
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nxyzw", 0, 200, "xyz", "w"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nxyzw", 0, 200, "xyz", "w"},
  };
  for (const auto& c : cases) {
    Snap whole = feed<Response>(c.msg, {});
    EXPECT_EQ(whole.result, c.result) << c.msg;
    EXPECT_EQ(whole.status, c.status) << c.msg;
    EXPECT_EQ(whole.body, c.body) << c.msg;
    EXPECT_EQ(whole.left, c.left) << c.msg;
    expectSplitInvariant<Response>(c.msg, whole);
  }
  // Index 5 is the "Custom Reason Here" row, so a row inserted before it means changing this
  // number.
  EXPECT_EQ(feed<Response>(cases[5].msg, {}).reason, "Custom Reason Here");
}

TEST(HttpParser, ChunkHandlersDrainingKeepTheCount) {
  // python3: gzip.compress(b'hello hello hello', mtime=0)
  std::string gz;
  // Takes two hex digits per step, so the string needs an even number of them; with an odd number
  // the step would jump over the terminating NUL.
  for (const char* h = "1f8b0800000000000203cb48cdc9c957c84090008088f9e511000000"; *h; h += 2)
    gz.push_back(static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16)));
  // The length counts the coded bytes, as they are what crosses the wire, not the decoded text.
  const std::string gzMsg = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(gz.size()) + "\r\n\r\n" + gz;
  // Each coded body runs in both modes. Drained pieces come out still coded, with no error; a held
  // body is decoded once it is complete, giving "hello hello hello", or it fails with error 12 and
  // keeps its raw bytes.
  struct Case {
    std::string msg;
    bool drain;
    int err;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", true, 0,
       "abcdefg"},
      // a coded body: a reader taking pieces gets them as they came, however
      // they were split; a body held whole is decoded (or fails) at any split
      {"HTTP/0.1 200\nContent-Encoding:n\nContent-Length: 5\n\nell\xff\n", true, 0, "ell\xff\n"},
      {"HTTP/0.1 200\nContent-Encoding:n\nContent-Length: 5\n\nell\xff\n", false, 12, "ell\xff\n"},
      {gzMsg, true, 0, gz},
      {gzMsg, false, 0, "hello hello hello"},
  };
  for (const auto& c : cases) {
    Snap whole = feed<Response>(c.msg, {}, c.drain);
    EXPECT_EQ(whole.body, c.body) << c.msg;
    // Holds for the row with error 12 too: the message was framed correctly and only its decoding
    // failed, so a caller has to look at errcode() besides the result.
    EXPECT_EQ(whole.result, 0) << c.msg;
    EXPECT_EQ(whole.err, c.err) << c.msg;
    expectSplitInvariant<Response>(c.msg, whole, c.drain);
  }

  Response* r = Response::create();
  r->setAction(0);
  // Largest body seen by any "chunk" event, used below to show that a drained piece does not come
  // back with the next one.
  size_t most = 0;
  r->on("chunk", [&most](Response* x) {
    most = std::max(most, evbuffer_get_length(x->body()));
    evbuffer_drain(x->body(), evbuffer_get_length(x->body()));
  });
  evbuffer* in = evbuffer_new();
  add(in, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_EQ(r->parse(in), 1);
  add(in, "67890");
  EXPECT_EQ(r->parse(in), 0);
  // The count covers the pieces handed out before the latest one. The first event brought "12345"
  // and the second "67890", so it stands at 5 although all 10 bytes have passed.
  EXPECT_EQ(r->ndelivered(), 5);
  EXPECT_LE(most, 5u);
  evbuffer_free(in);
  delete r;
}

// The content type decides when "parsed" fires. The flv request gets it while the body is still
// arriving, so that a handler can stream; the json one has to wait for its last byte.
TEST(HttpParser, ParsedWatermark) {
  // no watermark: "parsed" with the first body bytes, before the first "chunk"
  Request* req = Request::create();
  req->setAction(0);
  std::vector<std::string> order;
  req->on("parsed", [&order](Request*) { order.push_back("parsed"); });
  req->on("chunk", [&order](Request*) { order.push_back("chunk"); });
  evbuffer* in = evbuffer_new();
  add(in, "POST /s HTTP/1.1\r\nHost: h\r\nContent-Type: video/x-flv\r\nContent-Length: 6\r\n\r\nabc");
  // Three of the six body bytes are in, so parse asks for more even though the headers were
  // complete.
  EXPECT_EQ(req->parse(in), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"parsed", "chunk"}));
  delete req;

  // a json body: "parsed" only once it is all there
  req = Request::create();
  req->setAction(0);
  int parsed = 0;
  req->on("parsed", [&parsed](Request*) { ++parsed; });
  // The buffer is shared by both requests. Anything the first one left would be read as the start
  // of the second.
  evbuffer_drain(in, evbuffer_get_length(in));
  add(in, "POST /s HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 6\r\n\r\nabc");
  EXPECT_EQ(req->parse(in), 1);
  EXPECT_EQ(parsed, 0);
  add(in, "def");
  EXPECT_EQ(req->parse(in), 0);
  EXPECT_EQ(parsed, 1);
  delete req;
  evbuffer_free(in);
}

TEST(HttpParser, ErrorsReportThenComplete) {
  // Longer than the limit for one line and without a line end, so the parser must give up while it
  // is still looking for the end.
  const std::string longLine(9000, 'a');
  // Each filler line is 1012 bytes, far shorter than the long line above, so it is the total that
  // trips the limit. The 25 starting bytes plus 71 such lines make 71877 bytes, and no blank line
  // closes the block.
  std::string bigBlock = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (bigBlock.size() < 70 * 1024) bigBlock += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // A row with code 0 only requires that the result is not -1. Among the numbers,
  // 99999999999999999999 does not fit in 64 bits, the chunk size of a 1 and sixteen zeros is 2^64,
  // and 8000000000000000 is 2^63, one more than a signed 64-bit value holds.
  struct Case {
    std::string msg;
    bool response;
    int code;
    const char* text;
  } cases[] = {
      {"GET / HTTP\r\n\r\n", false, 3, "error first line len"},
      {"GETXXXXXXXXXXXXX\r\n", false, 3, "error http method"},
      {"GET /aaaaaaaaaaaaa\r\n", false, 3, "error http version"},
      {"GET /abc HTTP/1\r\n", false, 3, "unsupport http version"},
      {"CONNECT h:443 HTTP/1.1\r\n", false, 3, "method can not be connect"},
      {"GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", false, 3, "invalid header"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", false, 3, "invalid content length"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 3, "invalid content length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", true, 3, "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n", true, 3, "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", true, 3, "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", true, 3, "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", true, 3, "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXX\r\n0\r\n\r\n", true, 3, "invalid chunk end"},
      {"HTTP/1.1 abc\r\n\r\n", true, 0, ""},
      {"HTTP/4.0 200 OK\r\n\r\n", true, 3, "unsupport http version"},
      {"HTTP/1.1\r\n\r\n", true, 3, "invalid response first line"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n", false, 6,
       "body too large"},
      {longLine, false, 6, "line too long"},
      {"GET / HTTP/1.1\r\nX: " + longLine + "\r\n\r\n", false, 6, "line too long"},
      {bigBlock, false, 6, "header block too large"},
      // lengths that disagree leave the end of the body unknown
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabc", true, 6,
       "conflicting content length"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\ncontent-length: 30\r\n\r\nabc", false, 6,
       "conflicting content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabc", true, 6, "conflicting content length"},
  };
  for (const auto& c : cases) {
    Snap whole = c.response ? feed<Response>(c.msg, {}) : feed<Request>(c.msg, {});
    if (c.code == 0) {
      EXPECT_NE(whole.result, -1) << c.msg;
      continue;
    }
    // Texts are cut to 80 characters in the failure output, since some of these messages run to
    // tens of kilobytes.
    EXPECT_EQ(whole.result, -1) << c.msg.substr(0, 80);
    EXPECT_EQ(whole.err, c.code) << c.msg.substr(0, 80);
    EXPECT_EQ(whole.errmsg, c.text) << c.msg.substr(0, 80);
    // A failed message still completes, exactly once, so an owner that waits for "complete" alone
    // also learns of errors.
    EXPECT_EQ(whole.completes, 1) << c.msg.substr(0, 80);
    // The error is there when "complete" tells the owner the message ended.
    EXPECT_EQ(whole.errAtComplete, c.code) << c.msg.substr(0, 80);
    // The split check runs more than two full parses per byte of message, so its cost grows with
    // the square of the length. The long rows are parsed whole only.
    if (c.msg.size() < 200) {
      if (c.response)
        expectSplitInvariant<Response>(c.msg, whole);
      else
        expectSplitInvariant<Request>(c.msg, whole);
    }
  }
}

// Checks the order of the two events, which the error code noted at "complete" in the previous
// test cannot prove.
TEST(HttpParser, ErrorFiresBeforeComplete) {
  Request* req = Request::create();
  req->setAction(0);
  std::vector<std::string> order;
  req->on("error", [&order](Request*) { order.push_back("error"); });
  req->on("complete", [&order](Request*) { order.push_back("complete"); });
  evbuffer* in = evbuffer_new();
  add(in, "GET / HTTP/1.1\r\nbroken\r\n\r\n");
  EXPECT_EQ(req->parse(in), -1);
  EXPECT_EQ(order, (std::vector<std::string>{"error", "complete"}));
  evbuffer_free(in);
  delete req;
}

// A request without Host is framed like any other but ends with error 10: "complete" fires once
// and "parsed" does not, so a handler waiting for "parsed" does not see the request.
TEST(HttpParser, MissingHostNeverParses) {
  Snap s = feed<Request>("GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", {});
  EXPECT_EQ(s.err, 10);
  EXPECT_EQ(s.errmsg, "Bad request");
  EXPECT_EQ(s.parsed, 0);
  EXPECT_EQ(s.completes, 1);
  EXPECT_EQ(s.errAtComplete, 10);
}

TEST(HttpParser, HandlerDeletingTheMessageStopsTheParser) {
  // the message is freed inside its own "chunk" event; parsing must stop
  // there and leave the rest of the input to its caller
  Response* r = Response::create();
  r->setAction(0);
  int chunks = 0;
  // From the first event on, r points to freed memory. The test therefore does not touch r after
  // parse returns and has no delete of its own.
  r->on("chunk", [&chunks](Response* x) {
    ++chunks;
    delete x;
  });
  evbuffer* in = evbuffer_new();
  add(in, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
  // The result is 1 although the message is gone, so this value alone does not tell a caller that
  // the entity still exists.
  EXPECT_EQ(r->parse(in), 1);
  EXPECT_EQ(chunks, 1);
  // The first size line and "abc" were consumed before the event. The line end that closes that
  // chunk was not, so the rest starts with "\r\n".
  EXPECT_EQ(text(in), "\r\n3\r\ndef\r\n0\r\n\r\n");
  evbuffer_free(in);
}

// Each piece in a chain of its own, as separate socket reads leave it, so a
// line or a chunk's framing may straddle chains.
struct Read {
  int result = 1;
  std::string body, left;
};

// Parses after every piece, whereas feed with chains gathers all of them for one call. The parser
// thus meets a chain boundary both between calls and, when earlier bytes are still unread, within
// one.
Read feedChains(const std::string& msg, const std::vector<size_t>& cuts, bool drain) {
  Response* r = Response::create();
  r->setAction(0);
  Read out;
  if (drain)
    r->on("chunk", [&out](Response* x) {
      // Copied before the drain, which would otherwise discard the bytes. Without the handler,
      // out.body is empty up to the end and gets the whole body there.
      out.body += text(x->body());
      evbuffer_drain(x->body(), evbuffer_get_length(x->body()));
    });
  evbuffer* in = evbuffer_new();
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(msg.size());
  for (size_t end : ends) {
    evbuffer* piece = evbuffer_new();
    add(piece, msg.substr(at, end - at));
    evbuffer_add_buffer(in, piece);
    evbuffer_free(piece);
    at = end;
    out.result = r->parse(in);
    if (out.result != 1) break;
  }
  out.body += text(r->body());
  out.left = text(in) + msg.substr(at);
  evbuffer_free(in);
  delete r;
  return out;
}

// Body bytes that look like framing: line ends and hex digits.
std::string framingLike(size_t n, unsigned seed) {
  // The literal's closing NUL is not meant to be picked, hence the sizeof minus 1 below, which
  // leaves 22 bytes to choose from.
  static const char kBytes[] = "\r\n0123456789abcdef;xyz";
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step; unsigned overflow wraps by definition. Equal seeds give equal
    // bytes, so a failure at some cut can be repeated. The index comes from the upper bits because
    // the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    s[i] = kBytes[(seed >> 16) % (sizeof kBytes - 1)];
  }
  return s;
}

TEST(HttpParser, BodyBytesExactAtEverySplit) {
  // These lengths are written out in hex in the message below: 5000 is 1388, 700 is 2bc and 4500
  // is 1194. Change them together.
  const std::string big1 = framingLike(5000, 1), big2 = framingLike(700, 2), big3 = framingLike(4500, 3);
  const std::string fixedBig = framingLike(6000, 4);
  // In the first row, size 5 covers "ab\r\nc" and size 10, which is sixteen, covers
  // "0\r\n\r\n0123456789a". A parser that looked for line ends or a closing chunk inside the data
  // would stop too early.
  struct Case {
    std::string msg, body;
    bool allPairs;  // else single cuts, and pairs of cuts near the framing
  } cases[] = {
      // chunk data holding line ends and size-like text: only the sizes frame it
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=1\r\nab\r\nc\r\n10\r\n0\r\n\r\n0123456789a\r\n1\r\n\n\r\n0\r\n\r\nNEXT",
       std::string("ab\r\nc") + "0\r\n\r\n0123456789a" + "\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello\r\nworldNEXT", "hello\r\nworld", true},
      // pieces large enough to be shared rather than copied
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big1 + "\r\n2bc;e=1\r\n" + big2 +
           "\r\n1194\r\n" + big3 + "\r\n0\r\n\r\nNEXT",
       big1 + big2 + big3, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + fixedBig + "NEXT", fixedBig, false},
  };
  for (const auto& c : cases) {
    const size_t n = c.msg.size();
    std::vector<size_t> points;
    if (c.allPairs) {
      // The first message has 98 bytes, so 99 cut points and 4950 pairs for each drain mode. The
      // large messages would need millions, hence the selection in the other branch.
      for (size_t k = 0; k <= n; ++k) points.push_back(k);
    } else {
      // around every framing line and the message end
      for (size_t at : {c.msg.find("\r\n\r\n") + 4, c.msg.find("\r\n2bc"), c.msg.find("\r\n1194"),
                        c.msg.find("\r\n0\r\n\r\nNEXT"), n - 4})
        if (at != std::string::npos)
          for (size_t d = 0; d < 9; ++d)
            if (at + d >= 4 && at + d - 4 <= n) points.push_back(at + d - 4);
      // Each marker found adds the offsets from 4 before it to 4 after it, kept within the
      // message; one that is absent is skipped. Windows can overlap, and unique drops only
      // neighbouring equals, so the sort has to come first.
      std::sort(points.begin(), points.end());
      points.erase(std::unique(points.begin(), points.end()), points.end());
    }
    for (bool drain : {false, true}) {
      for (size_t i = 0; i < points.size(); ++i) {
        // Starting j at i includes pairs of equal cuts, which make the middle piece empty, and
        // keeps the cuts in ascending order as feedChains needs.
        for (size_t j = i; j < points.size(); ++j) {
          Read r = feedChains(c.msg, {points[i], points[j]}, drain);
          ASSERT_EQ(r.result, 0) << "cuts " << points[i] << "," << points[j] << " drain " << drain;
          ASSERT_EQ(r.body, c.body) << "cuts " << points[i] << "," << points[j] << " drain " << drain;
          ASSERT_EQ(r.left, "NEXT") << "cuts " << points[i] << "," << points[j] << " drain " << drain;
        }
      }
      if (!c.allPairs) {
        // Pairs near the framing leave out cuts deep inside the large bodies, so a single cut is
        // tried at every offset too.
        for (size_t k = 0; k <= n; ++k) {
          Read r = feedChains(c.msg, {k}, drain);
          ASSERT_EQ(r.body, c.body) << "cut " << k << " drain " << drain;
          ASSERT_EQ(r.left, "NEXT") << "cut " << k << " drain " << drain;
        }
      }
      std::vector<size_t> bytes;
      // Pieces of one byte, or of 97 bytes for the large messages, so that a body arrives over
      // many parse calls instead of three.
      for (size_t k = 1; k < n; k += c.allPairs ? 1 : 97) bytes.push_back(k);
      Read r = feedChains(c.msg, bytes, drain);
      EXPECT_EQ(r.body, c.body) << "small pieces, drain " << drain;
      EXPECT_EQ(r.left, "NEXT") << "small pieces, drain " << drain;
    }
  }
}

TEST(HttpParser, BodyAndRestOutliveTheirMessage) {
  // Body pieces handed on and the bytes after the message stay readable once
  // the message is gone, as a relay keeps them.
  Response* r = Response::create();
  r->setAction(0);
  evbuffer* kept = evbuffer_new();
  // Moves the body out, leaving the entity's buffer empty, instead of copying and draining it. The
  // bytes in kept are then the very pieces the parser handed over.
  r->on("chunk", [kept](Response* x) { evbuffer_add_buffer(kept, x->body()); });
  evbuffer* in = evbuffer_new();
  // large enough to be shared: the first piece ends inside the first chunk
  const std::string a = framingLike(6000, 5), b = framingLike(5000, 6);
  // Sizes 1770 and 1388 are 6000 and 5000. The first piece stops 100 bytes into the first chunk,
  // the second runs through both chunks and stops between the CR and LF of the last size line, and
  // the third ends the message and begins the next.
  const std::string pieces[] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1770\r\n" + a.substr(0, 100),
                                a.substr(100) + "\r\n1388\r\n" + b + "\r\n0\r", "\n\r\nHTTP/1.1 204"};
  int result = 1;
  for (const auto& p : pieces) {
    evbuffer* chain = evbuffer_new();
    add(chain, p);
    evbuffer_add_buffer(in, chain);
    evbuffer_free(chain);
    result = r->parse(in);
  }
  EXPECT_EQ(result, 0);
  // Deleted before either buffer is read, so that bytes still depending on the message would show
  // up in the comparisons below.
  delete r;
  EXPECT_EQ(text(kept), a + b);
  EXPECT_EQ(text(in), "HTTP/1.1 204");
  evbuffer_free(kept);
  evbuffer_free(in);
}

}  // namespace

TEST(HttpParser, ChunksStreamedThroughManyReads) {
  // A live chunked answer read as a socket hands it over: chunks of any size
  // lying anywhere in the reads. Each "chunk" event carries bytes of one chunk
  // only, in order; pieces a reader keeps stay intact while later reads
  // arrive and after the message is gone.
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", body;
  std::vector<size_t> ends;  // where each chunk ends in the body
  unsigned seed = 9;
  for (int i = 0; i < 60; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Every seventh chunk has 1 to 400 bytes and the others 500 to 6499, mixing chunks that share
    // a read with chunks that span several.
    size_t n = i % 7 == 3 ? 1 + (seed >> 16) % 400 : 500 + (seed >> 16) % 6000;
    std::string data = framingLike(n, seed);
    char head[32];
    std::snprintf(head, sizeof head, i % 11 == 5 ? "%zx;k=v\r\n" : "%zx\r\n", n);
    wire += head + data + "\r\n";
    body += data;
    // Running totals: chunks of 600 and 700 bytes would be noted as 600 and 1300.
    ends.push_back(body.size());
  }
  wire += "0\r\n\r\nNEXT";
  // The largest read holds more than any single chunk, and the smallest needs several reads for a
  // typical one. Each size runs once with every piece kept and once with every second piece kept.
  for (size_t read : {size_t(16384), size_t(5000), size_t(1460)}) {
    for (bool keepAll : {false, true}) {
      Response* r = Response::create();
      r->setAction(0);
      evbuffer* kept = evbuffer_new();
      std::string drained;
      std::vector<size_t> marks;  // body offset after each event
      int events = 0;
      bool countsAgree = true;
      r->on("chunk", [&](Response* x) {
        // Every earlier piece is counted as delivered.
        countsAgree = countsAgree && static_cast<size_t>(x->ndelivered()) == drained.size();
        // Keep some pieces as references, copy out and drop the others.
        if (keepAll || ++events % 2 == 0) {
          // The detour through piece moves the chains out of the body and lets their text be noted
          // before they join kept, where they would follow earlier pieces.
          evbuffer* piece = evbuffer_new();
          evbuffer_add_buffer(piece, x->body());
          drained += text(piece);
          evbuffer_add_buffer(kept, piece);
          evbuffer_free(piece);
        } else {
          drained += text(x->body());
          evbuffer_drain(x->body(), evbuffer_get_length(x->body()));
        }
        marks.push_back(drained.size());
      });
      evbuffer* in = evbuffer_new();
      int result = 1;
      size_t at = 0;
      // The offset moves on even after the read that ends the message, so it can pass the end of
      // wire. That is why it is clamped before the leftover is worked out.
      for (; at < wire.size() && result == 1; at += read) {
        evbuffer* chain = evbuffer_new();
        add(chain, wire.substr(at, read));
        evbuffer_add_buffer(in, chain);
        evbuffer_free(chain);
        result = r->parse(in);
      }
      EXPECT_EQ(result, 0) << read;
      // All bytes are counted here, the last piece included, while the Content-Length body of an
      // earlier test ends one piece short in its count.
      EXPECT_EQ(static_cast<size_t>(r->ndelivered()), body.size()) << read;
      EXPECT_TRUE(countsAgree) << read;
      delete r;
      EXPECT_EQ(drained, body) << read;
      std::string keptText = text(kept);
      std::string expectKept;
      size_t from = 0;
      for (size_t i = 0; i < marks.size(); ++i) {
        // Mirrors the handler's choice: its counter is raised before the test, so it keeps the
        // second, fourth and later even events, which are indexes 1, 3 and so on in marks.
        if (keepAll || (i + 1) % 2 == 0) expectKept += body.substr(from, marks[i] - from);
        from = marks[i];
      }
      EXPECT_EQ(keptText, expectKept) << read;
      // Each chunk end must also be the end of an event. With chunks of 600 and 700 bytes, an
      // event running across both would leave 1300 in marks but no 600. The search needs sorted
      // input, and marks is sorted because drained only grows.
      for (size_t e : ends)
        EXPECT_TRUE(std::binary_search(marks.begin(), marks.end(), e)) << "an event crosses the chunk end " << e;
      EXPECT_EQ(text(in) + wire.substr(std::min(at, wire.size())), "NEXT") << read;
      evbuffer_free(kept);
      evbuffer_free(in);
    }
  }
}

// The headers the codec reads itself (length, transfer, host, type and the
// defaults) are found whatever their case, repeated, set before the message
// came, or with more headers than a new message holds; at every split.
TEST(HttpParser, HeadersTheCodecReadsAtEverySplit) {
  using Preset = std::vector<std::pair<std::string, std::string>>;
  const Preset many = {{"A", "1"}, {"B", "2"}, {"Transfer-Encoding", "chunked"}};
  // The preset headers are set before parsing and count as if they had arrived: a preset
  // Content-Length of 2 makes "ab" the body and leaves "Z". In the transfer column, chunked is 1,
  // a body that runs to the close is 2, and the rest are 0. When both chunked and a length of 9
  // are present, chunked wins.
  struct Case {
    bool request;
    Preset preset;
    std::string msg;
    int result, err, transfer;
    std::string body, left, headers, url;
  } cases[] = {
      {true, {}, "POST /a HTTP/1.1\r\nhOsT: h\r\ncontent-length: 3\r\nCONTENT-TYPE: application/json\r\naccept: x\r\n\r\nabcZ",
       0, 0, 0, "abc", "Z",
       "Accept=x;Connection=Keep-Alive;content-length=3;CONTENT-TYPE=application/json;hOsT=h;User-Agent=ombo/1.0.0;",
       "http://h/a"},
      {true, {{"Transfer-Encoding", "chunked"}}, "POST /a HTTP/1.1\r\nHost: h\r\n\r\n3\r\nabc\r\n0\r\n\r\nZ", 0, 0, 1, "abc",
       "Z", "Accept=*/*;Connection=Keep-Alive;Host=h;Transfer-Encoding=chunked;User-Agent=ombo/1.0.0;", "http://h/a"},
      {true, many, "PUT /a HTTP/1.1\r\nHost: h\r\nrange: bytes=1-\r\n\r\n3\r\nabc\r\n0\r\n\r\nZ", 0, 0, 1, "abc", "Z",
       "A=1;Accept=*/*;B=2;Connection=Keep-Alive;Host=h;range=bytes=1-;Transfer-Encoding=chunked;User-Agent=ombo/1.0.0;",
       "http://h/a"},
      {true, {}, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", -1, 6, 0, "", "abcd",
       "Accept=*/*;Connection=Keep-Alive;Content-Length=4;Host=h;User-Agent=ombo/1.0.0;", ""},
      {true, {}, "POST /a HTTP/1.1\r\nHost: a\r\nHOST: b\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\nZ",
       0, 0, 1, "", "Z", "Accept=*/*;Connection=close;Host=b;Transfer-Encoding=chunked;User-Agent=ombo/1.0.0;",
       "http://b/a"},
      // a request without a length has no body, even one asking for the close
      {true, {}, "POST /a HTTP/1.1\r\nHost: h\r\nconnection: close\r\n\r\nabc", 0, 0, 0, "", "abc",
       "Accept=*/*;Connection=close;Host=h;User-Agent=ombo/1.0.0;", "http://h/a"},
      {false, {}, "HTTP/1.1 200 OK\r\nCONNECTION: Close\r\n\r\nabc", 1, 0, 2, "abc", "", "CONNECTION=Close;", ""},
      {false, {}, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nContent-Length: 9\r\n\r\n2\r\nab\r\n0\r\n\r\nZ", 0, 0, 1,
       "ab", "Z", "Content-Length=9;transfer-encoding=chunked;", ""},
      {false, {{"Content-Length", "2"}}, "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nabZ", 0, 0, 0, "ab", "Z",
       "Content-Length=2;Server=s;", ""},
  };
  for (const auto& c : cases) {
    // The first entry, an empty cut list, feeds the message whole. Single cuts follow, and the
    // last entry is one byte at a time.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t k = 1; k < c.msg.size(); ++k) splits.push_back({k});
    std::vector<size_t> bytes;
    for (size_t k = 1; k < c.msg.size(); ++k) bytes.push_back(k);
    splits.push_back(bytes);
    for (const auto& cuts : splits) {
      // The casts give both branches of the conditional one type; Request* and Response* have no
      // common type of their own.
      IEntity* e = c.request ? static_cast<IEntity*>(Request::create()) : static_cast<IEntity*>(Response::create());
      e->setAction(0);
      for (const auto& h : c.preset) e->setHeader(h.first, h.second);
      evbuffer* in = evbuffer_new();
      size_t at = 0;
      int result = 1;
      std::vector<size_t> ends = cuts;
      ends.push_back(c.msg.size());
      for (size_t end : ends) {
        add(in, c.msg.substr(at, end - at));
        at = end;
        result = e->parse(in);
        if (result != 1) break;
      }
      std::string headers;
      // Joins the headers in the order the entity yields them, so the expected strings pin down
      // order, spelling and the absence of duplicates as well as values.
      for (const auto& h : e->headers()) headers += h.first + "=" + h.second + ";";
      const std::string where = c.msg + " cut " + (cuts.empty() ? std::string("none") : std::to_string(cuts[0])) +
                                (cuts.size() > 1 ? " bytewise" : "");
      EXPECT_EQ(result, c.result) << where;
      EXPECT_EQ(e->errcode(), c.err) << where;
      EXPECT_EQ(static_cast<int>(e->transfer()), c.transfer) << where;
      EXPECT_EQ(text(e->body()), c.body) << where;
      EXPECT_EQ(text(in) + c.msg.substr(at), c.left) << where;
      EXPECT_EQ(headers, c.headers) << where;
      if (c.request) {
        // The downcast holds because c.request is also what chose Request::create() above.
        EXPECT_EQ(static_cast<Request*>(e)->url(), c.url) << where;
      }
      evbuffer_free(in);
      delete e;
    }
  }
}

TEST(HttpParser, HandlersChangingTheHeadersMidBody) {
  // A json body read whole, in chunks: its URL is made from the headers as
  // they stand once the body is in, after "chunk" handlers have run.
  struct Case {
    const char* change;  // what the "chunk" handler does to the headers
    int err;
    std::string url;
  } cases[] = {{"none", 0, "http://h/a"}, {"erase", 10, ""}, {"replace", 0, "http://other/a"}, {"clear", 10, ""}};
  const std::string msg =
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  for (const auto& c : cases) {
    // The handler may run at different moments depending on the cut, and more than once per
    // message, so each change has to give the same outcome when repeated.
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
      Request* req = Request::create();
      req->setAction(0);
      const std::string change = c.change;
      req->on("chunk", [&change](Request* r) {
        // The name is given in lower case although the message says "Host"; the expected error 10
        // shows that it is found all the same.
        if (change == "erase") r->headers().erase("host");
        if (change == "replace") {
          r->headers().erase("Host");
          r->headers()["HOST"] = "other";
        }
        if (change == "clear") r->clearHeaders();
      });
      evbuffer* in = evbuffer_new();
      add(in, msg.substr(0, cut));
      int result = req->parse(in);
      // A cut at the very end already finishes the message, and the second parse must be skipped
      // then. A cut at 0 parses an empty buffer first and gets 1.
      if (result == 1) {
        add(in, msg.substr(cut));
        result = req->parse(in);
      }
      // The result is 0 even when the handler removed the host: the body was framed to its end,
      // and only errcode() and the empty URL tell that the request is unusable.
      EXPECT_EQ(result, 0) << c.change << " cut " << cut;
      EXPECT_EQ(req->errcode(), c.err) << c.change << " cut " << cut;
      EXPECT_EQ(req->url(), c.url) << c.change << " cut " << cut;
      evbuffer_free(in);
      delete req;
    }
  }
}
