// The packer: first lines, headers once, lengths, chunk framing, refusals.
#include <gtest/gtest.h>

#include <string>

#include "Fixture.h"

using namespace p2p::http;
using namespace httptest;

namespace {

// Checks the exact bytes the packer produces by comparing them with what a MemStream recorded.
// ServerSide tests act on a response the way a handler would, while the HttpPack tests send client
// requests through execute(). In both, write() returns 1 while more body may follow, 0 once the
// announced length is reached and -1 when no room is left. The order of calls matters: the status
// releases the headers, and once they are out the transfer mode is fixed.
struct ServerSide : ::testing::Test {
  void SetUp() override {
    s = newStream(&wire);
    req = serverOn(s);
    resp = req->response();
  }
  void TearDown() override {
    // A stream that already deleted itself must not be disposed again.
    if (!wire.deleted) s->dispose();
  }
  Wire wire;
  MemStream* s = nullptr;
  Request* req = nullptr;
  Response* resp = nullptr;
};

TEST_F(ServerSide, StatusLineWaitsForTheStatus) {
  resp->setHeader("Content-Length", "2");
  resp->make();
  EXPECT_EQ(wire.out, "HTTP/1.1 ");
  resp->setStatus(200)->setBody("ok");
  resp->make();
  // The second make() continues the line after "HTTP/1.1 " and does not repeat the version.
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  resp->make();
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << "headers go out once";
}

TEST_F(ServerSide, UnknownStatusHasEmptyReason) {
  resp->setStatus(299);
  resp->make();
  // The space after the code stays even though the reason is empty.
  EXPECT_EQ(wire.out, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ServerSide, FixedLengthNeverExceedsTheAnnouncedLength) {
  resp->setStatus(200)->setHeader("Content-Length", "10");
  evbuffer* b = evbuffer_new();
  add(b, "123456");
  EXPECT_EQ(resp->write(b), 1);
  add(b, "abcdef");
  // Six of ten bytes are out, so four of these six are taken and "ef" remains in the buffer.
  EXPECT_EQ(resp->write(b), 0);
  EXPECT_EQ(text(b), "ef") << "bytes beyond the length stay with the caller";
  EXPECT_EQ(resp->write(b), -1);
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123456abcd");
  // Counts body bytes only, not the headers.
  EXPECT_EQ(resp->nwrote(), 10);
  evbuffer_free(b);
}

TEST_F(ServerSide, ClampAppliesBeforeHeadersArePacked) {
  // status unknown yet: nothing but the version goes out, and the first write
  // still may not run past the length
  resp->setHeader("Content-Length", "4");
  evbuffer* b = evbuffer_new();
  add(b, "abcdef");
  // Returns 0 although no body byte is out yet: "abcd" is held until the status lets the headers
  // go first.
  EXPECT_EQ(resp->write(b), 0);
  EXPECT_EQ(text(b), "ef");
  resp->setStatus(200);
  resp->make();
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd");
  evbuffer_free(b);
}

TEST_F(ServerSide, StagedBodyLongerThanLengthIsCut) {
  resp->setStatus(200)->setHeader("Content-Length", "3");
  resp->setBody("abcdef");
  resp->make();
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
}

TEST_F(ServerSide, LengthFromFirstPieceWithoutHeader) {
  resp->setStatus(200);
  EXPECT_EQ(resp->write("hello"), 0);
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(ServerSide, ChunkedFramesEachWriteAndEnds) {
  resp->setStatus(200)->serveContent(TRANSFER_CHUNKED);
  std::string big(300, 'x');
  EXPECT_EQ(resp->write(big), 1);
  // Applies to the next chunk only; the "w" chunk after it has no extension.
  resp->setChunkExt("a=b");
  EXPECT_EQ(resp->write("yz"), 1);
  EXPECT_EQ(resp->write("w"), 1);
  // 300 + 2 + 1 payload bytes, without size lines and line ends.
  EXPECT_EQ(resp->nwrote(), 303);
  EXPECT_EQ(resp->close(), 0);
  // Sizes are hexadecimal: 300 is 1*256 + 2*16 + 12, so "12c".
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + big +
                          "\r\n2;a=b\r\nyz\r\n1\r\nw\r\n0\r\n\r\n");
  EXPECT_EQ(wire.shuts, 1);
  EXPECT_EQ(resp->close(), 1);
}

TEST_F(ServerSide, StagedBodyIsFramedWhenChunked) {
  // staged first, mode chosen later: the body still goes out framed
  resp->setBody("abc");
  resp->setStatus(200)->serveContent(TRANSFER_CHUNKED);
  // close() alone packs the headers, the staged body and the final chunk; no make() is needed.
  resp->close();
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
}

TEST_F(ServerSide, TooLateToChangeTransfer) {
  resp->setStatus(200)->setHeader("Content-Length", "3");
  resp->make();
  resp->serveContent(TRANSFER_CHUNKED);
  EXPECT_EQ(resp->transfer(), TRANSFER_FIXED);
}

TEST_F(ServerSide, UntilCloseSetsConnectionClose) {
  resp->setStatus(200)->serveContent(TRANSFER_CLOSE)->setHeader("Content-Length", "9");
  resp->write("abc");
  // The end of the connection marks the end of the body, so the Content-Length set above is left
  // out.
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
}

TEST_F(ServerSide, CloseAfterErrorSendsNothing) {
  resp->setStatus(200);
  resp->error(4, "boom");
  EXPECT_EQ(resp->close(), 0);
  EXPECT_EQ(wire.out, "");
  EXPECT_EQ(wire.shuts, 0);
}

TEST_F(ServerSide, HeadersWithLineBreaksAreRefused) {
  resp->setStatus(200);
  resp->setHeader("X-Good", "fine");
  resp->setHeader("X-Bad", "a\r\nSet-Cookie: evil=1");
  resp->setHeader("X-Bad2\r\nEvil", "v");
  // The explicit length 6 keeps the NUL in the name; built from the bare literal, the string would
  // stop at "X-Nul".
  resp->setHeader(std::string("X-Nul\0", 6), "v");
  resp->headers()["X-Sneaky"] = "b\nInjected: 1";  // slipped past the setter
  resp->make();
  // Only X-Good survives, so the packer has to check headers itself and cannot rely on setHeader()
  // alone.
  EXPECT_EQ(wire.out, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Good: fine\r\n\r\n");
}

TEST(HttpPack, ClientRequestLineAndHeaders) {
  // The rows cover an explicit port kept in Host, 443 added for https, "/" for a missing path, and
  // M-SEARCH sending "*" whatever the URL's path is.
  struct {
    const char* url;
    int method;
    const char* line;
    const char* host;
  } cases[] = {
      {"http://h:8080/p?q=1", METHOD_GET, "GET /p?q=1 HTTP/1.1", "h:8080"},
      {"https://secure.example", METHOD_GET, "GET / HTTP/1.1", "secure.example:443"},
      {"http://h/x", METHOD_MSEARCH, "M-SEARCH * HTTP/1.1", "h"},
      {"http://10.0.0.1/a/b", METHOD_HEAD, "HEAD /a/b HTTP/1.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    req->setOption(Request::KEEP | Request::FOLLOW)->setUrl(c.url)->setMethod(c.method);
    ASSERT_EQ(req->execute(), 0) << c.url;
    // The test sets none of these headers itself; they are expected in name order.
    std::string want = std::string(c.line) +
                       "\r\nAccept: */*\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\nHost: " + c.host +
                       "\r\nUser-Agent: ombo/1.0.0\r\n\r\n";
    EXPECT_EQ(w.out, want) << c.url;
    EXPECT_EQ(w.shuts, 1) << "closed at once";
    s->dispose();
    // The request is deleted separately, after its stream.
    delete req;
  }
}

TEST(HttpPack, PostWithAnnouncedBodyWaitsForTheCaller) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  int signs = 0;
  req->setOption(Request::KEEP)->setUrl("http://h/up")->setMethod(METHOD_POST)->setHeader("Content-Length", "4");
  req->setAuth([&signs](Request* r) {
    ++signs;
    r->setHeader("X-Sig", "s");
  });
  ASSERT_EQ(req->execute(), 0);
  // The announced four bytes are still missing, so execute() must leave the sending side open.
  EXPECT_EQ(w.shuts, 0);
  EXPECT_EQ(req->write("ab"), 1);
  // Only two bytes are left of the four, so "cd" is sent and "ef" is dropped from the output.
  EXPECT_EQ(req->write("cdef"), 0);
  req->close();
  // The callback runs once although several writes follow, and early enough for X-Sig to be among
  // the headers.
  EXPECT_EQ(signs, 1);
  EXPECT_NE(w.out.find("X-Sig: s\r\n"), std::string::npos);
  // The last eight characters are the blank line's "\r\n\r\n" and the four body bytes.
  EXPECT_EQ(w.out.substr(w.out.size() - 8), "\r\n\r\nabcd");
  EXPECT_EQ(w.shuts, 1);
  s->dispose();
  delete req;
}

}  // namespace
