/*
 * Queries a device's attributes from the cloud with a signed HTTPS POST and extracts one value
 * from the JSON reply. requestPLOMInfo is the full path: requestIoTAPI builds and signs the
 * payload, getRequestByCurl sends it through the installed CloudSender or else defaultSender, and
 * parsePLOMInfo unpacks the answer. Credentials, URL, time-out and sender are process-wide and
 * shared under cloudMutex. Requests copy what they need and drop the lock before any network
 * traffic, so a slow server does not block the setters. Credentials and an https URL have to be in
 * place before a request is made.
 */
#include "app_interface/req_cloudAPI.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <mbedtls/platform_util.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app_interface/app_common.h"
#include "app_interface/utils_hmac.h"
#include "app_interface/utils_json.h"
#include "app_interface/utils_sha256.h"
#include "framework/Application.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Resolver.h"
#include "http/module.h"
#include "http/tcp/Connection.h"
#include "http/tcp/Stream.h"

#ifndef TALVO_CLOUD_API_URL
#define TALVO_CLOUD_API_URL ""
#endif

namespace {

// Copies: the app may free or reuse its texts once the call returned.
std::string secretID;
std::string secretKey;
std::mutex cloudMutex;  // guards the credentials, the URL and the sender
std::string requrl = TALVO_CLOUD_API_URL;
CloudSender cloudSender;

constexpr size_t kSchemeLength = 8;  // "https://"
constexpr size_t kAuthSize = 512;
// Also read and written under cloudMutex.
long cloudTimeout = 10;  // seconds

// "host", "host:port" or "[v6]:port", perhaps followed by a path.
bool isIpLiteral(const std::string& authority) {
  std::string host = authority.substr(0, authority.find('/'));
  if (!host.empty() && host[0] == '[') return true;
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  in_addr v4;
  return evutil_inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// Takes down what defaultSender set up, in reverse: connections and listener first, then the hub
// they work with, and the application with its loop last.
void teardown(p2p::SyncApplication* app) {
  p2p::http::tcp::destroy();
  delete p2p::http::kHub;
  p2p::http::kHub = nullptr;
  delete app;
}

// Our own HTTPS client on a loop of this call's own: the request runs on
// the app's thread, which has none. Connection verifies the server's chain
// against the built-in roots and its name against the URL's host.
int defaultSender(const CloudPost& post, char* reply, int replyLen) {
  long seconds;
  {
    std::lock_guard<std::mutex> lock(cloudMutex);
    seconds = cloudTimeout;
  }
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  if (!app) {
    PLOM_ERR(post.id, "cloud request from a thread that runs a loop");
    return -1;
  }
  // Only the parts a TLS POST needs: the network module and its probes
  // stay off. A host name is looked up through the thread's HTTP DNS
  // resolver, which is reached through a listener of this loop.
  p2p::http::kHub = p2p::http::Hub::create();
  p2p::http::kHub->add(p2p::http::Resolver::create());
  p2p::http::tcp::init();
  if (!isIpLiteral(post.host)) p2p::http::tcp::listen(0);
  struct Outcome {
    bool done = false;
    // Stays -1 unless a response arrived, which is how errors and time-outs become a failed call.
    int status = -1;
    std::string body;
  } outcome;
  p2p::http::Request* req = p2p::http::Request::with("tcp");
  if (!req) {
    PLOM_ERR(post.id, "no tcp transport for the cloud request");
    teardown(app);
    return -1;
  }
  req->setUrl(std::string(post.url) + "/");
  req->setMethod(p2p::http::METHOD_POST);
  req->setHeader("Content-Type", post.contentType);
  req->setHeader("Authorization", post.authorization);
  req->setHeader("X-KX3-Timestamp", std::to_string(post.timestamp));
  req->setHeader("Connection", "close");
  req->setBody(post.payload);
  req->setTimeout(timeval{static_cast<time_t>(seconds), 0});
  Outcome* o = &outcome;
  // Runs for "success" and "failure" alike, so an HTTP error status and its body reach the caller
  // too. The body is copied out because the response does not outlive the teardown;
  // evbuffer_pullup makes it one contiguous block first.
  auto keep = [o](p2p::http::Response* r) {
    o->status = r->status();
    evbuffer* body = r->body();
    size_t len = body ? evbuffer_get_length(body) : 0;
    if (len) o->body.assign(reinterpret_cast<const char*>(evbuffer_pullup(body, -1)), len);
  };
  // Ends the loop on whichever final event comes. The done flag distinguishes that from the loop's
  // own limit running out.
  auto end = [o](p2p::http::Response*) {
    o->done = true;
    event_base_loopexit(p2p::kEngine, nullptr);
  };
  req->response()->on("success", keep)->on("failure", keep)->on("complete", end)->on("error", end)->on("timeout", end);
  req->execute();
  // The request's own time-out aside, the call never waits longer than this.
  timeval limit{static_cast<time_t>(seconds + 2), 0};
  // Has to be armed before the dispatch, which blocks until the loop ends. With the default of 10
  // seconds the request times out first and this limit ends the loop after 12.
  event_base_loopexit(p2p::kEngine, &limit);
  event_base_dispatch(p2p::kEngine);
  if (!outcome.done) PLOM_ERR(post.id, "cloud request timed out");
  teardown(app);
  // A status without a body also counts as a failure, as there would be nothing to parse.
  if (outcome.status < 0 || outcome.body.empty()) return -1;
  // Leaves one byte for the terminator; a longer body is cut. This relies on replyLen being at
  // least 1, which getRequestByCurl checks.
  size_t n = std::min(outcome.body.size(), static_cast<size_t>(replyLen) - 1);
  std::memcpy(reply, outcome.body.data(), n);
  reply[n] = '\0';
  return outcome.status;
}

std::string hexSha256(const std::string& text) {
  uint8_t digest[32];
  char hex[65];
  utils_sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  utils_hexify(digest, sizeof(digest), hex);
  return hex;
}

void hmac(const std::string& message, const uint8_t* key, size_t keyLen, uint8_t out[32]) {
  utils_hmac_sha256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out, key, keyLen);
}

void appendJsonString(std::string* out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(*p));
    } else if (*p < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[*p >> 4]);
      out->push_back(kHex[*p & 15]);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, the first only to measure. That pass uses up its argument list, hence the
// copy for the second. The string is one byte longer while vsnprintf writes its terminator, then
// trimmed; a formatting error gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace

extern "C" int setSkarroApiCred(const char* id, const char* key) {
  if (!id || !key) {
    std::printf("invalid secret id or key\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(cloudMutex);
  secretID = id;
  // The old key is wiped before the assignment, which may release or only partly overwrite its
  // memory.
  if (!secretKey.empty()) mbedtls_platform_zeroize(&secretKey[0], secretKey.size());
  secretKey = key;
  return 0;
}

// An empty sender brings back defaultSender.
void setCloudSender(const CloudSender& sender) {
  std::lock_guard<std::mutex> lock(cloudMutex);
  cloudSender = sender;
}

void setCloudApiUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(cloudMutex);
  requrl = url;
}

// Zero or a negative number restores the default of 10 seconds.
void setCloudTimeout(long seconds) {
  std::lock_guard<std::mutex> lock(cloudMutex);
  cloudTimeout = seconds > 0 ? seconds : 10;
}

std::string cloudApiUrl() {
  std::lock_guard<std::mutex> lock(cloudMutex);
  return requrl;
}

// Writes the UTC date as year-month-day, the form the signing scope needs. `out` must hold 20
// bytes; it is left empty when the time cannot be converted.
void utils_utc_date(long timestamp, char* out) {
  if (!out) return;
  out[0] = '\0';
  time_t t = static_cast<time_t>(timestamp);
  struct tm utc;
  if (gmtime_r(&t, &utc)) std::strftime(out, 20, "%F", &utc);
}

// Two lower-case digits per byte, high half first: 0x4f becomes "4f". `out` needs 2 * len + 1
// bytes, so 65 for a SHA-256 digest.
int utils_hexify(const uint8_t* data, size_t len, char* out) {
  if (!data || !out) return -1;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  out[2 * len] = '\0';
  return 0;
}

std::string cloudRequestPayload(const char* productId, const char* deviceName) {
  std::string payload = "{\"ProductId\":\"";
  appendJsonString(&payload, productId ? productId : "");
  payload += "\",\"DeviceName\":\"";
  appendJsonString(&payload, deviceName ? deviceName : "");
  payload += "\"}";
  return payload;
}

// Writes the Authorization header value and returns its length, or -1 on missing input. The hash
// of the request's fixed parts goes into a text to sign, which is signed with a key derived step
// by step from the secret. Content type, host, timestamp and payload must equal what is sent, or
// the signature will not match.
int _calc_skarro_api_auth(char* out, size_t outLen, const char* secretId, const char* secretKey, long timestamp,
                          const char* url, const char* payload, const char* service) {
  if (!out || !outLen) return -1;
  out[0] = '\0';
  if (!secretId || !secretKey || !url || !payload || !service || std::strlen(url) < kSchemeLength) return -1;
  const char* host = url + kSchemeLength;

  // Texts are built to their full length: a cut one would sign something
  // other than what is sent.
  std::string canonical = format("POST\n/\n\ncontent-type:%s\nhost:%s\n\n%s\n%s", kCloudContentType, host,
                                 kCloudSignedHeaders, hexSha256(payload).c_str());
  char date[20];
  utils_utc_date(timestamp, date);
  std::string scope = format("%s/%s/%s", date, service, kCloudScopeEnd);
  std::string toSign = format("KX3-HMAC-SHA256\n%lu\n%s\n%s", static_cast<unsigned long>(timestamp), scope.c_str(),
                              hexSha256(canonical).c_str());

  std::string first = format("KX3%s", secretKey);
  // The two buffers take turns as key and result, so no step overwrites the key it is still
  // reading: date into keyA, service into keyB, the scope's end back into keyA, which then signs.
  uint8_t keyA[32], keyB[32];
  hmac(date, reinterpret_cast<const uint8_t*>(first.data()), first.size(), keyA);
  mbedtls_platform_zeroize(&first[0], first.size());
  hmac(service, keyA, sizeof(keyA), keyB);
  hmac(kCloudScopeEnd, keyB, sizeof(keyB), keyA);
  uint8_t signature[32];
  hmac(toSign, keyA, sizeof(keyA), signature);
  mbedtls_platform_zeroize(keyA, sizeof(keyA));
  mbedtls_platform_zeroize(keyB, sizeof(keyB));
  char signatureHex[65];
  utils_hexify(signature, sizeof(signature), signatureHex);

  // The result is the full length even when the text was cut. With 512 bytes, snprintf gets 511
  // and stores at most 510 characters, so a return of 511 or more means a cut header.
  return std::snprintf(out, outLen - 1, "KX3-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s", secretId,
                       scope.c_str(), kCloudSignedHeaders, signatureHex);
}

// Sends an already signed request and returns the sender's result, or -1 if it is not sent. Once
// the arguments pass the check, the reply is a terminated text on every path.
int getRequestByCurl(const char* id, char* reply, long timestamp, char* authorization, char* payload, int replyLen) {
  if (!reply || replyLen <= 0 || !authorization || !payload) return -1;
  reply[0] = '\0';
  std::string url;
  CloudSender sender;
  {
    std::lock_guard<std::mutex> lock(cloudMutex);
    url = requrl;
    sender = cloudSender;
  }
  if (url.size() <= kSchemeLength || strncasecmp(url.c_str(), "https://", kSchemeLength) != 0) {
    PLOM_ERR(id, "cloud api url is not set to an https url");
    return -1;
  }
  // The post only borrows its texts; the local URL copy and the caller's buffers last until the
  // sender returns.
  CloudPost post{plomLogId(id), url.c_str(), url.c_str() + kSchemeLength, kCloudContentType, timestamp,
                 authorization, payload};
  int rc = sender ? sender(post, reply, replyLen) : defaultSender(post, reply, replyLen);
  // A custom sender may have filled the buffer to its last byte.
  reply[replyLen - 1] = '\0';
  return rc;
}

int requestIoTAPI(const char* id, const char* productId, const char* deviceName, char* reply, int replyLen) {
  std::string sid, skey, url;
  {
    std::lock_guard<std::mutex> lock(cloudMutex);
    sid = secretID;
    skey = secretKey;
    url = requrl;
  }
  // Taken once, because the signature and the timestamp header must carry the same second.
  long timestamp = static_cast<long>(std::time(nullptr));
  std::string payload = cloudRequestPayload(productId, deviceName);
  char authorization[kAuthSize];
  int n = _calc_skarro_api_auth(authorization, sizeof(authorization), sid.c_str(), skey.c_str(), timestamp,
                                url.c_str(), payload.c_str(), kCloudService);
  // The local copy of the key is wiped as soon as the header is made, before either way out.
  mbedtls_platform_zeroize(&skey[0], skey.size());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(authorization) - 1) {
    // Either no URL to sign for or a secret id too long for the header.
    PLOM_ERR(id, "cannot sign the cloud request");
    return -1;
  }
  return getRequestByCurl(id, reply, timestamp, authorization, &payload[0], replyLen);
}

// Finds the attribute `key` in a reply and copies its "Value" to `out`. Returns 0, -1000 for bad
// arguments or -1018 when the reply lacks a part; in those cases `out` is left as it was. Texts
// from utils_get_json_value are freed here.
int parsePLOMInfo(const char* id, char* reply, const char* key, char* out, int outLen) {
  if (!out || outLen <= 0) {
    PLOM_ERR(id, "invalid params");
    return -1000;
  }
  char* data = utils_get_json_value("Response.Data", reply);
  if (!data || !data[0]) {
    std::free(data);
    PLOM_ERR(id, "no data on response");
    return -1018;
  }
  // The attributes come as a JSON text inside a JSON string: undo the
  // escaping by blanking \n and \t, then dropping backslashes and spaces.
  size_t len = std::strlen(data);
  // This pass must precede the removal of backslashes, or each escaped line break would leave a
  // stray "n". {\"k\":\n1} first gets two blanks for the \n and then shrinks to {"k":1}, which can
  // be parsed again.
  for (size_t i = 0; i + 1 < len; ++i)
    if (data[i] == '\\' && (data[i + 1] == 'n' || data[i + 1] == 't')) data[i] = data[i + 1] = ' ';
  std::string cleaned;
  cleaned.reserve(len);
  for (size_t i = 0; i < len; ++i)
    if (data[i] != '\\' && data[i] != ' ') cleaned.push_back(data[i]);
  std::free(data);

  char* attribute = utils_get_json_value(key, cleaned.c_str());
  if (!attribute || !attribute[0]) {
    std::free(attribute);
    PLOM_ERR(id, "invalid response of plom attributes");
    return -1018;
  }
  char* value = utils_get_json_value("Value", attribute);
  std::free(attribute);
  // Only a missing value is an error; an empty one is copied as an empty text.
  if (!value) {
    PLOM_ERR(id, "invalid plom info response");
    return -1018;
  }
  PLOM_INF(id, "memset start. buf_len=%d", outLen);
  std::memset(out, 0, static_cast<size_t>(outLen));
  PLOM_INF(id, "memset end. buf_len=%d", outLen);
  // The last byte remains zero from the memset, so the text is terminated even when a longer value
  // is cut to outLen - 1 characters.
  std::strncpy(out, value, static_cast<size_t>(outLen) - 1);
  std::free(value);
  return 0;
}

// Fetches one attribute of a device into `out`. Returns 0 on success, -1000 for missing arguments,
// -1017 when no reply came and -1018 when the reply does not hold the attribute.
int requestPLOMInfo(const char* id, const char* productId, const char* deviceName, const char* key, char* out,
                    int outLen) {
  if (!key || !key[0] || !productId || !productId[0] || !deviceName || !deviceName[0] || !out || outLen <= 0) {
    PLOM_ERR(id, "please set device info and plom attr before call this func");
    return -1000;
  }
  // Cleared first so that no outcome leaves stale text to log or use.
  std::memset(out, 0, static_cast<size_t>(outLen));
  PLOM_INF(id, "request plom info for %s %s", productId, deviceName);
  std::vector<char> reply(kCloudReplySize, '\0');
  int rc = requestIoTAPI(id, productId, deviceName, reply.data(), kCloudReplySize);
  // Any HTTP status with a body is passed on to the parser; an error reply without the expected
  // data then ends as -1018 and not as -1017.
  if (rc >= 0 && reply[0]) {
    rc = parsePLOMInfo(id, reply.data(), key, out, outLen);
    PLOM_DBG(id, "got plom_info %s", plomRedacted(out).c_str());
    return rc;
  }
  PLOM_ERR(id, "no response from skarro");
  return -1017;
}
