/*
 * Starts a client request over tcp and copies what its response reports into a plain struct, so
 * that a test can check the result after the exchange is over and the request may be gone.
 */
#pragma once
// What a client request saw, recorded from its response's events.

#include <string>

#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/EchoServer.h"

namespace tcptest {

struct Outcome {
  bool success = false, failure = false, complete = false, error = false;
  int status = 0, errcode = 0;
  // Filled on success alone; `connection` also stays empty when the response has no such header.
  std::string body, connection;
};

// Starts a request; `o` must outlive it.
inline p2p::http::Request* start(const std::string& url, Outcome* o, int method = p2p::http::METHOD_GET,
                                 const std::string& body = "") {
  using namespace p2p::http;
  Request* req = Request::with("tcp");
  req->setUrl(url);
  req->setMethod(method);
  if (!body.empty()) {
    req->setHeader("Content-Type", "application/json");  // read whole before the route runs
    req->setBody(body);
  }
  req->response()
      ->on("success", [o](Response* r) {
        o->success = true;
        o->status = r->status();
        o->body = textOf(r->body());
        auto it = r->headers().find("Connection");
        if (it != r->headers().end()) o->connection = it->second;
      })
      ->on("failure", [o](Response* r) {
        o->failure = true;
        o->status = r->status();
      })
      ->on("error", [o](Response* r) {
        o->error = true;
        o->errcode = r->errcode();
      })
      ->on("complete", [o](Response*) { o->complete = true; });
  // Runs last, because a failure can be reported from inside the call and the handlers must be in
  // place by then. The returned pointer is good only while the request lives, so check `complete`
  // before using it.
  req->execute();
  return req;
}

}  // namespace tcptest
