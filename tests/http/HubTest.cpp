// The hub and servers: queueing, dispatch by host, routes by score, answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "http/Hub.h"
#include "http/IListener.h"
#include "http/Server.h"

using namespace p2p::http;
using namespace httptest;

namespace {

// Runs whole exchanges through a hub in memory, from raw request bytes to the bytes of the answer.
// The fixture's exchange() announces a MemStream through the listener, delivers the request and
// returns the Wire that recorded the output. Named servers log which route ran, so a test can
// check both the dispatch and the answer. The listener has to be added to the hub before an
// exchange, and a Wire has to outlive its stream, because the stream's destructor still writes to
// it.
struct MemListener : IListener {
  P2P_CREATE(MemListener)
  int listen(uint16_t) override { return 0; }
  // Counted so that RegistrationRefusals can see hub->del() close the listener.
  int close() override {
    ++closes;
    return 0;
  }
  int closes = 0;
};

struct Named : Server {
  explicit Named(const std::string& n, std::vector<std::string>* log) : log_(log) { name_ = n; }
  void prepare() override {
    Server::prepare();
    // The handler keeps this and the bare tag pointer, so the server has to outlive its routes and
    // tags have to be string literals.
    auto mark = [this](const char* tag) {
      return RouteHandler([this, tag](Request* req, Response* resp) {
        log_->push_back(name_ + ":" + tag + ":" + req->path());
        // Without a status only the version would go out, so it is set before the body is written.
        resp->setStatus(200);
        // With no Content-Length set, this single write fixes the length, so the answer is
        // complete at once and the stream can end.
        resp->write(tag);
      });
    };
    get(PrefixMatch("/"), mark("get/"));
    get(PrefixMatch("/a"), mark("get/a"));
    post(PrefixMatch("/"), mark("post/"));
    // "/feedback" also matches the "/" prefix above; this route wins although it is registered
    // later, which shows score counting before order.
    post(EqualMatch("/feedback"), mark("post=feedback"));
    get(EqualMatch("/later"), RouteHandler([this](Request*, Response*) { log_->push_back(name_ + ":later"); }));
    get(EqualMatch("/exact"), RouteHandler([](Request*, Response* resp) {
          // Announces four bytes but writes two, which leaves the answer unfinished on purpose.
          resp->setStatus(200)->setHeader("Content-Length", "4");
          resp->write("12");
        }));
  }
  std::vector<std::string>* log_;
};

struct HubFixture : ::testing::Test {
  void SetUp() override {
    hub = Hub::create();
    listener = MemListener::create();
    ASSERT_EQ(hub->add(listener), 0);
    // The master name is not kept in the hub object, so it is set again here and in TearDown to
    // keep one test's choice from reaching the next.
    srvname::setMaster("");
  }
  void TearDown() override {
    // The hub goes first because it may still write to queued streams; the wires go last because
    // hub and streams both write to them.
    delete hub;
    srvname::setMaster("");
    // streams[i] belongs to wires[i]; the pointer dangles once the wire says deleted, so the flag
    // is read first.
    for (size_t i = 0; i < streams.size(); ++i)
      if (!wires[i]->deleted) streams[i]->dispose();
    for (Wire* w : wires) delete w;
  }
  Server* server(const std::string& name) {
    Server* s = new Named(name, &log);
    s->setId(p2p::Object::incId());
    EXPECT_EQ(hub->add(s), 0);
    return s;
  }
  // One exchange on a new stream; returns what went out.
  Wire* exchange(const std::string& bytes, const char* protocol = "tcp") {
    wires.push_back(new Wire);
    // There is no event base, so whatever a test checks has to happen inside deliver().
    MemStream* s = newStream(wires.back(), nullptr, protocol);
    streams.push_back(s);
    listener->newRequest(s);
    evbuffer* in = evbuffer_new();
    add(in, bytes);
    // The stream may delete itself in here; afterwards only its Wire is read.
    s->deliver(in);
    evbuffer_free(in);
    return wires.back();
  }
  Hub* hub = nullptr;
  MemListener* listener = nullptr;
  std::vector<std::string> log;
  std::vector<Wire*> wires;
  std::vector<MemStream*> streams;
};

TEST_F(HubFixture, RoutesByMethodAndScore) {
  server("app.ombo");
  // In the last case the Host is an address, so the first path segment names the server and is
  // removed: "/app.ombo/ipc.flv?a=1" reaches app.ombo with the path "/ipc.flv".
  struct {
    std::string request;
    std::string handled;
  } cases[] = {
      {"POST /feedback HTTP/1.1\r\nHost: app.ombo\r\nContent-Length: 0\r\n\r\n", "app.ombo:post=feedback:/feedback"},
      {"POST /feedback/x HTTP/1.1\r\nHost: app.ombo\r\nContent-Length: 0\r\n\r\n", "app.ombo:post/:/feedback/x"},
      {"GET /a/b HTTP/1.1\r\nHost: app.ombo\r\n\r\n", "app.ombo:get/:/a/b"},  // equal scores: first registered
      {"GET /x HTTP/1.1\r\nHost: app.ombo:8080\r\n\r\n", "app.ombo:get/:/x"},  // port dropped
      {"GET /app.ombo/ipc.flv?a=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n", "app.ombo:get/:/ipc.flv"},
  };
  for (const auto& c : cases) {
    log.clear();
    Wire* w = exchange(c.request);
    // Comparing the whole log also proves that no second handler ran.
    EXPECT_EQ(log, std::vector<std::string>{c.handled}) << c.request;
    EXPECT_TRUE(w->deleted) << c.request;
    EXPECT_EQ(w->out.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.request;
    EXPECT_NE(w->out.find("Server: Ombo Proxy\r\n"), std::string::npos);
    EXPECT_NE(w->out.find("X-Powered-By: Quorvel Cloud, PLOM Team\r\n"), std::string::npos);
    EXPECT_NE(w->out.find("Connection: keep-alive\r\n"), std::string::npos);
  }
}

TEST_F(HubFixture, MasterDefaultAnd404) {
  Wire* w = exchange("GET /x HTTP/1.1\r\nHost: nobody\r\n\r\n");
  // No server was found, so the answer lacks the Server and X-Powered-By headers that
  // MissingRouteIsBare404 expects.
  EXPECT_EQ(w->out, "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\nContent-Type: text/html\r\n\r\n404 Not found!");
  EXPECT_TRUE(w->deleted);

  server("proxy");
  srvname::setMaster("proxy");
  log.clear();
  exchange("GET /y HTTP/1.1\r\nHost: nobody\r\n\r\n");
  EXPECT_EQ(log, std::vector<std::string>{"proxy:get/:/y"});

  // The master is still "proxy" here, yet a request whose Host is an address goes to "default".
  server("default");
  log.clear();
  exchange("GET / HTTP/1.1\r\nHost: 10.1.1.1\r\n\r\n");
  EXPECT_EQ(log, std::vector<std::string>{"default:get/:/"});
}

TEST_F(HubFixture, MissingRouteIsBare404) {
  server("s.ombo");
  Wire* w = exchange("PUT /x HTTP/1.1\r\nHost: s.ombo\r\nContent-Length: 0\r\n\r\n", "wovp");
  EXPECT_EQ(w->out,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nServer: Ombo Proxy\r\nX-Powered-By: Quorvel Cloud, PLOM Team\r\n\r\n");
}

TEST_F(HubFixture, HandleClosesOnlyFinishedAnswers) {
  server("s.ombo");
  Wire* head = exchange("HEAD /h HTTP/1.1\r\nHost: s.ombo\r\n\r\n");
  EXPECT_TRUE(head->deleted);
  Wire* later = exchange("GET /later HTTP/1.1\r\nHost: s.ombo\r\n\r\n");
  EXPECT_FALSE(later->deleted) << "no status: the handler answers later";
  // The version is sent before the status is known; the rest of the line waits for setStatus().
  EXPECT_EQ(later->out, "HTTP/1.1 ");
  Wire* partial = exchange("GET /exact HTTP/1.1\r\nHost: s.ombo\r\n\r\n");
  EXPECT_FALSE(partial->deleted) << "2 of 4 announced bytes";
}

TEST_F(HubFixture, UnreadableRequestsGet400AndClose) {
  struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},  // no Host
      {"BREW /pot HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& c : cases) {
    Wire* w = exchange(c.request);
    EXPECT_EQ(w->out.substr(0, c.status.size()), c.status) << c.request.substr(0, 40);
    EXPECT_NE(w->out.find("Connection: close\r\n"), std::string::npos) << c.request.substr(0, 40);
    EXPECT_TRUE(w->deleted);
    // The refused request has to leave the queue as well, or the hub would keep an entry for a
    // deleted stream.
    EXPECT_TRUE(hub->queue().empty());
  }
}

TEST_F(HubFixture, RegistrationRefusals) {
  EXPECT_EQ(hub->add(listener), 1);
  Server* a = server("twice");
  Server* b = new Named("twice", &log);
  EXPECT_EQ(hub->add(b), 1);
  EXPECT_EQ(hub->servers().at("twice"), a);
  // A refused server stays with the caller, hence the delete.
  delete b;
  hub->del(listener);
  EXPECT_EQ(listener->closes, 1);
  // After del() the listener is the test's to delete; a new one replaces it so that the fixture's
  // pointer stays valid.
  delete listener;
  listener = MemListener::create();
  hub->add(listener);
}

TEST_F(HubFixture, DestroyClosesQueuedAnswers) {
  wires.push_back(new Wire);
  MemStream* s = newStream(wires.back());
  streams.push_back(s);
  // Done by hand instead of with exchange(): no bytes are delivered, so the request is still
  // queued when the hub is deleted.
  listener->newRequest(s);
  EXPECT_EQ(hub->queue().size(), 1u);
  delete hub;
  hub = nullptr;
  EXPECT_EQ(wires.back()->out, "HTTP/1.1 ");
  // Gives TearDown a live hub and listener again.
  hub = Hub::create();
  listener = MemListener::create();
  hub->add(listener);
}

}  // namespace
