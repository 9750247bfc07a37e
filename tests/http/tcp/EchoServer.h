#pragma once
// The test server "echo.ombo", reached through the virtual-host path form
// http://127.0.0.1:port/echo.ombo/...

#include <sys/socket.h>

#include <string>

#include <event2/buffer.h>

#include "http/Hub.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Server.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"

namespace tcptest {

// Copies without draining, so the buffer can be read again afterwards.
inline std::string textOf(evbuffer* b) {
  std::string s(evbuffer_get_length(b), '\0');
  if (!s.empty()) evbuffer_copyout(b, &s[0], s.size());
  return s;
}

inline p2p::http::Server* addEchoServer(p2p::http::Hub* hub) {
  using namespace p2p::http;
  Server* s = Server::create();
  s->setName("echo.ombo");
  s->get(EqualMatch("/hello"), [](Request*, Response* r) {
    r->setStatus(200);
    r->setBody("hi");
  });
  s->get(EqualMatch("/echo"), [](Request* q, Response* r) {
    r->setStatus(200);
    r->setBody(q->query());
  });
  // The local address the client reached (which of several it connected to).
  s->get(EqualMatch("/where"), [](Request* q, Response* r) {
    std::string where = "?";
    if (auto* st = dynamic_cast<tcp::Stream*>(q->stream()); st && st->connection()) {
      sockaddr_storage ss;
      socklen_t len = sizeof(ss);
      char ip[64] = {0};
      if (getsockname(st->connection()->sockfd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
          evutil_inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, ip, sizeof(ip)))
        where = ip;
    }
    r->setStatus(200);
    r->setBody(where);
  });
  s->post(EqualMatch("/form"), [](Request* q, Response* r) {
    r->setStatus(200);
    r->setBody("a=" + q->params()["a"] + "&b=" + q->params()["b"]);
  });
  s->post(EqualMatch("/upload"), [](Request* q, Response* r) {
    r->setStatus(200);
    r->setBody(textOf(q->body()));
  });
  s->get(EqualMatch("/close"), [](Request*, Response* r) {
    r->serveContent(TRANSFER_CLOSE);
    r->setStatus(200);
    r->write(std::string("bye"));
    r->close();
  });
  s->get(EqualMatch("/short"), [](Request*, Response* r) {
    r->setHeader("Content-Length", "10");
    r->setStatus(200);
    r->write(std::string("abcd"));
    r->close();
  });
  s->get(EqualMatch("/chunks"), [](Request*, Response* r) {
    r->serveContent(TRANSFER_CHUNKED);
    r->setStatus(200);
    r->write(std::string("ab"));
    r->write(std::string("cd"));
    r->close();
  });
  s->get(EqualMatch("/bye"), [](Request*, Response* r) {
    r->setStatus(200);
    r->setHeader("Connection", "CLOSE");
    r->setBody("x");
  });
  hub->add(s);
  return s;
}

}  // namespace tcptest
