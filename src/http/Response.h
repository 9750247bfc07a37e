#pragma once
// The answer paired with a Request: read and concluded on a client, filled by
// a route handler and packed on a server.

#include <sys/time.h>

#include <string>

#include "http/IEntity.h"

struct event;
struct event_base;

namespace p2p {
namespace http {

class IStream;
class Request;

class Response : public IEntity {
 public:
  Response();
  ~Response() override;
  P2P_CREATE(Response)
  int init() override;
  int destroy() override;
  void error(int code, const std::string& text) override;
  int packFirstLine(evbuffer* buf) override;
  Response* serveContent(Transfer_e t) override;
  int listen() override;
  int offListen() override;
  int parseFirstLine(char* line, size_t len) override;
  void parsedHeader(const std::string& name, const std::string& value) override;
  int parseContentLength() override;
  void toParse() override;
  int complete() override;
  int cancel() override;

  P2P_OBSERVABLE_ON(Response)
  Response* setStatus(int status) {
    status_ = status;
    return this;
  }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Request* request() const { return request_; }
  void setRequest(Request* r) { request_ = r; }
  Response* pre() const { return pre_; }
  Response* next() const { return next_; }
  void setProxing(bool p) { proxing_ = p; }
  bool proxing() const { return proxing_; }
  const ContentRange& contentRange() const { return contentRange_; }
  const timeval& timeout() const { return timeout_; }
  const timeval& ttfbout() const { return ttfbout_; }
  void setTimeout(const timeval& tv) { timeout_ = tv; }
  void setTtfbout(const timeval& tv) { ttfbout_ = tv; }
  IStream* carrier() const { return carrier_; }
  void setCarrier(IStream* s) { carrier_ = s; }

 private:
  // A server answer on tcp whose client wants the connection to end with it.
  bool closesAfter() const;
  // Whether "complete" is to fire.
  bool conclude();
  // Decodes and announces "success"; false if this response went away.
  bool succeed();
  // 1 the new request started, 0 not followed (the answer stands), 2 refused
  // (an error is recorded), -1 this response went away.
  int follow();
  void chainNext();
  void disarm();
  static void onTimer(int fd, short what, void* arg);
  static void onTtfb(int fd, short what, void* arg);

  event_base* base_ = nullptr;
  Request* request_ = nullptr;
  bool proxing_ = false;
  int status_ = 0;
  std::string reason_;
  ContentRange contentRange_;
  timeval timeout_{0, 0};
  event* timer_ = nullptr;
  timeval ttfbout_{0, 0};
  event* ttfbTimer_ = nullptr;
  Response* pre_ = nullptr;
  Response* next_ = nullptr;
  IStream* carrier_ = nullptr;
};

}  // namespace http
}  // namespace p2p
