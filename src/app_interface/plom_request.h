#pragma once
// One long-lived exchange of a client with its device, on a thread of its
// own: the stream GET ("VideoStream"), the voice upload ("AudioStream") and
// the keep-alive upload ("HeartBeat").

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <pthread.h>

struct event;
struct utils_stream_cipher_t;

namespace p2p {
class Application;
class Routine;
namespace http {
class Request;
}
}  // namespace p2p

constexpr const char kVideoService[] = "VideoStream";
constexpr const char kAudioService[] = "AudioStream";
constexpr const char kHeartBeatService[] = "HeartBeat";

class PlomRequest {
 public:
  // A service of client `clientId`. What it is given it owns from here on:
  // `videoFile`, the stream service's record file, and `cipher`, the voice
  // service's cipher (either may be null).
  PlomRequest(std::string clientId, std::string name, std::string url, FILE* videoFile,
              utils_stream_cipher_t* cipher);
  // Closes the file and releases the cipher; the thread must have been joined.
  ~PlomRequest();
  PlomRequest(const PlomRequest&) = delete;
  PlomRequest& operator=(const PlomRequest&) = delete;

  // Runs the service's thread; returns once its request is on its way (or
  // could not be made). False when no application could be created.
  bool _start();
  // Stops the thread's loop and joins it; onStop has run when it returns.
  void _stop_application();

  void _set_client_id(std::string id) { clientId_ = std::move(id); }
  void _set_service_name(std::string name) { serviceName_ = std::move(name); }
  void _set_video_file_handle(FILE* f) { videoFile_ = f; }
  void _reset_heartbeat_timing() { heartbeatCount_.store(0); }

  // Whether the caller runs on the service's own thread (one of its callbacks).
  bool _on_own_thread();
  // From any thread: whether the request is open for more body.
  bool _is_open();
  // From any thread: hands `len` bytes to the service thread, which writes
  // them into the request body as one chunk; the hand-overs keep their order.
  // False when the request is not open (nothing is queued).
  bool _hand_over(const uint8_t* data, size_t len);

  std::string clientId_;
  std::string serviceName_;
  FILE* videoFile_ = nullptr;
  char videoMsg_[64] = {};
  char voiceMsg_[64] = {};
  p2p::Application* app_ = nullptr;
  p2p::http::Request* request_ = nullptr;  // service thread only; null once closed
  p2p::Routine* timer_ = nullptr;          // service thread only
  std::atomic<int32_t> heartbeatCount_{0};
  const std::string url_;
  utils_stream_cipher_t* const cipher_;
  // Under the client's clientMutex_: the start has not returned yet.
  bool starting_ = false;

 private:
  void onStart();
  void onStop();
  int _open_request(p2p::http::Request* request, const std::string& url, const std::string& name);
  void _url_request();
  void _heartbeat_tick(int32_t threshold);
  void _close_completed();
  void _close_terminated();
  void _forget_request();
  void _drain();
  void _deliver(const uint8_t* data, size_t len);
  static void onWake(int fd, short what, void* arg);

  std::mutex mu_;  // guards open_, pending_, wake_ and the thread's identity
  pthread_t thread_{};
  bool threadKnown_ = false;
  bool open_ = false;
  std::deque<std::string> pending_;
  event* wake_ = nullptr;
};

// Device data keeps the heartbeat of client `id` quiet (the proxy thread).
void resetHeartBeatTiming(std::string id);
