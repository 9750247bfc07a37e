// Client answers: conclusion by status, decoding, redirects and their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Fixture.h"

using namespace p2p::http;
using namespace httptest;

namespace {

// Hands the bytes over in a temporary buffer. Anything the stream leaves in it is freed on return,
// so a message sent in parts cannot count on leftovers from an earlier call.
long deliver(IStream* s, const std::string& bytes) {
  evbuffer* in = evbuffer_new();
  add(in, bytes);
  long r = s->deliver(in);
  evbuffer_free(in);
  return r;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Records the events of an exchange in the order they fire and copies status, error and body into
// plain members, so most checks need not touch the Response once the exchange is over.
struct Client : ::testing::Test {
  // Attaches the handlers before execute(), so events fired during the call would be recorded too.
  // Redirects are followed unless the caller passes an option without FOLLOW.
  Request* start(const std::string& url, int method = METHOD_GET, uint8_t option = Request::FOLLOW) {
    Request* req = Request::with("mem");
    req->setUrl(url)->setMethod(method)->setOption(option);
    watch(req);
    EXPECT_EQ(req->execute(), 0);
    return req;
  }
  // Called once for a whole chain of redirects. The redirect tests expect the later answer's
  // events in the same list, so these handlers have to carry over to the request that replaces
  // this one.
  void watch(Request* req) {
    req->on("redirect", [this](Request* r) {
      seen.push_back("redirect");
      prevAtRedirect = r->prev();
    });
    // n is captured by value and points at a string literal, so it stays valid after the loop has
    // ended.
    for (const char* n : {"error", "complete", "success", "failure"})
      req->response()->on(n, [this, n](Response* r) {
        seen.push_back(n);
        last = r;
        lastStatus = r->status();
        lastErr = r->errcode();
        lastErrmsg = r->errmsg();
        // The body is read on these two events alone, so after an error or a bare complete
        // lastBody still holds its earlier value.
        if (std::string(n) == "success" || std::string(n) == "failure") lastBody = text(r->body());
      });
  }
  MemTransport t{nullptr};
  std::vector<std::string> seen;
  Response* last = nullptr;
  Request* prevAtRedirect = nullptr;
  std::string lastBody;
  int lastStatus = 0, lastErr = 0;
  std::string lastErrmsg;
};

TEST_F(Client, ConclusionByStatus) {
  // complete closes every row, and what comes before it depends on the status: 202 and 304 have
  // nothing in front, a 302 without Location counts as success, and 404 and 503 are failures. An
  // unknown coding turns a 200 into an error, but the 204 has no body to decode, so its
  // Content-Encoding does no harm.
  struct {
    const char* answer;
    std::vector<std::string> events;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {"success", "complete"}},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {"failure", "complete"}},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", {"failure", "complete"}},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", {"complete"}},
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", {"complete"}},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", {"success", "complete"}},  // no Location
      {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nxx", {"error", "complete"}},
      {"HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", {"success", "complete"}},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so the list is emptied each time, and streams.back() is the
    // stream of the request just started.
    seen.clear();
    start("http://h/x");
    deliver(t.streams.back(), c.answer);
    EXPECT_EQ(seen, c.events) << c.answer;
  }
}

TEST_F(Client, GzipBodyIsDecodedBeforeSuccess) {
  // python3: gzip.compress(b'decoded body', mtime=0)
  std::string gz = unhex("1f8b08000000000002034b494dce4f494d5148ca4fa9040081216fed0c000000");
  start("http://h/z");
  // Content-Length counts the compressed bytes on the wire, not the 12 characters they decode to.
  deliver(t.streams.back(), "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                                "\r\n\r\n" + gz);
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));
  EXPECT_EQ(lastBody, "decoded body");
}

TEST_F(Client, HeadAndDrainedBodiesAreNotDecoded) {
  start("http://h/h", METHOD_HEAD);
  // An answer to HEAD ends at the blank line although it announces 40 bytes. Waiting for them, or
  // decoding the missing body, would keep success from coming.
  deliver(t.streams.back(), "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 40\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));

  seen.clear();
  Request* req = start("http://h/d");
  // Empties the body as it arrives, so nothing is left to decode at the end. The 4 announced bytes
  // come in two halves, and the message is finished only by the second deliver.
  req->response()->on("chunk", [](Response* r) { evbuffer_drain(r->body(), evbuffer_get_length(r->body())); });
  deliver(t.streams.back(), "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b");
  deliver(t.streams.back(), "\x08\x01");
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));
}

TEST_F(Client, RedirectReplacesTheRequest) {
  Request* req = start("http://h/a/b?x=1");
  req->setHeader("X-Keep", "1");
  deliver(t.streams[0], "HTTP/1.1 302 Found\r\nLocation: c\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(t.wires.size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"redirect"})) << "no complete on the old answer";
  EXPECT_EQ(prevAtRedirect, req);
  // Resolving "c" against /a/b?x=1 replaces the last segment and drops the query, which gives
  // /a/c. The 22 characters cover the request line, its line end and the start of the first
  // header.
  EXPECT_EQ(t.wires[1]->out.substr(0, 22), "GET /a/c HTTP/1.1\r\nAcc");
  EXPECT_NE(t.wires[1]->out.find("Range: bytes=0-\r\n"), std::string::npos);
  deliver(t.streams[1], "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  EXPECT_EQ(seen, (std::vector<std::string>{"redirect", "success", "complete"}));
  EXPECT_EQ(lastBody, "new");
}

TEST_F(Client, SeeOtherRepeatsTheMethodWithoutBody) {
  Request* req = Request::with("mem");
  req->setUrl("http://h/form")->setMethod(METHOD_POST)->setBody("a=1");
  watch(req);
  ASSERT_EQ(req->execute(), 0);
  deliver(t.streams[0], "HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(t.wires.size(), 2u);
  // The method stays POST after the 303, but the 3 bytes of "a=1" are not sent again, hence the
  // Content-Length of 0 checked next.
  EXPECT_EQ(t.wires[1]->out.substr(0, 24), "POST /done HTTP/1.1\r\nAcc");
  EXPECT_NE(t.wires[1]->out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(Client, TemporaryRedirectWithBodyIsNotFollowed) {
  Request* req = Request::with("mem");
  req->setUrl("http://h/up")->setMethod(METHOD_POST)->setBody("data");
  watch(req);
  ASSERT_EQ(req->execute(), 0);
  // Following a 307 would mean sending the body a second time. The redirect is taken as the final
  // answer instead, so one request is on the wire and success is reported.
  deliver(t.streams[0], "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(t.wires.size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));
}

TEST_F(Client, RedirectsStopAfterTenHops) {
  start("http://h/loop");
  for (size_t i = 0; i < 20 && i < t.streams.size(); ++i)
    deliver(t.streams[i], "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(t.wires.size(), 11u) << "the first request and ten hops";
  // The last hop is refused: an error, never a "success" with the 302.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "success"), 0);
  EXPECT_EQ(lastStatus, 302);
  EXPECT_EQ(lastErr, 7);
  EXPECT_EQ(lastErrmsg, "too many redirects");
}

TEST_F(Client, CredentialsStayWithTheirOrigin) {
  struct {
    const char* from;
    const char* location;
    bool followed, keepsCreds;
  } cases[] = {
      {"http://h/a", "/b", true, true},
      {"http://h/a", "http://h:80/b", true, true},
      {"http://h/a", "http://other/b", true, false},
      {"http://h/a", "http://h:8080/b", true, false},
      {"https://h/a", "http://h/b", false, false},  // no downgrade
      {"https://h/a", "https://h/b", true, true},
  };
  for (const auto& c : cases) {
    size_t before = t.wires.size();
    Request* req = Request::with("mem");
    int signs = 0;
    req->setUrl(c.from)->setHeader("Authorization", "Bearer t")->setHeader("Cookie", "s=1");
    req->setAuth([&signs](Request*) { ++signs; });
    watch(req);
    ASSERT_EQ(req->execute(), 0);
    seen.clear();
    deliver(t.streams[before], std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: ") + c.location +
                                   "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(t.wires.size(), before + (c.followed ? 2 : 1)) << c.from << " -> " << c.location;
    if (!c.followed) {
      // A refused redirect ends the request with an error, not with its 301.
      EXPECT_EQ(seen, (std::vector<std::string>{"error", "complete"})) << c.location;
      EXPECT_EQ(lastErr, 7) << c.location;
      continue;
    }
    const std::string& out = t.wires[before + 1]->out;
    EXPECT_EQ(out.find("Authorization:") != std::string::npos, c.keepsCreds) << c.location;
    EXPECT_EQ(out.find("Cookie:") != std::string::npos, c.keepsCreds) << c.location;
    EXPECT_EQ(signs, c.keepsCreds ? 2 : 1) << c.location;
    deliver(t.streams[before + 1], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST_F(Client, NoFollowOptionTakesTheRedirectAsAnswer) {
  // Option 0 leaves FOLLOW out, so the 302 is reported as success although it has a Location.
  start("http://h/x", METHOD_GET, 0);
  deliver(t.streams[0], "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(t.wires.size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"success", "complete"}));
}

TEST_F(Client, ClosedWithoutAnswerIsTheFirewallError) {
  start("http://h/x");
  // Ends the stream before any byte of an answer has come, which must give error 9 ahead of
  // complete.
  t.streams[0]->complete();
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(lastErr, 9);
  EXPECT_EQ(lastErrmsg, "there is a firewall, can not send http request");
}

}  // namespace
