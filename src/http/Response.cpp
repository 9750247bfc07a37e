/*
 * Reads and concludes an HTTP answer on a client, and packs one on a server. On the client side
 * listen arms the timers, the parse methods fill in status, range and length, and complete runs
 * once and lets conclude choose success, redirect or failure from the status. Event handlers may
 * delete the response, so steps that continue after an event hold a Life and test dead_ before
 * touching a member. On a broad stream each concluded response hands over to a successor, linked
 * through next_ and pre_.
 */
#include "http/Response.h"

#include <strings.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/Util.h"
#include "framework/logger.h"
#include "http/IStream.h"
#include "http/Request.h"

namespace p2p {
namespace http {

using namespace std::string_view_literals;

namespace {

// A zero timeval means that the timeout is switched off.
bool armed(const timeval& tv) { return tv.tv_sec > 0 || tv.tv_usec > 0; }

// scheme://host:port in lower case, for telling origins apart.
std::string originOf(const std::string& url) {
  evhttp_uri* uri = evhttp_uri_parse_with_flags(url.c_str(), EVHTTP_URI_NONCONFORMANT);
  // An unparsable URL gives an empty origin, which follow takes as a redirect it cannot follow.
  if (!uri) return std::string();
  const char* s = evhttp_uri_get_scheme(uri);
  const char* h = evhttp_uri_get_host(uri);
  std::string scheme = s ? s : "", host = h ? h : "";
  int port = evhttp_uri_get_port(uri);
  evhttp_uri_free(uri);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port <= 0) port = scheme == "https" ? 443 : 80;
  return scheme + "://" + host + ":" + std::to_string(port);
}

std::string schemeOf(const std::string& origin) { return origin.substr(0, origin.find(':')); }

bool noBody(int status, int method) {
  return method == METHOD_HEAD || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

Response::Response() { P2P_OBJECT_INIT(Response); }

Response::~Response() { Response::destroy(); }

int Response::init() {
  base_ = engine();
  action_ = 1;
  status_ = 0;
  return 0;
}

void Response::disarm() {
  // event_del only stops a timer and keeps the event, so listen can arm it again; destroy is what
  // frees it.
  if (timer_) event_del(timer_);
  if (ttfbTimer_) event_del(ttfbTimer_);
}

int Response::destroy() {
  // event_free also removes a pending timer, so none can fire later with a pointer to this object.
  if (timer_) event_free(timer_);
  if (ttfbTimer_) event_free(ttfbTimer_);
  timer_ = ttfbTimer_ = nullptr;
  if (IStream* s = carrier_) {
    carrier_ = nullptr;
    stream_ = nullptr;
    // The stream may already point to another response or request. Only links that still lead here
    // are cut, before the stream is disposed of.
    if (s->response() == this) s->forgetResponse();
    if (request_ && s->request() == request_) {
      s->forgetRequest();
      request_->setCarrier(nullptr);
      request_->setStream(nullptr);
    }
    s->dispose();
  }
  if (Response* n = next_) {
    next_ = nullptr;
    // The back link is cut before the delete, or the neighbour's own destroy would delete this
    // object again. Deleting one member of a chain thus takes the whole chain with it.
    n->pre_ = nullptr;
    delete n;
  }
  if (Response* p = pre_) {
    pre_ = nullptr;
    p->next_ = nullptr;
    delete p;
  }
  return 0;
}

void Response::error(int code, const std::string& text) {
  indexed_ = false;  // an error handler may change the headers
  std::string url = request_ ? redact(request_->url()) : std::string();
  // The first error wins: later ones are logged but neither replace the code nor trigger "error"
  // again.
  if (errcode_ != 0) {
    P2P_LOG_IF("http", debug, "[HTTP]%p-%u response Error: %s %s %s", static_cast<void*>(this),
               static_cast<unsigned>(id()), errorText(code), text.c_str(), url.c_str());
    return;
  }
  P2P_WARN("[HTTP]Http Response Error: %s %s %s %s", errorText(code), text.c_str(), url.c_str(), protocol_);
  errcode_ = code;
  errmsg_ = text;
  // 14 and 15 come from the two timers, which trigger "timeout" or "ttfb_timeout" themselves
  // instead of "error".
  if (code != 14 && code != 15) trigger("error");
}

int Response::packFirstLine(evbuffer* buf) {
  const char* phrase = strHttpStatus(status_);
  if (logger::canLog("http")) {
    if (status_ == 200)
      P2P_TRACE("[HTTP][%s][%d] >> HTTP/%d.%d %d %s", typeName(), id(), version_.major, version_.minor, status_,
                phrase ? phrase : "");
    else
      P2P_INFO("[HTTP][%s][%d] >> HTTP/%d.%d %d %s", typeName(), id(), version_.major, version_.minor, status_,
               phrase ? phrase : "");
  }
  // state_ remembers how far the line got. If the status is not set yet, the version is already
  // written and 1 is returned; the next call resumes at 10 and does not write the version twice.
  if (state_ == 0) {
    evbuffer_add_printf(buf, "HTTP/%d.%d ", version_.major, version_.minor);
    state_ = 10;
  }
  if (state_ == 10) {
    if (status_ <= 0) return 1;
    // A status without a phrase of ours keeps an empty reason.
    evbuffer_add_printf(buf, "%d %s\r\n", status_, phrase ? phrase : "");
    state_ = 11;
    // The headers go next: they say the connection ends with this answer
    // (a relay may have copied another "Connection" from upstream).
    if (closesAfter()) headers_["Connection"] = "close";
  }
  return 0;
}

bool Response::closesAfter() const {
  return action_ == 1 && request_ && std::strcmp(protocol_, "tcp") == 0 && request_->closesConnection();
}

Response* Response::serveContent(Transfer_e t) {
  // An HTTP/1.0 client reads no chunks: such a body runs until the close.
  const Version& v = request_ ? request_->version() : version_;
  if (t == TRANSFER_CHUNKED && closesAfter() && (v.major < 1 || (v.major == 1 && v.minor < 1))) t = TRANSFER_CLOSE;
  IEntity::serveContent(t);
  return this;
}

int Response::parseFirstLine(char* line, size_t len) {
  std::string text(line, len);
  // "HTTP/1.1 404 Not Found" has its first space at 8, so the code is read from 9 up to 12 as
  // "404" and the reason is "Not Found". Extra spaces before the code are skipped, and a missing
  // reason leaves reason_ empty.
  size_t sp = text.find(' ');
  if (version_.parseForm(text.substr(0, sp)) != 0) {
    error(3, "unsupport http version");
    return 1;
  }
  size_t start = sp == std::string::npos ? text.size() : sp + 1;
  while (start < text.size() && text[start] == ' ') ++start;
  if (start >= text.size()) {
    error(3, "invalid response first line");
    return 1;
  }
  size_t end = text.find(' ', start);
  std::string code = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Text that is not a number gives 0, which conclude reports as an error.
  status_ = std::atoi(code.c_str());
  reason_ = end == std::string::npos ? std::string() : text.substr(end + 1);
  return 0;
}

void Response::parsedHeader(const std::string& name, const std::string& value) {
  if (name.size() == 13 && strcasecmp(name.c_str(), "Content-Range") == 0) contentRange_.parseFrom(value);
}

int Response::parseContentLength() {
  int r = IEntity::parseContentLength();
  // Over protocols whose name starts with "udp" a body cannot run until a close, so a missing
  // length counts as 0.
  if (std::strncmp(protocol_, "udp", 3) == 0) {
    transfer_ = TRANSFER_FIXED;
    if (length_ == kUnbounded) length_ = 0;
  }
  // Done last, so it overrides a declared length: an answer to HEAD may carry Content-Length: 500
  // and still has no body to wait for.
  if (noBody(status_, request_ ? request_->method() : METHOD_UNKNOWN)) {
    transfer_ = TRANSFER_FIXED;
    length_ = 0;
  }
  return r;
}

void Response::toParse() {
  // The answer has begun to arrive, so the first-byte timer is done; the overall timer keeps
  // running.
  if (ttfbTimer_) event_del(ttfbTimer_);
}

void Response::onTimer(int, short, void* arg) {
  Response* self = static_cast<Response*>(arg);
  Life life(self);
  self->error(14, "http request timeout, may resume!");
  if (life.dead_) return;
  self->trigger("timeout");
}

void Response::onTtfb(int, short, void* arg) {
  Response* self = static_cast<Response*>(arg);
  Life life(self);
  self->error(15, "http request ttfb timeout, may resume!");
  if (life.dead_) return;
  self->trigger("ttfb_timeout");
}

int Response::listen() {
  int r = IEntity::listen();
  // Timers are only for a response being received, with action_ 0; init sets it to 1.
  if (action_ != 0) return r;
  if (!base_) base_ = stream_ ? stream_->base() : nullptr;
  if (!base_ && (armed(timeout_) || armed(ttfbout_))) {
    P2P_WARN("base must no nullptr");
    return r;
  }
  if (armed(timeout_)) {
    // The event is created once and reused; adding it again while it is pending restarts the
    // countdown.
    if (!timer_) timer_ = evtimer_new(base_, &Response::onTimer, this);
    if (timer_) evtimer_add(timer_, &timeout_);
  }
  if (armed(ttfbout_)) {
    if (!ttfbTimer_) ttfbTimer_ = evtimer_new(base_, &Response::onTtfb, this);
    if (ttfbTimer_) evtimer_add(ttfbTimer_, &ttfbout_);
  }
  return r;
}

int Response::offListen() {
  int r = IEntity::offListen();
  disarm();
  return r;
}

int Response::complete() {
  if (finished_) return 1;
  indexed_ = false;
  // Set before any event fires, so a handler that leads back into complete gets 1 and nothing is
  // announced twice.
  finished_ = true;
  offListen();
  disarm();
  stream_ = nullptr;
  Life life(this);
  bool fire = true;
  // A response with a predecessor or a recorded error skips the status handling and goes straight
  // to "complete".
  if (!pre_ && errcode_ == 0) fire = conclude();
  if (life.dead_) return 0;
  if (fire) trigger("complete");
  return 0;
}

bool Response::succeed() {
  Life life(this);
  auto enc = headers_.find("Content-Encoding"sv);
  int method = request_ ? request_->method() : METHOD_UNKNOWN;
  // Nothing to decode: no body by rule, or a reader that takes the body piece
  // by piece (it gets the bytes as they came, however they were split).
  bool skip = noBody(status_, method) || isCallable("chunk") || heldBytes() == 0;
  if (enc != headers_.end() && !skip && decode(enc->second, body_) != 0) {
    error(12, "uncompress fail");
    // True here means only that the object still exists: "success" is skipped, but "complete"
    // still fires.
    return !life.dead_;
  }
  P2P_LOG_IF("http", debug, "[HTTP]Http Reuqest %s success %d", request_ ? redact(request_->url()).c_str() : "",
             status_);
  trigger("success");
  return !life.dead_;
}

int Response::follow() {
  Request* req = request_;
  std::string location = header("Location");
  if (location.empty() || !req) return 0;
  // The count travels from request to request, so a redirect loop ends with an error.
  if (req->redirects() >= Request::kMaxRedirects) {
    P2P_WARN("[HTTP]too many redirects for %s", redact(req->url()).c_str());
    error(7, "too many redirects");
    return 2;
  }
  // A 307 repeats the body, which is not kept.
  if (status_ == 307 && req->nwrote() > 0) return 0;
  // Location may be relative, so it is resolved against the URL just requested.
  std::string target = reference(req->url(), location);
  std::string from = originOf(req->url()), to = originOf(target);
  if (to.empty()) return 0;
  if (schemeOf(from) == "https" && schemeOf(to) != "https") {
    P2P_WARN("[HTTP]refuse redirect from https to %s", redact(target).c_str());
    error(7, "redirect from https refused");
    return 2;
  }
  // Scheme, host and port must all match; the same host on another port counts as a different
  // origin and loses the credentials.
  bool sameOrigin = from == to;
  Request* nr = Request::with(req->protocol());
  if (!nr) return 0;
  Headers copied;
  for (const auto& h : req->headers()) {
    const std::string& n = h.first;
    auto is = [&n](const char* w) { return n.size() == std::strlen(w) && strncasecmp(n.c_str(), w, n.size()) == 0; };
    // Host names the old server and Content-Length describes the old body, so neither may be
    // carried over.
    if (is("host") || is("content-length") || is("accept") || is("connection")) continue;
    // Credentials stay with the origin they were meant for.
    if (!sameOrigin && (is("authorization") || is("proxy-authorization") || is("cookie"))) continue;
    copied[h.first] = h.second;
  }
  nr->setUrl(target);
  if (sameOrigin) nr->setAuth(req->auth());
  nr->setHeaders(copied);
  nr->range(req->range(), false);
  nr->setOption(req->option())->setMaxResumeTimes(req->maxResumeTimes());
  nr->setTimeout(timeout_)->setTtfbout(ttfbout_)->serveContent(req->transfer())->setMethod(req->method());
  nr->setRedirects(req->redirects() + 1);
  // Both handler sets must be copied before req->offAll() below clears the old ones.
  nr->callback() = req->callback();
  nr->response()->callback() = events_;
  Life life(this);
  req->offAll();
  // The link to the old request exists only while the "redirect" handlers run.
  nr->setPrev(req);
  nr->trigger("redirect");
  nr->setPrev(nullptr);
  if (life.dead_) return -1;
  // Read before execute, because nr may no longer exist after it. When the start fails, only a
  // KEEP request is deleted here.
  bool keep = nr->option() & Request::KEEP;
  if (nr->execute() == 0) {
    if (life.dead_) return -1;
    req->link(nr);
    return 1;
  }
  if (keep) delete nr;
  return life.dead_ ? -1 : 0;
}

void Response::chainNext() {
  Request* req = request_;
  IStream* s = carrier_;
  if (!req || !s) return;
  Response* nr = Response::create();
  next_ = nr;
  nr->pre_ = this;
  // The successor takes the same handlers, so further answers on the stream reach the same
  // listeners.
  nr->events_ = events_;
  nr->setRequest(req);
  req->setResponse(nr);
  s->setResponse(nr);
  // The stream now serves the successor; still holding it here would make this object's destroy
  // dispose of it.
  carrier_ = nullptr;
  nr->listen();
}

bool Response::conclude() {
  Life life(this);
  Request* req = request_;
  // No status line was parsed. Status 0 matches none of the branches below, so after the error
  // only "complete" is left.
  if (errcode_ == 0 && status_ == 0) {
    error(9, "there is a firewall, can not send http request");
    if (life.dead_) return false;
  }
  if (req && req->launchTime() > 0) req->setElapsed(time::currentMilliSecond() - req->launchTime());
  bool result = true;
  int s = status_;
  if (s == 200 || s == 201 || s == 204 || s == 206) {
    if (!succeed()) return false;
  } else if (s == 301 || s == 302 || s == 303 || s == 307) {
    int followed = req && (req->option() & Request::FOLLOW) ? follow() : 0;
    if (followed < 0 || life.dead_) return false;
    if (followed == 2) {
      // Refused: the redirect is no answer to report as a success.
    } else if (followed == 1) {
      // The new request now has the handlers and will announce its own end, so "complete" must not
      // fire for this hop.
      result = false;
    } else if (!succeed()) {
      return false;
    }
  } else if (s >= 400 && s <= 599) {
    P2P_LOG_IF("http", debug, "[HTTP]Http Reuqest %s failure %d", req ? redact(req->url()).c_str() : "", s);
    trigger("failure");
    if (life.dead_) return false;
  }
  // Statuses outside the branches above, such as 304, trigger neither "success" nor "failure" but
  // still get here and count as complete.
  if (result && carrier_ && carrier_->isBroad()) chainNext();
  return result;
}

int Response::cancel() {
  // The request is cancelled as a whole when there is one; a response on its own cancels only
  // itself.
  if (request_) return request_->cancel();
  return IEntity::cancel();
}

}  // namespace http
}  // namespace p2p
