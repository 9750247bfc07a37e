#pragma once
// The local proxy of one device client: relays the player's stream GET and the
// client's uploads to the device, takes the device's feedback POSTs, and
// reports to the app.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "app_interface/app_common.h"
#include "http/Server.h"
#include "net/Common.h"

namespace p2p {
class Application;
namespace net {
class Connection;
}
namespace http {
class Request;
class Response;
}  // namespace http
}  // namespace p2p

// The name the proxy server and the hub's master name share.
constexpr const char kProxyServerName[] = "plom-proxy";
// The fixed virtual host of the loopback URLs: /app.ombo/<this>/...
constexpr const char kProxyVirtualHost[] = "plom.ombo";

class ProxyServer : public p2p::http::Server {
 public:
  // A feedback body is a small JSON text; with at most 64 channels a peer can
  // have open, one peer connection holds at most 4 MiB of feedback bodies.
  static constexpr size_t kFeedbackMax = 64u << 10;

  ProxyServer();
  ~ProxyServer() override;
  P2P_CREATE(ProxyServer)
  int init() override;
  int destroy() override;
  void prepare() override;
  int handle(p2p::http::Request* req, p2p::http::Response* resp) override;

  // Query parser of the relays and reports: no percent-decoding, the last
  // value of a key wins, a key without "=" is its own value.
  static std::map<std::string, std::string> getParams(const std::string& url);

  // Guarded fields: the app's threads set them while the proxy thread reads.
  void setClientId(const std::string& id);
  std::string clientId() const;
  void setRemoteName(const std::string& name);
  std::string remoteName() const;
  void setLocalName(const std::string& name);
  std::string localName() const;
  void setProductDevice(const std::string& productId, const std::string& deviceName);
  void setPlomInfo(const std::string& info);
  void setFile(FILE* f);
  int level() const { return level_.load(); }
  void setLevel(int l) { level_.store(l); }
  std::string reqId() const;
  std::string voiceReqId() const;
  std::string action() const;
  p2p::Application* app() const { return app_; }
  void setApp(p2p::Application* a) { app_ = a; }
  const std::map<p2p::http::Request*, p2p::http::Request*>& requests() const { return requests_; }
  p2p::http::Response* voiceResp() const { return voiceResp_; }

  // The transport for hosts ending in ".ombo" ("wovp"); tests point it at a
  // stand-in so the relays can run against a plain local server.
  void setPeerTransport(const std::string& name) { peerTransport_ = name; }
  // Where the relays' link events go (plomLinkEventNotify).
  using LinkNotifier = void (*)(const char* id, _plom_event_t event, const char* text);
  void setLinkNotifier(LinkNotifier n) { linkEvent_ = n ? n : &plomLinkEventNotify; }
  void notifyLink(_plom_event_t event, const char* text) { linkEvent_(clientId().c_str(), event, text); }

  // Reports to the app's report callback (no-ops without one).
  void reportStart(const char* type, const std::string& uniqueId);
  void reportEvent(const std::string& type, const char* status, const std::string& uniqueId, int code);
  // Fills the periodic records from the thread's wovp counters, then resets them.
  void getContent(data_report_t* live, data_report_t* voice);
  void setBusAddr(const std::string& addr);
  // The "start" report of a stream on a punched or relayed path.
  void setReportHandle(p2p::net::Connection* conn);
  // A "start" report with the address of conn's current bus.
  void reportPathStart(p2p::net::Connection* conn, const std::string& type, const std::string& uniqueId);
  // Bytes of the running voice upload not yet sent to the device.
  int64_t voiceBacklog() const { return voiceBacklog_.load(); }

 private:
  struct Fields {
    std::string id, remoteName, localName, productId, deviceName, plomInfo, reqId, voiceReqId, action, busAddr;
    FILE* file = nullptr;
  };
  Fields snapshot() const;
  // Relay and upload routes answer only the loopback's players (not what a
  // web page could send): the listener is on every interface so that a LAN
  // device can reach the feedback route.
  bool fromLoopback(p2p::http::Request* in, p2p::http::Response* out);
  void onGet(p2p::http::Request* in, p2p::http::Response* out);
  void onUpload(p2p::http::Request* in, p2p::http::Response* out);
  void onFeedback(p2p::http::Request* in, p2p::http::Response* out);
  // Feedback comes only from the device: its LAN address, or its wovp peer.
  bool fromDevice(p2p::http::Request* in, const std::string& remoteName) const;
  void trackLevel(p2p::net::Connection* conn);
  void watchVoice(p2p::http::Request* up);
  const char* transportFor(const p2p::http::Request* in) const;
  void copyHeaders(p2p::http::Request* in, p2p::http::Request* up, const std::string& localName);

  p2p::Application* app_ = nullptr;
  mutable std::mutex mu_;
  Fields f_;
  std::atomic<int> level_{0};
  std::atomic<int64_t> voiceBacklog_{0};
  // Set and cleared on the proxy thread; the app's threads ask whether it is set.
  std::atomic<p2p::http::Response*> voiceResp_{nullptr};
  std::map<p2p::http::Request*, p2p::http::Request*> requests_;
  std::string peerTransport_ = "wovp";
  LinkNotifier linkEvent_ = &plomLinkEventNotify;
  // Periodic-report texts stay valid until the next getContent.
  std::string liveType_, liveId_, voiceId_, peerText_, infoText_, connectIp_;
};

// The reply of the app's device-data callback.
struct feedback_reply_t {
  char* text = nullptr;
  size_t len = 0;
  void (*release)(unsigned char* data, size_t len) = nullptr;
};
feedback_reply_t recv_feedback(const char* id, unsigned char* data, size_t len);
void free_fn(unsigned char* data, size_t len);

// Device data keeps the heartbeat quiet (heartbeat service).
void resetHeartBeatTiming(std::string id);

// The "_sig" value: hex MD5 of productId + "/" + deviceName.
std::string proxySignature(const std::string& productId, const std::string& deviceName);

// Start-up of the proxy thread (UDP or TCP detection): the server as an opaque
// handle and its listening port, or null. The server lists are filled by the
// first start of each variant and kept for the process.
void* proxy_init(const char* id, std::string peerName, uint16_t* port, app_config_t config);
void* proxy_init_tcp(const char* id, std::string peerName, uint16_t* port, app_config_t config);
// Stops the proxy thread; from that thread itself (one of its callbacks) the
// thread ends once the callback returns and is joined by a helper.
void proxy_deinit(void* proxy);
// Whether the caller runs on the proxy's own thread.
bool proxy_on_own_thread(void* proxy);
bool isPublicIP(sockaddr_in addr);
int uint16_to_string(uint16_t value, char* dst, size_t n);
void setStunServer(const char* host, unsigned short port);
void proxy_setCrossStunTrun(bool on);
extern std::vector<p2p::net::Address> sg_stun_servers;
extern std::vector<p2p::net::Address> sg_stun_tcp_servers;
extern std::mutex dnsMutex;

// Client-facing functions; each accepts a null handle.
int proxy_set_remote_plom_info(void* proxy, std::string peerName, int* type, const char* info);
void proxy_set_remote_productid_devicename(void* proxy, std::string productId, std::string deviceName);
void proxy_stream_file(void* proxy, FILE* file);
int proxy_get_stream_nettype(void* proxy);
int64_t proxy_get_send_buf(void* proxy);
const char* proxy_getContent(void* proxy, data_report_t* live, data_report_t* voice);
void proxy_sendopsdata(void* proxy, int code);
