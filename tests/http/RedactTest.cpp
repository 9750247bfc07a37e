// Lines logged under the "http" tag never carry secrets from URLs or headers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Fixture.h"
#include "framework/logger.h"

using namespace p2p::http;
using namespace httptest;

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

// Copies the line, since the pointer may not stay valid after the call. The lock allows logging
// from more than one thread.
void keep(const char* line) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.push_back(line);
}

TEST(HttpLogs, SecretsAreRedactedInEveryLine) {
  p2p::logger::enable("http");
  p2p::logger::set(keep, keep, keep, keep, keep);
  {
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = serverOn(s);
    evbuffer* in = evbuffer_new();
    add(in,
        "GET /app.ombo/ipc.flv?_token=SECRET1&_sig=SECRET2&_peername=SECRET3&a=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nAuthorization: Bearer SECRET4\r\n\r\n");
    s->deliver(in);
    evbuffer_free(in);
    req->response()->setStatus(200);
    req->response()->close();
  }
  {
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    req->setUrl("http://h/x?_token=SECRET5")->setHeader("Authorization", "Basic SECRET6");
    req->execute();
    evbuffer* in = evbuffer_new();
    add(in, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    s->deliver(in);
    evbuffer_free(in);
  }
  {
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    req->setUrl("ftp://h/x?_sig=SECRET7");
    req->execute();
  }
  {
    // A relay to a device: its peer name is the host, the own one travels
    // in X-Forwarded-For.
    Wire w;
    MemStream* s = newStream(&w);
    Request* req = clientOn(s);
    req->setUrl("http://SECRET8ksSHSNgt.ombo/plom.ombo/ipc.flv?a=1")->setHeader("X-Forwarded-For", "SECRET9yBAWCeR");
    req->execute();
    evbuffer* in = evbuffer_new();
    add(in, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    s->deliver(in);
    evbuffer_free(in);
  }
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  bool sawRequestLine = false, sawPeerHost = false;
  for (const std::string& line : gLines) {
    if (line.find("SECR...(15 chars).ombo") != std::string::npos) sawPeerHost = true;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (line.find("<< GET /app.ombo/ipc.flv?_token=***&_sig=***&_peername=***&a=1") != std::string::npos)
      sawRequestLine = true;
  }
  EXPECT_TRUE(sawRequestLine);
  EXPECT_TRUE(sawPeerHost);
}

}  // namespace
