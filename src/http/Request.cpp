/*
 * Carries an HTTP request through either of its two lives: built and sent by a client, or read
 * from a stream and split into its parts on a server. The sending path is with(), the setters,
 * then execute(), which parses the URL, prepares the stream and packs the first line and headers
 * through IEntity. The receiving path is parseFirstLine(), parsedHeader(), parseContentLength()
 * and parsed(), which rebuilds a full URL from the target and "Host". Both paths meet in
 * parseUrl(), and action_ tells them apart. A request owns its response and its neighbours in the
 * resume chain, and it disposes of its stream. Handlers may delete the request, so code that goes
 * on after running one first asks a Life guard.
 */
#include "http/Request.h"

#include <strings.h>

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/util.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "framework/Util.h"
#include "framework/logger.h"
#include "http/IStream.h"
#include "http/Response.h"

namespace p2p {
namespace http {

using namespace std::string_view_literals;

namespace {

// Finds a CR, LF or NUL. Other low bytes, such as a tab (9), only cause the slower look at their
// word and are not reported.
bool hasControlByte(const std::string& s) {
  // All three lie below 14: eight bytes a step are tested for any such byte
  // at once, and only a word that has one is looked at byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t i = 0, n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Taking 14 from a byte below 14 borrows into its top bit, and ~w drops the bytes whose top
    // bit was set before. A '\n' (10) gives 10 - 14 = 0xFC, so its top bit stays; an 'a' (97)
    // gives 83 and leaves nothing. A borrow can mark a neighbouring byte too, which is why the
    // exact comparison follows.
    if (((w - kOnes * 14) & ~w & kHigh) == 0) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (p[k] == '\r' || p[k] == '\n' || p[k] == '\0') return true;
  }
  // The last zero to seven bytes do not fill a word and are compared singly.
  for (; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return true;
  return false;
}

// Splits at a comma followed by a space, and at nothing else. "a, b" gives two pieces, "a,b" gives
// one, and an empty string gives one empty piece, so the result is never empty.
std::vector<std::string> splitComma(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = v.find(", ", start);
    if (p == std::string::npos) {
      out.push_back(v.substr(start));
      return out;
    }
    out.push_back(v.substr(start, p - start));
    start = p + 2;
  }
}

// inet_pton's IPv4 form (four decimal octets up to 255, no leading zero),
// without its call and family dispatch for every request.
bool dottedQuad(const char* s, in_addr* out) {
  unsigned char quad[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *s++ != '.') return false;
    const char* first = s;
    unsigned v = 0;
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + static_cast<unsigned>(*s++ - '0');
      // Tested after each digit, so v cannot overflow however long the run of digits is.
      if (v > 255 || s - first > 3) return false;
    }
    // An octet needs at least one digit: "0" passes, while "01" and the gap in "1..2" do not.
    if (s == first || (s - first > 1 && *first == '0')) return false;
    quad[i] = static_cast<unsigned char>(v);
  }
  if (*s) return false;
  // The octets are stored in the order they are written, which already is network byte order.
  std::memcpy(out, quad, 4);
  return true;
}

// The views point into the URL handed to plainUrl() and own nothing, so they must be copied before
// that string changes. A port of -1 means that none was given.
struct UrlParts {
  std::string_view scheme, host, path, query;
  int port = -1;
};

// A lookup table built at compile time, so testing a host byte costs one load instead of a chain
// of comparisons.
struct HostBytes {
  bool plain[256] = {};
  constexpr HostBytes() {
    for (int c = 0; c < 256; ++c)
      plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_' || c == '~';
  }
};
constexpr HostBytes kHostBytes;

// The cast matters: where char is signed, a byte above 127 would otherwise be a negative index.
bool plainHostByte(char c) { return kHostBytes.plain[static_cast<unsigned char>(c)]; }

// http(s)://host[:port][/path][?query] with a plain host and no fragment:
// what a request line and its "Host" give nearly always, split here the way
// the URI parser would. Anything else (false) goes to that parser.
bool plainUrl(std::string_view url, UrlParts& u) {
  size_t at;
  if (url.compare(0, 7, "http://") == 0)
    at = 7;
  else if (url.compare(0, 8, "https://") == 0)
    at = 8;
  else
    return false;
  if (url.find('#', at) != std::string_view::npos) return false;
  u.scheme = url.substr(0, at - 3);
  size_t end = at;
  while (end < url.size() && url[end] != '/' && url[end] != '?') ++end;
  size_t h = at;
  while (h < end && plainHostByte(url[h])) ++h;
  // An empty host ends here, and so does a bracketed IPv6 literal, since '[' is not a plain host
  // byte.
  if (h == at) return false;
  u.host = url.substr(at, h - at);
  u.port = -1;
  if (h < end) {
    // At most five digits are let through, so port reaches 99999 at worst and cannot overflow
    // before the range check. A user name before '@' also fails here or at the digit test.
    if (url[h] != ':' || end - h - 1 > 5) return false;
    int port = 0;
    for (size_t i = h + 1; i < end; ++i) {
      if (url[i] < '0' || url[i] > '9') return false;
      port = port * 10 + (url[i] - '0');
    }
    if (port > 65535) return false;
    // "host:" without digits is accepted and leaves the port at -1, as if no colon were there.
    if (end > h + 1) u.port = port;
  }
  size_t q = url.find('?', end);
  if (q == std::string_view::npos) {
    u.path = url.substr(end);
    u.query = std::string_view();
  } else {
    u.path = url.substr(end, q - end);
    u.query = url.substr(q + 1);
  }
  return true;
}

}  // namespace

Request::Request() { P2P_OBJECT_INIT(Request); }

Request::~Request() { Request::destroy(); }

// Makes the request a client one (action_ 1) and gives it a response, keeping one that is already
// there. Headers set earlier survive, except the three defaults, which are overwritten.
int Request::init() {
  base_ = engine();
  if (headers_.empty()) {
    // A copy of a finished tree: no search, no rebalancing, no strlen.
    static const Headers kDefaults = {{"Accept", "*/*"}, {"Connection", "Keep-Alive"}, {"User-Agent", "ombo/1.0.0"}};
    headers_ = kDefaults;
  } else {
    headers_["Connection"] = "Keep-Alive";
    headers_["Accept"] = "*/*";
    headers_["User-Agent"] = "ombo/1.0.0";
  }
  nparsed_ = kUnbounded;
  action_ = 1;
  if (!response_) {
    response_ = Response::create();
    response_->setRequest(this);
  }
  return 0;
}

// Each pointer is cleared before what it points to is let go, because deleting a neighbour runs
// this same method there: with its link back still set, it would delete this request again. For
// the same reason a second call finds nothing left to do.
int Request::destroy() {
  if (IStream* s = carrier_) {
    carrier_ = nullptr;
    stream_ = nullptr;
    // The stream may outlive this call, as dispose() waits for operations running on it. It must
    // therefore forget both messages first, and the response must drop its own pointers to the
    // stream.
    if (s->request() == this) s->forgetRequest();
    if (response_ && s->response() == response_) s->forgetResponse();
    if (response_ && response_->carrier() == s) {
      response_->setCarrier(nullptr);
      response_->setStream(nullptr);
    }
    s->dispose();
  }
  if (Request* n = next_) {
    next_ = nullptr;
    n->prev_ = nullptr;
    delete n;
  }
  if (Request* p = prev_) {
    prev_ = nullptr;
    p->next_ = nullptr;
    delete p;
  }
  if (Response* r = response_) {
    response_ = nullptr;
    r->setRequest(nullptr);
    delete r;
  }
  return 0;
}

// Gives a client request that is joined to its response and to a new stream. An unknown transport
// gives null where assertions are compiled out.
Request* Request::with(const char* transport) {
  IStream* s = IStream::with(transport ? transport : "");
  assert(s && "unknown transport");
  if (!s) return nullptr;
  Request* req = Request::create();
  s->setRole(ROLE_CLIENT);
  s->setRequest(req);
  s->setResponse(req->response());
  return req;
}

// Handlers are removed from the response and, through next_, from every later request of the
// resume chain; earlier ones keep theirs.
Request* Request::off(const char* name) {
  Observable::off(name);
  if (response_) response_->off(name);
  if (next_) next_->off(name);
  return this;
}

Request* Request::offAll() {
  Observable::offAll();
  if (response_) response_->offAll();
  if (next_) next_->offAll();
  return this;
}

void Request::error(int code, const std::string& text) {
  indexed_ = false;  // an error handler may change the headers
  P2P_WARN("[HTTP]Http Request Error: %s %s %s", errorText(code), text.c_str(), redact(url_).c_str());
  // The first error wins: later ones are logged but change neither code nor text and raise no
  // second "error" event. The code is stored before the event, so an error raised inside a handler
  // stops here too.
  if (errcode_ != 0) return;
  errcode_ = code;
  errmsg_ = text;
  trigger("error");
}

// This and the setters below hand the work to IEntity and narrow the return type, so that calls
// can be chained on a Request.
Request* Request::setHeader(const std::string& name, const std::string& value) {
  IEntity::setHeader(name, value);
  return this;
}

Request* Request::setHeaders(const Headers& headers) {
  IEntity::setHeaders(headers);
  return this;
}

Request* Request::setBody(evbuffer* body) {
  IEntity::setBody(body);
  return this;
}

Request* Request::setBody(const std::string& body) {
  IEntity::setBody(body);
  return this;
}

Request* Request::setBody(const void* data, size_t len) {
  IEntity::setBody(data, len);
  return this;
}

// Only a request with action_ 0 can answer true. Before HTTP/1.1 the answer is true whatever the
// headers say.
bool Request::closesConnection() const {
  if (action_ != 0) return false;
  if (version_.major < 1 || (version_.major == 1 && version_.minor < 1)) return true;
  auto it = headers_.find("Connection"sv);
  if (it == headers_.end()) return false;
  // A list of tokens, such as "close, TE".
  const std::string& v = it->second;
  size_t from = 0;
  // Each comma-separated token is trimmed and compared whole, without regard to case: "close, TE"
  // matches at its first token, while "closed" does not match. The loop ends because from moves
  // past v.size() after the last token.
  while (from <= v.size()) {
    size_t end = v.find(',', from);
    if (end == std::string::npos) end = v.size();
    size_t b = from, e = end;
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    if (e - b == 5 && strncasecmp(v.data() + b, "close", 5) == 0) return true;
    from = end + 1;
  }
  return false;
}

Request* Request::serveContent(Transfer_e t) {
  IEntity::serveContent(t);
  return this;
}

Request* Request::setUrl(const std::string& url) {
  url_ = url;
  return this;
}

Request* Request::setMethod(int method) {
  method_ = method;
  return this;
}

Request* Request::setOption(uint8_t option) {
  option_ = option;
  return this;
}

Request* Request::setMaxResumeTimes(uint8_t n) {
  maxResumeTimes_ = n;
  return this;
}

Request* Request::setTimeout(const timeval& tv) {
  // The time limits are kept by the response, so without one this call and setTtfbout() do
  // nothing.
  if (response_) response_->setTimeout(tv);
  return this;
}

Request* Request::setTtfbout(const timeval& tv) {
  if (response_) response_->setTtfbout(tv);
  return this;
}

Request* Request::setAuth(function<void(Request*)> auth) {
  auth_ = auth;
  return this;
}

// With keep set, only the header changes and range_ stays as it was. An invalid range changes
// neither.
Request* Request::range(const Range& r, bool keep) {
  if (!r.isValid()) {
    P2P_WARN("range assert: %s-%s", std::to_string(r.from).c_str(), std::to_string(r.to).c_str());
    return this;
  }
  if (!keep) range_ = r;
  setHeader("Range", r.toString());
  return this;
}

int Request::parseFirstLine(char* line, size_t len) {
  while (len > 0 && line[len - 1] == ' ') --len;
  std::string_view text(line, len);
  // Trailing spaces are already gone, so "GET / HTTP/1.1", which is exactly 14 characters, just
  // passes.
  if (len < 14) {
    error(3, "error first line len");
    return 1;
  }
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) {
    error(3, "error http method");
    return 1;
  }
  std::string_view token = text.substr(0, sp);
  std::string_view rest = text.substr(sp + 1);
  // The version is taken from after the last space, so spaces inside the target stay part of it. A
  // position of 0 would mean an empty target.
  size_t last = rest.rfind(' ');
  if (last == std::string_view::npos || last == 0) {
    error(3, "error http version");
    return 1;
  }
  std::string_view target = rest.substr(0, last);
  std::string version(rest.substr(last + 1));
  static constexpr struct {
    std::string_view name;
    int code;
  } kMethods[] = {{"GET", METHOD_GET},       {"PUT", METHOD_PUT},         {"POST", METHOD_POST},
                  {"HEAD", METHOD_HEAD},     {"PATCH", METHOD_PATCH},     {"TRACE", METHOD_TRACE},
                  {"DELETE", METHOD_DELETE}, {"OPTIONS", METHOD_OPTIONS}, {"CONNECT", METHOD_CONNECT}};
  method_ = METHOD_UNKNOWN;
  // The token names the first method it begins (a NUL in it matches none).
  for (const auto& m : kMethods) {
    if (token.size() <= m.name.size() && std::memcmp(m.name.data(), token.data(), token.size()) == 0) {
      method_ = m.code;
      break;
    }
  }
  // An unknown method is only logged, and parsing goes on with METHOD_UNKNOWN.
  if (method_ == METHOD_UNKNOWN)
    P2P_LOG_IF("http", debug, "[HTTP]bad method %s on request %p with %s", std::string(token).c_str(),
               static_cast<void*>(this), redact(std::string(text)).c_str());
  if (version_.parseForm(version) != 0) {
    error(3, "unsupport http version");
    return 1;
  }
  // Until parsed() runs, path_ holds the target as received, query included, or even a whole URL
  // when the request came by way of a proxy.
  path_.assign(target.data(), target.size());
  if ((target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0) && carrier_)
    carrier_->setProxied(true);
  if (method_ == METHOD_CONNECT) {
    error(3, "method can not be connect");
    return 1;
  }
  return 0;
}

// A single range goes to range_. A value such as "bytes=0-1, 5-9" goes to multiRanges_ instead,
// each piece parsed with its index, and that list being filled is what isMultiRange() reports.
void Request::parsedHeader(const std::string& name, const std::string& value) {
  if (name.size() != 5 || strcasecmp(name.c_str(), "Range") != 0) return;
  if (value.find(", ") == std::string::npos) {
    range_.reset();
    range_.parseFrom(value, 0);
    return;
  }
  std::vector<std::string> pieces = splitComma(value);
  if (pieces.size() == 1) {
    range_.reset();
    range_.parseFrom(value, 0);
    return;
  }
  multiRanges_.clear();
  for (size_t i = 0; i < pieces.size(); ++i) {
    Range r;
    r.parseFrom(pieces[i], static_cast<int>(i));
    multiRanges_.push_back(r);
  }
}

int Request::parseContentLength() {
  // The method codes are bit flags, so one mask tests for all three methods that may carry a body;
  // for the others any stated length is ignored.
  if (!(method_ & (METHOD_POST | METHOD_PUT | METHOD_PATCH))) {
    length_ = 0;
    transfer_ = TRANSFER_FIXED;
    return 0;
  }
  int r = IEntity::parseContentLength();
  if (r != 0) return r;
  // A request without a length has no body: it cannot be read to a close.
  if (transfer_ == TRANSFER_CLOSE) {
    transfer_ = TRANSFER_FIXED;
    length_ = 0;
  }
  auto ct = findHeader(kContentType, "Content-Type"sv);
  std::string_view type = ct == headers_.end() ? std::string_view() : std::string_view(ct->second);
  bool whole = type == "application/x-www-form-urlencoded" || type == "text/xml" || type == "application/json" ||
               type == "multipart/form-data";
  // From a peer's channel or another host, a request goes to its route at
  // its head, whatever the type: held whole first, every channel or
  // connection a stranger opens could park the general bound.
  if (whole && carrier_ && (std::strcmp(protocol_, "wovp") == 0 || !isLoopbackRemote(carrier_->getRemote())))
    whole = false;
  nparsed_ = whole ? length_ : 0;
  P2P_LOG_IF("http", debug, "[HTTP]ndelivered_:%d nparsed_:%d", static_cast<int>(ndelivered_),
             static_cast<int>(nparsed_));
  // A fixed length is known before the body arrives, so a body too big to be held is refused on
  // its announced size alone.
  if (whole && transfer_ == TRANSFER_FIXED && length_ > kMaxHeldBody) {
    error(6, "body too large");
    return 1;
  }
  return 0;
}

int Request::parsed() {
  if (didParsed_) return 1;
  bool proxied = carrier_ && carrier_->isProxied();
  if (proxied) {
    url_ = path_;
  } else {
    auto host = findHeader(kHost, "Host"sv);
    if (host == headers_.end()) {
      error(10, "Bad request");
      return 1;
    }
    url_.clear();
    url_.reserve(7 + host->second.size() + path_.size());
    url_.append("http://", 7).append(host->second).append(path_);
  }
  if (parseUrl() != 0) {
    error(7, "invalid url");
    return 1;
  }
  auto ct = length_ > 0 ? findHeader(kContentType, "Content-Type"sv) : headers_.end();
  if (ct != headers_.end() && ct->second == "application/x-www-form-urlencoded") {
    size_t n = heldBytes();
    // The body may lie in several chunks, and pullup makes it contiguous so it can be read as one
    // string. It returns null when there is nothing to give, which is parsed as empty text. Form
    // fields join the query's in params_.
    const char* p = reinterpret_cast<const char*>(evbuffer_pullup(body(), static_cast<ssize_t>(n)));
    parseQuery(std::string(p ? p : "", p ? n : 0), params_);
  }
  return IEntity::parsed();
}

// Fills scheme, host, port, path, query, params_ and dest_ from url_, and returns 0 on success. On
// failure some of them may already have changed.
int Request::parseUrl() {
  // A NUL would cut the text short at url_.c_str(), and a CR or LF would break up the first line
  // that packFirstLine() writes.
  if (hasControlByte(url_)) {
    P2P_WARN("[HTTP]url parse to uri fail:%s", redact(url_).c_str());
    return 1;
  }
  std::string q;
  int port;
  UrlParts parts;
  if (plainUrl(url_, parts)) {
    scheme_.assign(parts.scheme.data(), parts.scheme.size());
    host_.assign(parts.host.data(), parts.host.size());
    port = parts.port;
    if (parts.path.empty())
      path_ = "/";
    else
      path_.assign(parts.path.data(), parts.path.size());
    q.assign(parts.query.data(), parts.query.size());
  } else {
    // The flag makes libevent tolerate characters that the URI standard forbids, instead of
    // refusing the URL.
    evhttp_uri* uri = evhttp_uri_parse_with_flags(url_.c_str(), EVHTTP_URI_NONCONFORMANT);
    if (!uri) {
      P2P_WARN("[HTTP]url parse to uri fail:%s", redact(url_).c_str());
      return 1;
    }
    const char* scheme = evhttp_uri_get_scheme(uri);
    if (!scheme || (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
      P2P_WARN("[HTTP]scheme error:%s url:%s", scheme ? scheme : "null", redact(url_).c_str());
      evhttp_uri_free(uri);
      return 1;
    }
    const char* host = evhttp_uri_get_host(uri);
    if (!host || !*host) {
      P2P_WARN("[HTTP]url parse to uri fail:%s", redact(url_).c_str());
      evhttp_uri_free(uri);
      return 1;
    }
    scheme_ = scheme;
    host_ = host;
    port = evhttp_uri_get_port(uri);
    const char* path = evhttp_uri_get_path(uri);
    path_ = path && *path ? path : "/";
    const char* query = evhttp_uri_get_query(uri);
    q = query ? query : "";
    // The getters return pointers into uri, so everything needed has been copied into strings by
    // now.
    evhttp_uri_free(uri);
  }
  // A missing port (-1) and port 0 both fall back to the default of the scheme.
  port_ = port > 0 ? port : scheme_ == "https" ? 443 : 80;

  // Reset first, so that a host given by name leaves dest_ empty even if an earlier parse had set
  // it.
  dest_ = net::Address();
  std::string_view literal(host_);
  // An IPv6 host may come in brackets, which inet_pton does not take: "[::1]" becomes "::1".
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  bool ipLiteral = false;
  uint16_t netPort = htons(static_cast<uint16_t>(port_));
  in6_addr a6;
  in_addr a4;
  // No address text is this long; names without the separator of a form skip it.
  char text[64];
  if (literal.size() < sizeof text) {
    std::memcpy(text, literal.data(), literal.size());
    text[literal.size()] = '\0';
    if (literal.find(':') != std::string_view::npos && inet_pton(AF_INET6, text, &a6) == 1) {
      dest_ = net::Address::ipv6(a6.s6_addr, netPort);
      ipLiteral = true;
    } else if (literal.find('.') != std::string_view::npos && dottedQuad(text, &a4)) {
      dest_ = net::Address::ipv4(a4.s_addr, netPort);
      ipLiteral = true;
    }
  }

  bool proxied = carrier_ && carrier_->isProxied();
  bool vhost = ipLiteral || (host_.size() > 5 && host_.compare(host_.size() - 5, 5, ".ombo") == 0);
  if (action_ == 0 && !proxied && vhost) {
    if (path_ == "/") {
      host_ = "default";
    } else {
      size_t end = path_.find('/', 1);
      std::string_view seg = std::string_view(path_).substr(1, end == std::string::npos ? std::string::npos : end - 1);
      if (seg.find('.') != std::string_view::npos) {
        host_.assign(seg.data(), seg.size());
        if (end == std::string::npos)
          path_ = "/";
        else
          path_.erase(0, end);
        url_.clear();
        url_.reserve(scheme_.size() + 3 + host_.size() + path_.size() + 1 + q.size());
        url_.append(scheme_).append("://", 3).append(host_).append(path_);
        if (!q.empty()) url_.append(1, '?').append(q);
        rewritten_ = true;
      }
    }
  }
  // From here on host_ may include the port, as in "a.com:8080", and packHeaders() sends it that
  // way in "Host". A host taken from the path gets none.
  if (port_ != 80 && !rewritten_) host_.append(1, ':').append(std::to_string(port_));
  // The longest query accepted has 4095 bytes.
  if (q.size() >= 4096) return 1;
  query_ = std::move(q);
  parseQuery(query_, params_);
  return 0;
}

int Request::packFirstLine(evbuffer* buf) {
  // state_ 0 means nothing has been packed yet. Moving it to 11 keeps the line from being written
  // twice and tells packHeaders() that the headers come next.
  if (state_ != 0) return 0;
  std::string target = query_.empty() ? path_ : path_ + "?" + query_;
  if (method_ == METHOD_MSEARCH || method_ == METHOD_NOTIFY) target = path_ = "*";
  // Comes last because a proxy needs the full URL, whatever target was chosen above.
  if (carrier_ && carrier_->isProxied()) target = url_;
  const char* name = strHttpMethod(method_);
  std::string version = version_.toString();
  evbuffer_add_printf(buf, "%s %s %s\r\n", name ? name : "GET", target.c_str(), version.c_str());
  P2P_LOG_IF("http", debug, "[HTTP][%s][%d] >> %s %s %s", typeName(), id(), name ? name : "GET",
             redact(target).c_str(), version.c_str());
  state_ = 11;
  return 0;
}

int Request::packHeaders(evbuffer* buf) {
  if (state_ == 11) {
    // A "Host" set by the caller is kept. The auth function runs after it, just before packing, so
    // it sees the headers so far and can still add its own.
    if (!hasHeader("Host")) setHeader("Host", host_);
    if (auth_) auth_(this);
  }
  return IEntity::packHeaders(buf);
}

int Request::listen() {
  int r = IEntity::listen();
  // On the client side both timers of the response lead to timeout(). The error is copied first,
  // so handlers find it on the request as well. Capturing this relies on the request owning the
  // response.
  if (action_ == 1 && response_) {
    response_->on("timeout", [this](Response* resp) {
      errcode_ = resp->errcode();
      errmsg_ = resp->errmsg();
      timeout();
    });
    response_->on("ttfb_timeout", [this](Response* resp) {
      errcode_ = resp->errcode();
      errmsg_ = resp->errmsg();
      timeout();
    });
  }
  return r;
}

// Ends both messages and then the stream, and returns 1 in every case. Each step can run a handler
// that deletes the request, so no member is touched after a step until life has been asked.
int Request::failExecute(int code, const char* text) {
  Life life(this);
  IStream* s = carrier_;
  Response* resp = response_;
  error(code, text);
  if (life.dead_) return 1;
  if (resp) resp->error(code, text);
  if (life.dead_) return 1;
  close();
  if (life.dead_) return 1;
  if (resp) resp->complete();
  if (life.dead_) return 1;
  // The stream is disposed of only if it still is this request's carrier, as the steps before may
  // have detached it.
  if (s && carrier_ == s) s->dispose();
  return 1;
}

int Request::execute() {
  if (method_ == METHOD_UNKNOWN || !strHttpMethod(method_)) {
    P2P_WARN("unknown request method!");
    assert(!"unknown request method");
    return 1;
  }
  if (!carrier_) {
    P2P_WARN("Http request can't run without stream!");
    assert(!"request without stream");
    return 1;
  }
  // The URL is parsed before the stream is prepared, since this step is what fills in host, port
  // and dest_.
  if (url_.empty() || parseUrl() != 0) return failExecute(7, "invalid url");
  if (carrier_->prepare() != 0) return failExecute(13, "connection closed");
  launchTime_ = time::currentMilliSecond();
  Life life(this);
  make();
  // Sending may already have ended or deleted the request, and this still counts as a start, so
  // the result is 0.
  if (life.dead_ || finished_) return 0;
  // A POST or PUT stays open while body is still due: with length_ 100 and nwrote_ 40 the caller
  // goes on writing. Without a fixed length the end cannot be known here, so it stays open as
  // well.
  if ((method_ == METHOD_POST || method_ == METHOD_PUT) && (transfer_ != TRANSFER_FIXED || nwrote_ < length_))
    return 0;
  close();
  return 0;
}

int Request::get() {
  method_ = METHOD_GET;
  return execute();
}

int Request::post() {
  method_ = METHOD_POST;
  return execute();
}

// Either resumes on a new request or raises "timeout", then cancels the old stream.
void Request::timeout() {
  Response* resp = response_;
  bool may = resp && (resp->status() == 0 || resp->status() == 200 || resp->status() == 206) && !isMultiRange();
  ++resumeTimes_;
  // resumeTimes_ starts at 1 and is raised before this test, so the limit counts attempts, the
  // first included. With a limit of 3, the first timeout tests 2 <= 3 and resumes with a limit of
  // 2; the next tests 2 <= 2 and resumes with 1; the third tests 2 <= 1 and gives up.
  may = may && resumeTimes_ <= maxResumeTimes_;
  Range next = range_;
  if (may) {
    if (option_ & CONTINUE) {
      // Bytes still in the response's buffer count as received: from 100, with 40 delivered and 10
      // buffered, the new range starts at 150.
      next.from = range_.from + resp->ndelivered() + static_cast<int64_t>(evbuffer_get_length(resp->body()));
      // Nothing left to ask for (the peer may have ignored the range).
      if (!next.isValid()) may = false;
    } else {
      // Without CONTINUE the whole range is asked for again, so what is buffered would be a
      // duplicate.
      evbuffer_drain(resp->body(), evbuffer_get_length(resp->body()));
    }
  }
  IStream* s = carrier_ ? carrier_ : resp ? resp->carrier() : nullptr;
  Life life(this);
  if (may)
    resume(next);
  else
    trigger("timeout");
  if (life.dead_) return;
  // Looked up again because a handler may have changed the stream.
  s = carrier_ ? carrier_ : response_ ? response_->carrier() : nullptr;
  if (s && !s->isFinished()) s->cancel();
}

void Request::resume(const Range& next) {
  Request* nr = Request::with(carrier_ ? carrier_->protocol() : protocol_);
  if (!nr) return;
  Response* resp = response_;
  nr->setUrl(url_)->setOption(option_)->setMethod(method_)->setMaxResumeTimes(
      static_cast<uint8_t>(maxResumeTimes_ > 0 ? maxResumeTimes_ - 1 : 0));
  // Each attempt waits twice as long as the one before, so a limit of 5 seconds becomes 10.
  nr->setTimeout(resp->timeout() * 2.0)->setTtfbout(resp->ttfbout() * 2.0)->serveContent(transfer_);
  nr->auth_ = auth_;
  // Handlers and callback must be copied before offAll() below clears them. After that only the
  // new request reports to the caller, and cancelling the old stream stays silent.
  nr->events_ = events_;
  nr->response()->callback() = resp->callback();
  offAll();
  if (option_ & CONTINUE)
    P2P_TRACE("[HTTP]continue %d/%d times for %s, range=(%lld,%lld)", resumeTimes_, maxResumeTimes_,
              redact(url_).c_str(), static_cast<long long>(next.from), static_cast<long long>(next.to));
  nr->range(next, false);
  // Linked only once it runs: a failing execute must not reach back into this one.
  bool keep = nr->option() & KEEP;
  // A failed execute() has already deleted nr unless KEEP is set, so the option is read beforehand
  // and a kept one is deleted here.
  if (nr->execute() == 0)
    link(nr);
  else if (keep)
    delete nr;
}

int Request::cancel() {
  // After a resume only the last request of the chain is live, so the call is passed along to it.
  if (next_) return next_->cancel();
  P2P_LOG_IF("http", debug, "[HTTP]request:%p cancel", static_cast<void*>(this));
  // Handlers go first, so cancelling raises no event towards the caller. The result is 0 only when
  // there is no stream or it has finished.
  offAll();
  if (errcode_ == 2 || (response_ && response_->errcode() == 2)) return 1;
  IStream* s = carrier_ ? carrier_ : response_ ? response_->carrier() : nullptr;
  if (!s || s->isFinished()) return 0;
  s->cancel();
  return 1;
}

}  // namespace http
}  // namespace p2p
