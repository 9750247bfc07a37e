/*
 * Picks a handler for each request by method and best path score, runs it, then packs and, where
 * possible, closes the answer. Routes are registered by get, post or route, usually from prepare,
 * and read by handle. A mutex-guarded server name for the whole process is kept separately at the
 * end.
 */
#include "http/Server.h"

#include <cstring>
#include <mutex>

#include "framework/logger.h"
#include "http/Common.h"
#include "http/Request.h"
#include "http/Response.h"

namespace p2p {
namespace http {

Matcher PrefixMatch(const std::string& prefix) {
  // Scores 10 against 20 for an exact match, so an exact route wins whatever the order of
  // registration. An empty prefix matches every path.
  return Matcher([prefix](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0 ? 10 : 0; });
}

Matcher EqualMatch(const std::string& text) {
  return Matcher([text](const std::string& path) { return path == text ? 20 : 0; });
}

Server::Server() { P2P_OBJECT_INIT(Server); }

Server::~Server() { Server::destroy(); }

int Server::init() {
  name_ = "default";
  routers_.clear();
  return 0;
}

int Server::destroy() {
  name_.clear();
  routers_.clear();
  return 0;
}

void Server::prepare() { base_ = engine(); }

Server* Server::route(int method, Matcher matcher, RouteHandler handler) {
  // An empty handler registers nothing, so a stored route has a callable handler.
  if (!handler) {
    auto it = routers_.find(method);
    if (it != routers_.end() && it->second.empty()) routers_.erase(it);
    return this;
  }
  routers_[method].push_back(Route{matcher, handler});
  return this;
}

Server* Server::get(Matcher matcher, RouteHandler handler) { return route(METHOD_GET, matcher, handler); }

Server* Server::post(Matcher matcher, RouteHandler handler) { return route(METHOD_POST, matcher, handler); }

bool Server::allowsGet(const std::string& path) const {
  auto it = routers_.find(METHOD_GET);
  if (it == routers_.end()) return false;
  for (const Route& r : it->second)
    if (r.matcher && r.matcher(path) > 0) return true;
  return false;
}

std::string Server::resourceOf(Request* req) { return req->header("Resource"); }

int Server::handle(Request* req, Response* resp) {
  // These headers are set before the handler runs, so it can still replace them.
  resp->setHeader("Server", "Ombo Proxy");
  resp->setHeader("X-Powered-By", "Quorvel Cloud, PLOM Team");
  if (std::strcmp(resp->protocol(), "tcp") == 0)
    resp->setHeader("Connection", req->closesConnection() ? "close" : "keep-alive");
  const Route* best = nullptr;
  int bestScore = 0;
  auto it = routers_.find(req->method());
  if (it != routers_.end()) {
    for (const Route& r : it->second) {
      int score = r.matcher ? r.matcher(req->path()) : 0;
      // Strictly greater: 0 means no match, and between equal scores the route registered first
      // wins.
      if (score > bestScore) {
        best = &r;
        bestScore = score;
      }
    }
  }
  if (best) {
    // Called through a copy, since best points into routers_ and would dangle if the handler
    // changed the routes.
    RouteHandler h = best->handler;
    h(req, resp);
  } else if (req->method() == METHOD_HEAD && allowsGet(req->path())) {
    // No head of its own to give: told plainly rather than as a missing path.
    resp->setStatus(405);
    resp->setHeader("Allow", "GET");
    resp->setHeader("Content-Length", "0");
  } else {
    P2P_WARN("path %s not found", redact(req->path()).c_str());
    resp->setStatus(404);
  }
  // The handler may already have finished the answer itself.
  if (!resp->finished()) {
    resp->make();
    // Status 0 means the answer comes later, as for a look-up still waiting on its upstream, so
    // the response stays open. Otherwise it is closed once a fixed-length body is fully written,
    // or at once for HEAD.
    if (!resp->finished() && resp->status() > 0 &&
        (req->method() == METHOD_HEAD || (resp->transfer() == TRANSFER_FIXED && resp->nwrote() == resp->length())))
      resp->close();
  }
  return 0;
}

namespace srvname {

namespace {
std::mutex gMutex;
char gMaster[256];
}  // namespace

void setMaster(const char* name) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A null name is stored as empty and a long one is cut to 255 bytes. strncpy adds no terminator
  // when it cuts, hence the next line.
  std::strncpy(gMaster, name ? name : "", sizeof(gMaster) - 1);
  gMaster[sizeof(gMaster) - 1] = '\0';
}

std::string master() {
  std::lock_guard<std::mutex> lock(gMutex);
  // The text is copied into the returned string while the lock is held, so callers never see a
  // half-written name.
  return gMaster;
}

}  // namespace srvname

}  // namespace http
}  // namespace p2p
