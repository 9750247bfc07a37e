// The exported C interface and the device client behind it.

#include "app_interface/app_p2p.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app_interface/app_common.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "app_interface/req_cloudAPI.h"
#include "app_interface/utils_cipher.h"
#include <event2/buffer.h>
#include <event2/event.h>

#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/Util.h"
#include "http/Hub.h"
#include "http/Request.h"
#include "http/Resolver.h"
#include "http/Response.h"
#include "http/module.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"
#include "net/ExternalOption.h"

namespace {

char _uuid[50];
std::mutex uuidMutex;

bool isEmpty(const char* s) { return !s || !*s; }

void copyText(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

std::string token() { return std::to_string(p2p::time::currentMilliSecond()); }

enum class Lookup { Found, NotRunning, NoClient };

// Map look-up under mapMutex; the lock covers the map operation only.
Lookup lookupClient(const char* id, AppPlomClient** out) {
  std::lock_guard<std::mutex> lock(mapMutex);
  auto it = AppClientMap.find(id);
  if (it == AppClientMap.end()) return Lookup::NotRunning;
  *out = it->second;
  return it->second ? Lookup::Found : Lookup::NoClient;
}

// The readiness gate: true when the client may reach its device.
bool clientReady(const char* id, AppPlomClient* client) {
  if (client->_is_lan()) return true;
  uint32_t state = client->state_.load();
  if (state == 1) return true;
  PLOM_ERR(id, "p2p detect is not ready, state:%d", static_cast<int>(state));
  return false;
}

void removeClient(const char* id, AppPlomClient* client) {
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = AppClientMap.find(id);
    if (it != AppClientMap.end() && it->second == client) AppClientMap.erase(it);
  }
  delete client;
}

// Steps shared by both starts: checks, then the client entered in the map.
int insertNewClient(const char* id, AppPlomClient** out) {
  std::lock_guard<std::mutex> lock(mapMutex);
  if (AppClientMap.count(id)) {
    PLOM_ERR(id, "p2p service is running with id:%s, please stop it first", id);
    return -1011;
  }
  AppPlomClient* client = new (std::nothrow) AppPlomClient();
  if (!client) {
    PLOM_ERR(id, "no memery for client");
    return -1013;
  }
  AppClientMap[id] = client;
  *out = client;
  return 0;
}

}  // namespace

int plomCompareVersion(const char* a, const char* b) {
  std::vector<std::string> pa = p2p::util::split(a ? a : "", ".");
  std::vector<std::string> pb = p2p::util::split(b ? b : "", ".");
  size_t n = std::min<size_t>(std::min(pa.size(), pb.size()), 2);
  for (size_t i = 0; i < n; ++i) {
    int x = std::atoi(pa[i].c_str()), y = std::atoi(pb[i].c_str());
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------- requests

void PlomRequest::_stop_application() {
  // A service without a running application has nothing to join.
  app_ = nullptr;
}

void resetHeartBeatTiming(std::string id) {
  AppPlomClient* client = nullptr;
  switch (lookupClient(id.c_str(), &client)) {
    case Lookup::NotRunning:
      PLOM_ERR(id, "connot found p2p client with id:%s", id.c_str());
      return;
    case Lookup::NoClient:
      PLOM_ERR(id, "client is not initialized");
      return;
    case Lookup::Found:
      break;
  }
  PlomRequest* hb = client->_find_service("HeartBeat");
  if (!hb) {
    PLOM_ERR(id, "connot found request with service:%s", "HeartBeat");
    return;
  }
  hb->_reset_heartbeat_timing();
}

// ---------------------------------------------------------------- client

AppPlomClient::AppPlomClient()
    : port_(0), recordFile_(nullptr), proxy_(nullptr), voiceCipher_(nullptr), started_(0), state_(0),
      reportTimer_(nullptr) {
  std::memset(id_, 0, sizeof(id_));
  std::memset(productId_, 0, sizeof(productId_));
  std::memset(deviceName_, 0, sizeof(deviceName_));
  std::memset(peerName_, 0, sizeof(peerName_));
  std::memset(savePath_, 0, sizeof(savePath_));
  std::memset(url_, 0, sizeof(url_));
  std::memset(lanIp_, 0, sizeof(lanIp_));
  std::memset(lanPort_, 0, sizeof(lanPort_));
}

AppPlomClient::~AppPlomClient() {
  for (auto& kv : services_) delete kv.second;
  services_.clear();
  if (voiceCipher_) utils_stream_cipher_stop(voiceCipher_);
  if (recordFile_) std::fclose(recordFile_);
}

void AppPlomClient::_enable_plom_log() { plomInstallLogSinks(); }

int AppPlomClient::_start_service_with_plominfo(const char* id, const char* productId, const char* deviceName,
                                                app_config_t config) {
  if (!id || !productId || !deviceName) {
    PLOM_ERR(id ? id : "null", "Invalid input parameters (null pointer)");
    return -1000;
  }
  copyText(id_, sizeof(id_), id);
  copyText(productId_, sizeof(productId_), productId);
  copyText(deviceName_, sizeof(deviceName_), deviceName);
  PLOM_INF(id_, "IPC PLOM app version: %s", VIDEOSDKVERSION);
  if (consoleLogEnable.load()) _enable_plom_log();
  PLOM_INF(id_, "[Video SDK State]:start init porxy");
  state_.store(0);

  void* proxy = config.type == 2 ? proxy_init_tcp(id_, peerName_, &port_, config)
                                  : proxy_init(id_, peerName_, &port_, config);
  if (!proxy) {
    PLOM_ERR(id_, "start proxy error");
    return -1002;
  }
  proxy_ = proxy;
  proxy_set_remote_productid_devicename(proxy_, productId_, deviceName_);
  if (port_ == 0) {
    PLOM_ERR(id_, "cannot listen a port");
    proxy_deinit(proxy_);
    proxy_ = nullptr;
    return -1016;
  }
  PLOM_INF(id_, "[Video SDK State]:init porxy success");
  _get_file_save_path();
  started_.store(1);
  return 0;
}

void AppPlomClient::_get_file_save_path() {
  if (!sg_msg_handle.load()) {
    PLOM_ERR(id_, "msg handle is not set");
    return;
  }
  // The callback may be withdrawn between the check and the call.
  plom_msg_handle_t cb = sg_msg_handle.load();
  if (!cb) return;
  const char* ask = cb(id_, PLOM_MSG_RECORD_ASK, "");
  if (!ask) {
    PLOM_ERR(id_, "state is null");
    return;
  }
  if (ask[0] != '1') return;
  cb = sg_msg_handle.load();
  const char* path = cb ? cb(id_, PLOM_MSG_RECORD_PATH, "") : nullptr;
  if (path) copyText(savePath_, sizeof(savePath_), path);
}

int AppPlomClient::_set_remote_plominfo(const char* key, const char* info, int* type) {
  char fetched[64] = {0};
  if (isEmpty(info)) {
    PLOM_INF(id_, "[Video SDK State]:start request plom_info to the cloud");
    int rc = requestPLOMInfo(id_, productId_, deviceName_, key, fetched, sizeof(fetched));
    if (rc != 0) {
      if (rc == -1017) PLOM_ERR(id_, "request plom_info failed, errmsg:empty reply from cloud");
      if (rc == -1018) PLOM_ERR(id_, "request plom_info failed, errmsg:parse reply error");
      return -1001;
    }
    PLOM_INF(id_, "[Video SDK State]:request plom_info success");
    info = fetched;
  }
  PLOM_DBG(id_, "plom_info:%s", info);
  if (std::strncmp(info, "PLOM", 4) != 0) {
    PLOM_ERR(id_, "remote plom_info rule wrong:%s", info);
    return -1014;
  }
  std::vector<std::string> pieces = p2p::util::split(info, "%");
  std::string head = pieces.empty() ? std::string(info) : pieces.front();
  std::string version = pieces.empty() ? std::string() : pieces.back();
  PLOM_DBG(id_, "plom_vvv:%s--%s", head.c_str(), version.c_str());
  if (pieces.size() >= 2 && plomCompareVersion(version.c_str(), VIDEOSDKVERSION) < 0) {
    PLOM_ERR(id_, "The plom_device_sdk is low, Please upgrade the device version to at least %s", VIDEOSDKVERSION);
    return -1007;
  }
  std::memset(peerName_, 0, sizeof(peerName_));
  std::string cipherText = head.substr(4);
  int rc = -1;
  if (cipherText.size() <= 60) {
    copyText(peerName_, sizeof(peerName_), cipherText.c_str());
    rc = utils_text_cipher_conv(peerName_, productId_, deviceName_, 0);
  } else {
    // Too long to decode: keep what fits, as an undecoded name.
    copyText(peerName_, sizeof(peerName_), cipherText.c_str());
  }
  if (rc != 0) {
    PLOM_ERR(id_, "utils_text_cipher_conv error: %d", rc);
    PLOM_ERR(id_, "decrypt plom_info error");
    return -1015;
  }
  return proxy_set_remote_plom_info(proxy_, peerName_, type, info);
}

std::string AppPlomClient::_base_url(bool lan) const {
  char buf[160];
  if (lan)
    std::snprintf(buf, sizeof(buf), "http://%s:%s/%s", lanIp_, lanPort_, kPlomVirtualHost);
  else
    std::snprintf(buf, sizeof(buf), "http://127.0.0.1:%u/app.ombo/%s", static_cast<unsigned>(port_),
                  kPlomVirtualHost);
  return buf;
}

std::string AppPlomClient::_stream_url(const char* params, bool crypto) const {
  std::string url = _base_url(_is_lan()) + (_is_lan() ? "/ipc.flv?_protocol=tcp&" : "/ipc.flv?");
  if (!isEmpty(params)) url += params;
  if (!crypto) url += "&_crypto=off";
  return url;
}

std::string AppPlomClient::_voice_url(const char* params, const char* tok) const {
  std::string url = _base_url(_is_lan());
  url += _is_lan() ? "/voice?_protocol=tcp&_port=" + std::to_string(port_) : std::string("/voice?");
  if (!isEmpty(params)) url += params;
  if (tok)
    url += std::string("&_token=") + tok;
  else
    url += "&_crypto=off";
  return url;
}

std::string AppPlomClient::_keepalive_url(const std::string& tok) const {
  return _base_url(lanIp_[0] != '\0') + "/keepalive?&_token=" + tok;
}

std::string AppPlomClient::_command_url(const std::string& tok) const {
  return _base_url(_is_lan()) + (_is_lan() ? "/command?_protocol=tcp&" : "/command?") + "_token=" + tok;
}

PlomRequest* AppPlomClient::_find_service(const std::string& name) {
  std::lock_guard<std::mutex> lock(clientMutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

void AppPlomClient::_run_service(std::string url, std::string name) {
  // The per-service HTTP exchange is not wired yet: the service is entered
  // without a request, the state a failed request start leaves.
  PlomRequest* req = new (std::nothrow) PlomRequest();
  if (!req) {
    PLOM_ERR(id_, "create %s application failed", name.c_str());
    return;
  }
  req->_set_client_id(id_);
  req->_set_service_name(name);
  req->_set_video_file_handle(recordFile_);
  req->url_ = url;
  PLOM_DBG(id_, "open %s request", name.c_str());
  std::lock_guard<std::mutex> lock(clientMutex_);
  PlomRequest*& slot = services_[name];
  delete slot;
  slot = req;
}

int AppPlomClient::_stop_service_with_name(std::string name) {
  PlomRequest* req = _find_service(name);
  if (!req) {
    PLOM_ERR(id_, "connot found request with service: %s", name.c_str());
    return -1019;
  }
  if (req->app_) {
    PLOM_INF(id_, "stop %s request application %p", name.c_str(), req->app_);
    req->_stop_application();
    PLOM_INF(id_, "%s request application is stopped", name.c_str());
  }
  if (name == "VideoStream") {
    proxy_stream_file(proxy_, nullptr);
    if (recordFile_) std::fclose(recordFile_);
    recordFile_ = nullptr;
    savePath_[0] = '\0';
  } else if (name == "AudioStream") {
    std::lock_guard<std::mutex> lock(voiceMutex_);
    if (voiceCipher_) utils_stream_cipher_stop(voiceCipher_);
    voiceCipher_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    auto it = services_.find(name);
    if (it != services_.end() && it->second == req) services_.erase(it);
  }
  delete req;
  return 0;
}

void AppPlomClient::_start_stream_recv_service(const char* params, bool crypto) {
  _stop_service_with_name("VideoStream");
  if (savePath_[0]) {
    recordFile_ = std::fopen(savePath_, "wb");
    if (!recordFile_) PLOM_ERR(id_, "cannot open file:%s", savePath_);
  }
  if (!crypto) PLOM_WRN(id_, "user switch off crypto!");
  _run_service(_stream_url(params, crypto), "VideoStream");
}

void AppPlomClient::_run_send_service(const char* params, bool crypto) {
  _stop_service_with_name("AudioStream");
  std::string url;
  if (crypto) {
    std::string tok = token();
    utils_stream_cipher_t* cipher = utils_stream_cipher_init(peerName_, tok.c_str());
    {
      std::lock_guard<std::mutex> lock(voiceMutex_);
      voiceCipher_ = cipher;
    }
    if (cipher) {
      url = _voice_url(params, tok.c_str());
      PLOM_INF(id_, "send data cipher init done");
    } else {
      PLOM_ERR(id_, "send data cipher init error, switch off crypto!");
      url = _voice_url(params, nullptr);
    }
  } else {
    RKLogMessageFunc("[WRN]user switch off crypto!\n");
    url = _voice_url(params, nullptr);
  }
  _run_service(url, "AudioStream");
}

void AppPlomClient::_run_heartbeat_service() {
  if (!peerName_[0]) {
    PLOM_DBG(id_, "_run_heartbeat_service local_plom_info is nil");
    return;
  }
  if (state_.load() != 1) {
    PLOM_DBG(id_, "_run_heartbeat_service not ready");
    return;
  }
  if (_find_service("HeartBeat")) _stop_service_with_name("HeartBeat");
  std::string url = _keepalive_url(token());
  // The URL carries the token of the session: logged without it.
  PLOM_DBG(id_, "heartbeat url:%s", url.substr(0, url.find("_token=")).c_str());
  _run_service(url, "HeartBeat");
}

void AppPlomClient::_record_player_stream() {
  if (!savePath_[0]) return;
  recordFile_ = std::fopen(savePath_, "wb");
  if (!recordFile_) PLOM_ERR(id_, "record_player cannot open file:%s", savePath_);
  proxy_stream_file(proxy_, recordFile_);
}

int AppPlomClient::_get_stream_nettype() {
  return proxy_get_stream_nettype(proxy_);
}

int64_t AppPlomClient::_get_stream_send_buf() {
  return proxy_get_send_buf(proxy_);
}

const char* AppPlomClient::_delegate_http_flv() {
  if (port_ == 0) {
    PLOM_ERR(id_, "client is not initialized");
    return nullptr;
  }
  std::snprintf(url_, sizeof(url_), "%s/", _base_url(false).c_str());
  return url_;
}

const char* AppPlomClient::_getLanUrl() {
  if (port_ == 0) {
    PLOM_ERR(id_, "client is not initialized");
    return nullptr;
  }
  std::memset(url_, 0, sizeof(url_));
  std::snprintf(url_, sizeof(url_), "%s/", _base_url(true).c_str());
  return url_;
}

int AppPlomClient::_getLanProxyPort() {
  if (port_ == 0) PLOM_ERR(id_, "client is not initialized");
  return port_;
}

void AppPlomClient::_reportData() {
  // The periodic report needs the proxy thread's report records; a thread
  // without a loop arms nothing, which is also where this stands for now.
}

int AppPlomClient::_voice_send(uint8_t* data, size_t len) {
  if (!data || len == 0) {
    PLOM_ERR(id_, "dataSend error:invalid params");
    return -1000;
  }
  std::lock_guard<std::mutex> voiceLock(voiceMutex_);
  PlomRequest* voice = _find_service("AudioStream");
  if (!voice) {
    PLOM_ERR(id_, "connot found request with service: %s", "AudioStream");
    return -1003;
  }
  if (!voice->request_) {
    PLOM_ERR(id_, "application is invalid");
    return -1003;
  }
  if (voiceCipher_) {
    int rc = utils_stream_cipher_update(voiceCipher_, len, data, data);
    if (rc != 0) {
      PLOM_ERR(id_, "crypt update error: %d", rc);
      return -1004;
    }
  }
  PlomRequest* hb = _find_service("HeartBeat");
  if (!hb)
    PLOM_ERR(id_, "connot found request with voice heart service:%s", "HeartBeat");
  else
    hb->_reset_heartbeat_timing();
  return 0;
}

int AppPlomClient::_post_command_request_sync(const uint8_t* command, size_t len, uint8_t** reply,
                                              size_t* replyLen, uint64_t timeoutUs) {
  std::string tok = token();
  std::string url = _command_url(tok);
  PLOM_INF(id_, "POST command length: %zu", len);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[len]);
  int rc = out ? utils_data_cipher_ot(command, len, out.get(), peerName_, tok.c_str()) : -1;
  if (rc != 0) {
    PLOM_ERR(id_, "post command cipher error: %d", rc);
    return -1004;
  }
  PLOM_DBG(id_, "POST command cipher done");

  // A loop of this call's own: refused on a thread that already runs one.
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  if (!app) {
    PLOM_ERR(id_, "POST command error occurred: %d, %s!", -1, "called on a library thread");
    return -1006;
  }
  p2p::http::kHub = p2p::http::Hub::create();
  p2p::http::kHub->add(p2p::http::Resolver::create());
  p2p::http::tcp::init();
  p2p::http::tcp::listen(0);
  struct Outcome {
    int result = 0;
    bool done = false;
    std::vector<uint8_t> body;
  } outcome;
  Outcome* o = &outcome;
  const char* id = id_;
  p2p::http::Request* req = p2p::http::Request::with("tcp");
  if (req) {
    req->setUrl(url);
    req->setMethod(p2p::http::METHOD_POST);
    req->on("timeout", [o, id](p2p::http::Request*) {
      if (o->result == 0) PLOM_ERR(id, "POST command timeout!");
      o->result = -1005;
    });
    req->response()->on("timeout", [o, id](p2p::http::Response*) {
      if (o->result == 0) PLOM_ERR(id, "POST command timeout!");
      o->result = -1005;
    });
    req->response()->on("error", [o, id](p2p::http::Response* r) {
      PLOM_ERR(id, "POST command error occurred: %d, %s!", r->errcode(), r->errmsg().c_str());
      if (o->result == 0) o->result = -1006;
    });
    req->response()->on("complete", [o](p2p::http::Response* r) {
      if (o->result == 0) {
        evbuffer* body = r->body();
        size_t n = body ? evbuffer_get_length(body) : 0;
        o->body.resize(n);
        if (n) evbuffer_copyout(body, o->body.data(), n);
      }
      o->done = true;
      event_base_loopexit(p2p::kEngine, nullptr);
    });
    if (timeoutUs) req->setTimeout(p2p::time::microsToTimeval(timeoutUs));
    req->setBody(out.get(), len);
    req->setHeader("Content-Length", std::to_string(len));
    req->setHeader("Content-Type", "text/plain");
    if (req->execute() == 0) {
      // The request's own time-out aside, never wait much longer than asked.
      timeval limit = p2p::time::microsToTimeval(timeoutUs + 2000000);
      if (timeoutUs) event_base_loopexit(p2p::kEngine, &limit);
      event_base_dispatch(p2p::kEngine);
    }
    else
      outcome.result = -1006;
  } else {
    PLOM_ERR(id_, "POST command error occurred: %d, %s!", -1, "no tcp transport");
    outcome.result = -1006;
  }
  if (outcome.result == 0 && !outcome.done) outcome.result = -1006;
  p2p::http::tcp::destroy();
  delete p2p::http::kHub;
  p2p::http::kHub = nullptr;
  delete app;
  PLOM_ERR(id_, "delete out_data sync");
  if (outcome.result != 0) return outcome.result;

  size_t n = outcome.body.size();
  std::vector<uint8_t> plain(n + 1, 0);
  if (n) std::memcpy(plain.data(), outcome.body.data(), n);
  rc = n ? utils_data_cipher_ot(plain.data(), n, plain.data(), peerName_, tok.c_str()) : 0;
  if (rc != 0) {
    PLOM_ERR(id_, "post reply data cipher error: %d", rc);
    std::memcpy(plain.data(), outcome.body.data(), n);
  }
  uint8_t* buf = new (std::nothrow) uint8_t[n + 1]();
  if (!buf) return -1006;
  std::memcpy(buf, plain.data(), strnlen(reinterpret_cast<const char*>(plain.data()), n));
  *reply = buf;
  *replyLen = n;
  return rc;
}

void AppPlomClient::_stop_service() {
  started_.store(0);
  _stop_service_with_name("VideoStream");
  _stop_service_with_name("AudioStream");
  _stop_service_with_name("HeartBeat");
  if (proxy_) proxy_deinit(proxy_);
  proxy_ = nullptr;
  port_ = 0;
}

// ---------------------------------------------------------------- link events

void plomLinkEventNotify(const char* id, _plom_event_t event, const char* text) {
  if (isEmpty(id)) return;
  AppPlomClient* client = nullptr;
  switch (lookupClient(id, &client)) {
    case Lookup::NotRunning:
      PLOM_ERR(id, "connot found p2p client with id:%s", id);
      return;
    case Lookup::NoClient:
      PLOM_ERR(id, "client is not initialized");
      return;
    case Lookup::Found:
      break;
  }
  std::string payload = modePayload(text);
  bool started = client->started_.load() != 0;
  switch (static_cast<int>(event)) {
    case PLOM_EVENT_READY:
      client->state_.store(1);
      client->_run_heartbeat_service();
      client->_reportData();
      plomSendMessage(client->id_, PLOM_MSG_READY, payload.c_str());
      break;
    case PLOM_EVENT_FAILED:
    case PLOM_EVENT_TCP_FAILED:
      client->state_.store(2);
      plomSendMessage(client->id_, PLOM_MSG_FAILED, payload.c_str());
      break;
    case PLOM_EVENT_UPLOAD_FAILED:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_UPLOAD_FAILED, payload.c_str());
      else
        PLOM_INF(id, "plom is stop");
      break;
    case PLOM_EVENT_NO_RETURN:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_NO_RETURN, payload.c_str());
      else
        PLOM_INF(id, "plom is custom cmd noreturn");
      break;
    case PLOM_EVENT_END_STREAM:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_END_STREAM, payload.c_str());
      else
        PLOM_INF(id, "plom device is end stream");
      break;
    case PLOM_EVENT_REFUSE:
      plomSendMessage(client->id_, PLOM_MSG_DEVICE_REFUSE, payload.c_str());
      break;
    default:
      PLOM_ERR(id, "unknown event type %d", static_cast<int>(event));
      break;
  }
}

// ---------------------------------------------------------------- exported

extern "C" {

int startService(const char* id, const char* productId, const char* deviceName, app_config_t config) {
  RKLogMessageFunc("[INF]IPC PLOM startService");
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (isEmpty(productId) || isEmpty(deviceName)) {
    PLOM_ERR(id, "please set device info");
    return -1000;
  }
  AppPlomClient* client = nullptr;
  int rc = insertNewClient(id, &client);
  if (rc != 0) return rc;
  rc = client->_start_service_with_plominfo(id, productId, deviceName, config);
  if (rc != 0) {
    removeClient(id, client);
    return rc;
  }
  PLOM_DBG(id, "set client:%p to AppClientMap[%s]", static_cast<void*>(client), id);
  return 0;
}

int startLanService(const char* id, const char* productId, const char* deviceName, const char* ip,
                    const char* port) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (isEmpty(productId) || isEmpty(deviceName) || isEmpty(ip) || isEmpty(port)) {
    PLOM_ERR(id, "please set device info");
    return -1000;
  }
  AppPlomClient* client = nullptr;
  int rc = insertNewClient(id, &client);
  if (rc != 0) return rc;
  copyText(client->lanIp_, sizeof(client->lanIp_), ip);
  copyText(client->lanPort_, sizeof(client->lanPort_), port);
  std::snprintf(client->peerName_, sizeof(client->peerName_), "local_%s:%s", client->lanIp_, client->lanPort_);
  PLOM_DBG(id, "lan remote peername = %s", client->peerName_);
  app_config_t config;
  std::memset(&config, 0, sizeof(config));
  rc = client->_start_service_with_plominfo(id, productId, deviceName, config);
  if (rc != 0) {
    removeClient(id, client);
    return rc;
  }
  PLOM_DBG(id, "set client:%p to AppClientMap[%s]", static_cast<void*>(client), id);
  plomLinkEventNotify(id, PLOM_EVENT_READY, kEventReady);
  return 0;
}

void stopService(const char* id) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return;
  }
  AppPlomClient* client = nullptr;
  Lookup found = lookupClient(id, &client);
  if (found == Lookup::NotRunning) {
    PLOM_ERR(id, "p2p service is not running with id:%s, please run it first", id);
    return;
  }
  if (client) client->_stop_service();
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = AppClientMap.find(id);
    if (it != AppClientMap.end() && it->second == client) AppClientMap.erase(it);
  }
  delete client;
}

// The common look-up of the functions that take an id: the client, or null
// after the refusal's line and the step's return.
#define PLOM_LOOKUP(id, client, badId, notRunning, noClient, noClientLine) \
  if (isEmpty(id)) {                                                      \
    PLOM_ERR(id, "please set id");                                        \
    return badId;                                                         \
  }                                                                       \
  switch (lookupClient(id, &client)) {                                    \
    case Lookup::NotRunning:                                              \
      PLOM_ERR(id, "p2p service is not running with id:%s, please run it first", id); \
      return notRunning;                                                  \
    case Lookup::NoClient:                                                \
      noClientLine;                                                       \
      return noClient;                                                    \
    case Lookup::Found:                                                   \
      break;                                                              \
  }

int setDevicePlomInfo(const char* id, const char* info) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, -1000, 0, 0, PLOM_ERR(id, "setDevicePlomInfo client is not initialized"))
  if (isEmpty(info)) PLOM_ERR(id, "please set plominfo ");
  int type = 0;
  int rc = client->_set_remote_plominfo(kPlomInfoKey, info, &type);
  client->_run_heartbeat_service();
  return rc;
}

int dataSend(const char* id, uint8_t* data, size_t len) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (!data || len == 0) {
    PLOM_ERR(id, "dataSend error:invalid params");
    return -1000;
  }
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client)) return -1010;
  return client->_voice_send(data, len);
}

int runSendService(const char* id, const char* params, bool crypto) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client)) return 0;
  client->_run_send_service(params, crypto);
  return 0;
}

int startAvRecvService(const char* id, const char* params, bool crypto) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client)) return 0;
  client->_start_stream_recv_service(params, crypto);
  return 0;
}

int stopAvRecvService(const char* id, void*) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  return client->_stop_service_with_name("VideoStream");
}

int stopSendService(const char* id, void*) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  return client->_stop_service_with_name("AudioStream");
}

int postCommandRequestSync(const char* id, const uint8_t* command, size_t len, uint8_t** reply, size_t* replyLen,
                           uint64_t timeoutUs) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (!command || len == 0 || !reply || !replyLen) {
    PLOM_ERR(id, "please set command");
    return -1000;
  }
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client)) return -1010;
  return client->_post_command_request_sync(command, len, reply, replyLen, timeoutUs);
}

int getStreamLinkMode(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client);
  return client->_get_stream_nettype();
}

int64_t getStreamBufSize(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client);
  return client->_get_stream_send_buf();
}

void startRecordPlayerStream(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, , , , PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client);
  client->_record_player_stream();
}

const char* delegateHttpFlv(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, nullptr, nullptr, nullptr, PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client)))
  uint32_t state = client->state_.load();
  if (state != 1) {
    PLOM_ERR(id, "p2p detect is not ready, state:%d", static_cast<int>(state));
    return nullptr;
  }
  return client->_delegate_http_flv();
}

const char* getLanUrl(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, nullptr, nullptr, nullptr, PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client)))
  return client->_getLanUrl();
}

int getLanProxyPort(const char* id) {
  AppPlomClient* client = nullptr;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client)))
  return client->_getLanProxyPort();
}

const char* getUserID(void) {
  std::string guid = p2p::util::genGUID();
  std::lock_guard<std::mutex> lock(uuidMutex);
  std::snprintf(_uuid, sizeof(_uuid), "%.49s", guid.c_str());
  return _uuid;
}

void setCrossStunTurn(bool on) {
  proxy_setCrossStunTrun(on);
}

void setStunServerToPlom(const char* host, uint16_t port) {
  if (isEmpty(host) || port == 0) {
    PLOM_ERR_NOID("invalid params");
    return;
  }
  setStunServer(host, port);
}

int getCommandRequestWithSync(const char*, const char*, char**, size_t*, uint64_t) { return 0; }
int getCommandRequestWithAsync(const char*, const char*) { return 0; }
int postCommandRequestWithAsync(const char*, const uint8_t*, size_t) { return -1; }

}  // extern "C"
