#pragma once
// The abstract socket: one descriptor carrying many packet flows, kept apart
// by per-remote-address tries of byte prefixes, plus keep-alive timers that
// fire only while nothing is sent to their address.

#include <sys/time.h>
#include <sys/types.h>

#include <event2/util.h>

#include <map>
#include <set>
#include <string>

#include "framework/Function.h"
#include "framework/Object.h"
#include "net/Common.h"

struct event;
struct evbuffer;

namespace p2p {
namespace net {

class Bus;
class Trie;

class Socket : public Object {
 public:
  // A persistent timer on the thread's event base.
  class Watcher {
   public:
    Watcher(const timeval& period, const function<void()>& fn);
    virtual ~Watcher();
    // Restarts the period from now.
    void update();

   private:
    static void onTimer(evutil_socket_t, short, void* arg);
    event* ev_ = nullptr;
    timeval period_;
    function<void()> fn_;
  };

  Socket();
  ~Socket() override;
  int init() override;
  int destroy() override;

  // 0 when open and reading, 1 on failure.
  virtual int prepare() = 0;
  virtual ssize_t sendto(evbuffer* packet, const Address& dest, u32 ttl) = 0;
  virtual ssize_t sendto(const u8* data, size_t len, const Address& dest, u32 ttl) = 0;
  virtual void error(int code, const std::string& msg, int family);

  int fd() const { return fd_; }
  Address address() const { return address_; }
  void bind(const Address& local) { address_ = local; }
  // Host order, asked from the OS once.
  u16 port();

  void incref() { ++refs_; }
  void decref();
  u32 refs() const { return refs_; }

  void regist(Bus* bus);
  void unregist(Bus* bus);
  int regist(const Address& remote, const u8* feat, size_t featlen, Bus* bus);
  int unregist(const Address& remote, const u8* feat, size_t featlen, Bus* bus);

  // The receiving bus's result, or 0 when no bus claims the packet.
  int dispatch(const u8* data, ssize_t len, const Address& src, const Address& dst, u8 ttl);

  int keepalive(const Address& addr, timeval period, const function<void()>& fn);
  int disinterest(const Address& addr);

  int errcode() const { return errcode_; }
  u8 errfamily() const { return errfamily_; }
  const std::set<Bus*>& buses() const { return buses_; }
  const std::map<Address, Trie*>& tries() const { return tries_; }

 protected:
  // Restart the keep-alive of dest after a successful send.
  void touch(const Address& dest);
  void clearWatchers();

  int fd_ = -1;
  u16 port_ = 0;
  Address address_;
  std::map<Address, Trie*> tries_;
  std::set<Bus*> buses_;
  std::map<Address, Watcher*> watchers_;
  u32 ttl_ = kDefaultTTL;
  u32 ttl6_ = kDefaultTTL;
  u32 refs_ = 0;
  int errcode_ = 0;
  u8 errfamily_ = 0;
};

}  // namespace net
}  // namespace p2p
