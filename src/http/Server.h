#pragma once
// A named server: routes by method and path score, its own response headers.

#include <map>
#include <string>
#include <vector>

#include "framework/Function.h"
#include "framework/Observable.h"

struct event_base;

namespace p2p {
namespace http {

class Request;
class Response;

using Matcher = function<int(const std::string& path)>;
using RouteHandler = function<void(Request*, Response*)>;

// 10 when the path begins with the prefix.
Matcher PrefixMatch(const std::string& prefix);
// 20 when the path is the text.
Matcher EqualMatch(const std::string& text);

struct Route {
  Matcher matcher;
  RouteHandler handler;
};

class Server : public MultiObservable<Server> {
 public:
  Server();
  ~Server() override;
  P2P_CREATE(Server)
  int init() override;
  int destroy() override;
  virtual void prepare();
  virtual int handle(Request* req, Response* resp);
  virtual std::string resourceOf(Request* req);

  Server* get(Matcher matcher, RouteHandler handler);
  Server* post(Matcher matcher, RouteHandler handler);
  Server* route(int method, Matcher matcher, RouteHandler handler);

  const std::string& name() const { return name_; }
  void setName(const std::string& n) { name_ = n; }
  event_base* base() const { return base_; }
  void setBase(event_base* b) { base_ = b; }
  const std::map<int, std::vector<Route>>& routers() const { return routers_; }

 protected:
  // Whether a GET route takes `path`.
  bool allowsGet(const std::string& path) const;

  event_base* base_ = nullptr;
  std::string name_;
  std::map<int, std::vector<Route>> routers_;
};

// The process-wide name of the server that takes requests no server is named for.
namespace srvname {
void setMaster(const char* name);
std::string master();
}  // namespace srvname

}  // namespace http
}  // namespace p2p
