#pragma once
// The device side of the loopback URLs: the hub's master server on the
// device's application thread. Over wovp the requests come from the app's
// proxy; over the LAN port straight from the app's services.

#include <cstdint>
#include <string>

#include "http/Server.h"

namespace p2p {
namespace http {
class Request;
class Response;
}  // namespace http
}  // namespace p2p

namespace talvo_device {

constexpr const char kServerName[] = "talvo-device";

struct Settings {
  std::string productId;
  std::string deviceName;
  std::string flvPath;
  uint64_t rate = 0;  // stream bytes per second; 0 as fast as the path takes
};

class DeviceServer : public p2p::http::Server {
 public:
  P2P_CREATE(DeviceServer)
  DeviceServer();
  ~DeviceServer() override;
  int init() override;
  void prepare() override;

  void configure(const Settings& s) { s_ = s; }
  const Settings& settings() const { return s_; }
  // The own peer name, once detection made it.
  void setOwnName(const std::string& name) { ownName_ = name; }
  const std::string& ownName() const { return ownName_; }

  // The name the requester keys its ciphers with: the own peer name over
  // wovp; over the LAN port the app knows the device as "local_" + the
  // address it dialled (its Host header).
  std::string cipherName(p2p::http::Request* in) const;

 private:
  void onStream(p2p::http::Request* in, p2p::http::Response* out);
  void onVoice(p2p::http::Request* in, p2p::http::Response* out);
  void onCommand(p2p::http::Request* in, p2p::http::Response* out);
  void onKeepalive(p2p::http::Request* in, p2p::http::Response* out);
  // Logs the request with the keys the proxy adds; checks "_sig".
  void logRequest(const char* what, p2p::http::Request* in);
  // LAN mode: the device's data for the app, enciphered, to the app's proxy.
  // To "ip:port" over tcp (LAN), or to "<app peer name>.ombo" over the peer connection.
  void postFeedback(const std::string& where, const std::string& name, const std::string& text);

  Settings s_;
  std::string ownName_;
  std::string signature_;
  uint64_t voiceTotal_ = 0;
  uint64_t heartbeats_ = 0;
};

}  // namespace talvo_device
