// Streams: flags, self-deletion once both sides are done, ends and cancels,
// including handlers that end the exchange from inside the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"

using namespace p2p::http;
using namespace httptest;

namespace {

// Logs events in firing order as "side.event:errcode", for example "resp.error:13". The handlers
// capture this object's address, so it must outlive the request and must not be copied or moved
// once watch() has run.
struct Events {
  std::vector<std::string> seen;
  void watch(Request* req) {
    // The names are string literals, so the captured pointer stays valid after the loop ends.
    for (const char* n : {"error", "timeout", "redirect"})
      req->on(n, [this, n](Request* r) { seen.push_back(std::string("req.") + n + ":" + std::to_string(r->errcode())); });
    Response* resp = req->response();
    for (const char* n : {"error", "complete", "success", "failure"})
      resp->on(n, [this, n](Response* r) { seen.push_back(std::string("resp.") + n + ":" + std::to_string(r->errcode())); });
  }
};

// Feeds one batch of bytes and returns the stream's verdict: in these tests 0 goes with a message
// read to its end, 1 with a body still short, -1 with a cancel or a parse error. The stream may
// have deleted itself by the time the call returns, so only the buffer is touched afterwards.
long deliver(IStream* s, const std::string& bytes) {
  evbuffer* in = evbuffer_new();
  add(in, bytes);
  long r = s->deliver(in);
  evbuffer_free(in);
  return r;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpStream, ClientStreamEndsOnceClosedAndCompleted) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  Events ev;
  ev.watch(req);
  // Announcing 3 body bytes without giving them keeps the request side open after execute(), so
  // the response can finish first.
  req->setUrl("http://h/up")->setMethod(METHOD_POST)->setHeader("Content-Length", "3");
  ASSERT_EQ(req->execute(), 0);
  EXPECT_FALSE(s->isClosed());
  EXPECT_EQ(deliver(s, kOk), 0);
  EXPECT_TRUE(s->isCompleted());
  EXPECT_FALSE(w.deleted) << "not before the request is closed";
  req->write("abc");
  // This ends the second side, and the stream deletes itself inside the call. From here on only
  // the Wire, which lives in the test, may be read.
  req->close();
  EXPECT_TRUE(w.deleted);
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"resp.success:0", "resp.complete:0"}));
}

TEST(HttpStream, KeepOptionSurvivesTheStream) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  // KEEP leaves the request to the test: the stream goes, the request stays readable with a null
  // carrier(), and the test has to delete it.
  req->setOption(Request::KEEP)->setUrl("http://h/");
  ASSERT_EQ(req->execute(), 0);
  EXPECT_EQ(deliver(s, kOk), 0);
  EXPECT_TRUE(w.deleted);
  EXPECT_EQ(req->carrier(), nullptr);
  EXPECT_EQ(req->response()->status(), 200);
  delete req;
}

TEST(HttpStream, CancelFromChunkHandlerIsDelayed) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  // None of the results checked here is -9, so finding it would mean that the handler never ran.
  int cancelResult = -9;
  req->setUrl("http://h/");
  req->response()->on("chunk", [&](Response* r) { cancelResult = r->cancel(); });
  ASSERT_EQ(req->execute(), 0);
  // Three of ten body bytes are enough to fire "chunk" while deliver() is still on the stack. The
  // stream cannot go away at that point, so cancel() answers 1 for "put off", and deliver()
  // carries it out and returns -1.
  EXPECT_EQ(deliver(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), -1);
  EXPECT_EQ(cancelResult, 1);
  EXPECT_EQ(w.cancels, 1);
  EXPECT_TRUE(w.deleted);
}

TEST(HttpStream, EofReachesOnlyTheOpenSide) {
  {  // client, request written: only the response fails
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    Events ev;
    ev.watch(req);
    // A GET without a body is fully written by execute(), which leaves the response as the one
    // open side.
    req->setUrl("http://h/");
    ASSERT_EQ(req->execute(), 0);
    s->eof(13, "connection closed");
    EXPECT_TRUE(w.deleted);
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"resp.error:13", "resp.complete:13"}));
  }
  {  // server, request read: only the response (outgoing) fails
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = serverOn(s);
    int reqErr = -1, respErr = -1;
    req->on("error", [&](Request* r) { reqErr = r->errcode(); });
    req->response()->on("error", [&](Response* r) { respErr = r->errcode(); });
    // The blank line ends a request without a body, so the incoming side is done while the
    // unanswered response keeps the stream alive.
    EXPECT_EQ(deliver(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
    EXPECT_FALSE(w.deleted);
    s->eof(2, "close");
    EXPECT_TRUE(w.deleted);
    EXPECT_EQ(reqErr, -1);
    EXPECT_EQ(respErr, 2);
  }
  {  // neither side done: both fail
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    Events ev;
    ev.watch(req);
    // The 5 announced bytes are never written, so the request side is still open when the
    // connection ends.
    req->setUrl("http://h/")->setMethod(METHOD_POST)->setHeader("Content-Length", "5");
    ASSERT_EQ(req->execute(), 0);
    s->eof(13, "connection closed");
    // The request reports before the response, and "complete" comes last, after both errors.
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"req.error:13", "resp.error:13", "resp.complete:13"}));
  }
}

TEST(HttpStream, CancelInsideEofHandlersIsSafe) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  int cancels = 0;
  req->setUrl("http://h/")->setMethod(METHOD_POST)->setHeader("Content-Length", "5");
  // Cancels twice while eof() is still running, and the response's handler cancels once more. None
  // of these calls may fire "error" on the request again or free the stream under eof().
  req->on("error", [&](Request* r) {
    ++cancels;
    r->cancel();
    r->cancel();
  });
  req->response()->on("error", [&](Response* r) { r->cancel(); });
  ASSERT_EQ(req->execute(), 0);
  s->eof(13, "connection closed");
  EXPECT_TRUE(w.deleted);
  EXPECT_EQ(cancels, 1);
  // The connection is already gone, so the transport may see one cancel or none. A second one is
  // what this rules out.
  EXPECT_LE(w.cancels, 1);
}

TEST(HttpStream, CancelTwiceRunsOnce) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  req->setUrl("http://h/");
  int again = -9;
  ASSERT_EQ(req->execute(), 0);
  // "complete" fires from inside the outer cancel(), so this call re-enters a stream that is
  // already ending. It has to return 0 without a second transport cancel.
  req->response()->on("complete", [&](Response*) { again = s->cancel(); });
  EXPECT_EQ(s->cancel(), 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(w.cancels, 1);
  EXPECT_TRUE(w.deleted);
}

TEST(HttpStream, OwnerDeletesInsideCompleteDuringDeliver) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  req->setOption(Request::KEEP)->setUrl("http://h/");
  // With KEEP the test owns the request and deletes it while deliver() is still running. The
  // stream must finish that delivery without reading the request again.
  req->response()->on("complete", [req](Response*) { delete req; });
  ASSERT_EQ(req->execute(), 0);
  EXPECT_EQ(deliver(s, kOk), 0);
  EXPECT_TRUE(w.deleted);
}

TEST(HttpStream, ParseErrorOnClientDropsTheConnection) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = clientOn(s);
  Events ev;
  ev.watch(req);
  req->setUrl("http://h/");
  ASSERT_EQ(req->execute(), 0);
  // A header line without a colon cannot be parsed. The request was already written, so the error
  // shows on the response side alone.
  EXPECT_EQ(deliver(s, "HTTP/1.1 200 OK\r\nbroken header\r\n\r\n"), -1);
  EXPECT_EQ(w.cancels, 1);
  EXPECT_TRUE(w.deleted);
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"resp.error:3", "resp.complete:3"}));
}

TEST(HttpStream, ParseErrorOnServerAnswers400AndCloses) {
  Wire w;
  MemStream* s = newStream(&w);
  serverOn(s);
  EXPECT_EQ(deliver(s, "GET / HTTP/1.1\r\nHost: h\r\nContent-Length\r\n\r\n"), -1);
  // Compares the whole output, so a second answer or a stray header would fail the test too.
  EXPECT_EQ(w.out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(w.deleted);
}

TEST(HttpStream, ParseErrorInABodyDropsWhatTheHandlerAnnounced) {
  Wire w;
  MemStream* s = newStream(&w);
  Request* req = serverOn(s);
  // "parsed" fires once the headers are in, before the body is read. If this length survived into
  // the 400, the peer would wait for 100 body bytes that never come.
  req->on("parsed", [](Request* r) { r->response()->setHeader("Content-Length", "100"); });
  // "xyz" is not a hexadecimal chunk size, so the failure comes after the headers were accepted.
  EXPECT_EQ(deliver(s, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"), -1);
  EXPECT_EQ(w.out, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(w.deleted);
}

TEST(HttpStream, ExecuteFailureReportsAndDeletes) {
  // Among the rejected urls are a foreign scheme, an overlong query, and a line break that would
  // otherwise put "X: y" into the request as a header of its own.
  for (const std::string& url : {std::string(""), std::string("ftp://h/x"), std::string("http://h/?") + std::string(4096, 'q'),
                                 std::string("http://h/a\r\nX: y")}) {
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    Events ev;
    ev.watch(req);
    req->setUrl(url);
    // The stream is already deleted when execute() returns 1, so neither it nor the request may be
    // used afterwards.
    EXPECT_EQ(req->execute(), 1) << url;
    EXPECT_TRUE(w.deleted) << url;
    EXPECT_EQ(w.out, "") << url;
    // Nothing was sent, so both sides are still open and both report code 7.
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"req.error:7", "resp.error:7", "resp.complete:7"})) << url;
  }
}

// Runs the loop until `done` or 3 s, answering every new stream by `answer`.
template <class Done, class Answer>
void drive(event_base* base, MemTransport& t, Done done, Answer answer) {
  // Kept across rounds so that a stream is offered to `answer` once at most. Streams added later,
  // such as those of a resume, are picked up in the next round.
  size_t answered = 0;
  timeval step{0, 5000};
  for (int i = 0; i < 600 && !done(); ++i) {
    for (; answered < t.wires.size(); ++answered)
      if (!t.wires[answered]->deleted) answer(answered, t.streams[answered]);
    // The 5 ms exit timer makes dispatch return even when nothing else happens, so done() is
    // checked again; 600 rounds of 5 ms give the 3 s.
    event_base_loopexit(base, &step);
    event_base_dispatch(base);
  }
}

// Gives each test its own event base. Locals of the test body are destroyed before TearDown()
// runs, so a MemTransport declared there never outlives the base.
struct Loop : ::testing::Test {
  void SetUp() override { base = event_base_new(); }
  void TearDown() override { event_base_free(base); }
  event_base* base = nullptr;
};

TEST_F(Loop, FirstByteTimeoutFiresBeforeTheExchangeLimit) {
  Wire w;
  MemStream* s = newStream(&w, base);
  Request* req = clientOn(s);
  Events ev;
  ev.watch(req);
  // The first-byte limit of 50 ms is an eighth of the exchange limit, so even a slow machine
  // should hit it first.
  req->setUrl("http://h/")->setTimeout(timeval{0, 400000})->setTtfbout(timeval{0, 50000});
  ASSERT_EQ(req->execute(), 0);
  MemTransport t(base);
  drive(base, t, [&] { return w.deleted; }, [](size_t, MemStream*) {});
  // Code 15 marks the first-byte limit and 14, in the next test, the limit on the whole exchange.
  // A timeout logs no "error" on either side.
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"req.timeout:15", "resp.complete:15"}));
}

TEST_F(Loop, ExchangeTimeoutAfterFirstByte) {
  Wire w;
  MemStream* s = newStream(&w, base);
  Request* req = clientOn(s);
  Events ev;
  ev.watch(req);
  req->setUrl("http://h/")->setTimeout(timeval{0, 100000})->setTtfbout(timeval{0, 50000});
  ASSERT_EQ(req->execute(), 0);
  // These bytes arrive before the loop runs and settle the 50 ms limit. The body stays 8 bytes
  // short, so the 100 ms limit is what ends the exchange.
  EXPECT_EQ(deliver(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), 1);
  MemTransport t(base);
  drive(base, t, [&] { return w.deleted; }, [](size_t, MemStream*) {});
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"req.timeout:14", "resp.complete:14"}));
}

TEST_F(Loop, ResumesContinueTheRangeWithDoubledLimits) {
  MemTransport t(base);
  Request* req = Request::with("mem");
  Events ev;
  ev.watch(req);
  std::vector<long> limits;
  req->setOption(Request::CONTINUE | Request::FOLLOW)->setMaxResumeTimes(3);
  req->setUrl("http://h/f")->setTimeout(timeval{0, 40000});
  ASSERT_EQ(req->execute(), 0);
  bool timedOut = false;
  // The first part brings 3 of 10 bytes, so the resume asks from byte 3. The second adds 2, so the
  // next asks from 3 + 2 = 5. The third has headers only and runs into its timeout.
  const char* parts[] = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 206 Partial Content\r\nContent-Length: 7\r\n\r\nde",
                         "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n"};
  drive(base, t, [&] { return timedOut; },
        [&](size_t i, MemStream* s) {
          // Asked from the stream, since a resumed exchange need not run on the first `req`.
          Request* r = s->request();
          // In microseconds: 40 ms, doubled to 80 ms and then to 160 ms.
          limits.push_back(r->response()->timeout().tv_usec + r->response()->timeout().tv_sec * 1000000);
          if (i == 2) r->on("timeout", [&](Request*) { timedOut = true; });
          // The clamp keeps an unexpected fourth stream from reading past the array; the size
          // check below then reports it.
          deliver(s, parts[i < 3 ? i : 2]);
        });
  ASSERT_EQ(t.wires.size(), 3u);
  EXPECT_EQ(limits, (std::vector<long>{40000, 80000, 160000}));
  EXPECT_NE(t.wires[1]->out.find("Range: bytes=3-\r\n"), std::string::npos) << t.wires[1]->out;
  EXPECT_NE(t.wires[2]->out.find("Range: bytes=5-\r\n"), std::string::npos) << t.wires[2]->out;
  EXPECT_TRUE(timedOut);
}

TEST_F(Loop, NoResumeWhenTheContinuedRangeIsEmpty) {
  // the server ignored the range and sent more than asked: nothing left to ask
  MemTransport t(base);
  Request* req = Request::with("mem");
  bool timedOut = false;
  req->on("timeout", [&](Request*) { timedOut = true; });
  // Bytes 0 to 3 are wanted and ten arrive. Continuing would start at byte 10, behind the end of
  // the range, so the timeout has to be reported instead.
  req->setOption(Request::CONTINUE | Request::FOLLOW)->setMaxResumeTimes(3)->range(Range{0, 3});
  req->setUrl("http://h/f")->setTimeout(timeval{0, 30000});
  ASSERT_EQ(req->execute(), 0);
  drive(base, t, [&] { return timedOut; },
        [&](size_t, MemStream* s) { deliver(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"); });
  EXPECT_TRUE(timedOut);
  // A resume would have opened a second wire.
  EXPECT_EQ(t.wires.size(), 1u);
}

TEST_F(Loop, FailedResumeLeavesTheOldRequestIntact) {
  MemTransport t(base);
  Request* req = Request::with("mem");
  Events ev;
  ev.watch(req);
  req->setOption(Request::FOLLOW)->setMaxResumeTimes(2)->setUrl("http://h/f")->setTimeout(timeval{0, 30000});
  ASSERT_EQ(req->execute(), 0);
  // the resumed request's url is made invalid through its "redirect"-free path:
  // any execute failure must not reach back into the timed-out request
  drive(base, t, [&] { return ev.seen.size() >= 3; },
        [&](size_t i, MemStream* s) {
          // The first request is already on the wire, so the new url takes effect when the timeout
          // starts the resume, whose execute() then fails.
          if (i == 0) s->request()->setUrl("ftp://nowhere/");
        });
  // No timeout is logged, because it led to a resume. What shows is the resume's own failure, code
  // 7.
  EXPECT_EQ(ev.seen, (std::vector<std::string>{"req.error:7", "resp.error:7", "resp.complete:7"}));
}

}  // namespace
