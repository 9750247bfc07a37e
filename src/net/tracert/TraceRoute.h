#pragma once
// Trace-route towards a public server: ICMP echo requests with a rising TTL
// learn the routers in front of this endpoint and its depth, the number of
// hops to the first public router.

#include <event2/event.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/Observable.h"
#include "net/Common.h"
#include "net/tracert/IcmpProbe.h"

namespace p2p {
namespace net {

class TraceRoute : public Observable {
 public:
  // Depth when nothing was measured (the peer's "not measured").
  static constexpr uint8_t kUnknownDepth = 255;
  static constexpr int kMaxTries = 3;     // probes 0..3 per TTL
  static constexpr int kSilentLimit = 3;  // no TTL above this after a silent one

  // Makes an ICMPTraceRoute.
  static TraceRoute* create();
  // The probe target used by new trace-routes ("ip:port", IPv4).
  static void setDefaultTarget(const std::string& text);
  static std::string defaultTarget();

  P2P_OBSERVABLE_ON(TraceRoute)

  ~TraceRoute() override;
  int init() override;
  int destroy() override;
  void error(int code, const std::string& message) override;
  virtual void recvmsg();
  virtual int createSocket() = 0;
  virtual void onRecv(Address from, uint8_t* data, size_t len) = 0;
  virtual void packData(uint8_t* buffer, int size) = 0;

  void setBase(event_base* base) { base_ = base; }
  void setTarget(const Address& target) { target_ = target; }
  const Address& target() const { return target_; }

  // 0 when the first probe is on its way, 1 on failure ("error", "complete").
  int start();
  const Address& gateway() const { return gateway_; }
  int curttl() const { return ttl_; }
  bool finished() const { return finished_; }
  // The depth to record: curttl() once a probe was sent, kUnknownDepth when
  // the trace failed before its first probe, so the fallback knock TTL applies.
  uint8_t depth() const;

 protected:
  TraceRoute();
  int probe(int ttl, int tries);
  void onNewRouter(const Address& address);
  void complete();
  // Shared end of both answer layouts.
  void onAnswer(const Address& from, uint8_t type, uint8_t code, uint16_t id);
  virtual uint16_t identifier() const = 0;

  static void onReadable(evutil_socket_t fd, short what, void* arg);
  static void onTimer(evutil_socket_t fd, short what, void* arg);
  void freeEvents();

  event_base* base_ = nullptr;
  Address target_;
  Address gateway_;
  event* readEvent_ = nullptr;
  event* timer_ = nullptr;
  int fd_ = -1;
  int ttl_ = 0;
  int tries_ = 0;
  bool finished_ = false;
  bool probed_ = false;
  // Routers already reported: a second answer from one of them quotes an
  // earlier TTL's probe (all probes share identifier and sequence).
  std::vector<Address> routers_;
  // Cleared by destroy, so a read loop notices a handler that deleted us.
  std::shared_ptr<bool> alive_;
};

class ICMPTraceRoute : public TraceRoute {
 public:
  P2P_CREATE(ICMPTraceRoute)
  ICMPTraceRoute();
  ~ICMPTraceRoute() override;
  int init() override;
  int destroy() override;
  // Drains both queues of the echo socket (the error queue carries the
  // routers' answers on Linux).
  void recvmsg() override;
  int createSocket() override;
  // A datagram that begins with its IPv4 header.
  void onRecv(Address from, uint8_t* data, size_t len) override;
  void packData(uint8_t* buffer, int size) override;

  uint16_t id() const { return id_; }

 protected:
  uint16_t identifier() const override { return id_; }

  uint16_t id_ = 0;
  icmp::Probe probe_;
};

}  // namespace net
}  // namespace p2p
