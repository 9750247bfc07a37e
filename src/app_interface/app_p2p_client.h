#pragma once
// The library's state for one device started by the app.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <pthread.h>

#include "app_interface/app_p2p.h"
#include "app_interface/plom_request.h"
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

class AppPlomClient {
 public:
  AppPlomClient();
  ~AppPlomClient();
  AppPlomClient(const AppPlomClient&) = delete;
  AppPlomClient& operator=(const AppPlomClient&) = delete;

  int _start_service_with_plominfo(const char* id, const char* productId, const char* deviceName,
                                   app_config_t config);
  int _set_remote_plominfo(const char* key, const char* info, int* type);
  // The id, product id and device name, cut to their fields.
  void _set_identity(const char* id, const char* productId, const char* deviceName);
  void _start_stream_recv_service(const char* params, bool crypto);
  void _run_send_service(const char* params, bool crypto);
  void _run_heartbeat_service();
  void _run_service(std::string url, std::string name);
  int _stop_service_with_name(std::string name);
  // Ends everything the client runs; a second call finds nothing left.
  void _stop_service();
  // Ends what a failed or cut-short start left (quietly for what never ran).
  void _clean_up_start() { _end_all(false); }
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
  // The heartbeat's failed status, reported through the proxy.
  void _send_ops_data(int status);
  // The heartbeat counter reset by relayed device data; false without a heartbeat.
  bool _reset_heartbeat();

  // URL builders; the token is taken as the URL is built unless given.
  std::string _stream_url(const char* params, bool crypto) const;
  std::string _voice_url(const char* params, const char* token) const;
  std::string _keepalive_url(const std::string& token) const;
  std::string _command_url(const std::string& token) const;
  bool _is_lan() const;
  std::string _peer_name() const;
  // The URL of a running service, or empty; for inspection.
  std::string _service_url(const std::string& name);
  bool _has_service(const std::string& name);

  // Lifetime. The map's entry, every look-up and a start in progress each
  // hold a reference; the last release deletes the client.
  void _retain() { refs_.fetch_add(1); }
  void _release();
  // Start and stop of one client against each other. A stop waits for a
  // start running on another thread; a stop from inside the start (one of
  // its callbacks) goes at once and the start then reports it.
  void _begin_start();
  // True: the start stands. False: a stop came first (the client is stopped).
  bool _end_start(bool ok);
  // True: this call stops the client; false: another stop has it, or the
  // start failed (either way it is ended, or ends on another thread).
  bool _begin_stop();
  void _end_stop();

  char id_[64];
  char productId_[11];
  char deviceName_[65];
  std::atomic<uint16_t> port_;
  char peerName_[64];  // written under nameMutex_; other threads read _peer_name()
  FILE* recordFile_;   // the player's record file, handed to the proxy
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
  std::mutex clientMutex_;  // services_, reportTimer_, stopping_; never held over a join, a callback or a log line

 private:
  std::string _base_url(bool lan) const;
  // _run_service with what the new service owns: the stream's record file,
  // the voice cipher.
  void _start_service(std::string url, std::string name, FILE* videoFile, utils_stream_cipher_t* cipher);
  // The stop's work; logMissing writes the line of each service not running.
  void _end_all(bool logMissing);
  // Takes the named service out of the table once its start has returned.
  PlomRequest* _take_service(const std::string& name);
  // Stops, joins and deletes a service taken out of the table.
  void _retire_service(PlomRequest* req);
  // The proxy handle for one call; the stop retires it only once no call
  // holds it (the last holder then deinits it).
  void* _use_proxy();
  void _unuse_proxy();
  void _retire_proxy();
  void _report_tick();
  static void onReportTick(int fd, short what, void* arg);
  // Withdraws the player's record file from the proxy and closes it.
  void _close_player_file();
  struct ProxyUse;

  std::atomic<int> refs_{1};
  mutable std::mutex nameMutex_;  // peerName_
  std::mutex voiceMutex_;         // one dataSend at a time: the key stream keeps chunk order
  std::mutex fileMutex_;          // recordFile_, savePath_
  std::mutex proxyMutex_;         // proxy_, proxyUsers_, retiredProxy_
  int proxyUsers_ = 0;
  void* retiredProxy_ = nullptr;
  std::condition_variable servicesCv_;  // a service start has returned
  bool stopping_ = false;               // under clientMutex_: no service or timer starts any more

  enum class Phase { kNew, kStarting, kRunning, kStopping, kEnded };
  std::mutex lifeMutex_;
  std::condition_variable lifeCv_;
  Phase phase_ = Phase::kNew;
  pthread_t starter_{};
  pthread_t stopper_{};
};

// A counted hold on a client found in AppClientMap.
class ClientRef {
 public:
  ClientRef() = default;
  explicit ClientRef(AppPlomClient* c) : c_(c) {}
  ~ClientRef() { reset(); }
  ClientRef(const ClientRef&) = delete;
  ClientRef& operator=(const ClientRef&) = delete;
  AppPlomClient* get() const { return c_; }
  AppPlomClient* operator->() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }
  void reset(AppPlomClient* c = nullptr) {
    if (c_) c_->_release();
    c_ = c;
  }

 private:
  AppPlomClient* c_ = nullptr;
};

enum class Lookup { Found, NotRunning, NoClient };
// The client of `id` under mapMutex, held by `out` when found.
Lookup plomFindClient(const char* id, ClientRef* out);
