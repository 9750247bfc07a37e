/*
 * Answers local "GET /d" look-ups by asking a configured HTTP DNS service, with both the name and
 * the answer DES-encrypted. A query goes from route to a cached record, or to parse, which makes a
 * record, parks the waiting response and starts the upstream request. The reply is decrypted in
 * answer, which either stores the addresses and releases the waiters with 200 or marks the record
 * failed and releases them with 404. Settings are shared by all resolvers under a mutex; the
 * records have no lock, so one resolver must stay on one thread.
 */
#include "http/Resolver.h"

#include <arpa/inet.h>

#include <cctype>
#include <mutex>

#include <event2/buffer.h>
#include <event2/util.h>
#include <mbedtls/des.h>

#include "framework/Util.h"
#include "framework/defer.h"
#include "framework/logger.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/tcp/Connection.h"

// The operator's service, from the build settings (src/http/CMakeLists.txt).
#ifndef TALVO_HTTPDNS_SERVER
#define TALVO_HTTPDNS_SERVER ""
#endif
#ifndef TALVO_HTTPDNS_ACCOUNT
#define TALVO_HTTPDNS_ACCOUNT ""
#endif
#ifndef TALVO_HTTPDNS_KEY
#define TALVO_HTTPDNS_KEY ""
#endif

namespace p2p {
namespace http {

namespace {

// Guards gSettings only. It is held just long enough to copy the struct in or out, never during a
// look-up.
std::mutex gSettingsMutex;
Resolver::Settings gSettings{TALVO_HTTPDNS_SERVER, TALVO_HTTPDNS_ACCOUNT, TALVO_HTTPDNS_KEY};

bool isIpLiteral(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two families; the parsed bytes are thrown
  // away.
  unsigned char buf[16];
  return evutil_inet_pton(AF_INET, s.c_str(), buf) == 1 || evutil_inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isDigits(const std::string& s) {
  // The loop below would accept an empty string, so it is refused here; this is how an unset
  // account counts as not configured.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "ip" or "ip:port" with an IPv4 literal, or "[v6]:port".
bool validServer(const std::string& server) {
  std::string host = server;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
    }
    // For "[::1]:80" close is 4, so the host becomes "::1" and the port "80".
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
    // Exactly one colon means "ip:port". With more than one the text is left whole and judged as a
    // bare IPv6 literal.
    port = host.substr(host.find(':') + 1);
    host = host.substr(0, host.find(':'));
  }
  // The length test runs before std::stoi, so the number is at most 99999 and the conversion
  // cannot throw.
  if (!port.empty() && (!isDigits(port) || port.size() > 5 || std::stoi(port) > 65535)) return false;
  return isIpLiteral(host);
}

std::string textOf(evbuffer* buf) {
  size_t n = evbuffer_get_length(buf);
  std::string s(n, '\0');
  // Copies without draining, so the buffer still holds its bytes for other readers.
  if (n) evbuffer_copyout(buf, &s[0], n);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Resolver::configure(const Settings& s) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = s;
}

Resolver::Settings Resolver::settings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

std::string Resolver::encryptName(const std::string& name, const std::string& key) {
  // The name limit also bounds the stack buffer below, and DES takes exactly 8 key bytes.
  if (name.size() > kMaxName || key.size() != 8) return "";
  std::string data = name;
  // The padding is 1 to 8 bytes, never 0: an 11-byte name gets five bytes of value 5, a 16-byte
  // name gets a full block of eights. The last byte therefore tells how much to strip.
  size_t pad = 8 - name.size() % 8;
  data.append(pad, static_cast<char>(pad));
  mbedtls_des_context des;
  mbedtls_des_init(&des);
  mbedtls_des_setkey_enc(&des, reinterpret_cast<const unsigned char*>(key.data()));
  // The longest name, 255 bytes, is padded to 256, which fits in these 263.
  unsigned char out[kMaxName + 8];
  for (size_t i = 0; i < data.size(); i += 8)
    mbedtls_des_crypt_ecb(&des, reinterpret_cast<const unsigned char*>(data.data()) + i, out + i);
  mbedtls_des_free(&des);
  return conv::toHex(out, data.size(), false);
}

std::string Resolver::decryptAnswer(const std::string& hex, const std::string& key) {
  std::string bytes;
  // Text of odd length or with a non-hex character leaves bytes empty, so both cases end in the
  // single rejection below.
  if (hex.size() % 2 == 0) {
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        bytes.clear();
        break;
      }
      bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
  }
  // Refusing empty input here also makes plain.back() valid further down.
  if (bytes.empty() || bytes.size() % 8 != 0 || key.size() != 8) {
    // Logs the address and the decoded length, not the content.
    P2P_WARN("data decrypted by DES must not be empty, input:%p, len:%zu", static_cast<const void*>(hex.data()),
             bytes.size());
    return "";
  }
  mbedtls_des_context des;
  mbedtls_des_init(&des);
  mbedtls_des_setkey_dec(&des, reinterpret_cast<const unsigned char*>(key.data()));
  std::string plain(bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); i += 8)
    mbedtls_des_crypt_ecb(&des, reinterpret_cast<const unsigned char*>(bytes.data()) + i,
                          reinterpret_cast<unsigned char*>(&plain[i]));
  mbedtls_des_free(&des);
  // Padding is cut only when the last byte is 1 to 8 and that many final bytes all equal it.
  // Otherwise the plaintext is returned whole instead of being rejected, and addressesOf then
  // sorts out what is usable.
  size_t n = static_cast<unsigned char>(plain.back());
  if (n >= 1 && n <= 8 && plain.find_first_not_of(static_cast<char>(n), plain.size() - n) == std::string::npos)
    plain.resize(plain.size() - n);
  return plain;
}

std::string Resolver::addressesOf(const std::string& plaintext) {
  size_t comma = plaintext.rfind(',');
  const std::string list = comma == std::string::npos ? plaintext : plaintext.substr(0, comma);
  std::string result;
  for (const std::string& part : util::split(list, ";"))
    if (isIpLiteral(part)) result += part + ";";
  return result;
}

Resolver::Resolver() { P2P_OBJECT_INIT(Resolver); }

Resolver::~Resolver() { Resolver::destroy(); }

int Resolver::init() {
  setName(kHost);
  method_ = kHttpDns;
  return 0;
}

int Resolver::destroy() {
  std::map<std::string, Record*> records;
  // The map is emptied first, so nothing reached from drop can find a record that is being
  // deleted. A second call, such as the one from the destructor, finds no records.
  records.swap(records_);
  for (auto& r : records) drop(r.second);
  defer::process();
  return 0;
}

void Resolver::prepare() {
  Server::prepare();
  get(EqualMatch("/d"), [this](Request* req, Response* resp) { route(req, resp); });
}

void Resolver::drop(Record* record) {
  if (record->request) {
    Request* q = record->request;
    record->request = nullptr;
    // The request's handlers capture the record, so they must be off before cancel can fire any of
    // them; the record is deleted below.
    q->offAll();
    q->cancel();
  }
  std::set<Response*> waiting;
  // The loop walks a private set, so closing a response cannot change what is being iterated.
  waiting.swap(record->waiting);
  for (Response* w : waiting) {
    w->offAll();
    w->close();
  }
  delete record;
}

void Resolver::route(Request* req, Response* resp) {
  auto dn = req->params().find("dn");
  if (dn == req->params().end() || dn->second.empty() || dn->second.size() > kMaxName) {
    resp->setStatus(400);
    return;
  }
  const std::string domain = dn->second;
  auto it = records_.find(domain);
  if (it != records_.end() && it->second->failed) {
    // A failed look-up is tried again by the next query.
    Record* old = it->second;
    records_.erase(it);
    drop(old);
    it = records_.end();
  }
  if (it == records_.end()) {
    parse(domain, resp);
    return;
  }
  Record* record = it->second;
  // No result and no failure means the upstream request is still running. Later queries for the
  // same name join it instead of starting another.
  if (record->result.empty()) {
    wait(record, resp);
    return;
  }
  resp->setStatus(200);
  resp->setBody(record->result);
}

void Resolver::wait(Record* record, Response* resp) {
  // The handler keeps a raw record pointer. Whatever releases a waiter must therefore call offAll
  // on it first, as drop, didSuccess and didBothFail do.
  resp->on("error", [record](Response* r) {
    record->waiting.erase(r);
    r->offAll();
    r->close();
  });
  record->waiting.insert(resp);
}

Resolver::Record* Resolver::parse(const std::string& domain, Response* waiter) {
  auto it = records_.find(domain);
  if (it != records_.end()) {
    Record* old = it->second;
    records_.erase(it);
    drop(old);
  }
  Record* record = new Record;
  record->resolver = this;
  records_[domain] = record;
  if (waiter) wait(record, waiter);
  parseHttpDns(record, domain);
  return record;
}

void Resolver::parseHttpDns(Record* record, const std::string& domain) {
  P2P_LOG_IF("http", debug, "[HTTP]http dns domain:%s recored:%p", domain.c_str(), static_cast<void*>(record));
  // One snapshot serves the check, the URL and the key, so a configure call in between cannot mix
  // old and new values.
  const Settings s = settings();
  if (!validServer(s.server) || !isDigits(s.account) || s.key.size() != 8) {
    P2P_WARN("[HTTP]http dns is not configured, %s unresolved", domain.c_str());
    record->failed = true;
    didBothFail(record);
    return;
  }
  // Digits and hex need no URL escaping, so the parts can be joined as they are.
  const std::string url = "http://" + s.server + "/d?id=" + s.account + "&ttl=1&dn=" + encryptName(domain, s.key);
  const std::string origin = tcp::ConnPools::nameOf(url);
  Request* q = Request::with("tcp");
  record->request = q;
  q->setUrl(url);
  q->setTimeout(timeval{1, 0});
  q->setMaxResumeTimes(3);
  // This and the failure and error handlers only mark the record; the waiters get their 404 when
  // "complete" calls didBothFail.
  q->on("timeout", [record](Request*) { record->failed = true; });
  // Kept with the handler so that the answer is decrypted with the key that encrypted the query,
  // even if the settings change meanwhile.
  const std::string key = s.key;
  q->response()
      ->on("failure", [record](Response*) { record->failed = true; })
      ->on("error", [record](Response*) { record->failed = true; })
      ->on("success", [this, record, key, origin](Response* r) { answer(record, r, key, origin); })
      ->on("complete", [this, record](Response*) {
        // Forgotten here so that a later drop does not cancel a request that has ended.
        record->request = nullptr;
        didBothFail(record);
      });
  // The start failed, so the record is settled here in the same way as on completion.
  if (q->get() != 0) {
    record->request = nullptr;
    record->failed = true;
    didBothFail(record);
  }
}

void Resolver::answer(Record* record, Response* resp, const std::string& key, const std::string& origin) {
  const std::string body = textOf(resp->body());
  if (body.empty()) {
    record->failed = true;
    didBothFail(record);
    return;
  }
  const std::string plain = decryptAnswer(body, key);
  // Only the IP literals of the list count: "junk;192.0.2.1" gives 192.0.2.1.
  const std::string result = addressesOf(plain);
  if (result.empty()) {
    P2P_WARN("%s result %s illegal", origin.c_str(), plain.c_str());
    record->failed = true;
    didBothFail(record);
    return;
  }
  // Must be set before didSuccess, which copies it to each waiter; from now on route serves it
  // from the cache.
  record->result = result;
  P2P_LOG_IF("http", debug, "[HTTP]httpdns %s result: %s ", origin.c_str(), plain.c_str());
  didSuccess(record);
}

void Resolver::didSuccess(Record* record) {
  std::set<Response*> waiting;
  waiting.swap(record->waiting);
  for (Response* w : waiting) {
    w->offAll();
    w->setStatus(200);
    w->setHeader("Connection", "close");
    w->setBody(record->result);
    w->close();
  }
}

void Resolver::didBothFail(Record* record) {
  // "complete" comes here after a success too; the flag makes that call do nothing.
  if (!record->failed) return;
  std::set<Response*> waiting;
  waiting.swap(record->waiting);
  for (Response* w : waiting) {
    w->offAll();
    w->setStatus(404);
    w->close();
  }
}

}  // namespace http
}  // namespace p2p
