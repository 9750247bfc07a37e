// The services: each PlomRequest runs one exchange with the device on a
// thread of its own with its own HTTP and network stack; the client keeps
// them in its table, starts, stops and feeds them.

#include "app_interface/plom_request.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <thread>

#include "app_interface/app_common.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/utils_cipher.h"
#include "framework/Application.h"
#include "framework/Looper.h"
#include "framework/Routine.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/module.h"
#include "http/tcp/Stream.h"

namespace {

// An array rather than a pointer, so sizeof gives its length: 10 bytes with the closing NUL, and
// the tick sends sizeof - 1 = 9.
constexpr char kHeartbeatWord[] = "heartbeat";
constexpr timeval kHeartbeatPeriod{1, 0};
constexpr int32_t kHeartbeatThreshold = 1;

bool is(const std::string& name, const char* service) { return name == service; }

}  // namespace

// ---------------------------------------------------------------- PlomRequest

PlomRequest::PlomRequest(std::string clientId, std::string name, std::string url, FILE* videoFile,
                         utils_stream_cipher_t* cipher)
    : clientId_(std::move(clientId)),
      serviceName_(std::move(name)),
      videoFile_(videoFile),
      url_(std::move(url)),
      cipher_(cipher) {}

// Owns the file and the cipher from construction on, so deleting a request that was refused and
// never started still closes both. The application goes first because its thread writes to the
// file.
PlomRequest::~PlomRequest() {
  // An application still set was never run or is joined here.
  delete app_;
  if (videoFile_) std::fclose(videoFile_);
  if (cipher_) utils_stream_cipher_stop(cipher_);
}

// Both callbacks capture this, so the object has to outlive the application's thread.
// _stop_application joins that thread before anyone deletes the request.
bool PlomRequest::_start() {
  if (!app_) return false;
  app_->run([this]() { onStart(); }, [this]() { onStop(); });
  return true;
}

// Blocks until the thread has ended, so it must not run on that thread. Clearing app_ makes a
// second call return at once and leaves the destructor nothing to delete.
void PlomRequest::_stop_application() {
  if (!app_) return;
  PLOM_INF(clientId_, "stop %s request application %p", serviceName_.c_str(), static_cast<void*>(app_));
  app_->stop();
  app_->join();
  delete app_;
  app_ = nullptr;
  PLOM_INF(clientId_, "%s request application is stopped", serviceName_.c_str());
}

// thread_ means nothing until onStart has stored it, and pthread_t has no portable "none" value,
// hence the separate flag. Before that the answer is false.
bool PlomRequest::_on_own_thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return threadKnown_ && pthread_equal(thread_, pthread_self());
}

bool PlomRequest::_is_open() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

// Called from the client's threads. It leaves request_ alone and only queues the bytes, and _drain
// writes them on the request's own thread. False means nothing was queued.
bool PlomRequest::_hand_over(const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_ || !wake_) return false;
  // The bytes are copied into a string, so the caller may reuse its buffer as soon as this
  // returns.
  pending_.emplace_back(reinterpret_cast<const char*>(data), len);
  // One wake-up drains whatever is queued by then.
  event_active(wake_, EV_TIMEOUT, 0);
  return true;
}

void PlomRequest::onWake(int, short, void* arg) { static_cast<PlomRequest*>(arg)->_drain(); }

// Swapping the queue out keeps the lock short: senders can go on queueing while the chunks are
// written.
void PlomRequest::_drain() {
  std::deque<std::string> chunks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chunks.swap(pending_);
  }
  for (const std::string& c : chunks) {
    // Checked again for each chunk, because request_ becomes null once the request has completed.
    // The chunks left over are then dropped.
    if (!request_) return;
    request_->write(c.data(), c.size());
  }
}

void PlomRequest::onStart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    thread_ = pthread_self();
    threadKnown_ = true;
    // With no descriptor (-1) and no event flags, this event fires only when _hand_over activates
    // it. It is made before the request opens, so an open request has its wake-up ready.
    wake_ = event_new(p2p::kEngine, -1, 0, &PlomRequest::onWake, this);
  }
  PLOM_DBG(clientId_, "open %s request", serviceName_.c_str());
  // The thread's own stack comes before its request, which needs its transports.
  p2p::http::init();
  p2p::http::tcp::listen(0);
  p2p::http::Request* req = p2p::http::Request::with("tcp");
  if (!req) PLOM_ERR(clientId_, "create %s request failed", serviceName_.c_str());
  request_ = req;
  if (_open_request(request_, url_, serviceName_) == 0) _url_request();
}

int PlomRequest::_open_request(p2p::http::Request* request, const std::string& url, const std::string&) {
  if (!request || url.empty()) {
    PLOM_DBG(clientId_, "request or url is invalid");
    return -1000;
  }
  request->setUrl(url);
  request->on("timeout", [this](p2p::http::Request*) { PLOM_ERR(clientId_, "Post %s timeout!", serviceName_.c_str()); });
  p2p::http::Response* resp = request->response();
  resp->on("error", [this](p2p::http::Response* r) {
    PLOM_DBG(clientId_, "[%s] error:%s, status:%d", serviceName_.c_str(), r->errmsg().c_str(), r->status());
  });
  resp->on("failure", [this](p2p::http::Response* r) {
    PLOM_DBG(clientId_, "[%s] failure, status:%d", serviceName_.c_str(), r->status());
    if (!is(serviceName_, kHeartBeatService)) return;
    ClientRef client;
    if (plomFindClient(clientId_.c_str(), &client) == Lookup::Found) client->_send_ops_data(r->status());
  });
  resp->on("chunk", [this](p2p::http::Response* r) {
    evbuffer* body = r->body();
    const size_t n = body ? evbuffer_get_length(body) : 0;
    if (serviceName_.empty()) {
      PLOM_DBG(clientId_, "connot found service for chunk");
    } else if (is(serviceName_, kVideoService)) {
      _deliver(n ? evbuffer_pullup(body, -1) : nullptr, n);
    }
    if (n) evbuffer_drain(body, n);
  });
  resp->on("success", [this](p2p::http::Response* r) {
    RKLogMessageFunc("[DBG]%s success\n", serviceName_.c_str());
    // A fixed-length body's last piece arrives here rather than as a chunk.
    evbuffer* body = r->body();
    const size_t n = body ? evbuffer_get_length(body) : 0;
    if (n && is(serviceName_, kVideoService)) {
      _deliver(evbuffer_pullup(body, -1), n);
      evbuffer_drain(body, n);
    }
  });
  resp->on("complete", [this](p2p::http::Response* r) {
    PLOM_ERR(clientId_, "%s complete, off request", serviceName_.c_str());
    evbuffer* body = r->body();
    if (body) evbuffer_drain(body, evbuffer_get_length(body));
    const bool video = is(serviceName_, kVideoService);
    // "complete" follows an error too: a stream cut short (the device or its
    // path went away) did not complete, and the app must not take it as whole.
    if (video && r->errcode() != 0) {
      PLOM_ERR(clientId_, "%s cut short: %s", serviceName_.c_str(), r->errmsg().c_str());
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
      }
      std::snprintf(videoMsg_, sizeof(videoMsg_), "%s", serviceEndPayload(false, kVideoServiceCode).c_str());
      plomSendMessage(clientId_.c_str(), PLOM_MSG_SERVICE_END, videoMsg_);
      _forget_request();
      return;
    }
    _close_completed();
    if (video) plomSendMessage(clientId_.c_str(), PLOM_MSG_DOWNLOAD_FINISH, kDownloadFinishText);
  });
  return 0;
}

// The file is written before the callback runs, since the callback gets a writable pointer and
// could change the bytes. An empty piece reaches it as length 0 with a pointer to a dummy byte,
// not as null.
void PlomRequest::_deliver(const uint8_t* data, size_t len) {
  if (videoFile_ && len) std::fwrite(data, 1, len, videoFile_);
  // Loaded once, so the handler that is tested is the one that is called even if another thread
  // replaces it in between.
  plom_recv_handle_t cb = sg_recv_handle.load();
  static uint8_t none = 0;
  if (cb) cb(clientId_.c_str(), data ? const_cast<uint8_t*>(data) : &none, len);
}

void PlomRequest::_url_request() {
  if (!request_) {
    PLOM_ERR(clientId_, "request is invalid");
    return;
  }
  const bool heartbeat = is(serviceName_, kHeartBeatService);
  int rc = 0;
  // Heartbeat and voice are chunked POSTs whose body has no length up front: it grows with each
  // later write(). Video is a plain GET, and any other name sends nothing.
  if (heartbeat || is(serviceName_, kAudioService)) {
    request_->serveContent(p2p::http::TRANSFER_CHUNKED);
    request_->setHeader("Content-Type", "application/octet-stream");
    rc = request_->post();
  } else if (is(serviceName_, kVideoService)) {
    rc = request_->get();
  } else {
    PLOM_INF(clientId_, "not support service: %s", serviceName_.c_str());
    return;
  }
  // A request that could not go has completed and is gone already.
  if (rc != 0) {
    request_ = nullptr;
    return;
  }
  // The completion handler may already have run inside post() or get() and cleared request_.
  // Setting open_ after that would let _hand_over accept data for a request that is gone.
  if (!request_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  if (heartbeat) {
    timer_ = p2p::kApp->onInterval(kHeartbeatPeriod, [this](p2p::Object*) { _heartbeat_tick(kHeartbeatThreshold); });
    if (timer_) timer_->active();
  }
}

// With a threshold of 1, a count of 0 skips one tick and becomes 1. The next tick sends, stores 0
// and adds 1, so the count is 1 again and the following tick sends too. Unless the count is reset,
// a word goes out every second.
void PlomRequest::_heartbeat_tick(int32_t threshold) {
  if (heartbeatCount_.load() >= threshold) {
    if (request_)
      request_->write(kHeartbeatWord, sizeof(kHeartbeatWord) - 1);
    else
      PLOM_ERR(clientId_, "timer execute request is invalid");
    PLOM_DBG(clientId_, "send heartbeat packet");
    heartbeatCount_.store(0);
  }
  heartbeatCount_.fetch_add(1);
}

void PlomRequest::_forget_request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    pending_.clear();
  }
  // The handlers come off before the pointer is dropped, so later events of this request no longer
  // reach this object.
  if (request_) request_->offAll();
  request_ = nullptr;
}

void PlomRequest::_close_completed() {
  if (serviceName_.empty()) {
    PLOM_ERR(clientId_, "service name is invalid");
    return;
  }
  // Closed for dataSend before the app hears of it.
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  if (is(serviceName_, kHeartBeatService)) {
    // The timer has to go with the request, otherwise its ticks would go on and find no request to
    // write to.
    delete timer_;
    timer_ = nullptr;
  } else if (is(serviceName_, kAudioService)) {
    // The text is formatted into a member because the payload string is a temporary that dies with
    // this statement. snprintf cuts it to the buffer's size.
    std::snprintf(voiceMsg_, sizeof(voiceMsg_), "%s", serviceEndPayload(true, kAudioServiceCode).c_str());
    plomSendMessage(clientId_.c_str(), PLOM_MSG_SERVICE_END, voiceMsg_);
  } else if (is(serviceName_, kVideoService)) {
    std::snprintf(videoMsg_, sizeof(videoMsg_), "%s", serviceEndPayload(true, kVideoServiceCode).c_str());
    plomSendMessage(clientId_.c_str(), PLOM_MSG_SERVICE_END, videoMsg_);
  }
  PLOM_DBG(clientId_, "[complete] close %s request %p", serviceName_.c_str(), static_cast<void*>(request_));
  _forget_request();
  PLOM_DBG(clientId_, "[complete] %s request is closed", serviceName_.c_str());
}

// The counterpart of _close_completed for a stop from outside: the end payload is built with false
// instead of true, and the request is cancelled.
void PlomRequest::_close_terminated() {
  if (serviceName_.empty()) {
    PLOM_ERR(clientId_, "service name is invalid");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  const char* tag = "[terminated]";
  if (is(serviceName_, kVideoService)) {
    std::snprintf(videoMsg_, sizeof(videoMsg_), "%s", serviceEndPayload(false, kVideoServiceCode).c_str());
    plomSendMessage(clientId_.c_str(), PLOM_MSG_SERVICE_END, videoMsg_);
    tag = "[terminate]";
  } else if (is(serviceName_, kAudioService)) {
    std::snprintf(voiceMsg_, sizeof(voiceMsg_), "%s", serviceEndPayload(false, kAudioServiceCode).c_str());
    plomSendMessage(clientId_.c_str(), PLOM_MSG_SERVICE_END, voiceMsg_);
  } else if (is(serviceName_, kHeartBeatService)) {
    delete timer_;
    timer_ = nullptr;
  }
  if (!request_) return;
  PLOM_DBG(clientId_, "%s close %s request %p", tag, serviceName_.c_str(), static_cast<void*>(request_));
  p2p::http::Request* req = request_;
  // The order matters: with the handlers gone first, cancel() cannot run the "complete" handler
  // and report a second end. The local copy is needed because this call clears request_.
  _forget_request();
  req->cancel();
  if (is(serviceName_, kVideoService))
    PLOM_INF(clientId_, "%s %s request is closed", tag, serviceName_.c_str());
  else
    PLOM_DBG(clientId_, "%s %s request is closed", tag, serviceName_.c_str());
}

// Runs on the request's own thread. The request is closed first and the thread's HTTP stack torn
// down last, since the request depends on that stack.
void PlomRequest::onStop() {
  PLOM_ERR(clientId_, "%s terminate, close request", serviceName_.c_str());
  _close_terminated();
  delete timer_;
  timer_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Freed and cleared under the lock _hand_over takes, so a sender sees either a live event or
    // null and cannot activate a freed one.
    if (wake_) event_free(wake_);
    wake_ = nullptr;
    open_ = false;
    pending_.clear();
  }
  p2p::http::destroy();
}

// ---------------------------------------------------------------- the client's table

void AppPlomClient::_run_service(std::string url, std::string name) {
  _start_service(std::move(url), std::move(name), nullptr, nullptr);
}

// Takes over videoFile and cipher whatever happens: they are released by hand if no application
// can be made, and by the request's destructor after that.
void AppPlomClient::_start_service(std::string url, std::string name, FILE* videoFile,
                                   utils_stream_cipher_t* cipher) {
  p2p::Application* app = p2p::Application::with("async");
  if (!app) {
    PLOM_ERR(id_, "create %s application failed", name.c_str());
    if (videoFile) std::fclose(videoFile);
    if (cipher) utils_stream_cipher_stop(cipher);
    return;
  }
  auto* req = new PlomRequest(id_, name, std::move(url), videoFile, cipher);
  req->app_ = app;
  PlomRequest* displaced = nullptr;
  bool refused = false;
  {
    std::unique_lock<std::mutex> lock(clientMutex_);
    // The check and the entry under one lock: once the stop has begun no
    // service gets in, and every service in the table is one the stop ends.
    if (stopping_) {
      refused = true;
    } else {
      // A reference into the table: a new name creates a null entry, so displaced stays null. A
      // name already running yields the old request, and the slot then holds the new one.
      PlomRequest*& slot = services_[name];
      displaced = slot;
      slot = req;
      // Set under the lock before any other thread can find the request. Whoever takes or
      // displaces it waits for the flag to clear, so it is not deleted while _start() is still
      // using it.
      req->starting_ = true;
      if (name == kAudioService) voiceCipher_ = cipher;
      servicesCv_.wait(lock, [displaced] { return !displaced || !displaced->starting_; });
    }
  }
  if (refused) {
    PLOM_ERR(id_, "p2p client is stopping, %s is not started", name.c_str());
    delete req;
    return;
  }
  // Two starts of one name met: the earlier one goes.
  if (displaced) _retire_service(displaced);
  req->_start();
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // From here on a waiting thread may delete req, so it is not touched again. The notification
    // goes through the client's own condition variable.
    req->starting_ = false;
  }
  servicesCv_.notify_all();
}

// Hands the request to the caller, who must retire it. Null means the name is not in the table,
// which is also what the later of two concurrent stops gets.
PlomRequest* AppPlomClient::_take_service(const std::string& name) {
  std::unique_lock<std::mutex> lock(clientMutex_);
  auto it = services_.find(name);
  if (it == services_.end()) return nullptr;
  PlomRequest* req = it->second;
  // Out of the table first: no other thread reaches it from here on.
  services_.erase(it);
  // Cleared only if it is still this request's cipher, as a newer voice service may have stored
  // its own.
  if (name == kAudioService && voiceCipher_ == req->cipher_) voiceCipher_ = nullptr;
  servicesCv_.wait(lock, [req] { return !req->starting_; });
  return req;
}

void AppPlomClient::_retire_service(PlomRequest* req) {
  // Read now because req may be deleted by the time it is needed below.
  const bool video = req->serviceName_ == kVideoService;
  if (req->_on_own_thread()) {
    // Stopped from one of its own callbacks: the thread cannot join itself,
    // so a helper waits for it.
    req->app_->stop();
    std::thread([req]() {
      req->_stop_application();
      delete req;
    }).detach();
  } else {
    req->_stop_application();
    delete req;
  }
  if (video) {
    _close_player_file();
    std::lock_guard<std::mutex> lock(fileMutex_);
    savePath_[0] = '\0';
  }
}

int AppPlomClient::_stop_service_with_name(std::string name) {
  PlomRequest* req = _take_service(name);
  if (!req) {
    PLOM_ERR(id_, "connot found request with service: %s", name.c_str());
    return -1019;
  }
  _retire_service(req);
  return 0;
}

bool AppPlomClient::_has_service(const std::string& name) {
  std::lock_guard<std::mutex> lock(clientMutex_);
  return services_.count(name) != 0;
}

// Returns a copy made under the lock, so it stays valid after the service goes. No such service
// gives an empty string.
std::string AppPlomClient::_service_url(const std::string& name) {
  std::lock_guard<std::mutex> lock(clientMutex_);
  auto it = services_.find(name);
  return it == services_.end() ? std::string() : it->second->url_;
}

// The lock is held across the reset, so the heartbeat service cannot be taken out and deleted
// between the lookup and the call.
bool AppPlomClient::_reset_heartbeat() {
  std::lock_guard<std::mutex> lock(clientMutex_);
  auto it = services_.find(kHeartBeatService);
  if (it == services_.end()) return false;
  it->second->_reset_heartbeat_timing();
  return true;
}

// Encrypts in place, so with a cipher set the caller's buffer holds ciphertext afterwards. A
// result of 0 means the data was queued for the voice thread, not that the device has it.
int AppPlomClient::_voice_send(uint8_t* data, size_t len) {
  if (!data || len == 0) {
    PLOM_ERR(id_, "dataSend error:invalid params");
    return -1000;
  }
  enum { kSent, kNoService, kNotOpen, kCipher } outcome = kSent;
  int cipherRc = 0;
  bool heartbeat = false;
  {
    // One lock from the cipher to the hand-over: two threads' sends cannot
    // interleave the key stream, and the service cannot go in between.
    std::lock_guard<std::mutex> lock(clientMutex_);
    auto it = services_.find(kAudioService);
    PlomRequest* voice = it == services_.end() ? nullptr : it->second;
    if (!voice) {
      outcome = kNoService;
    } else if (!voice->_is_open()) {
      outcome = kNotOpen;
    } else if (voice->cipher_ && (cipherRc = utils_stream_cipher_update(voice->cipher_, len, data, data)) != 0) {
      outcome = kCipher;
    } else if (!voice->_hand_over(data, len)) {
      outcome = kNotOpen;
    } else {
      auto hb = services_.find(kHeartBeatService);
      heartbeat = hb != services_.end();
      // Voice data counts as activity, so each successful send also resets the heartbeat's count.
      if (heartbeat) hb->second->_reset_heartbeat_timing();
    }
  }
  switch (outcome) {
    case kNoService:
      PLOM_ERR(id_, "connot found request with service: %s", kAudioService);
      return -1003;
    case kNotOpen:
      PLOM_ERR(id_, "application is invalid");
      return -1003;
    case kCipher:
      PLOM_ERR(id_, "crypt update error: %d", cipherRc);
      return -1004;
    case kSent:
      break;
  }
  // A missing heartbeat service is only logged: the voice data is already queued, so the send
  // still succeeds.
  if (!heartbeat) PLOM_ERR(id_, "connot found request with voice heart service:%s", kHeartBeatService);
  return 0;
}

// Returns nothing, so a caller cannot tell whether a count was reset: no running client, an
// uninitialised one and a missing heartbeat service each end in a log line only.
void resetHeartBeatTiming(std::string id) {
  ClientRef client;
  switch (plomFindClient(id.c_str(), &client)) {
    case Lookup::NotRunning:
      PLOM_ERR(id, "connot found p2p client with id:%s", id.c_str());
      return;
    case Lookup::NoClient:
      PLOM_ERR(id, "client is not initialized");
      return;
    case Lookup::Found:
      break;
  }
  if (!client->_reset_heartbeat()) PLOM_ERR(id, "connot found request with service:%s", kHeartBeatService);
}
