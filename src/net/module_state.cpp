/*
 * Holds what the network code of one thread shares: pointers that start null and exist separately
 * on every thread. initState() must run on a thread before its containers are used there, and
 * destroyState() takes them down again. The connect IP is the exception: one string for the whole
 * process, read and written as a copy under its mutex.
 */
#include <cstring>

#include "net/module.h"

#include "framework/logger.h"
#include "net/TcpSocket.h"

namespace p2p {
namespace net {

__thread Peer* kMyself = nullptr;
__thread Socket* kMaster = nullptr;
__thread Stat* kStat = nullptr;
__thread std::map<std::string, Connection*>* kConnections = nullptr;
__thread std::map<std::string, u32>* kTokens = nullptr;
__thread std::set<Bus*>* kMonitors = nullptr;
__thread std::set<Bus*>* kWaitBuses = nullptr;
__thread Detector* kDetector = nullptr;
__thread Detector* kDetectorNat = nullptr;
__thread Detector* kTcpDetector = nullptr;
__thread TraceRoute* kTracert = nullptr;
__thread ConnectionListener kListener = nullptr;
__thread void* kListenerArg = nullptr;
__thread int kDepth = 0;

namespace punch {
__thread WaitGroup* kWaitGroup = nullptr;
}  // namespace punch

std::string P2PAppConnectIp;
std::mutex P2PAppConnectIpMutex;

std::string connectIp() {
  std::lock_guard<std::mutex> lock(P2PAppConnectIpMutex);
  return P2PAppConnectIp;
}

void setConnectIp(const std::string& ip) {
  std::lock_guard<std::mutex> lock(P2PAppConnectIpMutex);
  P2PAppConnectIp = ip;
}

void initState() {
  if (!kConnections) kConnections = new std::map<std::string, Connection*>();
  if (!kTokens) kTokens = new std::map<std::string, u32>();
  if (!kMonitors) kMonitors = new std::set<Bus*>();
  if (!kWaitBuses) kWaitBuses = new std::set<Bus*>();
  if (!kStat) kStat = new Stat();
}

void destroyState() {
  // Frees the containers alone: the Connection and Bus objects they point to stay alive. The nulls
  // let initState() build a new set on this thread.
  delete kConnections;
  kConnections = nullptr;
  delete kTokens;
  kTokens = nullptr;
  delete kMonitors;
  kMonitors = nullptr;
  delete kWaitBuses;
  kWaitBuses = nullptr;
  delete kStat;
  kStat = nullptr;
  kListener = nullptr;
  kListenerArg = nullptr;
  kDepth = 0;
}

void changeMasterDst(Address server) {
  // A relayed bus holds its own reference to the master it registered on, so this decref does not
  // take that socket from it.
  if (kMaster) {
    kMaster->decref();
    kMaster = nullptr;
  }
  TcpSocket* s = TcpSocket::create();
  s->incref();
  if (s->prepare() != 0 || s->connect(server) != 0) {
    std::string a = server.toString();
    P2P_ERROR("change master to %s failed", a.c_str());
    // Closed, so its users hear error 7 on their next send.
    s->close();
  }
  // Stored even after a failure, so masterOr() picks this socket, closed or not, over a bus's own.
  kMaster = s;
}

void Stat::reset() {
  Bytes = {};
  Punch = {};
  Wovp = {};
}

}  // namespace net
}  // namespace p2p
