// The device client: its start and stop, the device's information, the
// loopback and LAN URLs, recording, the report timer and the command.

#include "app_interface/app_p2p_client.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "app_interface/app_common.h"
#include "app_interface/http-proxy.h"
#include "app_interface/req_cloudAPI.h"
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

namespace {

// Null and the empty text count as the same thing for every caller here.
bool isEmpty(const char* s) { return !s || !*s; }

// Cuts src to size - 1 characters and always ends dst with a zero byte; a null src gives an empty
// text.
void copyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// The current time in milliseconds as decimal text. Callers put the same text into the URL and
// into the cipher, so one call's token must be made once and reused for both.
std::string token() { return std::to_string(p2p::time::currentMilliSecond()); }

// Five seconds between two byte-count reports.
constexpr timeval kReportPeriod{5, 0};

}  // namespace

// Compares as numbers, and only the first two parts: "2.10" is newer than "2.9", while "2.4.1" and
// "2.4.9" count as equal. Null is taken as the empty text.
int plomCompareVersion(const char* a, const char* b) {
  std::vector<std::string> pa = p2p::util::split(a ? a : "", ".");
  std::vector<std::string> pb = p2p::util::split(b ? b : "", ".");
  // Only parts that both texts have are compared, so "2" against "2.4" gives 0.
  size_t n = std::min<size_t>(std::min(pa.size(), pb.size()), 2);
  for (size_t i = 0; i < n; ++i) {
    int x = std::atoi(pa[i].c_str()), y = std::atoi(pb[i].c_str());
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Looks up a client and takes a reference while mapMutex is still held, so that a stop which
// removes the entry under that lock cannot delete the client between the lookup and its use. out
// is written only for Found.
Lookup plomFindClient(const char* id, ClientRef* out) {
  std::lock_guard<std::mutex> lock(mapMutex);
  auto it = AppClientMap.find(id ? id : "");
  if (it == AppClientMap.end()) return Lookup::NotRunning;
  // The id has an entry but the pointer in it is null; callers can tell this apart from an id with
  // no entry.
  if (!it->second) return Lookup::NoClient;
  it->second->_retain();
  out->reset(it->second);
  return Lookup::Found;
}

// Holds the proxy for the length of one call.
struct AppPlomClient::ProxyUse {
  // p is null when there is no proxy to use. The user count was not raised then, so the destructor
  // must not lower it.
  explicit ProxyUse(AppPlomClient* c) : c_(c), p(c->_use_proxy()) {}
  ~ProxyUse() {
    if (p) c_->_unuse_proxy();
  }
  AppPlomClient* c_;
  void* p;
};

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
  // The stop has emptied the table; a client that never ran has nothing.
  for (auto& kv : services_) delete kv.second;
  services_.clear();
  if (recordFile_) std::fclose(recordFile_);
}

void AppPlomClient::_release() {
  // fetch_sub returns the count before the subtraction, so 1 means that this caller held the last
  // reference. No member may be touched after this line.
  if (refs_.fetch_sub(1) == 1) delete this;
}

// ---------------------------------------------------------------- lifecycle

void AppPlomClient::_begin_start() {
  std::lock_guard<std::mutex> lock(lifeMutex_);
  phase_ = Phase::kStarting;
  // Remembered so that a stop called from inside this start, for example by the record question's
  // callback, can be told from a stop on another thread.
  starter_ = pthread_self();
}

// Returns true only when the start succeeded and no stop came in between. A stop from inside the
// start has already moved the phase on; that phase is left alone and the caller gets false.
bool AppPlomClient::_end_start(bool ok) {
  std::lock_guard<std::mutex> lock(lifeMutex_);
  const bool stands = ok && phase_ == Phase::kStarting;
  if (stands) {
    phase_ = Phase::kRunning;
    started_.store(1);
  } else if (phase_ == Phase::kStarting) {
    // A failed start goes straight to kEnded, so a stop waiting in _begin_stop wakes up and finds
    // nothing to do.
    phase_ = Phase::kEnded;
  }
  lifeCv_.notify_all();
  return stands;
}

bool AppPlomClient::_begin_stop() {
  std::unique_lock<std::mutex> lock(lifeMutex_);
  const pthread_t self = pthread_self();
  // A stop running on another thread may be joining this very thread (a
  // callback of the proxy or of a service): a library thread leaves that
  // stop to finish instead of waiting for it.
  const bool libraryThread = p2p::kApp != nullptr;
  // A start on another thread finishes first; a stop from inside the start
  // (its record question, a log line) cannot wait for itself.
  lifeCv_.wait(lock, [&] {
    return !(phase_ == Phase::kStarting && !pthread_equal(starter_, self)) &&
           !(phase_ == Phase::kStopping && !pthread_equal(stopper_, self) && !libraryThread);
  });
  if (phase_ == Phase::kStopping || phase_ == Phase::kEnded) return false;
  phase_ = Phase::kStopping;
  stopper_ = self;
  return true;
}

void AppPlomClient::_end_stop() {
  std::lock_guard<std::mutex> lock(lifeMutex_);
  phase_ = Phase::kEnded;
  lifeCv_.notify_all();
}

// ---------------------------------------------------------------- proxy handle

void* AppPlomClient::_use_proxy() {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  // Counted only when a proxy exists; a null result therefore needs no _unuse_proxy.
  if (proxy_) ++proxyUsers_;
  return proxy_;
}

void AppPlomClient::_unuse_proxy() {
  void* retired = nullptr;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    // The last user takes over a proxy that was retired while calls were still using it. With two
    // users the count goes from 2 to 1, which frees nothing, and then to 0, which does.
    if (--proxyUsers_ == 0 && retiredProxy_) std::swap(retired, retiredProxy_);
  }
  // Done after proxyMutex_ is released, so that other calls do not wait on the lock while the
  // proxy shuts down.
  if (retired) proxy_deinit(retired);
}

// Detaches the proxy first, so later _use_proxy calls get null and the port reads 0. It is freed
// here when nobody uses it; otherwise it is parked in retiredProxy_ for the last _unuse_proxy.
void AppPlomClient::_retire_proxy() {
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    std::swap(p, proxy_);
    port_.store(0);
    // A call of another thread (or one this stop came from) still uses it.
    if (p && proxyUsers_ > 0) std::swap(p, retiredProxy_);
  }
  if (p) proxy_deinit(p);
}

// ---------------------------------------------------------------- start

void AppPlomClient::_enable_plom_log() { plomInstallLogSinks(); }

void AppPlomClient::_set_identity(const char* id, const char* productId, const char* deviceName) {
  // Written once, before other threads can see the client; a start that
  // finds them set leaves them alone.
  auto keep = [](char* dst, size_t size, const char* src) {
    char cut[80];
    // The text is cut before the comparison, so a name too long for its field still matches its
    // stored, shortened form on a second call and is not written again.
    copyText(cut, std::min(size, sizeof(cut)), src);
    if (std::strcmp(dst, cut) != 0) std::memcpy(dst, cut, std::strlen(cut) + 1);
  };
  keep(id_, sizeof(id_), id);
  keep(productId_, sizeof(productId_), productId);
  keep(deviceName_, sizeof(deviceName_), deviceName);
}

// Records the identity, starts the proxy and asks the app about recording, all on the calling
// thread. A failed proxy start leaves nothing to undo; a proxy without a port is taken down again
// before the error is returned.
int AppPlomClient::_start_service_with_plominfo(const char* id, const char* productId, const char* deviceName,
                                                app_config_t config) {
  if (!id || !productId || !deviceName) {
    PLOM_ERR(id ? id : "null", "Invalid input parameters (null pointer)");
    return -1000;
  }
  _set_identity(id, productId, deviceName);
  PLOM_INF(id_, "IPC PLOM app version: %s", VIDEOSDKVERSION);
  if (consoleLogEnable.load()) _enable_plom_log();
  PLOM_INF(id_, "[Video SDK State]:start init porxy");
  // Back to not ready before the proxy exists. The heartbeat and the report tick do their work
  // only while this is 1.
  state_.store(0);

  uint16_t port = 0;
  // The peer name known at this moment; one decoded later reaches the proxy through
  // _set_remote_plominfo.
  const std::string name = _peer_name();
  void* proxy = config.type == 2 ? proxy_init_tcp(id_, name, &port, config) : proxy_init(id_, name, &port, config);
  if (!proxy) {
    PLOM_ERR(id_, "start proxy error");
    return -1002;
  }
  {
    // Handle and port are set under the same lock under which _retire_proxy clears them.
    std::lock_guard<std::mutex> lock(proxyMutex_);
    proxy_ = proxy;
    port_.store(port);
  }
  proxy_set_remote_productid_devicename(proxy, productId_, deviceName_);
  if (port == 0) {
    PLOM_ERR(id_, "cannot listen a port");
    // The proxy exists but is of no use without a port. With false, only services that are present
    // are stopped.
    _end_all(false);
    return -1016;
  }
  PLOM_INF(id_, "[Video SDK State]:init porxy success");
  // Comes after proxy_ is stored: the app's callback may stop the id from in here, and that stop
  // must find the proxy to retire.
  _get_file_save_path();
  return 0;
}

// Asks the app whether to record and where to. Without a handler, an answer or a path, savePath_
// keeps its content. No lock is held during the callbacks, since they may call back into the
// library.
void AppPlomClient::_get_file_save_path() {
  plom_msg_handle_t cb = sg_msg_handle.load();
  if (!cb) {
    PLOM_ERR(id_, "msg handle is not set");
    return;
  }
  const char* ask = cb(id_, PLOM_MSG_RECORD_ASK, "");
  if (!ask) {
    PLOM_ERR(id_, "state is null");
    return;
  }
  // Only the first character counts: "1" and "10" both mean yes, an empty answer means no.
  if (ask[0] != '1') return;
  // Read again, because the first callback may have installed another handler.
  cb = sg_msg_handle.load();
  const char* path = cb ? cb(id_, PLOM_MSG_RECORD_PATH, "") : nullptr;
  if (!path) return;
  // Taken only for the copy, since the returned text belongs to the app.
  std::lock_guard<std::mutex> lock(fileMutex_);
  copyText(savePath_, sizeof(savePath_), path);
}

// ---------------------------------------------------------------- device information

int AppPlomClient::_set_remote_plominfo(const char* key, const char* info, int* type) {
  // Must live to the end of the method, because info may point into it.
  char fetched[64] = {0};
  if (isEmpty(info)) {
    PLOM_INF(id_, "[Video SDK State]:start request plom_info to the cloud");
    int rc = requestPLOMInfo(id_, productId_, deviceName_, key, fetched, sizeof(fetched));
    if (rc != 0) {
      if (rc == -1017) PLOM_ERR(id_, "request plom_info failed, errmsg:empty reply from cloud");
      if (rc == -1018) PLOM_ERR(id_, "request plom_info failed, errmsg:parse reply error");
      // Both cloud errors are told apart only in the log; the caller gets one code for them.
      return -1001;
    }
    PLOM_INF(id_, "[Video SDK State]:request plom_info success");
    info = fetched;
  }
  // Next to the product id and device name the text would give the peer name away.
  const std::string shown = plomRedacted(info);
  PLOM_DBG(id_, "plom_info:%s", shown.c_str());
  // Also guards head.substr(4) below: the prefix contains no "%", so the first piece has at least
  // these four characters.
  if (std::strncmp(info, "PLOM", 4) != 0) {
    PLOM_ERR(id_, "remote plom_info rule wrong:%s", shown.c_str());
    return -1014;
  }
  // "PLOMabc%2.4" gives the head "PLOMabc", with "abc" as cipher text, and the version "2.4".
  std::vector<std::string> pieces = p2p::util::split(info, "%");
  std::string head = pieces.empty() ? std::string(info) : pieces.front();
  std::string version = pieces.empty() ? std::string() : pieces.back();
  // Without a version the last piece is the cipher text itself.
  PLOM_DBG(id_, "plom_vvv:%s--%s", plomRedacted(head).c_str(),
           pieces.size() >= 2 ? version.c_str() : plomRedacted(version).c_str());
  // Information without a version piece skips this check and is accepted.
  if (pieces.size() >= 2 && plomCompareVersion(version.c_str(), VIDEOSDKVERSION) < 0) {
    PLOM_ERR(id_, "The plom_device_sdk is low, Please upgrade the device version to at least %s", VIDEOSDKVERSION);
    return -1007;
  }
  // Decoded in a local buffer and then published under nameMutex_, so that other threads never
  // read a half-decoded name.
  char name[sizeof(peerName_)] = {0};
  std::string cipherText = head.substr(4);
  copyText(name, sizeof(name), cipherText.c_str());
  // Too long to decode: what fits stays, undecoded.
  int rc = cipherText.size() <= 60 ? utils_text_cipher_conv(name, productId_, deviceName_, 0) : -1;
  {
    std::lock_guard<std::mutex> lock(nameMutex_);
    // Happens before rc is looked at: a failed decoding also replaces the former peer name.
    std::memcpy(peerName_, name, sizeof(peerName_));
    peerName_[sizeof(peerName_) - 1] = '\0';
  }
  if (rc != 0) {
    PLOM_ERR(id_, "utils_text_cipher_conv error: %d", rc);
    PLOM_ERR(id_, "decrypt plom_info error");
    return -1015;
  }
  ProxyUse proxy(this);
  return proxy_set_remote_plom_info(proxy.p, _peer_name(), type, info);
}

// Returns a copy, so callers can use the name without holding nameMutex_.
std::string AppPlomClient::_peer_name() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return peerName_;
}

// LAN mode has no flag of its own; it is read from the first six characters of the peer name.
bool AppPlomClient::_is_lan() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return std::strncmp(peerName_, kLanPeerPrefix, 6) == 0;
}

// ---------------------------------------------------------------- URLs

std::string AppPlomClient::_base_url(bool lan) const {
  char buf[160];
  // A LAN URL goes straight to the device's address; the other form goes to this client's own
  // proxy on the loopback address, followed by a fixed path.
  if (lan)
    std::snprintf(buf, sizeof(buf), "http://%s:%s/%s", lanIp_, lanPort_, kPlomVirtualHost);
  else
    std::snprintf(buf, sizeof(buf), "http://127.0.0.1:%u/app.ombo/%s", static_cast<unsigned>(port_.load()),
                  kPlomVirtualHost);
  return buf;
}

// For a LAN client with params "a=1" and crypto off, the URL ends in
// "/ipc.flv?_protocol=tcp&a=1&_crypto=off". params goes in unchanged, so the app has to escape it.
std::string AppPlomClient::_stream_url(const char* params, bool crypto) const {
  const bool lan = _is_lan();
  std::string url = _base_url(lan) + (lan ? "/ipc.flv?_protocol=tcp&" : "/ipc.flv?");
  if (!isEmpty(params)) url += params;
  if (!crypto) url += "&_crypto=off";
  return url;
}

// tok decides the cipher part: null gives "&_crypto=off", otherwise the token is appended. On the
// LAN with port 8000 and params "a=1", the path is "/voice?_protocol=tcp&_port=8000&a=1" plus that
// part.
std::string AppPlomClient::_voice_url(const char* params, const char* tok) const {
  const bool lan = _is_lan();
  std::string url = _base_url(lan);
  if (lan) {
    url += "/voice?_protocol=tcp&_port=" + std::to_string(port_.load());
    // The port's digits end here, not in the app's text.
    if (!isEmpty(params)) url += "&";
  } else {
    url += "/voice?";
  }
  if (!isEmpty(params)) url += params;
  if (tok)
    url += std::string("&_token=") + tok;
  else
    url += "&_crypto=off";
  return url;
}

std::string AppPlomClient::_keepalive_url(const std::string& tok) const {
  // Goes by the stored device address, whereas the stream, voice and command URLs go by the peer
  // name's prefix.
  return _base_url(lanIp_[0] != '\0') + "/keepalive?&_token=" + tok;
}

std::string AppPlomClient::_command_url(const std::string& tok) const {
  const bool lan = _is_lan();
  return _base_url(lan) + (lan ? "/command?_protocol=tcp&" : "/command?") + "_token=" + tok;
}

// Always gives the loopback form, for LAN clients too. The text lives in url_, which _getLanUrl
// overwrites as well.
const char* AppPlomClient::_delegate_http_flv() {
  // The port is 0 before the start has stored it and again once the proxy is retired.
  if (port_.load() == 0) {
    PLOM_ERR(id_, "client is not initialized");
    return nullptr;
  }
  std::snprintf(url_, sizeof(url_), "%s/", _base_url(false).c_str());
  return url_;
}

// Always gives the device's own address, whatever the peer name says; the address parts are empty
// when none was stored.
const char* AppPlomClient::_getLanUrl() {
  if (port_.load() == 0) {
    PLOM_ERR(id_, "client is not initialized");
    return nullptr;
  }
  std::memset(url_, 0, sizeof(url_));
  std::snprintf(url_, sizeof(url_), "%s/", _base_url(true).c_str());
  return url_;
}

int AppPlomClient::_getLanProxyPort() {
  const uint16_t port = port_.load();
  if (port == 0) PLOM_ERR(id_, "client is not initialized");
  return port;
}

// ---------------------------------------------------------------- services

void AppPlomClient::_start_stream_recv_service(const char* params, bool crypto) {
  // The running service has to end before the file is opened, since "wb" empties the file at the
  // same path.
  _stop_service_with_name(kVideoService);
  std::string path;
  {
    // Copied under the lock, so that the file is opened and errors are logged without holding it.
    std::lock_guard<std::mutex> lock(fileMutex_);
    path = savePath_;
  }
  FILE* file = nullptr;
  if (!path.empty()) {
    file = std::fopen(path.c_str(), "wb");
    // The stream starts all the same, just without a file.
    if (!file) PLOM_ERR(id_, "cannot open file:%s", path.c_str());
  }
  if (!crypto) PLOM_WRN(id_, "user switch off crypto!");
  _start_service(_stream_url(params, crypto), kVideoService, file, nullptr);
}

void AppPlomClient::_run_send_service(const char* params, bool crypto) {
  _stop_service_with_name(kAudioService);
  // URL and cipher must agree: a token in the URL goes with a cipher made from that token, and
  // "_crypto=off" goes with a null cipher.
  std::string url;
  utils_stream_cipher_t* cipher = nullptr;
  if (crypto) {
    std::string tok = token();
    cipher = utils_stream_cipher_init(_peer_name().c_str(), tok.c_str());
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
  _start_service(url, kAudioService, nullptr, cipher);
}

// Starts or restarts the heartbeat, each time with a fresh token. Without a peer name, or before
// the client is ready, it only writes a log line, so it has to be called again once both are
// there.
void AppPlomClient::_run_heartbeat_service() {
  if (_peer_name().empty()) {
    PLOM_DBG(id_, "_run_heartbeat_service local_plom_info is nil");
    return;
  }
  if (state_.load() != 1) {
    PLOM_DBG(id_, "_run_heartbeat_service not ready");
    return;
  }
  if (_has_service(kHeartBeatService)) _stop_service_with_name(kHeartBeatService);
  std::string url = _keepalive_url(token());
  // The URL carries the session's token: logged without it.
  PLOM_DBG(id_, "heartbeat url:%s", url.substr(0, url.find("_token=")).c_str());
  _run_service(url, kHeartBeatService);
}

void AppPlomClient::_record_player_stream() {
  // Kept for a log line after the locks are released, because logging may run the app's callback.
  std::string failed;
  {
    // Declared before the lock, so it is destroyed after it: should this be the last user of a
    // retired proxy, the shutdown runs without fileMutex_.
    ProxyUse proxy(this);
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (!savePath_[0]) return;
    // The old file goes first: the proxy writes into whichever it holds.
    proxy_stream_file(proxy.p, nullptr);
    if (recordFile_) std::fclose(recordFile_);
    recordFile_ = std::fopen(savePath_, "wb");
    if (!recordFile_) failed = savePath_;
    // If the file could not be opened this passes null, and the proxy goes on without a record
    // file.
    proxy_stream_file(proxy.p, recordFile_);
  }
  if (!failed.empty()) PLOM_ERR(id_, "record_player cannot open file:%s", failed.c_str());
}

void AppPlomClient::_close_player_file() {
  ProxyUse proxy(this);
  std::lock_guard<std::mutex> lock(fileMutex_);
  // The proxy lets go of the file before it is closed; the other way round it could write to a
  // closed FILE.
  proxy_stream_file(proxy.p, nullptr);
  if (recordFile_) std::fclose(recordFile_);
  recordFile_ = nullptr;
}

int AppPlomClient::_get_stream_nettype() {
  // A stop on another thread may retire the proxy during the call; this holds back its release
  // until the return.
  ProxyUse proxy(this);
  return proxy_get_stream_nettype(proxy.p);
}

int64_t AppPlomClient::_get_stream_send_buf() {
  ProxyUse proxy(this);
  return proxy_get_send_buf(proxy.p);
}

void AppPlomClient::_send_ops_data(int status) {
  ProxyUse proxy(this);
  proxy_sendopsdata(proxy.p, status);
}

// ---------------------------------------------------------------- reports

void AppPlomClient::_reportData() {
  // The timer lives on the client's own proxy thread, whose statistics it
  // reports and whose loop outlives it. Ready told on any other thread (that
  // of a LAN start, which may be another client's proxy thread) arms none.
  bool own = false;
  {
    ProxyUse proxy(this);
    own = p2p::kEngine && proxy_on_own_thread(proxy.p);
  }
  event* fresh = own ? event_new(p2p::kEngine, -1, EV_PERSIST, &AppPlomClient::onReportTick, this) : nullptr;
  event* old = nullptr;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (stopping_) {
      refused = true;
    } else {
      old = reportTimer_;
      reportTimer_ = fresh;
      // Armed under the lock: the stop takes the timer under it too.
      if (fresh) event_add(fresh, &kReportPeriod);
    }
  }
  if (old) event_free(old);
  if (refused) {
    if (fresh) event_free(fresh);
    PLOM_DBG(id_, "client is stopping, no report timer");
  }
}

void AppPlomClient::onReportTick(int, short, void* arg) {
  // The report callback may stop the client: it stays until the tick is done.
  auto* client = static_cast<AppPlomClient*>(arg);
  client->_retain();
  client->_report_tick();
  client->_release();
}

// Collects the byte counts of the stream and the voice from the proxy and hands them to the app as
// two separate reports. Does nothing before the client is ready or without a report callback.
void AppPlomClient::_report_tick() {
  plom_report_handle_t cb = sg_reportdata_handle.load();
  if (state_.load() != 1 || !cb) return;
  // Zeroes each field first; voice is then copied from it and differs only in its type.
  data_report_t live{};
  live.report_type = "live";
  live.status = "byteCount";
  live.app_peername = "";
  live.device_info = "";
  data_report_t voice = live;
  voice.report_type = "voice";
  // The texts stay the proxy's until its next report, after these calls.
  ProxyUse proxy(this);
  proxy_getContent(proxy.p, &live, &voice);
  // A record without bytes or without a request id is not reported, so an idle period stays
  // silent.
  for (data_report_t* r : {&live, &voice})
    if (r->data_size > 0 && r->unique_id && r->unique_id[0]) cb(id_, r);
}

// ---------------------------------------------------------------- command

int AppPlomClient::_post_command_request_sync(const uint8_t* command, size_t len, uint8_t** reply,
                                              size_t* replyLen, uint64_t timeoutUs) {
  // The command, its URL and the reply's decoding all use this one token.
  std::string tok = token();
  std::string url = _command_url(tok);
  const std::string peer = _peer_name();
  PLOM_INF(id_, "POST command length: %zu", len);
  // A failed allocation leaves out null and ends as a cipher error below.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[len]);
  int rc = out ? utils_data_cipher_ot(command, len, out.get(), peer.c_str(), tok.c_str()) : -1;
  if (rc != 0) {
    PLOM_ERR(id_, "post command cipher error: %d", rc);
    return -1004;
  }
  PLOM_DBG(id_, "POST command cipher done");

  // A loop of this call's own: refused on a thread that already runs one.
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  // Returned before any hub is set up, so there is nothing to clean up on this path.
  if (!app) {
    PLOM_ERR(id_, "POST command error occurred: %d, %s!", -1, "called on a library thread");
    return -1006;
  }
  // These need the loop created above and are taken down in the reverse order after it has ended:
  // tcp, hub, application.
  p2p::http::kHub = p2p::http::Hub::create();
  p2p::http::kHub->add(p2p::http::Resolver::create());
  p2p::http::tcp::init();
  p2p::http::tcp::listen(0);
  // result 0 with done still false means that the loop ended without an answer. It lives on this
  // stack frame, which is fine for the handlers because the loop runs inside this call.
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
      // Set whatever was there before, while the error handler only fills an empty result: a
      // time-out wins over another error.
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
      // Among the handlers only this one ends the loop; the time-out and error handlers just
      // record the result.
      event_base_loopexit(p2p::kEngine, nullptr);
    });
    if (timeoutUs) req->setTimeout(p2p::time::microsToTimeval(timeoutUs));
    req->setBody(out.get(), len);
    req->setHeader("Content-Length", std::to_string(len));
    req->setHeader("Content-Type", "text/plain");
    if (req->execute() == 0) {
      // The request's own time-out aside, never wait much longer than asked.
      timeval limit = p2p::time::microsToTimeval(timeoutUs + 2000000);
      // With 5000000 microseconds the loop ends after 7 seconds at the latest. With 0 there is no
      // limit, and it runs until the response completes or no events are left.
      if (timeoutUs) event_base_loopexit(p2p::kEngine, &limit);
      event_base_dispatch(p2p::kEngine);
    } else {
      outcome.result = -1006;
    }
  } else {
    PLOM_ERR(id_, "POST command error occurred: %d, %s!", -1, "no tcp transport");
    outcome.result = -1006;
  }
  // The loop can end by the limit above or for lack of events, without any handler having set a
  // result.
  if (outcome.result == 0 && !outcome.done) outcome.result = -1006;
  p2p::http::tcp::destroy();
  delete p2p::http::kHub;
  p2p::http::kHub = nullptr;
  delete app;
  PLOM_ERR(id_, "delete out_data sync");
  // On these errors neither reply nor replyLen has been written.
  if (outcome.result != 0) return outcome.result;

  size_t n = outcome.body.size();
  std::vector<uint8_t> plain(n + 1, 0);
  if (n) std::memcpy(plain.data(), outcome.body.data(), n);
  // Works in place, with the same call, peer name and token as for the command. An empty reply is
  // not decoded and counts as success.
  rc = n ? utils_data_cipher_ot(plain.data(), n, plain.data(), peer.c_str(), tok.c_str()) : 0;
  if (rc != 0) {
    PLOM_ERR(id_, "post reply data cipher error: %d", rc);
    // The failed call may have changed the buffer, so the received bytes are put back; the caller
    // gets them together with the non-zero rc.
    std::memcpy(plain.data(), outcome.body.data(), n);
  }
  uint8_t* buf = new (std::nothrow) uint8_t[n + 1]();
  if (!buf) return -1006;
  // Copies up to the first zero byte only. For the five bytes "ab", 0, "cd" the caller gets "ab"
  // followed by four zeros, and a length of 5.
  std::memcpy(buf, plain.data(), strnlen(reinterpret_cast<const char*>(plain.data()), n));
  *reply = buf;
  *replyLen = n;
  return rc;
}

// ---------------------------------------------------------------- stop

void AppPlomClient::_stop_service() { _end_all(true); }

// Takes the client down in a fixed order: report timer, services, record file, proxy. The proxy
// goes last because the services may still be talking through it.
void AppPlomClient::_end_all(bool logMissing) {
  started_.store(0);
  event* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // Set together with taking the timer, so that a _reportData running at the same time either
    // has its timer taken here or is refused.
    stopping_ = true;
    std::swap(timer, reportTimer_);
  }
  // Waits for a tick running on the proxy thread; no lock of ours is held.
  if (timer) event_free(timer);
  // With logMissing the stop is called for all three names, running or not; a failed start passes
  // false and touches only those present.
  for (const char* name : {kVideoService, kAudioService, kHeartBeatService})
    if (logMissing || _has_service(name)) _stop_service_with_name(name);
  // Before the proxy goes, which may outlive this call when another thread
  // still holds it.
  _close_player_file();
  _retire_proxy();
}
