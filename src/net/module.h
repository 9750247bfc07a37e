#pragma once
// Per-thread state of the network layer. Every application thread that runs
// the network module has its own copy; only P2PAppConnectIp is shared.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/Function.h"
#include "net/Common.h"

namespace p2p {
namespace net {

class Peer;
class Socket;
class Bus;
class Connection;
class Detector;
class TraceRoute;

namespace punch {
class WaitGroup;
extern __thread WaitGroup* kWaitGroup;
}  // namespace punch

struct Stat {
  struct {
    u64 direct = 0;   // transport on direct buses
    u64 relay = 0;    // relay buses
    u64 punch = 0;    // direct and forward punch buses
  } Bytes;
  struct {
    u64 started = 0;
    u64 direct = 0;
    u64 v6Started = 0;
    u64 v6Established = 0;
  } Punch;
  struct {
    u64 sent = 0;  // data bytes, headers included
    u64 resent = 0;
    u64 feedbackReceived = 0;
    u64 feedbackSent = 0;
    u64 received = 0;
    u64 duplicate = 0;
    u64 spurious = 0;  // DATA datagrams whose payload had already arrived
  } Wovp;
  u32 connections = 0;
  u32 detectionErrors = 0;

  // Zeroes the byte and punch counters, keeps the two counts.
  void reset();
};

using ConnectionListener = void (*)(Connection*, void*);

extern __thread Peer* kMyself;
extern __thread Socket* kMaster;
extern __thread Stat* kStat;
// The containers are created by initState() and deleted by destroyState()
// (both run by the network module): plain pointers, because GCC's sanitizers
// mishandle the TLS wrapper of class-type thread_locals across units.
extern __thread std::map<std::string, Connection*>* kConnections;
extern __thread std::map<std::string, u32>* kTokens;
extern __thread std::set<Bus*>* kMonitors;
extern __thread std::set<Bus*>* kWaitBuses;
extern __thread Detector* kDetector;
extern __thread Detector* kDetectorNat;
extern __thread Detector* kTcpDetector;
extern __thread TraceRoute* kTracert;
extern __thread ConnectionListener kListener;
extern __thread void* kListenerArg;
extern __thread int kDepth;

// Creates the calling thread's containers and statistics (idempotent); the
// destroy deletes them and nulls every pointer above (owned objects inside
// the containers belong to their modules and must be gone by then).
void initState();
void destroyState();

// The path of the latest completed connection handshake of any thread.
extern std::string P2PAppConnectIp;
extern std::mutex P2PAppConnectIpMutex;
std::string connectIp();
void setConnectIp(const std::string& ip);

// TCP mode: replace the master socket by a new connection to server.
void changeMasterDst(Address server);

// The network module of the calling thread. init() creates its state, the
// own peer, the (unopened) UDP master socket and starts the trace-route;
// destroy() tears everything down, live connections included.
int init();
void destroy();
// Sets kListener and kListenerArg: told of every connection a peer opens.
void onConnect(ConnectionListener fn, void* arg);
// Listen buses for the own agent, outer and inner characters (IPv4).
void listenOwn(u8 protocol);
// UDP mode: opens the master socket, learns the own addresses (mode 2) and,
// on a second socket, the NAT type; outcomes are events on kMyself.
int detectWith(const std::vector<Address>& servers);
// TCP mode: the master socket becomes a TCP connection to the first server.
int detectTcpWith(const std::vector<Address>& servers);
// The connection to a named peer, found or created; null when there is none
// for now (invalid name, own name unknown, unusable, punch start failed).
Connection* connect(const std::string& peerName);
// A handshake a peer sent to one of our own addresses (aim).
int accept(const std::string& peerName, const Address& aim, const u8* packet, size_t len);
// Forgets c at its "disconnect" and releases it at its "terminate".
void listen(Connection* c);
// Every connection digs once the own NAT type is known.
void digAll();
// Resets and deletes every connection without their module handlers.
void destroyConnections();
// Tests replace the ICMP trace-route (null restores it).
void setTraceRouteFactory(TraceRoute* (*factory)());

}  // namespace net
}  // namespace p2p
