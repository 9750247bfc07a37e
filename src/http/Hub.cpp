#include "http/Hub.h"

#include <cassert>

#include "framework/logger.h"
#include "http/Common.h"
#include "http/IListener.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Server.h"

namespace p2p {
namespace http {

Hub::Hub() { P2P_OBJECT_INIT(Hub); }

Hub::~Hub() { Hub::destroy(); }

int Hub::init() { return 0; }

int Hub::destroy() {
  std::set<Request*> queued;
  // Each container is emptied into a local before its members are closed or deleted, so handlers
  // that run meanwhile, such as the "complete" hook left in place, find nothing to act on and
  // cannot disturb the loop.
  queued.swap(queue_);
  for (Request* req : queued) {
    P2P_DEBUG("delete req:%p", static_cast<void*>(req));
    req->off("parsed");
    req->off("error");
    if (Response* resp = req->response()) resp->close();
  }
  std::map<std::string, Server*> servers;
  servers.swap(servers_);
  for (auto& s : servers) delete s.second;
  std::set<IListener*> listeners;
  listeners.swap(listeners_);
  for (IListener* l : listeners) {
    l->off("new_request");
    delete l;
  }
  return 0;
}

int Hub::add(IListener* listener) {
  if (listeners_.count(listener)) {
    P2P_WARN("[HTTP]listener %p had been added!", static_cast<void*>(listener));
    return 1;
  }
  listeners_.insert(listener);
  listener->on("new_request", [this](IListener* l) {
    if (l->request()) accept(l->request());
  });
  return 0;
}

// Unlike destroy(), this closes the listener but does not delete it, so the pointer stays with the
// caller.
void Hub::del(IListener* listener) {
  if (!listeners_.erase(listener)) return;
  listener->off("new_request");
  listener->close();
}

int Hub::add(Server* server) {
  assert(server && !server->name().empty() && "server without a name");
  // The assert stops debug builds; with NDEBUG the same mistake returns 1. A refused server is not
  // stored and so remains the caller's.
  if (!server || server->name().empty()) return 1;
  if (servers_.count(server->name())) {
    P2P_WARN("[HTTP]Server %s was exist!", server->name().c_str());
    return 1;
  }
  server->prepare();
  servers_[server->name()] = server;
  return 0;
}

namespace {

// What a request that failed before its head was parsed gets back: a 400 that
// ends the connection for a message we could not read, nothing otherwise.
void answerFailed(Request* req) {
  Response* resp = req->response();
  if (!resp || resp->finished()) return;
  int code = req->errcode();
  bool unreadable = code == 3 || code == 6 || code == 7 || code == 10;
  // Answer only if no status was set and the head has not been reached; headers are packed at
  // state 11.
  if (resp->status() <= 0 && resp->state() <= 10) {
    if (unreadable) {
      resp->clearHeaders();
      resp->setStatus(code == 6 ? 413 : 400);
      resp->setHeader("Connection", "close");
      resp->setBody(nullptr, 0);
    } else {
      // Half a status line would only confuse the peer.
      resp->error(13, "connection closed");
    }
  }
  resp->close();
}

}  // namespace

int Hub::accept(Request* req) {
  P2P_DEBUG("accept req:%p", static_cast<void*>(req));
  queue_.insert(req);
  req->on("parsed", [this](Request* r) {
    P2P_DEBUG("parsed req %p: %s", static_cast<void*>(r), redact(r->url()).c_str());
    // Out of the queue before dispatch, so a later "complete" finds no entry and does not answer a
    // request that a server already handles.
    queue_.erase(r);
    r->off("error");
    dispatch(r);
  });
  req->on("error", [this](Request* r) {
    // A failing request raises "error" and then "complete"; the one that comes first takes the
    // entry and the other returns.
    if (!queue_.count(r)) return;
    queue_.erase(r);
    answerFailed(r);
    P2P_DEBUG("error erase req:%p error:%d msg:%s", static_cast<void*>(r), r->errcode(), r->errmsg().c_str());
  });
  req->on("complete", [this](Request* r) {
    if (!queue_.erase(r)) return;
    answerFailed(r);
    P2P_DEBUG("complete erase req:%p", static_cast<void*>(r));
  });
  return 0;
}

int Hub::dispatch(Request* req) {
  P2P_DEBUG("dispatch req:%p host:%s", static_cast<void*>(req), redact(req->host()).c_str());
  std::string name = req->host().substr(0, req->host().find(':'));
  auto it = servers_.find(name);
  if (it != servers_.end()) return it->second->handle(req, req->response());
  std::string master = srvname::master();
  if (!master.empty()) {
    it = servers_.find(master);
    if (it != servers_.end()) return it->second->handle(req, req->response());
  }
  P2P_DEBUG("req:%p host:%s not found", static_cast<void*>(req), redact(req->host()).c_str());
  Response* resp = req->response();
  resp->setStatus(404)->setHeader("Content-Type", "text/html");
  resp->setBody("404 Not found!");
  resp->close();
  return 1;
}

}  // namespace http
}  // namespace p2p
