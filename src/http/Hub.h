#pragma once
// The thread's registry of listeners and named servers: holds each accepted
// request until its head is parsed, then dispatches it by host.

#include <map>
#include <set>
#include <string>

#include "framework/Object.h"

namespace p2p {
namespace http {

class IListener;
class Request;
class Server;

class Hub : public Object {
 public:
  Hub();
  ~Hub() override;
  P2P_CREATE(Hub)
  int init() override;
  int destroy() override;

  int add(IListener* listener);
  void del(IListener* listener);
  int add(Server* server);
  int accept(Request* req);
  int dispatch(Request* req);

  const std::map<std::string, Server*>& servers() const { return servers_; }
  const std::set<Request*>& queue() const { return queue_; }

 private:
  std::set<IListener*> listeners_;
  std::map<std::string, Server*> servers_;
  std::set<Request*> queue_;
};

}  // namespace http
}  // namespace p2p
