#pragma once
// The own peer's connection to one named remote peer: the puncher finds
// paths (relay, public, local), every path whose handshake completes feeds
// the wovp transmission, and the lowest-level one carries what it sends.

#include <event2/util.h>
#include <sys/time.h>
#include <sys/types.h>

#include <set>
#include <string>

#include "framework/Observable.h"
#include "net/Bus.h"
#include "net/Common.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Peer;
class Puncher;
class Socket;

namespace wovp {
class Transmission;
}

class Connection : public MultiObservable<Connection> {
 public:
  enum State_e { kNew = 0, kContacted = 1, kConnected = 2, kDirectFailed = 3, kUnusable = 4 };
  static constexpr i8 kNoLevel = 64;

  P2P_CREATE(Connection)
  Connection();
  ~Connection() override;
  int init() override;
  int destroy() override;

  // Negative when the connection cannot start (it has failed with 13).
  int prepare();
  void synRecv(Bus* bus, u8 level);
  void synAck(Bus* bus, u8 level);
  void compare(Bus* bus, u8 level);
  void waiting();
  void reset();
  void error(int code, const std::string& msg) override;

  Peer* peer() const { return peer_; }
  Puncher* puncher() const { return puncher_; }
  wovp::Transmission* transmission() const { return transmission_; }
  Bus* curbus() const { return curbus_; }
  Socket* socket() const { return socket_; }
  int level() const { return level_; }
  int state() const { return state_; }
  const std::set<Bus*>& buses() const { return buses_; }

  // A connection a peer opened (accept): its puncher's sends are limited
  // until the peer has shown itself, and it counts towards the thread's cap
  // of such connections until then.
  void limitUntilConfirmed();
  bool accepted() const { return accepted_; }
  bool confirmed() const;
  static size_t maxUnconfirmed();
  static void setMaxUnconfirmed(size_t n);
  // The source of connection tokens: getrandom(2) unless a test replaces it
  // (null restores it); it returns what getrandom would.
  using RandomSource = ssize_t (*)(void* buf, size_t len, unsigned flags);
  static void setRandomSource(RandomSource fn);
  // How long the peer must stay silent after a relayed RESET (1 s; shorter
  // only in tests).
  static void setResetQuiet(const timeval& period);

 private:
  // Makes bus hand what it receives to the transmission.
  void feed(Bus* bus, u8 level);
  void holdReset();
  static void onHeldReset(evutil_socket_t, short, void* arg);
  void setSocket(Socket* s);
  bool loseCurrent(Bus* bus);

  event_base* base_ = nullptr;
  Peer* peer_ = nullptr;
  Puncher* puncher_ = nullptr;
  std::set<Bus*> buses_;
  Bus* curbus_ = nullptr;
  wovp::Transmission* transmission_ = nullptr;
  Socket* socket_ = nullptr;
  i8 level_ = kNoLevel;
  int state_ = kNew;
  bool accepted_ = false;
  event* resetTimer_ = nullptr;  // a relayed RESET waits on it
};

// A retired path: for a few seconds it answers whatever the peer still sends
// on it with a wovp RESET, so the peer stops at once.
class WaitBus : public Bus {
 public:
  static constexpr size_t kMaxBytes = 100;

  // socket is the one old sends on; a relayed old bus also names the socket
  // and source its feature is registered for.
  WaitBus(Socket* socket, Bus* old, std::string name);
  ~WaitBus() override;
  using Bus::send;
  ssize_t send(evbuffer* packet) override;
  int receive(const u8* data, size_t len) override;

  u32 token() const { return token_; }
  const std::string& name() const { return name_; }
  evbuffer* resetPacket() const { return packet_; }
  static void setExpiry(const timeval& period);

 private:
  static void onExpiry(evutil_socket_t, short, void* arg);

  Socket* registry_ = nullptr;  // where the feature is registered (a reference)
  u8 feature_[kMaxBytes] = {};
  size_t featlen_ = 0;
  u8 header_[kMaxBytes] = {};
  size_t hdrlen_ = 0;
  evbuffer* packet_ = nullptr;
  event* timer_ = nullptr;
  u32 token_ = 0;
  std::string name_;
};

}  // namespace net
}  // namespace p2p
