#pragma once
// The per-connection coordinator of path finding: one punch worker per
// remote endpoint tried, started actively (relay, outer address, announced
// characters) or passively (the peer's start message), the punch counters,
// and the mapping of worker failures onto the connection's errors.

#include <map>
#include <string>

#include "framework/Function.h"
#include "framework/Object.h"
#include "net/Common.h"

struct event_base;

namespace p2p {
namespace net {

class Bus;
class Connection;
class Peer;
class Socket;

namespace punch {
class Worker;
}

class Puncher : public Object {
 public:
  // How the puncher reaches its connection; the connection installs them.
  struct Hooks {
    function<void(Bus*, u8)> synRecv;
    function<void(Bus*, u8)> synAck;
    function<void(Bus*, u8)> compare;
    function<void(int, const std::string&)> error;
    // Drops bus when it is the current one (and empties the transmission's
    // send function); false when bus is not current.
    function<bool(Bus*)> loseCurrent;
  };

  P2P_CREATE(Puncher)
  Puncher();
  ~Puncher() override;
  int init() override;
  int destroy() override;

  Puncher* setLocal(Peer* p) {
    local_ = p;
    return this;
  }
  Puncher* setRemote(Peer* p) {
    remote_ = p;
    return this;
  }
  Puncher* setConnection(Connection* c) {
    connection_ = c;
    return this;
  }
  Puncher* setSocket(Socket* s);
  Puncher* setHooks(const Hooks& h) {
    hooks_ = h;
    return this;
  }
  Puncher* setProtocol(u8 p) {
    protocol_ = p;
    return this;
  }

  Peer* local() const { return local_; }
  Peer* remote() const { return remote_; }
  Connection* connection() const { return connection_; }
  Socket* socket() const { return socket_; }
  u8 protocol() const { return protocol_; }
  double& rtt() { return rtt_; }
  const std::map<Address, punch::Worker*>& workers() const { return workers_; }
  punch::Worker* waiter() const { return waiter_; }
  void setWaiter(punch::Worker* w) { waiter_ = w; }
  bool isEstablished() const { return established_; }

  // The connection token: drawn by the connection, or adopted from the
  // peer's first start (or a simultaneous start it gives way to). Once
  // settled, a datagram with another token is not the peer's.
  void setToken(u32 t) { token_ = t; }
  u32 token() const { return token_; }
  bool tokenSettled() const { return settled_; }
  void settleToken() { settled_ = true; }
  void adoptToken(u32 t);

  // A passive connection is anybody's to start: until its peer shows itself
  // (confirm), what its workers and its transmission send is paid from a
  // credit that grows with what they received.
  static constexpr size_t kCreditPerByte = 4;
  // About what a relay or direct prefix adds to a message, paid with it.
  static constexpr size_t kPrefixCost = 32;
  void limitUntilConfirmed() { limited_ = true; }
  bool limited() const { return limited_ && !confirmed_; }
  void earn(size_t received);
  // False when bytes may not go out.
  bool spend(size_t bytes);
  void confirm() { confirmed_ = true; }
  bool confirmed() const { return confirmed_; }
  size_t credit() const { return credit_; }

  void prepare();
  int relay();
  int dig();
  int punchWith(Address aim);
  int reply(const Address& aim);
  void synRecv(punch::Worker* worker);
  void synAck(punch::Worker* worker);
  void error(punch::Worker* worker, int code, const std::string& message);
  bool allowAttack() const;

 private:
  punch::Worker* newWorker(const Address& key);
  void punchInc(const char* text);
  void punchSuccInc(const char* text);
  void onPathLoss(Bus* bus);

  event_base* base_ = nullptr;
  Peer* local_ = nullptr;
  Peer* remote_ = nullptr;
  Socket* socket_ = nullptr;
  std::map<Address, punch::Worker*> workers_;
  Connection* connection_ = nullptr;
  punch::Worker* waiter_ = nullptr;
  double rtt_ = 0;
  bool counted_ = false;
  bool established_ = false;
  u8 protocol_ = 0;
  Hooks hooks_;
  u32 token_ = 0;
  bool settled_ = false;
  bool limited_ = false;
  bool confirmed_ = false;
  bool starved_ = false;  // logged once
  size_t credit_ = 0;
};

}  // namespace net
}  // namespace p2p
