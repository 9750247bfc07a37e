#pragma once
// An HTTP request on either side of a stream: built and executed by a client,
// or parsed from an incoming stream on a server.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/Function.h"
#include "http/IEntity.h"
#include "net/Common.h"

struct event_base;

namespace p2p {
namespace http {

class IStream;
class Response;

class Request : public IEntity {
 public:
  enum Option : uint8_t {
    KEEP = 1,      // not deleted with its stream; the owner deletes it
    CONTINUE = 2,  // a resume continues after the bytes already received
    FOLLOW = 4,    // follow redirects
  };
  static constexpr int kMaxRedirects = 10;

  Request();
  ~Request() override;
  P2P_CREATE(Request)
  int init() override;
  int destroy() override;
  Request* off(const char* name) override;
  Request* offAll() override;
  void error(int code, const std::string& text) override;
  Request* setHeader(const std::string& name, const std::string& value) override;
  Request* setHeaders(const Headers& headers) override;
  Request* setBody(evbuffer* body) override;
  Request* setBody(const std::string& body) override;
  Request* setBody(const void* data, size_t len) override;
  Request* serveContent(Transfer_e t) override;
  int packFirstLine(evbuffer* buf) override;
  int packHeaders(evbuffer* buf) override;
  int listen() override;
  int parseFirstLine(char* line, size_t len) override;
  void parsedHeader(const std::string& name, const std::string& value) override;
  int parseContentLength() override;
  int parsed() override;
  int cancel() override;

  // A client request with its response on a new stream of that transport.
  static Request* with(const char* transport);

  P2P_OBSERVABLE_ON(Request)
  Request* setUrl(const std::string& url);
  Request* setMethod(int method);
  Request* setOption(uint8_t option);
  Request* setMaxResumeTimes(uint8_t n);
  Request* setTimeout(const timeval& tv);
  Request* setTtfbout(const timeval& tv);
  Request* setAuth(function<void(Request*)> auth);
  Request* range(const Range& r, bool keep = false);

  // 0 on its way, 1 failed (the request is then gone unless KEEP is set).
  int execute();
  int get();
  int post();
  int parseUrl();
  void timeout();

  uint8_t option() const { return option_; }
  int method() const { return method_; }
  bool rewritten() const { return rewritten_; }
  const std::string& url() const { return url_; }
  // The host as an IP literal with the port; empty when the host is a name.
  const net::Address& dest() const { return dest_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  std::map<std::string, std::string>& params() { return params_; }
  const Range& range() const { return range_; }
  const std::vector<Range>& multiRanges() const { return multiRanges_; }
  bool isMultiRange() const { return !multiRanges_.empty(); }
  // A request read from a client that wants its connection to end with this
  // exchange: "Connection: close", or an HTTP version before 1.1.
  bool closesConnection() const;
  Response* response() const { return response_; }
  void setResponse(Response* r) { response_ = r; }
  uint8_t resumeTimes() const { return resumeTimes_; }
  uint8_t maxResumeTimes() const { return maxResumeTimes_; }
  uint64_t launchTime() const { return launchTime_; }
  uint64_t elapsed() const { return elapsed_; }
  void setElapsed(uint64_t ms) { elapsed_ = ms; }
  const function<void(Request*)>& auth() const { return auth_; }
  Request* prev() const { return prev_; }
  Request* next() const { return next_; }
  void link(Request* next) {
    next_ = next;
    next->prev_ = this;
  }
  void setPrev(Request* p) { prev_ = p; }
  int redirects() const { return redirects_; }
  void setRedirects(int n) { redirects_ = n; }
  // The stream that carries the exchange, kept after the request is closed.
  IStream* carrier() const { return carrier_; }
  void setCarrier(IStream* s) { carrier_ = s; }

 private:
  int failExecute(int code, const char* text);
  void resume(const Range& next);

  event_base* base_ = nullptr;
  uint8_t option_ = FOLLOW;
  int method_ = METHOD_GET;
  bool rewritten_ = false;
  std::string url_;
  net::Address dest_;
  std::string scheme_;
  std::string host_;
  int port_ = 80;
  std::string path_;
  std::string query_;
  std::map<std::string, std::string> params_;
  Range range_;
  std::vector<Range> multiRanges_;
  Response* response_ = nullptr;
  uint8_t resumeTimes_ = 1;
  uint8_t maxResumeTimes_ = 1;
  uint64_t launchTime_ = 0;
  uint64_t elapsed_ = 0;
  function<void(Request*)> auth_;
  Request* prev_ = nullptr;
  Request* next_ = nullptr;
  int redirects_ = 0;
  IStream* carrier_ = nullptr;
};

}  // namespace http
}  // namespace p2p
