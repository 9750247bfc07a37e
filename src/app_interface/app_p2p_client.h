#pragma once
// The library's state for one device started by the app.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app_interface/app_p2p.h"
#include "app_interface/utils_cipher.h"

struct event;

// The library's own version; also the lowest device version accepted.
constexpr const char VIDEOSDKVERSION[] = "2.4.1";
// Virtual host shared with the device and the proxy's upload route.
constexpr const char kPlomVirtualHost[] = "plom.ombo";
constexpr const char kPlomInfoKey[] = "_sys_plom_info";
constexpr const char kLanPeerPrefix[] = "local_";

// Compares dot-separated versions on their first two numbers: <0, 0, >0.
int plomCompareVersion(const char* a, const char* b);

// One long-lived exchange of a client with its device.
class PlomRequest {
 public:
  std::string clientId_;
  std::string serviceName_;
  FILE* videoFile_ = nullptr;
  char videoMsg_[64] = {};
  char voiceMsg_[64] = {};
  void* app_ = nullptr;      // the service's application, once it runs
  void* request_ = nullptr;  // the open request, null once closed
  void* timer_ = nullptr;
  std::atomic<int32_t> heartbeatCount_{0};
  std::string url_;  // where the service sends its request

  void _set_client_id(std::string id) { clientId_ = std::move(id); }
  void _set_service_name(std::string name) { serviceName_ = std::move(name); }
  void _set_video_file_handle(FILE* f) { videoFile_ = f; }
  void _reset_heartbeat_timing() { heartbeatCount_.store(0); }
  void _stop_application();
};

void resetHeartBeatTiming(std::string id);

class AppPlomClient {
 public:
  AppPlomClient();
  ~AppPlomClient();

  int _start_service_with_plominfo(const char* id, const char* productId, const char* deviceName,
                                   app_config_t config);
  int _set_remote_plominfo(const char* key, const char* info, int* type);
  void _start_stream_recv_service(const char* params, bool crypto);
  void _run_send_service(const char* params, bool crypto);
  void _run_heartbeat_service();
  void _run_service(std::string url, std::string name);
  int _stop_service_with_name(std::string name);
  void _stop_service();
  void _record_player_stream();
  int _get_stream_nettype();
  int64_t _get_stream_send_buf();
  const char* _delegate_http_flv();
  const char* _getLanUrl();
  int _getLanProxyPort();
  void _reportData();
  void _get_file_save_path();
  void _enable_plom_log();
  int _voice_send(uint8_t* data, size_t len);
  int _post_command_request_sync(const uint8_t* command, size_t len, uint8_t** reply, size_t* replyLen,
                                 uint64_t timeoutUs);

  // URL builders; the token is taken as the URL is built unless given.
  std::string _stream_url(const char* params, bool crypto) const;
  std::string _voice_url(const char* params, const char* token) const;
  std::string _keepalive_url(const std::string& token) const;
  std::string _command_url(const std::string& token) const;
  bool _is_lan() const { return std::strncmp(peerName_, kLanPeerPrefix, 6) == 0; }
  // Looks a service up under clientMutex_.
  PlomRequest* _find_service(const std::string& name);

  char id_[64];
  char productId_[11];
  char deviceName_[65];
  uint16_t port_;
  char peerName_[64];
  FILE* recordFile_;
  char savePath_[128];
  char url_[128];
  void* proxy_;
  utils_stream_cipher_t* voiceCipher_;
  std::atomic<uint32_t> started_;
  std::atomic<uint32_t> state_;
  std::unordered_map<std::string, PlomRequest*> services_;
  char lanIp_[16];
  char lanPort_[8];
  event* reportTimer_;
  std::mutex clientMutex_;
  std::mutex voiceMutex_;  // one dataSend at a time: the key stream keeps chunk order

 private:
  std::string _base_url(bool lan) const;
};
