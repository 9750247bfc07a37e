/*
 * Serves HTTP requests that reach the device over a peer link or the LAN: it streams an FLV file,
 * takes voice uploads, replies to commands and counts heartbeats. prepare() binds a handler to
 * each endpoint, and the handlers then work through callbacks on the event loop. The name from
 * cipherName() and the request's _token together key the ciphers, so both ends must arrive at the
 * same pair. A stream is handed to an FlvSession kept alive by its response, while an upload's
 * callbacks share one UploadState. onVoice() also sends requests of its own to the app through
 * postFeedback().
 */
#include "device_server.h"

#include <cjson/cJSON.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <mbedtls/md5.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app_interface/utils_cipher.h"
#include "framework/Looper.h"
#include "framework/Util.h"
#include "http/Common.h"
#include "http/IStream.h"
#include "http/Request.h"
#include "http/Response.h"
#include "log.h"
#include "net/Peer.h"
#include "net/module.h"

using p2p::http::Request;
using p2p::http::Response;

namespace talvo_device {
namespace {

// A piece is one wovp block's worth; the marks keep a few pieces queued.
constexpr size_t kPiece = 16384;
// 4 * 16384 = 65536 bytes, and the high mark is 262144.
constexpr size_t kLowMark = 4 * kPiece;
constexpr size_t kHighMark = 16 * kPiece;

// A missing key and an empty value look the same to callers, which test the result with empty().
std::string param(Request* in, const char* key) {
  auto& p = in->params();
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

bool overWovp(Request* in) { return std::strcmp(in->protocol(), "wovp") == 0; }

// Path "/x", or "/<virtual host>/x" when the host was not rewritten.
p2p::http::Matcher endpoint(const std::string& leaf) {
  // Captured by value, since the matcher outlives this call. The leading slash is part of the
  // compared suffix: for the leaf "voice", "/voice" scores 20, "/host/voice" 15 and "/myvoice" 0.
  const std::string own = "/" + leaf;
  return p2p::http::Matcher([own](const std::string& path) {
    if (path == own) return 20;
    if (path.size() > own.size() && path.compare(path.size() - own.size(), own.size(), own) == 0) return 15;
    return 0;
  });
}

std::string md5Hex(const std::string& text) {
  unsigned char digest[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return p2p::conv::toHex(digest, sizeof(digest));
}

// Pacing measures elapsed time with this clock, so setting the wall clock neither grants nor takes
// away tokens.
double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes the body's bytes out in place: deciphered when a cipher is given.
size_t takeBody(Request* r, utils_stream_cipher_t* cipher, mbedtls_md5_context* md5, bool* cipherFailed) {
  // Returns the number of bytes taken, 0 for an absent or empty body. cipherFailed may be null
  // only when cipher is null too, as in onKeepalive().
  evbuffer* body = r->body();
  size_t n = body ? evbuffer_get_length(body) : 0;
  if (n == 0) return 0;
  // Makes the whole body contiguous, so that one in-place cipher call and one digest call cover
  // it.
  uint8_t* p = evbuffer_pullup(body, -1);
  if (cipher && utils_stream_cipher_update(cipher, n, p, p) != 0) *cipherFailed = true;
  // Comes after the cipher step, so the digest covers the deciphered bytes.
  if (md5) mbedtls_md5_update_ret(md5, p, n);
  evbuffer_drain(body, n);
  return n;
}

// One stream answer: the file read piece by piece as the output drains,
// enciphered on the way, paced when a rate is set. Owned by the handlers it
// registers on the response, so it goes with the response.
class FlvSession : public std::enable_shared_from_this<FlvSession> {
 public:
  // Takes over fd and cipher, which the destructor releases; the response is only borrowed.
  FlvSession(Response* out, int fd, uint64_t size, utils_stream_cipher_t* cipher, uint64_t rate, std::string tag)
      : out_(out), fd_(fd), remaining_(size), size_(size), cipher_(cipher), rate_(rate), tag_(std::move(tag)),
        buf_(kPiece) {
    if (rate_) {
      // A fiftieth of a second's worth, kept between 1024 and 16384 bytes: a rate of 100000 gives
      // 2000, 20000 gives 400 and is raised to 1024, 2000000 gives 40000 and is cut to 16384.
      quantum_ = std::min<double>(kPiece, std::max<double>(1024, static_cast<double>(rate_) / 50));
      // Starting with a full quantum lets the first piece go without waiting.
      tokens_ = quantum_;
      last_ = monotonic();
    }
  }
  ~FlvSession() {
    // The timer holds a bare pointer to this session, so it has to go before the session does.
    if (ev_) event_free(ev_);
    if (fd_ >= 0) ::close(fd_);
    if (cipher_) utils_stream_cipher_stop(cipher_);
  }

  // Must be called on an object already held by a shared_ptr, which is why this is not done in the
  // constructor. The three handlers each hold a reference; the timer holds none.
  void attach() {
    auto self = shared_from_this();
    ev_ = evtimer_new(p2p::kEngine, &FlvSession::onTimer, this);
    out_->on("writable", [self](Response*) { self->writable(); });
    out_->on("unwritable", [self](Response*) { self->blocked_ = true; });
    out_->on("error", [self](Response* r) {
      self->dead_ = true;
      DEV_WRN("%s ended early, after %llu of %llu bytes: %d %s", self->tag_.c_str(),
              static_cast<unsigned long long>(self->sent_), static_cast<unsigned long long>(self->size_),
              r->errcode(), r->errmsg().c_str());
    });
    out_->setWatermark(kLowMark, kHighMark);
    // The first piece goes from the loop, after the route has sent the head.
    schedule(0);
  }

 private:
  static void onTimer(int, short, void* arg) { static_cast<FlvSession*>(arg)->pump(); }

  // Splits the delay into whole seconds and microseconds: 0.015 becomes 0 s and 15000 us. Adding a
  // timer that is already pending replaces its delay, so repeated calls leave one wake-up.
  void schedule(double seconds) {
    if (!ev_) return;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    evtimer_add(ev_, &tv);
  }

  void writable() {
    blocked_ = false;
    // While pump() is running, its own loop sees blocked_ cleared and carries on, so a wake-up is
    // needed only outside it.
    if (!pumping_ && !dead_ && !done_) schedule(0);
  }

  // Adds the tokens earned since the last call, up to a ceiling that limits the burst after a
  // blocked spell. At a rate of 100000 the ceiling is max(4000, 10000) = 10000 bytes, a tenth of a
  // second. It is at least two quanta, so the quantum pump() waits for can always be reached.
  void refill() {
    double now = monotonic();
    tokens_ = std::min(tokens_ + (now - last_) * static_cast<double>(rate_),
                       std::max(2 * quantum_, static_cast<double>(rate_) / 10));
    last_ = now;
  }

  void pump() {
    if (pumping_ || dead_ || done_) return;
    auto keep = shared_from_this();  // a write may end the response and with it this session
    // Guards against re-entry from a handler that runs during a write.
    pumping_ = true;
    while (!dead_ && !blocked_ && remaining_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, remaining_));
      if (rate_) {
        refill();
        // Near the end only the remainder is needed; otherwise the last 300 bytes would wait for a
        // full quantum.
        double need = std::min<double>(quantum_, static_cast<double>(remaining_));
        if (tokens_ < need) {
          // Waits just long enough to earn the shortfall: with 500 tokens, a need of 2000 and a
          // rate of 100000 that is 0.015 s. The 1 ms minimum keeps tiny shortfalls from spinning
          // the loop.
          schedule(std::max(0.001, (need - tokens_) / static_cast<double>(rate_)));
          break;
        }
        // Cannot become 0, because tokens_ has reached need and need is at least 1. A zero-length
        // read would be mistaken for an early end of the file.
        want = std::min(want, static_cast<size_t>(tokens_));
      }
      ssize_t n = ::read(fd_, buf_.data(), want);
      // An early end is as fatal as an error: Content-Length has already promised size_ bytes, so
      // a file that shrank cannot be completed.
      if (n <= 0) {
        DEV_ERR("%s: reading the file failed at %llu of %llu bytes: %s", tag_.c_str(),
                static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(size_),
                n == 0 ? "early end" : std::strerror(errno));
        abort();
        break;
      }
      // Advances the key stream by exactly the n bytes read, so a short read keeps cipher and file
      // position in step.
      if (cipher_ && utils_stream_cipher_update(cipher_, static_cast<size_t>(n), buf_.data(), buf_.data()) != 0) {
        DEV_ERR("%s: cipher update failed", tag_.c_str());
        abort();
        break;
      }
      int rc = out_->write(buf_.data(), static_cast<size_t>(n));
      // Tested before rc, since the "error" handler may have run inside the write; the response
      // has then already failed and needs no cancel.
      if (dead_) break;
      if (rc < 0) {
        DEV_ERR("%s: the response refused %zd bytes", tag_.c_str(), n);
        abort();
        break;
      }
      remaining_ -= static_cast<uint64_t>(n);
      sent_ += static_cast<uint64_t>(n);
      if (rate_) tokens_ -= static_cast<double>(n);
    }
    pumping_ = false;
    // Reached after every way out of the loop. A response that became blocked on the last piece is
    // still closed here, as remaining_ is 0.
    if (!dead_ && !done_ && remaining_ == 0) {
      // Set before close(), so that a "writable" raised by closing schedules nothing more.
      done_ = true;
      DEV_INF("%s: all %llu bytes sent", tag_.c_str(), static_cast<unsigned long long>(sent_));
      out_->close();
    }
  }

  void abort() {
    // Set first, so that handlers run by cancel() find the session dead and schedule nothing.
    dead_ = true;
    out_->cancel();
  }

  Response* out_;
  int fd_;
  uint64_t remaining_;
  uint64_t size_;
  uint64_t sent_ = 0;
  // Null when the stream goes out in plain.
  utils_stream_cipher_t* cipher_;
  uint64_t rate_;
  std::string tag_;
  std::vector<uint8_t> buf_;
  event* ev_ = nullptr;
  // Bytes that must be available before a paced read; unused when rate_ is 0.
  double quantum_ = 0;
  // Bytes that may be sent right now; refill() adds to it and each accepted write subtracts.
  double tokens_ = 0;
  double last_ = 0;
  bool blocked_ = false;
  bool pumping_ = false;
  bool dead_ = false;
  bool done_ = false;
};

// Held through a shared_ptr by the callbacks of one upload, so the cipher and digest contexts last
// as long as the last callback does.
struct UploadState {
  std::string tag;
  utils_stream_cipher_t* cipher = nullptr;
  mbedtls_md5_context md5;
  uint64_t bytes = 0;
  uint64_t pieces = 0;
  bool cipherFailed = false;
  // Set by the first completion, so a second one neither logs nor answers again.
  bool answered = false;
  bool unanswerable = false;  // the response failed: nothing more goes out
  UploadState() {
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
  }
  ~UploadState() {
    if (cipher) utils_stream_cipher_stop(cipher);
    mbedtls_md5_free(&md5);
  }
  // Finishes the digest context, so it may be called once per upload; the completion handler in
  // onVoice() reaches it on just one of its two paths.
  std::string digest() {
    unsigned char d[16];
    mbedtls_md5_finish_ret(&md5, d);
    return p2p::conv::toHex(d, sizeof(d));
  }
};

uint64_t nextId() {
  static uint64_t n = 0;
  return ++n;
}

// Gives for example "voice#3(abc)" for req_id "abc", or "voice#3" without one. The number is
// shared by all kinds of request, so it tells apart requests that carry the same id.
std::string tagOf(Request* in, const char* what) {
  std::string id = param(in, "req_id");
  return std::string(what) + "#" + std::to_string(nextId()) + (id.empty() ? "" : "(" + id + ")");
}

// The requester's address without its port.
std::string remoteIp(Request* in) {
  p2p::http::IStream* s = in->stream() ? in->stream() : in->carrier();
  if (!s) return std::string();
  std::string r = s->getRemote();
  // Cuts at the last colon, so "host:4000" gives "host" and colons inside a bracketed address
  // survive.
  size_t colon = r.rfind(':');
  return colon == std::string::npos ? r : r.substr(0, colon);
}

// What the device tells the app about a voice upload.
std::string voiceFeedback(const char* status, const std::string& device, const uint64_t* bytes) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "event", "voice");
  cJSON_AddStringToObject(o, "status", status);
  cJSON_AddStringToObject(o, "device", device.c_str());
  // A pointer rather than a number, so that an upload of 0 bytes still reports "bytes" while the
  // start message leaves it out.
  if (bytes) cJSON_AddNumberToObject(o, "bytes", static_cast<double>(*bytes));
  char* printed = cJSON_PrintUnformatted(o);
  std::string text = printed ? printed : "{}";
  // The text comes from cJSON's allocator and has to go back through cJSON_free.
  if (printed) cJSON_free(printed);
  cJSON_Delete(o);
  return text;
}

void answerEmpty(Response* out, int status) {
  out->setStatus(status);
  out->setHeader("Content-Length", "0");
  out->close();
}

}  // namespace

DeviceServer::DeviceServer() { P2P_OBJECT_INIT(DeviceServer); }

DeviceServer::~DeviceServer() { DeviceServer::destroy(); }

int DeviceServer::init() {
  name_ = kServerName;
  return 0;
}

void DeviceServer::prepare() {
  Server::prepare();
  // Computed once, so the settings in s_ must be complete before prepare() runs.
  signature_ = md5Hex(s_.productId + "/" + s_.deviceName);
  get(endpoint("ipc.flv"), [this](Request* in, Response* out) { onStream(in, out); });
  post(endpoint("voice"), [this](Request* in, Response* out) { onVoice(in, out); });
  post(endpoint("command"), [this](Request* in, Response* out) { onCommand(in, out); });
  post(endpoint("keepalive"), [this](Request* in, Response* out) { onKeepalive(in, out); });
}

// Over a peer link this is the device's own peer name; on the LAN it is built from the Host header
// the app sent.
std::string DeviceServer::cipherName(Request* in) const {
  if (overWovp(in)) {
    if (!ownName_.empty()) return ownName_;
    return p2p::net::kMyself ? p2p::net::kMyself->name() : std::string();
  }
  std::string host = in->header("Host");
  // The app writes no port for 80 into the URL, but keeps it in the name.
  bool hasPort = host.find(':') != std::string::npos && host.back() != ']';
  // Host "cam" gives "local_cam:80" and "cam:8080" gives "local_cam:8080". A host ending in "]"
  // has colons but no port, so it gets ":80" as well.
  return "local_" + host + (hasPort ? "" : ":80");
}

void DeviceServer::logRequest(const char* what, Request* in) {
  std::string sig = param(in, "_sig");
  // The result serves the log alone; the handlers carry on whichever state is found.
  const char* sigState = sig.empty() ? "none" : sig == signature_ ? "ok" : "MISMATCH";
  DEV_INF("%s: %s %s over %s from %s, _peername=%s _sig=%s req_id=%s _crypto=%s _token %s", what,
          in->method() == p2p::http::METHOD_GET ? "GET" : "POST", in->path().c_str(), in->protocol(),
          remoteIp(in).c_str(), param(in, "_peername").c_str(), sigState, param(in, "req_id").c_str(),
          param(in, "_crypto").c_str(), param(in, "_token").empty() ? "absent" : "present");
  if (!sig.empty() && sig != signature_)
    DEV_WRN("%s: _sig %s is not that of %s/%s (%s)", what, sig.c_str(), s_.productId.c_str(), s_.deviceName.c_str(),
            signature_.c_str());
}

// Until the session is built, this function owns the descriptor and the cipher and has to release
// them on each early return.
void DeviceServer::onStream(Request* in, Response* out) {
  logRequest("stream", in);
  std::string tag = tagOf(in, "stream");
  int fd = ::open(s_.flvPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    DEV_ERR("%s: cannot open %s: %s", tag.c_str(), s_.flvPath.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    answerEmpty(out, 500);
    return;
  }
  // Fixed here for both Content-Length and the session, so bytes appended to the file later are
  // not sent. Enciphering works in place and keeps the length, so the same figure holds either
  // way.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string token = param(in, "_token");
  utils_stream_cipher_t* cipher = nullptr;
  // No token, no key: a LAN start asks for the stream without one.
  if (param(in, "_crypto") != "off" && !token.empty()) {
    std::string name = cipherName(in);
    cipher = utils_stream_cipher_init(name.c_str(), token.c_str());
    if (!cipher) {
      DEV_ERR("%s: no stream cipher for %s", tag.c_str(), name.c_str());
      ::close(fd);
      answerEmpty(out, 500);
      return;
    }
    DEV_INF("%s: %llu bytes enciphered for %s", tag.c_str(), static_cast<unsigned long long>(size), name.c_str());
  } else {
    DEV_INF("%s: %llu bytes in plain", tag.c_str(), static_cast<unsigned long long>(size));
  }
  out->setStatus(200);
  out->setHeader("Content-Type", "video/x-flv");
  out->setHeader("Content-Length", std::to_string(size));
  if (size == 0) {
    // The route closes a complete empty body itself.
    if (cipher) utils_stream_cipher_stop(cipher);
    ::close(fd);
    return;
  }
  // The handlers set up by attach() keep the session alive after this local pointer is gone.
  auto session = std::make_shared<FlvSession>(out, fd, size, cipher, s_.rate, tag);
  session->attach();
}

void DeviceServer::onVoice(Request* in, Response* out) {
  logRequest("voice", in);
  auto st = std::make_shared<UploadState>();
  st->tag = tagOf(in, "voice");
  std::string token = param(in, "_token");
  // Needed even for a plain upload, since the feedback is enciphered under this name regardless.
  std::string name = cipherName(in);
  if (param(in, "_crypto") != "off" && !token.empty()) {
    st->cipher = utils_stream_cipher_init(name.c_str(), token.c_str());
    if (!st->cipher) {
      DEV_ERR("%s: no stream cipher for %s", st->tag.c_str(), name.c_str());
      answerEmpty(out, 500);
      return;
    }
    DEV_INF("%s: deciphering for %s", st->tag.c_str(), name.c_str());
  }
  // LAN: the app's proxy port rides in the query; its digits end at the
  // first other character, since the app's own query text follows unseparated.
  // Over a peer connection the feedback goes back the same way, to the
  // app's own peer name, which the relay names in "_peername".
  std::string feedbackTo;
  if (!overWovp(in)) {
    std::string port = param(in, "_port");
    unsigned long p = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
    std::string ip = remoteIp(in);
    // "8123abc" parses to 8123; a missing port, 0 or 70000 leaves feedbackTo empty, and no
    // feedback is sent.
    if (p > 0 && p < 65536 && !ip.empty()) feedbackTo = ip + ":" + std::to_string(p);
  } else if (p2p::net::Peer::isValidName(param(in, "_peername"))) {
    // The suffix is what makes postFeedback() choose the peer transport.
    feedbackTo = param(in, "_peername") + ".ombo";
  }
  if (!feedbackTo.empty()) postFeedback(feedbackTo, name, voiceFeedback("start", s_.deviceName, nullptr));
  // Cipher and digest both run on from one call to the next, so chunks must be consumed in order
  // and once each.
  auto consume = [st](Request* r) {
    size_t n = takeBody(r, st->cipher, &st->md5, &st->cipherFailed);
    if (n == 0) return;
    st->bytes += n;
    ++st->pieces;
    DEV_DBG("%s: %zu bytes (%llu so far)", st->tag.c_str(), n, static_cast<unsigned long long>(st->bytes));
  };
  auto done = [this, st, out, consume, name, feedbackTo](Request* r) {
    // Picks up whatever no "chunk" call has taken, which is the entire body when the request had
    // already finished.
    consume(r);
    if (st->answered) return;
    st->answered = true;
    // Aborted uploads count towards the total too.
    voiceTotal_ += st->bytes;
    const char* how = st->cipherFailed ? "cipher FAILED" : st->cipher ? "deciphered" : "plain";
    // If either direction failed, neither the "end" feedback nor an answer goes out.
    if (r->errcode() != 0 || st->unanswerable) {
      DEV_WRN("%s: aborted after %llu bytes in %llu pieces (%s, md5 %s): %d %s", st->tag.c_str(),
              static_cast<unsigned long long>(st->bytes), static_cast<unsigned long long>(st->pieces), how,
              st->digest().c_str(), r->errcode(), r->errmsg().c_str());
      return;
    }
    DEV_INF("%s: end, %llu bytes in %llu pieces (%s, md5 %s); voice total %llu", st->tag.c_str(),
            static_cast<unsigned long long>(st->bytes), static_cast<unsigned long long>(st->pieces), how,
            st->digest().c_str(), static_cast<unsigned long long>(voiceTotal_));
    if (!feedbackTo.empty()) postFeedback(feedbackTo, name, voiceFeedback("end", s_.deviceName, &st->bytes));
    answerEmpty(out, 200);
  };
  // Registered before done() can run below, so a failure while answering is still logged.
  out->on("error", [st](Response* r) {
    st->unanswerable = true;
    DEV_WRN("%s: answer failed: %d %s", st->tag.c_str(), r->errcode(), r->errmsg().c_str());
  });
  if (in->finished()) {
    done(in);
    return;
  }
  in->on("chunk", consume);
  in->on("complete", done);
}

void DeviceServer::onCommand(Request* in, Response* out) {
  logRequest("command", in);
  std::string tag = tagOf(in, "command");
  std::string token = param(in, "_token");
  std::string name = cipherName(in);
  auto done = [this, out, tag, token, name](Request* r) {
    if (r->errcode() != 0) {
      DEV_WRN("%s: aborted: %d %s", tag.c_str(), r->errcode(), r->errmsg().c_str());
      return;
    }
    evbuffer* body = r->body();
    size_t n = body ? evbuffer_get_length(body) : 0;
    std::string text(n, '\0');
    if (n) evbuffer_remove(body, &text[0], n);
    // Both directions take a fresh key stream from the same token.
    const bool ciphered = !token.empty();
    // The cipher call handles a complete message in one go, hence the wait for the whole body. An
    // empty command skips it, yet its reply is still enciphered when there is a token.
    if (ciphered && n &&
        utils_data_cipher_ot(reinterpret_cast<const uint8_t*>(text.data()), n,
                             reinterpret_cast<uint8_t*>(&text[0]), name.c_str(), token.c_str()) != 0) {
      DEV_ERR("%s: cannot decipher the command", tag.c_str());
      answerEmpty(out, 500);
      return;
    }
    // Stops at the first zero byte, while "length" in the reply still reports all n bytes
    // received.
    std::string command(text.c_str());  // the app's commands are texts
    DEV_INF("%s: %zu bytes (%s): %s", tag.c_str(), n, ciphered ? "deciphered" : "plain", command.c_str());

    cJSON* reply = cJSON_CreateObject();
    cJSON_AddNumberToObject(reply, "code", 0);
    cJSON_AddStringToObject(reply, "msg", "ok");
    cJSON_AddStringToObject(reply, "product", s_.productId.c_str());
    cJSON_AddStringToObject(reply, "device", s_.deviceName.c_str());
    cJSON_AddNumberToObject(reply, "length", static_cast<double>(n));
    cJSON* parsed = cJSON_Parse(command.c_str());
    // On success the reply takes ownership of the parsed tree, so deleting the reply frees both.
    // The command {"a":1} is echoed as an object, and text that is not JSON as a string.
    if (parsed)
      cJSON_AddItemToObject(reply, "command", parsed);
    else
      cJSON_AddStringToObject(reply, "command", command.c_str());
    char* printed = cJSON_PrintUnformatted(reply);
    std::string answer = printed ? printed : "{}";
    if (printed) cJSON_free(printed);
    cJSON_Delete(reply);
    DEV_INF("%s: reply %s", tag.c_str(), answer.c_str());

    // Done in place and after logging, so the log shows readable text and the length stays valid
    // for the header.
    if (ciphered && utils_data_cipher_ot(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(),
                                         reinterpret_cast<uint8_t*>(&answer[0]), name.c_str(), token.c_str()) != 0) {
      DEV_ERR("%s: cannot encipher the reply", tag.c_str());
      answerEmpty(out, 500);
      return;
    }
    out->setStatus(200);
    out->setHeader("Content-Type", "application/json");
    out->setHeader("Content-Length", std::to_string(answer.size()));
    out->setBody(answer);
    out->close();
  };
  out->on("error", [tag](Response* r) { DEV_WRN("%s: answer failed: %d %s", tag.c_str(), r->errcode(), r->errmsg().c_str()); });
  if (in->finished()) {
    done(in);
    return;
  }
  // The body stays in the request until it is whole.
  in->on("chunk", [](Request*) {});
  in->on("complete", done);
}

void DeviceServer::onKeepalive(Request* in, Response* out) {
  logRequest("keepalive", in);
  auto st = std::make_shared<UploadState>();
  st->tag = tagOf(in, "keepalive");
  auto consume = [this, st](Request* r) {
    // Without a cipher or digest the bytes are merely counted and dropped, and the null flag is
    // never touched.
    size_t n = takeBody(r, nullptr, nullptr, nullptr);
    if (n == 0) return;
    st->bytes += n;
    ++st->pieces;
    // Counts non-empty deliveries, not messages: two beats arriving in one chunk add 1.
    ++heartbeats_;
    DEV_INF("%s: heartbeat (%zu bytes, %llu on this upload, %llu in all)", st->tag.c_str(), n,
            static_cast<unsigned long long>(st->pieces), static_cast<unsigned long long>(heartbeats_));
  };
  auto done = [st, out, consume](Request* r) {
    // Bytes still waiting at the end count as one more heartbeat.
    consume(r);
    if (st->answered) return;
    st->answered = true;
    if (r->errcode() != 0 || st->unanswerable) {
      DEV_WRN("%s: ended after %llu pieces: %d %s", st->tag.c_str(), static_cast<unsigned long long>(st->pieces),
              r->errcode(), r->errmsg().c_str());
      return;
    }
    DEV_INF("%s: end after %llu pieces", st->tag.c_str(), static_cast<unsigned long long>(st->pieces));
    answerEmpty(out, 200);
  };
  out->on("error", [st](Response* r) {
    st->unanswerable = true;
    DEV_WRN("%s: answer failed: %d %s", st->tag.c_str(), r->errcode(), r->errmsg().c_str());
  });
  if (in->finished()) {
    done(in);
    return;
  }
  in->on("chunk", consume);
  in->on("complete", done);
}

// Sends text enciphered under name and a token made from the current time. The token travels in
// the URL, so the receiver can derive the same key.
void DeviceServer::postFeedback(const std::string& where, const std::string& name, const std::string& text) {
  std::string token = std::to_string(p2p::time::currentMilliSecond());
  std::string url = "http://" + where + "/feedback?_token=" + token;
  // "cam.ombo" is a peer name; the size test demands at least one character before the suffix.
  const bool peer = where.size() > 5 && where.compare(where.size() - 5, 5, ".ombo") == 0;
  // A copy, because the cipher overwrites it while text stays readable for the log line below.
  std::string body = text;
  if (utils_data_cipher_ot(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                           reinterpret_cast<uint8_t*>(&body[0]), name.c_str(), token.c_str()) != 0) {
    DEV_ERR("feedback: cannot encipher for %s", name.c_str());
    return;
  }
  Request* req = Request::with(peer ? "wovp" : "tcp");
  if (!req) {
    DEV_ERR("feedback: no %s transport", peer ? "wovp" : "tcp");
    return;
  }
  req->setUrl(url)->setMethod(p2p::http::METHOD_POST);
  req->setHeader("Content-Type", "text/plain");
  req->setHeader("Content-Length", std::to_string(body.size()));
  req->setBody(body);
  req->response()->on("error", [where](Response* r) {
    DEV_WRN("feedback to %s failed: %d %s", where.c_str(), r->errcode(), r->errmsg().c_str());
  });
  // Captures copies, since the arguments are gone by the time the reply arrives. The reply is
  // deciphered from the start of a fresh key stream with the same name and token.
  req->response()->on("complete", [where, name, token](Response* r) {
    if (r->errcode() != 0) return;
    evbuffer* b = r->body();
    size_t n = b ? evbuffer_get_length(b) : 0;
    std::string reply(n, '\0');
    if (n) evbuffer_remove(b, &reply[0], n);
    if (n) utils_data_cipher_ot(reinterpret_cast<const uint8_t*>(reply.data()), n,
                                reinterpret_cast<uint8_t*>(&reply[0]), name.c_str(), token.c_str());
    DEV_INF("feedback to %s: status %d, reply %zu bytes: %s", where.c_str(), r->status(), n, reply.c_str());
  });
  DEV_INF("feedback to %s: %s", where.c_str(), text.c_str());
  // Comes last, once body and handlers are in place.
  req->execute();
}

}  // namespace talvo_device
