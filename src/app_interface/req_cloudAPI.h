#pragma once
// The signed cloud request that fetches a device's peer-to-peer information
// when the app gives none.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/Function.h"

constexpr const char kCloudService[] = "fleetdesk";
constexpr const char kCloudScopeEnd[] = "kx3_request";
constexpr const char kCloudSignedHeaders[] = "content-type;host";
constexpr const char kCloudContentType[] = "application/json";
constexpr int kCloudReplySize = 10000;

// The whole exchange: 0 with the information in `out` (at most outLen - 1
// characters), -1000 missing inputs, -1017 no answer, -1018 a reply of the
// wrong shape.
int requestPLOMInfo(const char* id, const char* productId, const char* deviceName, const char* key, char* out,
                    int outLen);
// Builds and signs the request and calls the sender; the sender's result,
// negative when nothing could be sent.
int requestIoTAPI(const char* id, const char* productId, const char* deviceName, char* reply, int replyLen);
// Hands the signed request to the cloud sender and keeps `reply`
// zero-terminated; >= 0 with a non-empty reply is an answer.
int getRequestByCurl(const char* id, char* reply, long timestamp, char* authorization, char* payload, int replyLen);
// Writes the KX3-HMAC-SHA256 authorization text; the snprintf result, or -1
// for a missing input or a URL without room for its 8-character scheme.
int _calc_skarro_api_auth(char* out, size_t outLen, const char* secretId, const char* secretKey, long timestamp,
                          const char* url, const char* payload, const char* service);
// 0, -1018 a reply of the wrong shape, -1000 no room in `out`.
int parsePLOMInfo(const char* id, char* reply, const char* key, char* out, int outLen);

// YYYY-MM-DD of the UTC day; `out` holds at least 20 bytes.
void utils_utc_date(long timestamp, char* out);
// Lower-case hex, zero-terminated: `out` holds 2 * len + 1 bytes. 0, or -1
// for a null argument.
int utils_hexify(const uint8_t* data, size_t len, char* out);

// The request body: {"ProductId":"..","DeviceName":".."}, the names escaped
// as JSON strings.
std::string cloudRequestPayload(const char* productId, const char* deviceName);

// What a cloud sender must POST. The cloud API host is reached only over
// https with the server's chain verified against the built-in roots and
// naming `host`; a sender that cannot do that must not send. The
// authorization carries a signature of the secret key: never log it.
struct CloudPost {
  const char* id;             // the client's id, for log lines
  const char* url;            // the cloud API URL, "https://" + host
  const char* host;           // the host the signature covers
  const char* contentType;    // kCloudContentType, covered by the signature
  long timestamp;             // seconds, as signed
  const char* authorization;  // "KX3-HMAC-SHA256 Credential=..."
  const char* payload;
};
// Writes the reply's JSON text into `reply` (at most replyLen - 1 bytes,
// zero-terminated) and returns >= 0; negative when there is no answer.
using CloudSender = p2p::function<int(const CloudPost& post, char* reply, int replyLen)>;

// Process-wide, set before clients start. An empty sender restores the
// default, the library's own HTTPS client: a POST to the URL's root with
// the headers Content-Type, Authorization and X-KX3-Timestamp (seconds),
// 10 s at most (setCloudTimeout); a host name is looked up through the HTTP DNS resolver.
void setCloudSender(const CloudSender& sender);
// The cloud API URL; the build's TALVO_CLOUD_API_URL at load (empty unless
// configured). Only https URLs are used.
void setCloudApiUrl(const std::string& url);
std::string cloudApiUrl();
// The default sender's limit; 0 or less: 10 s.
void setCloudTimeout(long seconds);
