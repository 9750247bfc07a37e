/*
 * Runs detection as a series of sensors, with one current at a time. start enters the stored
 * stage, and enter retires the old sensor, builds the next and turns its events into the
 * detector's own while saving the addresses it found. setSocket and setServers come before start,
 * and reset gives the socket up, so it must be set again for another run. The assign methods then
 * copy the results into a Peer, addresses first and NAT type second.
 */
#include "net/Detector.h"

#include <cassert>

#include "framework/Looper.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/Socket.h"

namespace p2p {
namespace net {

// Filled by the first setServers call on the thread whose leading server has that family; later
// calls leave it alone.
thread_local Address Detector::kServer;
thread_local Address Detector::kServer6;

Detector::Detector() { P2P_OBJECT_INIT(Detector); }

Detector::~Detector() { Detector::destroy(); }

int Detector::init() {
  base_ = kEngine;
  return 0;
}

int Detector::destroy() {
  reset();
  return 0;
}

void Detector::setSocket(Socket* socket) {
  if (socket == socket_) return;
  if (socket) socket->incref();
  Socket* old = socket_;
  socket_ = socket;
  if (old) old->decref();
}

// Only the first entry is used as the target: a list of one IPv4 and then one IPv6 server sets
// kServer but not kServer6.
void Detector::setServers(const std::vector<Address>& servers) {
  if (servers.empty()) {
    P2P_WARN("stun servers empty");
    assert(!servers.empty() && "stun servers empty");
    return;
  }
  const Address& first = servers.front();
  if (first.isIPv4() && !kServer.isValid()) kServer = first;
  if (first.isIPv6() && !kServer6.isValid()) kServer6 = first;
  servers_ = servers;
  stunAddr_ = first;
}

int Detector::start() {
  if (!socket_) {
    P2P_WARN("no socket for detecting nat feature!");
    assert(socket_ && "no socket for detecting nat feature!");
    return 1;
  }
  // reset keeps stunAddr_, so a restart asks the same server; the fallback is the IPv4 one.
  if (!stunAddr_.isValid()) stunAddr_ = kServer;
  return enter(sensorType_);
}

void Detector::retire(stun::ISensor* sensor) {
  if (!sensor) return;
  sensor->halt();
  if (defer::dieobjs) {
    defer::del(sensor);
  } else {
    delete sensor;
  }
}

int Detector::enter(stun::Sensor_e kind) {
  retire(sensor_);
  // Cleared before create, so a kind that yields no sensor leaves no pointer to the retired one.
  sensor_ = nullptr;
  sensorType_ = kind;
  stun::ISensor* s = stun::ISensor::create(kind);
  if (!s) return 1;
  sensor_ = s;
  P2P_LOG_IF("net", debug, "detector %p enter %s", static_cast<void*>(this), s->typeName());
  s->setDetector(this);
  s->setBase(base_);
  if (retryTimes_ != 0) s->setRetryTimes(retryTimes_);

  s->on("success", [this](stun::ISensor*) {
    // Reported once per run; reset arms it again.
    if (gotNatType_) return;
    gotNatType_ = true;
    trigger("success");
  });
  s->on("mapped", [this](stun::ISensor* sensor) {
    if (gotMapAddr_) return;
    gotMapAddr_ = true;
    mapAddr_ = sensor->mapAddr();
    innerAddr_ = sensor->innerAddr();
    trigger("mapped");
  });
  // Not latched like mapped: each change is passed on, and the inner address stays as it was.
  s->on("changed", [this](stun::ISensor* sensor) {
    mapAddr_ = sensor->mapAddr();
    trigger("changed");
  });
  s->on("stun_changed", [this](stun::ISensor* sensor) { stunAddr_ = sensor->stunAddr(); });
  s->on("error", [this](stun::ISensor* sensor) {
    // Copied first, because the success listeners may replace this sensor. Success goes through
    // the handler above, so listeners hear it before the error.
    const int code = sensor->errcode();
    const std::string msg = sensor->errmsg();
    sensor->trigger("success");
    error(code, msg);
  });

  s->prepare();
  // A handler run by prepare may already have replaced this sensor.
  if (sensor_ != s || s->halted()) return 0;
  return s->handle();
}

void Detector::reset() {
  rtt_ = 0;
  netType_ = 0;
  step_ = 0;
  gotMapAddr_ = false;
  gotNatType_ = false;
  mapAddr_ = Address();
  chgAddr_ = Address();
  innerAddr_ = Address();
  retire(sensor_);
  sensor_ = nullptr;
  sensorType_ = stun::ACCESS_SENSOR;
  setSocket(nullptr);
}

void Detector::assignAddress(Peer* peer) {
  const u8 ipver = stunAddr_.isIPv4() ? kIPv4 : kIPv6;
  Peer::Information& info = peer->infos()[protocol_][ipver];
  info.protocol = protocol_;
  info.ipver = ipver;
  info.agent = stunAddr_;
  info.outer = mapAddr_;
  info.inner = innerAddr_;
  peer->addCharacter(stunAddr_, kLevelAgent, protocol_);
  peer->addCharacter(mapAddr_, kLevelOuter, protocol_);
  // An inner address equal to the mapped one would only add the same destination twice.
  if (innerAddr_ != mapAddr_ && innerAddr_.isValid()) peer->addCharacter(innerAddr_, kLevelInner, protocol_);
  P2P_INFO("outter %s inner %s  agent %s", mapAddr_.toString().c_str(), innerAddr_.toString().c_str(),
           stunAddr_.toString().c_str());
}

void Detector::assignNetType(Peer* peer) {
  const u8 ipver = stunAddr_.isIPv4() ? kIPv4 : kIPv6;
  peer->infos()[protocol_][ipver].netType = netType_;
  // The outer character copied its NAT type when it was added, so updating the record alone would
  // leave it stale.
  if (Character* outer = peer->characterOf(kLevelOuter, ipver, protocol_)) outer->netType = netType_;
}

}  // namespace net
}  // namespace p2p
