#include "app_interface/http-proxy.h"

#include <event2/buffer.h>
#include <mbedtls/md5.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "app_interface/utils_cipher.h"
#include "framework/Util.h"
#include "http/Common.h"
#include "http/IStream.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"
#include "http/wovp/Connection.h"
#include "http/wovp/Stream.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/ExternalOption.h"
#include "net/Peer.h"
#include "net/module.h"

using p2p::http::IStream;
using p2p::http::Request;
using p2p::http::Response;

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The keys go after the query; a URL without one gets it started.
void appendKey(std::string& url, const char* key, const std::string& value) {
  // "/live" with two keys becomes "/live?a=1&b=2": the first call starts the query and the second
  // finds the '?'. Nothing is percent-encoded, so values must already be fit for a query.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += key;
  url += '=';
  url += value;
}

std::string redacted(const std::string& url) { return p2p::http::redact(url); }

// Ends a relay's answer as the device's ended. Cut short after the head went
// out, closed as usual it would read as whole (a chunked answer gets its
// terminator), so the client's connection is dropped instead and it can tell.
void endAnswer(const std::string& id, const char* what, Response* upstream, Response* out) {
  if (upstream->errcode() != 0 && out->state() >= 12) {
    PLOM_ERR(id, "%s http cut short after the head: the answer is aborted", what);
    out->cancel();
  } else {
    out->close();
  }
}

// The segment of the loopback URLs that routes a request to the device.
constexpr char kRouteKey[] = "app.ombo";

// What follows the routing segment in the path (the URL parser takes a first
// segment with a dot as the host, so it may be there): the device is named by
// the client's state, never by the request's host, query or absolute URL.
bool devicePath(Request* in, std::string* rest) {
  if (in->rewritten() && in->host() == kRouteKey) {
    *rest = in->path();
    return true;
  }
  const std::string& p = in->path();
  const size_t n = std::strlen(kRouteKey);
  if (p.size() < n + 1 || p[0] != '/' || p.compare(1, n, kRouteKey) != 0) return false;
  if (p.size() == n + 1) {
    *rest = "/";
    return true;
  }
  if (p[n + 1] != '/') return false;
  *rest = p.substr(n + 1);
  return true;
}

std::string deviceUrl(const std::string& remoteName, const std::string& rest, const std::string& query) {
  std::string url = "http://" + remoteName + ".ombo" + rest;
  if (!query.empty()) url += "?" + query;
  return url;
}

// The port a request came in on: the proxy's own, as the player dialled it.
int localPortOf(IStream* s) {
  auto* t = dynamic_cast<p2p::http::tcp::Stream*>(s);
  if (t && t->connection() && t->connection()->sockfd() >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(t->connection()->sockfd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
  }
  return p2p::http::tcp::listening;
}

// A page in a browser on the phone reaches the loopback too, directly or
// through a name of its own rebound to 127.0.0.1: it sends an Origin, or a
// Host other than the loopback's with our port. Players send neither (some
// leave the port out, which no browser does for a port other than 80).
// Empty when the request is a player's, else why not.
std::string webPageSign(Request* in, IStream* s) {
  if (in->hasHeader("Origin")) return "Origin header";
  if (!in->hasHeader("Host")) return std::string();
  std::string host = in->header("Host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool portOk = true;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    char* end = nullptr;
    const long v = std::strtol(digits.c_str(), &end, 10);
    portOk = !digits.empty() && end && *end == '\0' && v == localPortOf(s);
    host.erase(colon);
  }
  if (portOk && (host == "127.0.0.1" || host == "localhost")) return std::string();
  std::string shown = in->header("Host").substr(0, 64);
  for (char& c : shown)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return "Host " + shown;
}

// A relay that cannot go on answers at once, so no player waits for nothing.
void refuse(Response* out, int status) {
  out->setStatus(status);
  out->setHeader("Content-Length", "0");
}

// When `out` has no status yet it takes the upstream head.
void copyHead(Response* upResp, Response* out) {
  // Status 0 means no head has been chosen yet. The chunk, success and failure handlers may all
  // come through here, so the first one copies the head; a status the relay set itself beforehand
  // stays, and then the upstream's headers are not taken.
  if (out->status() != 0) return;
  out->setStatus(upResp->status());
  out->setHeaders(upResp->headers());
  out->serveContent(upResp->transfer());
}

// The peer connection under an upstream request that runs over wovp.
p2p::http::IStream* upstreamOf(Request* up) { return up->carrier() ? up->carrier() : up->stream(); }

// Null when the upstream runs over another transport, such as plain tcp; peerConnectionOf()
// accepts that null and passes it on.
p2p::http::wovp::Stream* wovpStreamOf(Request* up) { return dynamic_cast<p2p::http::wovp::Stream*>(upstreamOf(up)); }

// The player's output that stops the upstream, and where it starts it again:
// a player slower than the device holds the device back instead of piling the
// stream up here. Over wovp a paused channel may hold every other channel of
// its connection, for as long as the player takes to drain the gap: it is
// kept narrow so that a player that reads holds them only briefly.
constexpr size_t kPlayerLowMark = (2u << 20) - (128u << 10);
constexpr size_t kPlayerHighMark = 2u << 20;

p2p::net::Connection* peerConnectionOf(p2p::http::wovp::Stream* ws) {
  return ws && ws->connection() ? ws->connection()->netConn() : nullptr;
}

// Per-relay state that the handlers share.
struct Relay {
  // `cipherOn` with a null `cipher` marks a failed init, which is different from a stream that
  // needs no deciphering, where both stay unset.
  utils_stream_cipher_t* cipher = nullptr;
  bool cipherOn = false;
  // The rewritten URL with this relay's own "req_id". The closing report reads the id from here,
  // because a later GET may have overwritten the shared one in `f_`.
  std::string url;
  std::chrono::steady_clock::time_point lastBeat{};
  // The stream keeps the heartbeat quiet; telling it once per 100 ms is enough
  // (each time looks the client up under the clients' lock).
  bool beatDue() {
    const auto now = std::chrono::steady_clock::now();
    // With chunks at 0, 40 and 110 ms after a first beat at 0, the one at 40 is dropped without
    // moving `lastBeat`, and the one at 110 beats again.
    if (now - lastBeat < std::chrono::milliseconds(100)) return false;
    lastBeat = now;
    return true;
  }
  // The handlers share the relay through a shared_ptr, so this runs when the last of them is
  // dropped and catches endings that did not stop the cipher themselves.
  ~Relay() { stopCipher(); }
  // Clearing the pointer lets the end of the relay, the player's error and the destructor each
  // call this without stopping one cipher twice.
  void stopCipher() {
    if (cipher) utils_stream_cipher_stop(cipher);
    cipher = nullptr;
  }
};

// Deciphers `buf` where its pieces lie (CTR keeps the length), without
// gathering them into one first. A piece may be a reference into the chain it
// arrived in: those bytes are consumed there, so nobody else reads them.
// 0 or the cipher's error.
int decipherInPlace(utils_stream_cipher_t* cipher, evbuffer* buf) {
  // Up to 16 pieces are looked at per round; a longer chain takes more rounds, with `at` moved
  // forward between them.
  evbuffer_iovec piece[16];
  evbuffer_ptr at;
  if (evbuffer_ptr_set(buf, &at, 0, EVBUFFER_PTR_SET) != 0) return -1;
  const size_t n = evbuffer_get_length(buf);
  size_t done = 0;
  while (done < n) {
    // The result is the number of pieces the range needs, not the number filled in, so it can
    // exceed 16. That is why the loop below also stops at 16.
    const int k = evbuffer_peek(buf, static_cast<ev_ssize_t>(n - done), &at, piece, 16);
    if (k <= 0) return -1;
    for (int i = 0; i < k && i < 16 && done < n; ++i) {
      // The last piece can reach past the length asked for; the cut keeps the key stream from
      // advancing over bytes that are not part of this body.
      const size_t len = std::min(piece[i].iov_len, n - done);
      if (len == 0) continue;
      uint8_t* p = static_cast<uint8_t*>(piece[i].iov_base);
      // Input and output are the same memory. The cipher carries its position from call to call,
      // so pieces must go in chain order and each byte exactly once; on an error the earlier
      // pieces are already deciphered.
      if (int rc = utils_stream_cipher_update(cipher, len, p, p)) return rc;
      done += len;
    }
    // The position is set again from the buffer's start. With 20 pieces of 1000 bytes the first
    // round ends at `done` = 16000, and the second starts there and handles the last 4.
    if (done < n && evbuffer_ptr_set(buf, &at, done, EVBUFFER_PTR_SET) != 0) return -1;
  }
  return 0;
}

void writeEach(evbuffer* buf, FILE* file) {
  // The first peek only counts the pieces and the second fills a vector of that size. Nothing is
  // drained, so the same bytes can still go to the player after they are recorded.
  const int k = evbuffer_peek(buf, -1, nullptr, nullptr, 0);
  if (k <= 0) return;
  std::vector<evbuffer_iovec> v(static_cast<size_t>(k));
  evbuffer_peek(buf, -1, nullptr, v.data(), k);
  for (const evbuffer_iovec& e : v) fwrite(e.iov_base, 1, e.iov_len, file);
}

}  // namespace

// Hex of the MD5 over "productId/deviceName": 16 digest bytes become 32 characters. The same pair
// gives the same text each time, so both relays can build it afresh from their snapshot.
std::string proxySignature(const std::string& productId, const std::string& deviceName) {
  std::string text = productId + "/" + deviceName;
  unsigned char digest[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return p2p::conv::toHex(digest, sizeof(digest));
}

ProxyServer::ProxyServer() { P2P_OBJECT_INIT(ProxyServer); }

// Harmless after an explicit destroy(), which leaves `requests_` empty. The class is named because
// a destructor does not dispatch to a derived override.
ProxyServer::~ProxyServer() { ProxyServer::destroy(); }

int ProxyServer::init() {
  name_ = p2p::http::srvname::master();
  if (name_.empty()) name_ = kProxyServerName;
  return 0;
}

int ProxyServer::destroy() {
  // The pairs are moved out first, so a handler that still runs while the streams close finds no
  // entry and returns. The clear() puts the moved-from map into a known state.
  auto inflight = std::move(requests_);
  requests_.clear();
  for (auto& e : inflight) {
    Request* in = e.first;
    Request* up = e.second;
    if (up && !up->finished()) {
      // Handlers come off before the close: they capture `this` and the paired request, and must
      // not run against a relay that is being taken down.
      up->offAll();
      up->close();
    }
    if (in) {
      in->offAll();
      if (Response* out = in->response()) {
        out->offAll();
        out->close();
      }
    }
  }
  voiceResp_ = nullptr;
  return 0;
}

int ProxyServer::handle(Request* req, Response* resp) {
  Server::handle(req, resp);
  // Answered before its body ended (refused, or no route): the rest of the
  // body is of no use and is dropped as it comes instead of piling up.
  if (!req->finished() && resp->finished())
    req->on("chunk", [](Request* r) { evbuffer_drain(r->body(), evbuffer_get_length(r->body())); });
  return 0;
}

// GETs under any path reach onGet(), which itself answers 404 to those that do not name
// "app.ombo". The handlers capture a bare `this`, so the routes must not be served once the server
// is gone.
void ProxyServer::prepare() {
  Server::prepare();
  get(p2p::http::PrefixMatch("/"), [this](Request* in, Response* out) { onGet(in, out); });
  post(p2p::http::EqualMatch("/feedback"), [this](Request* in, Response* out) { onFeedback(in, out); });
  post(p2p::http::PrefixMatch(std::string("/") + kProxyVirtualHost + "/"),
       [this](Request* in, Response* out) { onUpload(in, out); });
}

// "x?a=1&b&c=2=3" gives a→"1", b→"b" and c→"2=3": an item without '=' is its own value, and only
// the first '=' splits. A repeated key keeps its last value. Nothing is percent-decoded, and a
// text without '?' is read as parameters from its start.
std::map<std::string, std::string> ProxyServer::getParams(const std::string& url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  std::string rest = q == std::string::npos ? url : url.substr(q + 1);
  auto item = [&out](const std::string& it) {
    size_t eq = it.find('=');
    if (eq == std::string::npos)
      out[it] = it;
    else
      out[it.substr(0, eq)] = it.substr(eq + 1);
  };
  size_t amp;
  while ((amp = rest.find('&')) != std::string::npos) {
    item(rest.substr(0, amp));
    rest.erase(0, amp + 1);
  }
  // The last item has no '&' after it, so the loop leaves it here. An empty query ends up as one
  // entry with an empty key.
  item(rest);
  return out;
}

// ---- guarded fields ----

ProxyServer::Fields ProxyServer::snapshot() const {
  // One lock for the whole copy gives a relay fields that belong together, and lets callbacks run
  // later without the lock. `mu_` is not recursive, so this must not be called while it is held.
  std::lock_guard<std::mutex> g(mu_);
  return f_;
}

void ProxyServer::setClientId(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  f_.id = id;
}
// Returned by value, as in the other getters: a reference would be read after the lock is
// released.
std::string ProxyServer::clientId() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.id;
}
void ProxyServer::setRemoteName(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  f_.remoteName = name;
}
std::string ProxyServer::remoteName() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.remoteName;
}
void ProxyServer::setLocalName(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  f_.localName = name;
}
std::string ProxyServer::localName() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.localName;
}
// Both names change under one lock, so a signature never mixes a new product id with an old device
// name.
void ProxyServer::setProductDevice(const std::string& productId, const std::string& deviceName) {
  std::lock_guard<std::mutex> g(mu_);
  f_.productId = productId;
  f_.deviceName = deviceName;
}
void ProxyServer::setPlomInfo(const std::string& info) {
  std::lock_guard<std::mutex> g(mu_);
  f_.plomInfo = info;
}
// The relay writes to the file while holding `mu_`. Once a call with null has returned, no write
// is under way and none will start, so the caller, who owns the file, can then close it.
void ProxyServer::setFile(FILE* file) {
  std::lock_guard<std::mutex> g(mu_);
  f_.file = file;
}
std::string ProxyServer::reqId() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.reqId;
}
std::string ProxyServer::voiceReqId() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.voiceReqId;
}
std::string ProxyServer::action() const {
  std::lock_guard<std::mutex> g(mu_);
  return f_.action;
}
void ProxyServer::setBusAddr(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  f_.busAddr = addr;
}

// ---- shared relay steps ----

bool ProxyServer::fromLoopback(Request* in, Response* out) {
  IStream* s = in->carrier() ? in->carrier() : in->stream();
  std::string remote = s ? s->getRemote() : std::string();
  const bool tcp = s && std::strcmp(s->protocol(), "tcp") == 0;
  if (tcp && p2p::http::isLoopbackRemote(remote)) {
    const std::string sign = webPageSign(in, s);
    if (sign.empty()) return true;
    PLOM_WRN(clientId(), "relay refused for a web page (%s)", sign.c_str());
  } else {
    // Over wovp the remote is the device's peer name.
    PLOM_WRN(clientId(), "relay refused for %s", tcp ? remote.c_str() : plomRedacted(remote).c_str());
  }
  out->setStatus(403);
  out->setHeader("Content-Length", "0");
  return false;
}

// The device URL's host always ends in ".ombo": the relays go over the peer transport.
const char* ProxyServer::transportFor(const Request*) const { return peerTransport_.c_str(); }

// Host is left out because the upstream URL names a different one, and Range because the callers
// hand it over through range().
void ProxyServer::copyHeaders(Request* in, Request* up, const std::string& localName) {
  for (const auto& h : in->headers()) {
    // Header names are case-insensitive: a raw "host:" must not reach the device.
    const char* n = h.first.c_str();
    if (!strcasecmp(n, "Host") || !strcasecmp(n, "Range") || !strcasecmp(n, "X-Forwarded-For")) continue;
    up->setHeader(h.first, h.second);
  }
  auto xff = in->headers().find("X-Forwarded-For");
  // An existing chain "a" with local name "b" becomes "a,b"; without one the header is just "b".
  up->setHeader("X-Forwarded-For", xff == in->headers().end() ? localName : xff->second + "," + localName);
}

// ---- stream relay ----

void ProxyServer::onGet(Request* in, Response* out) {
  if (!fromLoopback(in, out)) return;
  const Fields f = snapshot();
  const std::string& id = f.id;
  if (f.remoteName.empty()) {
    PLOM_ERR(id, "proxy_server_get error:invalid plominfo parameter");
    return refuse(out, 503);
  }
  if (f.localName.empty()) {
    PLOM_ERR(id, "proxy_server_get error:invalid localappname parameter");
    return refuse(out, 503);
  }
  if (!startsWith(f.remoteName, "local_") && !p2p::net::Peer::isValidName(f.remoteName)) {
    PLOM_ERR(id, "proxy_server_get plominfo is invalid");
    return refuse(out, 503);
  }
  PLOM_INF(id, "req_url=%s remote_plom_info=%s", redacted(in->url()).c_str(), plomRedacted(f.remoteName).c_str());
  std::string rest;
  if (!devicePath(in, &rest)) return refuse(out, 404);
  std::string url = deviceUrl(f.remoteName, rest, in->query());

  auto relay = std::make_shared<Relay>();
  // By the query's keys, not by substrings: "?tag=my_token" names no token.
  std::map<std::string, std::string> keys = getParams(url);
  auto crypto = keys.find("_crypto");
  if (crypto != keys.end() && crypto->second == "off") {
    PLOM_WRN(id, "get stream cipher is off");
  } else if (keys.count("_token")) {
    PLOM_DBG(id, "cipher already handled");
  } else {
    relay->cipherOn = true;
    std::string token = std::to_string(p2p::time::currentMilliSecond());
    appendKey(url, "_token", token);
    relay->cipher = utils_stream_cipher_init(f.remoteName.c_str(), token.c_str());
    if (relay->cipher) {
      PLOM_INF(id, "get stream cipher init done");
    } else {
      PLOM_ERR(id, "get stream cipher init error");
      out->setStatus(500);
    }
  }
  std::string reqId = p2p::util::genGUID();
  appendKey(url, "_peername", f.localName);
  appendKey(url, "_sig", proxySignature(f.productId, f.deviceName));
  appendKey(url, "req_id", reqId);
  std::string action = getParams(url)["action"];
  {
    std::lock_guard<std::mutex> g(mu_);
    f_.reqId = reqId;
    f_.action = action;
  }
  relay->url = url;

  Request* up = Request::with(transportFor(in));
  if (!up) {
    PLOM_ERR(id, "no %s transport for the relay", transportFor(in));
    out->setStatus(502);
    out->setHeader("Content-Length", "0");
    return;
  }
  copyHeaders(in, up, f.localName);
  up->setUrl(url)->setOption(Request::CONTINUE)->setMethod(in->method());
  up->setBody(in->body());
  up->range(in->range(), false);
  up->serveContent(in->transfer());
  Response* upResp = up->response();

  // The upstream's pieces are deciphered where they lie, recorded and passed
  // on; a fixed-length answer's last piece comes as "success", not "chunk".
  auto relayBody = [this, out, relay](Response* r) {
    copyHead(r, out);
    evbuffer* body = r->body();
    const size_t n = evbuffer_get_length(body);
    if (n > 0) {
      if (relay->cipherOn) {
        const int rc = relay->cipher ? decipherInPlace(relay->cipher, body) : -1;
        if (rc != 0) {
          PLOM_ERR(this->clientId(), "get stream cipher update error: %d, len: %zu", rc, n);
          out->setStatus(500);
        }
      }
      std::lock_guard<std::mutex> g(mu_);
      if (f_.file) writeEach(body, f_.file);
    }
    out->write(body);
    evbuffer_drain(body, evbuffer_get_length(body));
  };
  upResp->on("chunk", [this, relay, relayBody](Response* r) {
    if (relay->beatDue()) resetHeartBeatTiming(this->clientId());
    relayBody(r);
  });
  upResp->on("success", relayBody);
  upResp->on("failure", [this, out](Response* r) {
    PLOM_ERR(this->clientId(), "Get http failure resp:%p errorcode:%d, msg:%s, status:%d", static_cast<void*>(r),
             r->errcode(), r->errmsg().c_str(), r->status());
    copyHead(r, out);
    out->write(r->body());
    evbuffer_drain(r->body(), evbuffer_get_length(r->body()));
  });
  upResp->on("error", [this, out](Response* r) {
    PLOM_ERR(this->clientId(), "Get http error resp:%p errorcode:%d msg:%s, status:%d", static_cast<void*>(r),
             r->errcode(), r->errmsg().c_str(), r->status());
    if (out->status() == 0) out->setStatus(500);
  });
  upResp->on("complete", [this, in, out, up, relay](Response* r) {
    const std::string rid = this->clientId();
    PLOM_DBG(rid, "Get http complete:%p errorcode:%d, msg:%s, status:%d, response_statue:%d", static_cast<void*>(r),
             r->errcode(), r->errmsg().c_str(), r->status(), out->status());
    std::string unique = getParams(relay->url)["req_id"];
    if (out->status() == 200)
      reportEvent(this->action(), "fail", unique, 200);
    else
      reportEvent(this->action(), "end", unique, 0);
    if (r->status() == 403)
      linkEvent_(rid.c_str(), PLOM_EVENT_REFUSE, kEventRefuse);
    else
      linkEvent_(rid.c_str(), PLOM_EVENT_END_STREAM, kEventEndStream);
    in->offAll();
    up->offAll();
    requests_.erase(in);
    relay->stopCipher();
    endAnswer(rid, "Get", r, out);
  });
  requests_[in] = up;
  in->on("complete", [up](Request*) { up->close(); });
  // The output's callback tells "writable" on every change at or below the
  // low mark: flowing, the mark is 0 (told once the output is empty, not per
  // piece); paused, it is raised to where the upstream resumes.
  out->setWatermark(0, kPlayerHighMark);
  auto flow = [this, in, up, out](bool go) {
    auto it = requests_.find(in);
    if (it == requests_.end() || it->second != up) return;
    p2p::http::IStream* s = upstreamOf(up);
    if (!s || s->isPaused() != go) return;
    if (go) {
      s->resume();
      out->setWatermark(0, kPlayerHighMark);
    } else {
      s->pause();
      out->setWatermark(kPlayerLowMark, kPlayerHighMark);
    }
  };
  out->on("unwritable", [flow](Response*) { flow(false); });
  out->on("writable", [flow](Response*) { flow(true); });
  out->on("error", [this, in, up, relay](Response* o) {
    auto it = requests_.find(in);
    if (it == requests_.end() || it->second != up) return;
    PLOM_ERR(this->clientId(), "Get http rsp error esp:%p errorcode:%d, msg:%s, status:%d", static_cast<void*>(o),
             o->errcode(), o->errmsg().c_str(), o->status());
    reportEvent(this->action(), "end", getParams(relay->url)["req_id"], 0);
    in->offAll();
    requests_.erase(it);
    up->cancel();
    relay->stopCipher();
  });

  if (up->execute() == 1) {
    requests_.erase(in);
    return;
  }
  if (!up->response()) {
    PLOM_INF(id, "ipc response is nil");
    return;
  }
  p2p::net::Connection* conn = peerConnectionOf(wovpStreamOf(up));
  if (!conn) {
    PLOM_INF(id, "get_stream_nettype connected_7_%p", static_cast<void*>(up->carrier()));
    return;
  }
  PLOM_INF(id, "get_stream_nettype connected_0_%d", conn->level());
  trackLevel(conn);
  conn->on("connected", [this](p2p::net::Connection* c) {
    PLOM_INF(this->clientId(), "get_stream_nettype connected_1_%d", c->level());
    trackLevel(c);
  }, conn);
  conn->on("contacted", [this](p2p::net::Connection* c) {
    PLOM_INF(this->clientId(), "get_stream_nettype contacted_2_%d", c->level());
    trackLevel(c);
  }, conn);
}

void ProxyServer::trackLevel(p2p::net::Connection* conn) {
  const int lv = conn->level();
  // No path yet reads as "not known", like a fresh proxy.
  level_.store(lv == p2p::net::Connection::kNoLevel ? 0 : lv);
  if (lv == 62 || lv == 63) setReportHandle(conn);
}

void ProxyServer::setReportHandle(p2p::net::Connection* conn) { reportPathStart(conn, action(), reqId()); }

void ProxyServer::reportPathStart(p2p::net::Connection* conn, const std::string& type, const std::string& uniqueId) {
  if (!sg_reportdata_handle.load() || !conn || !conn->curbus()) return;
  // The address must be stored before reportStart(), which takes its own snapshot and reports the
  // address found there. A connection without a current bus has no address, so no start is
  // reported for it.
  setBusAddr(conn->curbus()->addr().toString());
  reportStart(type.c_str(), uniqueId);
}

// ---- upload relay ----

void ProxyServer::onUpload(Request* in, Response* out) {
  if (!fromLoopback(in, out)) return;
  const Fields f = snapshot();
  const std::string& id = f.id;
  if (f.remoteName.empty()) {
    PLOM_ERR(id, "proxy_server_post error:invalid plominfo parameter");
    return refuse(out, 503);
  }
  if (!p2p::net::Peer::isValidName(f.remoteName)) {
    PLOM_ERR(id, "proxy_server_post plominfo is invalid");
    return refuse(out, 503);
  }
  std::string rest;
  if (!devicePath(in, &rest)) return refuse(out, 404);
  std::string url = deviceUrl(f.remoteName, rest, in->query());
  appendKey(url, "_peername", f.localName);
  appendKey(url, "_sig", proxySignature(f.productId, f.deviceName));
  const bool voice = url.find("voice?") != std::string::npos;
  const bool keepalive = url.find("keepalive") != std::string::npos;
  if (voice) {
    std::string vid = p2p::util::genGUID();
    appendKey(url, "req_id", vid);
    std::lock_guard<std::mutex> g(mu_);
    f_.voiceReqId = vid;
  }
  Request* up = Request::with(transportFor(in));
  if (!up) {
    PLOM_ERR(id, "no %s transport for the relay", transportFor(in));
    out->setStatus(502);
    out->setHeader("Content-Length", "0");
    return;
  }
  copyHeaders(in, up, f.localName);
  up->setUrl(url)->setOption(Request::CONTINUE)->setMethod(in->method());
  up->setBody(in->body());
  up->range(in->range(), false);
  up->serveContent(in->transfer());
  Response* upResp = up->response();
  auto upUrl = std::make_shared<std::string>(url);

  auto upFailed = [this](const std::string& rid) {
    linkEvent_(rid.c_str(), PLOM_EVENT_UPLOAD_FAILED, kEventUploadFailed);
    reportEvent(this->action(), "fail", this->reqId(), 1003);
  };
  upResp->on("chunk", [out](Response* r) {
    copyHead(r, out);
    out->write(r->body());
    evbuffer_drain(r->body(), evbuffer_get_length(r->body()));
  });
  upResp->on("success", [out](Response* r) {
    copyHead(r, out);
    out->write(r->body());
    evbuffer_drain(r->body(), evbuffer_get_length(r->body()));
  });
  upResp->on("failure", [this, out, upFailed](Response* r) {
    const std::string rid = this->clientId();
    PLOM_ERR(rid, "POST http failure resp:%p errorcode:%d, msg:%s, status:%d, response_statue:%d",
             static_cast<void*>(r), r->errcode(), r->errmsg().c_str(), r->status(), out->status());
    if (r->status() == 501)
      linkEvent_(rid.c_str(), PLOM_EVENT_NO_RETURN, kEventNoReturn);
    else if (r->status() == 403)
      linkEvent_(rid.c_str(), PLOM_EVENT_REFUSE, kEventRefuse);
    else if (out->errcode() != 2)
      upFailed(rid);
    copyHead(r, out);
    out->write(r->body());
    evbuffer_drain(r->body(), evbuffer_get_length(r->body()));
  });
  upResp->on("error", [this, out, keepalive, upFailed](Response* r) {
    const std::string rid = this->clientId();
    PLOM_ERR(rid, "POST http error resp:%p errorcode:%d, msgcode:%d, msg:%s,status:%d", static_cast<void*>(r),
             r->errcode(), r->errcode(), r->errmsg().c_str(), r->status());
    if (keepalive) {
      PLOM_DBG(rid, "url.find keepalives ");
      if (out->errcode() != 2) upFailed(rid);
    }
    if (out->status() == 0) out->setStatus(500);
  });
  upResp->on("complete", [this, in, out, up](Response* r) {
    RKLogMessageFunc("[DBG][%s][%d]:Post http complete\n", __func__, __LINE__);
    in->offAll();
    up->offAll();
    requests_.erase(in);
    if (voiceResp_ == r) voiceResp_ = nullptr;
    endAnswer(this->clientId(), "Post", r, out);
  });
  requests_[in] = up;
  if (voice) {
    PLOM_DBG(id, "url.find voice ");
    voiceBacklog_.store(0);
    voiceResp_ = upResp;
  }
  in->on("chunk", [up](Request* r) { up->write(r->body()); });
  in->on("complete", [this, up](Request* r) {
    voiceResp_ = nullptr;
    size_t n = evbuffer_get_length(r->body());
    if (n > 0) {
      RKLogMessageFunc("[INF][%s][%d]:post complete body len: %zd\n", __func__, __LINE__, static_cast<ssize_t>(n));
      up->write(r->body());
    }
    up->close();
  });
  out->on("error", [this, in, up, upUrl](Response* o) {
    auto it = requests_.find(in);
    if (it == requests_.end() || it->second != up) return;
    const std::string rid = this->clientId();
    if (voiceResp_) reportEvent("voice", "end", getParams(*upUrl)["req_id"], 0);
    voiceResp_ = nullptr;
    PLOM_ERR(rid, "POST http resp:%p errorcode:%d msg:%s, status:%d ", static_cast<void*>(o), o->errcode(),
             o->errmsg().c_str(), o->status());
    if (o->errcode() != 2) {
      linkEvent_(rid.c_str(), PLOM_EVENT_UPLOAD_FAILED, kEventUploadFailed);
      reportEvent(this->action(), "fail", this->reqId(), 1003);
    }
    in->offAll();
    requests_.erase(it);
    up->cancel();
  });
  // The incoming body may be complete already (a short command).
  const bool whole = in->finished();
  if (up->execute() == 1) {
    requests_.erase(in);
    in->offAll();
    if (voiceResp_ == upResp) voiceResp_ = nullptr;
    return;
  }
  if (!up->response()) {
    PLOM_INF(id, "post ipc response is nil");
    return;
  }
  if (voice) watchVoice(up);
  if (whole && requests_.count(in)) {
    in->offAll();
    voiceResp_ = nullptr;
    up->close();
  }
}

void ProxyServer::watchVoice(Request* up) {
  p2p::http::wovp::Stream* ws = wovpStreamOf(up);
  p2p::net::Connection* conn = peerConnectionOf(ws);
  // Without a peer connection nothing is published, and the backlog keeps its earlier value.
  if (!conn) return;
  reportPathStart(conn, "voice", voiceReqId());
  // The app asks for the backlog from its own threads: the proxy thread
  // publishes the send buffer's length as it changes.
  voiceBacklog_.store(0);
  // libevent calls this when the buffer's contents change. It gets a bare `this`, so the server
  // has to outlive the stream's send buffer.
  evbuffer_add_cb(ws->sendbuf(), [](evbuffer* buf, const evbuffer_cb_info*, void* arg) {
    static_cast<ProxyServer*>(arg)->voiceBacklog_.store(static_cast<int64_t>(evbuffer_get_length(buf)));
  }, this);
}

// ---- device feedback ----

feedback_reply_t recv_feedback(const char* id, unsigned char* data, size_t len) {
  (void)data;
  // Device data is the app's business: its length is logged, never its content.
  RKLogMessageFunc("[DBG]App recv feedback len: %zu\n", len);
  feedback_reply_t reply;
  reply.release = free_fn;
  // Loaded once, so the pointer that was tested is the one called, even if the app changes the
  // callback meanwhile.
  plom_device_data_handle_t cb = sg_device_data_handle.load();
  if (!cb) return reply;
  // The callback gives up ownership of the text: it must come from malloc, since free_fn()
  // releases it, and must end in a zero byte, since its length is measured with strlen.
  reply.text = cb(id, data, len);
  reply.len = reply.text ? std::strlen(reply.text) : 0;
  return reply;
}

void free_fn(unsigned char* data, size_t) { free(data); }

namespace {
constexpr size_t kFeedbackMax = ProxyServer::kFeedbackMax;

void tooLarge(Response* out) {
  out->setStatus(413);
  out->setHeader("Content-Length", "0");
  out->setHeader("Connection", "close");
}

// "ip" of an "ip:port" text, without IPv6 brackets or the IPv4-mapped prefix.
std::string hostOf(const std::string& remote) {
  std::string h = remote.substr(0, remote.rfind(':'));
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (startsWith(h, "::ffff:")) h.erase(0, 7);
  return h;
}
}  // namespace

bool ProxyServer::fromDevice(Request* in, const std::string& remoteName) const {
  IStream* s = in->carrier() ? in->carrier() : in->stream();
  // Until a remote name is set no sender can be matched, so feedback is refused.
  if (!s || remoteName.empty()) return false;
  const std::string remote = s->getRemote();
  // Over wovp the channel's peer is named; on the LAN only the device's IP may post.
  if (std::strcmp(s->protocol(), "wovp") == 0) return remote == remoteName;
  if (std::strcmp(s->protocol(), "tcp") != 0 || !startsWith(remoteName, "local_")) return false;
  std::string device = remoteName.substr(6);
  return hostOf(remote) == device.substr(0, device.rfind(':'));
}

void ProxyServer::onFeedback(Request* in, Response* out) {
  RKLogMessageFunc("[INF]POST feedback request: %p, resp: %p\n", static_cast<void*>(in), static_cast<void*>(out));
  const Fields f0 = snapshot();
  if (!fromDevice(in, f0.remoteName)) {
    IStream* s = in->carrier() ? in->carrier() : in->stream();
    PLOM_WRN(f0.id, "feedback refused for %s", s ? s->getRemote().c_str() : "");
    return refuse(out, 403);
  }
  // Feedback is a small JSON text: a body announced or grown past the bound
  // is answered 413 and its rest dropped as it comes, never held.
  if (in->transfer() == p2p::http::TRANSFER_FIXED && in->length() > static_cast<int64_t>(kFeedbackMax)) {
    RKLogMessageFunc("[WRN]POST feedback of %lld bytes refused: more than %zu\n", static_cast<long long>(in->length()),
                     kFeedbackMax);
    tooLarge(out);
    return;
  }
  auto refused = std::make_shared<bool>(false);
  in->on("chunk", [out, refused](Request* r) {
    evbuffer* body = r->body();
    const size_t n = evbuffer_get_length(body);
    if (!*refused && n > kFeedbackMax) {
      *refused = true;
      RKLogMessageFunc("[WRN]POST feedback refused at %zu bytes: more than %zu\n", n, kFeedbackMax);
      tooLarge(out);
      out->close();
    }
    if (*refused) evbuffer_drain(body, n);
  });
  std::string token;
  auto t = in->params().find("_token");
  if (t != in->params().end()) token = t->second;
  // The head waits for the decipher: its status depends on it.
  auto done = [this, out, token, refused](Request* r) {
    if (*refused) return;
    const Fields f = snapshot();
    evbuffer* body = r->body();
    size_t n = evbuffer_get_length(body);
    std::string cl = r->header("Content-Length");
    char* end = nullptr;
    unsigned long long announced = std::strtoull(cl.c_str(), &end, 10);
    if (cl.empty() || !end || *end != '\0') announced = 0;
    // "complete" follows a failure too: what came of a body cut short (the
    // device went away, the transport failed) never reaches the app. The
    // stream has failed the answer as well.
    if (r->errcode() != 0) {
      RKLogMessageFunc("[WRN]POST feedback cut short at %zu of %zu bytes (%s): dropped\n", n,
                       static_cast<size_t>(announced), r->errmsg().c_str());
      return;
    }
    if (n != announced)
      RKLogMessageFunc("[WRN]POST feedback data len: %zu != content len: %zu!\n", n, static_cast<size_t>(announced));
    else
      RKLogMessageFunc("[DBG]POST feedback data len: %zu\n", n);
    out->setHeader("Content-Type", "text/plain");
    out->serveContent(p2p::http::TRANSFER_CHUNKED);
    unsigned char* buf = n > 0 ? static_cast<unsigned char*>(malloc(n + 1)) : nullptr;
    if (n > 0 && !buf) {
      out->setStatus(500);
      out->close();
      return;
    }
    if (buf) {
      evbuffer_remove(body, buf, n);
      buf[n] = 0;
      int rc = utils_data_cipher_ot(buf, n, buf, f.remoteName.c_str(), token.c_str());
      if (rc != 0) {
        RKLogMessageFunc("[ERR]POST feedback data cipher error: %d\n", rc);
        free(buf);
        out->setStatus(500);
        out->close();
        return;
      }
    }
    out->setStatus(200);
    if (buf) {
      feedback_reply_t reply = recv_feedback(f.id.c_str(), buf, n);
      free(buf);
      if (reply.text && reply.len > 0) {
        RKLogMessageFunc("[DBG]POST feedback reply frame size %zu\n", reply.len);
        unsigned char* text = reinterpret_cast<unsigned char*>(reply.text);
        int rc2 = utils_data_cipher_ot(text, reply.len, text, f.remoteName.c_str(), token.c_str());
        if (rc2 != 0) {
          RKLogMessageFunc("[ERR]data cipher error: %d\n", rc2);
          out->setStatus(500);
        } else {
          out->write(text, reply.len);
        }
        reply.release(text, reply.len);
      } else {
        if (reply.text) reply.release(reinterpret_cast<unsigned char*>(reply.text), 0);
        RKLogMessageFunc("[DBG]null reply for command\n");
      }
    }
    out->close();
  };
  if (in->finished())
    done(in);
  else
    in->on("complete", done);
}

// ---- reports ----

void ProxyServer::reportStart(const char* type, const std::string& uniqueId) {
  plom_report_handle_t cb = sg_reportdata_handle.load();
  if (!cb) return;
  // The report's pointers lead into this copy and into `uniqueId`, so they hold only until the
  // callback returns. No lock is held during the callback, so it may call back into the proxy's
  // getters and setters.
  const Fields f = snapshot();
  data_report_t r{};
  r.report_type = type;
  r.status = "start";
  r.unique_id = uniqueId.c_str();
  r.app_peername = f.localName.c_str();
  r.device_info = f.plomInfo.c_str();
  r.app_connect_ip = f.busAddr.c_str();
  cb(f.id.c_str(), &r);
}

void ProxyServer::reportEvent(const std::string& type, const char* status, const std::string& uniqueId, int code) {
  plom_report_handle_t cb = sg_reportdata_handle.load();
  if (!cb) return;
  const Fields f = snapshot();
  // Asked for at the time of the event, where reportStart() uses the address stored when the path
  // came up.
  std::string ip = p2p::net::connectIp();
  data_report_t r{};
  r.report_type = type.c_str();
  r.status = status;
  r.unique_id = uniqueId.c_str();
  r.app_peername = f.localName.c_str();
  r.device_info = f.plomInfo.c_str();
  r.app_connect_ip = ip.c_str();
  r.err_code = code;
  cb(f.id.c_str(), &r);
}

// Fills both reports from the network counters: received bytes count as live data and sent bytes
// as voice data. Without counters only `reserved2` is written, so the caller must have initialised
// the rest. The voice report's type is left as the caller set it.
void ProxyServer::getContent(data_report_t* live, data_report_t* voice) {
  RKLogMessageFunc("[DBG]reporter get content\n");
  live->reserved2 = 0;
  p2p::net::Stat* st = p2p::net::kStat;
  if (!st) return;
  uint64_t sent = st->Wovp.sent, received = st->Wovp.received;
  const Fields f = snapshot();
  // The texts are copied into members because the caller reads the reports after this returns. The
  // next call overwrites them, so the pointers hold only until then.
  liveType_ = f.action;
  liveId_ = f.reqId;
  voiceId_ = f.voiceReqId;
  peerText_ = f.localName;
  infoText_ = f.plomInfo;
  connectIp_ = p2p::net::connectIp();
  live->data_size = received;
  live->report_type = liveType_.c_str();
  live->unique_id = liveId_.c_str();
  voice->data_size = sent;
  voice->unique_id = voiceId_.c_str();
  for (data_report_t* r : {live, voice}) {
    r->app_peername = peerText_.c_str();
    r->device_info = infoText_.c_str();
    r->recv_bytes = received;
    r->sent_bytes = sent;
    r->app_connect_ip = connectIp_.c_str();
  }
  // Starts the counters over, so that the next call gives only the traffic since this one.
  st->reset();
}

// ---- client-facing functions ----

int proxy_set_remote_plom_info(void* proxy, std::string peerName, int* type, const char* info) {
  if (!proxy) return 0;
  auto* srv = static_cast<ProxyServer*>(proxy);
  const std::string id = srv->clientId();
  // The device's name, with the information it came from, stays out of the log.
  const std::string shown = plomRedacted(peerName);
  RKLogMessageFunc("[ERR][%s][%d]:proxy_set_remote_plom_info: %s\n", __func__, __LINE__, shown.c_str());
  if (peerName.empty()) {
    PLOM_ERR(id, "proxy_init error:invalid parameter");
    return 1;
  }
  // Information meant for another device deciphers to bytes, which the name
  // decoder would still read as some agent and outer address to punch at:
  // a device's name is base62 text, and nothing else is taken for one.
  if (!startsWith(peerName, "local_") &&
      (!p2p::net::base62::isText(peerName) || !p2p::net::Peer::isValidName(peerName))) {
    PLOM_ERR(id, "remote plominfo is invalid");
    return 1;
  }
  srv->setRemoteName(peerName);
  srv->setPlomInfo(info ? info : "");
  switch (p2p::net::Peer::protocolOf(peerName)) {
    case 0:
      PLOM_DBG(id, "detect_type udp type: %s", shown.c_str());
      break;
    case 1:
      PLOM_DBG(id, "detect_type tcp type: %s", shown.c_str());
      if (type) *type = 2;
      break;
    case 255:
      PLOM_DBG(id, "detect_type invalidName type: %s", shown.c_str());
      break;
    default:
      break;
  }
  return 0;
}

void proxy_set_remote_productid_devicename(void* proxy, std::string productId, std::string deviceName) {
  if (proxy) static_cast<ProxyServer*>(proxy)->setProductDevice(productId, deviceName);
}

// Passing a null file withdraws the one in use; see setFile() for when it can be closed.
void proxy_stream_file(void* proxy, FILE* file) {
  if (proxy) static_cast<ProxyServer*>(proxy)->setFile(file);
}

// 0 stands both for a missing proxy and for a path that is not known yet.
int proxy_get_stream_nettype(void* proxy) { return proxy ? static_cast<ProxyServer*>(proxy)->level() : 0; }

int64_t proxy_get_send_buf(void* proxy) {
  auto* srv = static_cast<ProxyServer*>(proxy);
  // What an ended upload left unsent is no backlog: nothing will send it.
  return srv && srv->voiceResp() ? srv->voiceBacklog() : 0;
}

void proxy_setCrossStunTrun(bool on) { p2p::net::option::setCrossStunTurn(on); }

// The results are in the two reports; the return value is null in every case.
const char* proxy_getContent(void* proxy, data_report_t* live, data_report_t* voice) {
  if (proxy && live && voice) static_cast<ProxyServer*>(proxy)->getContent(live, voice);
  return nullptr;
}

void proxy_sendopsdata(void* proxy, int code) {
  if (!proxy) return;
  auto* srv = static_cast<ProxyServer*>(proxy);
  // The failure is reported against the action and id of the latest stream, whichever request
  // caused it.
  srv->reportEvent(srv->action(), "fail", srv->reqId(), code);
}
