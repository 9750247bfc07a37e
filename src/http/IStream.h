#pragma once
// The transport-neutral carrier of one HTTP exchange: one request and its
// response over tcp, udp or wovp.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/Function.h"
#include "framework/Observable.h"
#include "http/Common.h"

struct event_base;
struct evbuffer;

namespace p2p {
namespace http {

class Request;
class Response;

class IStream : public Observable {
 public:
  enum Flag : uint8_t {
    READING = 1,
    WROTE = 2,
    CLOSED = 4,
    COMPLETED = 8,
    CANCELED = 16,
    RESET = 32,
  };
  using Reader = function<long(evbuffer*)>;

  IStream();
  ~IStream() override;
  int init() override;
  int destroy() override;
  IStream* offAll() override;

  // A new stream of the named transport ("tcp", "udp", "wovp"), else null.
  static IStream* with(const std::string& transport);
  // Makes `with` know another transport (or replace one) on this thread.
  using Factory = IStream* (*)();
  static void registerTransport(const std::string& name, Factory make);

  virtual int prepare();
  virtual long deliver(evbuffer* in);
  virtual std::string getRemote();
  virtual std::string getLocal();
  virtual void setWaterMark(size_t low, size_t high);
  virtual void eof(int code, const std::string& text);
  virtual int _write(evbuffer* buf) = 0;
  virtual int _shut() = 0;
  virtual int _cancel() = 0;

  P2P_OBSERVABLE_ON(IStream)
  IStream* onReadable(Reader reader);
  IStream* setRole(Role_e role);
  IStream* setRequest(Request* req);
  IStream* setResponse(Response* resp);

  // Back-pressure from whoever takes what this stream reads: while paused
  // nothing is parsed and the transport stops taking bytes in (a shared one
  // keeps a bounded amount aside, so its other streams go on).
  void pause();
  void resume();
  bool isPaused() const { return paused_; }

  // -1 once closed, else what the transport returns.
  int write(evbuffer* buf);
  int close();
  void complete();
  int cancel();

  // How owners end a stream: deleted now, or when the outermost call running
  // on it returns (a handler may end the exchange from inside the stream).
  void dispose();

  event_base* base() const { return base_; }
  const char* protocol() const { return protocol_; }
  bool isProxied() const { return proxied_; }
  void setProxied(bool p) { proxied_ = p; }
  bool isBroad() const { return broadcast_; }
  Role_e role() const { return role_; }
  Request* request() const { return request_; }
  Response* response() const { return response_; }
  void setRemote(const std::string& r) { remote_ = r; }
  void setLocal(const std::string& l) { local_ = l; }
  uint8_t flags() const { return flags_; }
  bool isReading() const { return flags_ & READING; }
  bool isWrote() const { return flags_ & WROTE; }
  bool isClosed() const { return flags_ & CLOSED; }
  bool isCompleted() const { return flags_ & COMPLETED; }
  bool isCanceled() const { return flags_ & CANCELED; }
  bool isReset() const { return flags_ & RESET; }
  bool isFinished() const { return (flags_ & (CLOSED | COMPLETED)) == (CLOSED | COMPLETED); }
  // Messages forget the stream without ending it (they are going away).
  void forgetRequest() { request_ = nullptr; }
  void forgetResponse() { response_ = nullptr; }

 protected:
  // Keeps the stream alive while one of its operations runs; the last guard
  // out performs a deletion asked for meanwhile.
  struct Busy {
    explicit Busy(IStream* s) : s_(s) { ++s_->busy_; }
    ~Busy() {
      if (--s_->busy_ == 0 && s_->doomed_) delete s_;
    }
    IStream* s_;
  };
  friend struct Busy;

  // The transport's part of pause and resume; bytes held back meanwhile are
  // delivered from the loop after a resume, never inside the caller.
  virtual void onPause() {}
  virtual void onResume() {}
  void setFlag(uint8_t f) { flags_ |= f; }
  // Errors to the unfinished side(s) as an end of the transport does.
  void failOpenSides(int code, const std::string& text);
  void onParseError();
  const char* roleName() const { return role_ == ROLE_SERVER ? "server" : "client"; }
  std::string urlText() const;

  event_base* base_ = nullptr;
  const char* protocol_ = "";
  bool proxied_ = false;
  bool broadcast_ = false;
  Role_e role_ = ROLE_CLIENT;
  std::string remote_ = "unknown";
  std::string local_ = "localhost";
  Request* request_ = nullptr;
  Response* response_ = nullptr;
  uint8_t flags_ = 0;
  Reader reader_;
  int busy_ = 0;
  bool doomed_ = false;
  bool cancelRan_ = false;
  bool paused_ = false;
};

}  // namespace http
}  // namespace p2p
