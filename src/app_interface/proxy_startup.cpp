// Start and stop of a client's local proxy: the process-wide STUN server
// lists, the proxy thread with its own HTTP and network stacks, and the link
// events that the own peer's detection becomes.
#include <arpa/inet.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_interface/http-proxy.h"
#include "framework/Application.h"
#include "http/Server.h"
#include "http/module.h"
#include "http/tcp/Stream.h"
#include "net/Common.h"
#include "net/Peer.h"
#include "net/module.h"
#include "net/tracert/TraceRoute.h"

// Each list is filled by the first start that finds it empty and then stays for the process. The
// UDP and the TCP variant have one each, so one start of either kind does not spare the other its
// look-up.
std::vector<p2p::net::Address> sg_stun_servers;
std::vector<p2p::net::Address> sg_stun_tcp_servers;
// Held by fillServers over its whole run, blocking look-ups included. A second start that comes in
// meanwhile waits here and then finds the list filled instead of resolving the hosts again.
std::mutex dnsMutex;

namespace {

// Settings. The operator's hosts and addresses go here; the built-in values
// are placeholders that never reach the network: ".invalid" names are not
// looked up and the fallbacks are the loopback.
const char kDefaultServerList[] = "stun1.talvo.invalid;stun2.talvo.invalid:20002";
const char kFallbackUdpServer[] = "127.0.0.1";
const char kFallbackTcpServer[] = "127.0.0.1";
const char kAppId[] = "";
const char kAppKey[] = "";
const char kAppSecret[] = "";
const char _packageid[] = "";

// Host and port belong together: setStunServer replaces both under stunServerMutex, so a reader
// holding that mutex never sees the host of one call with the port of another.
char sg_stun_server_[128];
uint16_t sg_stun_port_;
std::mutex stunServerMutex;

// Per-start copies of the server lists, writable because fillServers cuts them apart in place. The
// port stays 0 here, which is why the start hook reads the number really in use back from
// p2p::http::tcp::listening.
struct Options_t {
  uint16_t port = 0;
  char servers[256];
  char tcpServers[256];
  Options_t() {
    std::snprintf(servers, sizeof(servers), "%s", kDefaultServerList);
    std::snprintf(tcpServers, sizeof(tcpServers), "%s", kDefaultServerList);
  }
};

// The texts and numbers in which the two variants differ.
struct Variant {
  // Selects more than texts: which options buffer is split, the wording of the log lines, and
  // whether detection runs through detectTcpWith or detectWith.
  bool tcp;
  std::vector<p2p::net::Address>* list;
  const char* fallback;
  // Reported together with kEventFailed whenever detection of the own peer goes wrong: a "ready"
  // with an unusable result, an "error" or a "changed".
  _plom_event_t failure;
  const char* startText;
  const char* dnsText;
  const char* failedText;
  const char* errorText;
  const char* changedText;
};

// Both variants need static storage: the peer callbacks and the StartContext keep references to
// them long after startProxy has returned.
const Variant kUdp{false,
                   &sg_stun_servers,
                   kFallbackUdpServer,
                   PLOM_EVENT_FAILED,
                   "[Video SDK State]:start create proxy service",
                   "[Video SDK State]:start DNS",
                   "connect to stun server failed!",
                   "connect to stun server error!",
                   "connect to stun server changed!"};
const Variant kTcp{true,
                   &sg_stun_tcp_servers,
                   kFallbackTcpServer,
                   PLOM_EVENT_TCP_FAILED,
                   "[Video SDK State]:start create tcp proxy service",
                   "[Video SDK State]:start tcp DNS",
                   "connect to stun tcp server failed!",
                   "connect to stun tcp server error!",
                   "connect to stun tcp server changed!"};

bool isBlank(const char* s) { return !s || !*s; }

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  // The length test has to come first. For the 5 letters of "local" against the 8 of ".invalid", 5
  // - 8 would wrap to a huge position and compare would throw.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// One host of the list: its IPv4 addresses, or a resolver error code.
int resolve(const std::string& host, const char* port, evutil_addrinfo** answer) {
  // Reserved for names that must never resolve (RFC 6761): no query leaves.
  if (endsWith(host, ".invalid")) return EVUTIL_EAI_NONAME;
  evutil_addrinfo hints{};
  // IPv4 only, because the callers read the answers as sockaddr_in. Naming one socket type yields
  // one entry per address instead of one per type; the TCP variant can use the same hints since
  // only the addresses are taken over.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  return evutil_getaddrinfo(host.c_str(), port, &hints, answer);
}

// Fills the variant's list once: the addresses of the configured server or of the built-in hosts,
// then config.ip if given, then the fallback. Look-up failures are only logged, since the fallback
// still leaves the list with an entry.
void fillServers(const Variant& v, const char* id, const std::string& peerName, const app_config_t& config,
                 Options_t& options) {
  std::lock_guard<std::mutex> lock(dnsMutex);
  std::vector<p2p::net::Address>& list = *v.list;
  if (!list.empty()) return;
  PLOM_INF(id, "%s", v.dnsText);
  // The split below writes terminators into this buffer, so it must be the start's own copy and
  // not the constant default.
  char* text = v.tcp ? options.tcpServers : options.servers;
  std::vector<std::string> hosts;
  const char* portText = "";
  char portBuf[8] = {};
  if (!isBlank(config.server)) {
    hosts.emplace_back(config.server);
    uint16_to_string(static_cast<uint16_t>(config.port), portBuf, sizeof(portBuf));
    portText = portBuf;
  } else {
    // Only the last entry carries a port, and it counts for all hosts. "a;b:20002" gives the hosts
    // "a" and "b", both with port 20002.
    char* rest = text;
    while (char* semi = std::strchr(rest, ';')) {
      *semi = '\0';
      hosts.emplace_back(rest);
      rest = semi + 1;
    }
    char* colon = std::strchr(rest, ':');
    if (colon) {
      *colon = '\0';
      portText = colon + 1;
    }
    hosts.emplace_back(rest);
  }
  // A list without a port names no usable server.
  char* end = nullptr;
  unsigned long port = std::strtoul(portText, &end, 10);
  // Three cases are refused: no text at all, trailing characters after the digits, and a value
  // beyond 16 bits. "20002x" stops at the x, so *end is not zero. The fallback entries then get
  // port 0.
  if (!*portText || *end || port > 65535) {
    PLOM_ERR(id, "server list without a port: %s", portText);
    hosts.clear();
    port = 0;
  }
  // compare takes at most the characters the name has, so a name shorter than the prefix simply
  // does not match.
  const bool lan = peerName.compare(0, 6, "local_") == 0;
  for (const std::string& host : hosts) {
    evutil_addrinfo* answer = nullptr;
    // A device on the local network needs no server look-up.
    int rc = lan ? -1 : resolve(host, portText, &answer);
    if (rc != 0 || !answer) {
      const char* why = evutil_gai_strerror(rc);
      if (v.tcp)
        PLOM_ERR(id, "tcp DNS:Error while resolving '%s': %s", host.c_str(), why);
      else
        PLOM_ERR(id, "DNS:Error while resolving '%s': %s", host.c_str(), why);
      if (answer) evutil_freeaddrinfo(answer);
      // The first host that fails ends the loop. Addresses already collected from earlier hosts
      // stay in the list; later hosts are not tried.
      break;
    }
    PLOM_INF(id, "%s", v.tcp ? "[Video SDK State]:tcp DNS success" : "[Video SDK State]:DNS success");
    sockaddr_in first = *reinterpret_cast<sockaddr_in*>(answer->ai_addr);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &first.sin_addr, ip, sizeof(ip));
    if (!isPublicIP(first)) {
      if (v.tcp)
        PLOM_ERR(id, "[Video SDK State]:DNS failed tcp VPN fake ip===%s, host===%s, port===%s", ip, host.c_str(),
                 portText);
      else
        PLOM_ERR(id, "[Video SDK State]:DNS failed VPN===%s", ip);
      evutil_freeaddrinfo(answer);
      break;
    }
    if (v.tcp)
      PLOM_INF(id, "[Video SDK State]:DNS success tcp not VPN===%s, host===%s, port===%s", ip, host.c_str(), portText);
    else
      PLOM_INF(id, "[Video SDK State]:DNS success not VPN===%s", ip);
    for (evutil_addrinfo* a = answer; a; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      sockaddr_in sin = *reinterpret_cast<sockaddr_in*>(a->ai_addr);
      // The checked number is written into each address, so the port does not depend on what the
      // resolver filled in.
      sin.sin_port = htons(static_cast<uint16_t>(port));
      list.emplace_back(reinterpret_cast<const sockaddr*>(&sin), static_cast<socklen_t>(sizeof(sin)));
    }
    evutil_freeaddrinfo(answer);
  }
  if (list.empty()) PLOM_INF(id, "[Video SDK State]:DNS error, use default address");
  auto append = [&](const char* dotted) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(dotted);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    list.emplace_back(reinterpret_cast<const sockaddr*>(&sin), static_cast<socklen_t>(sizeof(sin)));
  };
  if (!isBlank(config.ip)) append(config.ip);
  append(v.fallback);
  // The trace-route measures the path towards the servers we talk to.
  if (p2p::net::TraceRoute::defaultTarget().empty()) p2p::net::TraceRoute::setDefaultTarget(list.front().toString());
}

// What the proxy thread's hooks share with the blocked start call.
struct StartContext {
  const Variant* variant;
  ProxyServer* server;
  Options_t* options;
  uint16_t* port;
  bool lan;                // a device on the local network
  bool loaded = false;     // the hub took the server
  bool destroyed = false;  // the thread's HTTP module is gone already
};

// `lan`: the proxy of a client started for the local network. That client
// is ready from its start and its state follows no detection; the own name
// that the relays carry is still learnt here.
void watchOwnPeer(const Variant& v, ProxyServer* server, p2p::Application* app, bool lan) {
  p2p::net::Peer* me = p2p::net::kMyself;
  auto notify = [server, lan](_plom_event_t event, const char* text) {
    if (!lan) server->notifyLink(event, text);
  };
  me->on(
      "ready",
      [&v, server, notify](p2p::net::Peer* peer) {
        const std::string id = server->clientId();
        if ((peer->netType() & 0x40) || !p2p::net::Peer::isValidName(peer->name())) {
          PLOM_ERR(id, "%s", v.failedText);
          notify(v.failure, kEventFailed);
          return;
        }
        server->setLocalName(peer->name());
        notify(PLOM_EVENT_READY, kEventReady);
        std::string agent = peer->agent().toString();
        if (v.tcp)
          PLOM_INF(id, "got APP tcp peername %s, agent=%s", plomRedacted(peer->name()).c_str(), agent.c_str());
        else
          PLOM_INF(id, "got APP peername %s, agent=%s", plomRedacted(peer->name()).c_str(), agent.c_str());
      },
      app);
  me->on(
      "error",
      [&v, server, notify](p2p::net::Peer*) {
        PLOM_ERR(server->clientId(), "%s", v.errorText);
        notify(v.failure, kEventFailed);
      },
      app);
  me->on(
      "changed",
      [&v, server, notify](p2p::net::Peer*) {
        PLOM_ERR(server->clientId(), "%s", v.changedText);
        notify(v.failure, kEventFailed);
      },
      app);
}

void* startProxy(const Variant& v, const char* id, const std::string& peerName, uint16_t* port,
                 const app_config_t& config) {
  Options_t options;
  if (port) *port = 0;
  p2p::http::srvname::setMaster(kProxyServerName);
  fillServers(v, id, peerName, config, options);
  PLOM_INF(id, "%s", v.startText);
  ProxyServer* server = ProxyServer::create();
  if (!server) {
    PLOM_DBG(id, "connot create proxy server");
    return nullptr;
  }
  server->setClientId(id ? id : "");
  server->setRemoteName(peerName);
  p2p::Application* app = p2p::Application::with("async");
  if (!app) {
    delete server;
    return nullptr;
  }
  server->setApp(app);
  app->setID(kAppId)->setKey(kAppKey)->setSecretKey(kAppSecret)->setPackage(_packageid);

  uint16_t bound = 0;
  // The stop hook runs long after this call returned: the state both hooks
  // share lives as long as the hooks do.
  const bool lan = peerName.compare(0, 6, "local_") == 0;
  auto ctx = std::make_shared<StartContext>(StartContext{&v, server, &options, &bound, lan});
  app->run(
      [ctx]() {
        p2p::http::init();
        ctx->loaded = p2p::http::load(ctx->server) == 0;
        if (!ctx->loaded || p2p::http::tcp::listen(ctx->options->port) == 1) {
          PLOM_ERR(ctx->server->clientId(), "proxy listen failed!");
          // Deletes the server with the hub, once, on this thread.
          p2p::http::destroy();
          if (!ctx->loaded) delete ctx->server;
          ctx->loaded = true;
          ctx->destroyed = true;
          return;
        }
        watchOwnPeer(*ctx->variant, ctx->server, p2p::kApp, ctx->lan);
        const std::vector<p2p::net::Address>& list = *ctx->variant->list;
        if (ctx->variant->tcp)
          p2p::net::detectTcpWith(list);
        else
          p2p::net::detectWith(list);
        // Only the start call reads these, while it is blocked.
        *ctx->port = p2p::http::tcp::listening;
        ctx->options = nullptr;
        ctx->port = nullptr;
      },
      [ctx]() {
        RKLogMessageFunc("[DBG][%s][%d]:proxy server terminate\n", __func__, __LINE__);
        if (ctx->destroyed) return;
        ctx->destroyed = true;
        p2p::http::destroy();
      });
  if (bound == 0) {
    PLOM_ERR(id, "[Video SDK State]:create proxy service failed");
    app->stop();
    app->join();
    // A thread that never ran its start hook left the server to us.
    if (!ctx->loaded) delete server;
    delete app;
    return nullptr;
  }
  if (port) *port = bound;
  return server;
}

}  // namespace

bool isPublicIP(sockaddr_in addr) {
  const uint32_t a = ntohl(addr.sin_addr.s_addr);
  struct Net {
    uint32_t base, mask;
  };
  static const Net kPrivate[] = {
      {0x00000000, 0xFF000000},  // 0.0.0.0/8: "this network", no server's address
      {0x0A000000, 0xFF000000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000}, {0xA9FE0000, 0xFFFF0000},
      {0x64400000, 0xFFC00000}, {0xC0000000, 0xFFFFFF00}, {0xC0000200, 0xFFFFFF00}, {0xC0586300, 0xFFFFFF00},
      {0xC6120000, 0xFFFE0000}, {0xC6336400, 0xFFFFFF00}, {0xCB007100, 0xFFFFFF00},
  };
  for (const Net& n : kPrivate)
    if ((a & n.mask) == n.base) return false;
  return a < 0xE0000000;
}

// Returns snprintf's count without the terminator. The longest text is "65535", so 6 bytes are
// enough.
int uint16_to_string(uint16_t value, char* dst, size_t n) {
  return std::snprintf(dst, n, "%u", static_cast<unsigned>(value));
}

void setStunServer(const char* host, unsigned short port) {
  std::lock_guard<std::mutex> lock(stunServerMutex);
  std::memset(sg_stun_server_, 0, sizeof(sg_stun_server_));
  // The precision keeps the text within the 128 bytes, terminator included; a longer host is cut.
  // Null clears the entry.
  std::snprintf(sg_stun_server_, sizeof(sg_stun_server_), "%.127s", host ? host : "");
  sg_stun_port_ = port;
}

void* proxy_init(const char* id, std::string peerName, uint16_t* port, app_config_t config) {
  return startProxy(kUdp, id, peerName, port, config);
}

void* proxy_init_tcp(const char* id, std::string peerName, uint16_t* port, app_config_t config) {
  return startProxy(kTcp, id, peerName, port, config);
}

bool proxy_on_own_thread(void* proxy) {
  p2p::Application* app = proxy ? static_cast<ProxyServer*>(proxy)->app() : nullptr;
  auto* async = dynamic_cast<p2p::AsyncApplication*>(app);
  return async && async->onOwnThread();
}

void proxy_deinit(void* proxy) {
  if (!proxy) {
    RKLogMessageFunc("[ERR][%s][%d]:proxy server is invalid\n", __func__, __LINE__);
    return;
  }
  auto* server = static_cast<ProxyServer*>(proxy);
  server->setFile(nullptr);
  p2p::Application* app = server->app();
  if (!app) return;
  RKLogMessageFunc("[DBG][%s][%d]:proxy deinit proxy_srv:%p\n", __func__, __LINE__, proxy);
  const bool own = proxy_on_own_thread(proxy);
  app->stop();
  if (own) {
    // Called from a callback on the proxy thread, which cannot wait for
    // itself: its loop ends once the callback has returned, and the stop
    // hook still tears the module down there; a helper joins the thread and
    // deletes the application.
    std::thread([app]() {
      app->join();
      delete app;
    }).detach();
    return;
  }
  app->join();
  // The server went with the thread's hub.
  delete app;
}
