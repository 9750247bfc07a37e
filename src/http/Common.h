#pragma once
// Vocabulary shared by the whole HTTP engine: methods, phrases, error codes,
// transfer modes, content decoding, redirect targets and small value types.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "framework/logger.h"

struct evbuffer;
struct event_base;

namespace p2p {
namespace http {

// One bit per method so a set of methods fits in one word.
enum {
  METHOD_UNKNOWN = 0,
  METHOD_GET = 1,
  METHOD_POST = 2,
  METHOD_HEAD = 4,
  METHOD_PUT = 8,
  METHOD_DELETE = 16,
  METHOD_OPTIONS = 32,
  METHOD_TRACE = 64,
  METHOD_CONNECT = 128,
  METHOD_PATCH = 256,
  METHOD_MSEARCH = 512,
  METHOD_NOTIFY = 1024,
};

const char* strHttpMethod(int code);
const char* strHttpStatus(int code);

constexpr int kErrorCodes = 17;
extern const char* const REQUEST_ERROR_MSG[kErrorCodes];
// Table text of a code; codes outside the table get "None" rather than a wild read.
const char* errorText(int code);

enum Transfer_e : int32_t {
  TRANSFER_FIXED = 0,    // "Content-Length"
  TRANSFER_CHUNKED = 1,  // "Transfer-Encoding: chunked"
  TRANSFER_CLOSE = 2,    // until the connection closes
};

enum Role_e : int32_t {
  ROLE_CLIENT = 0,
  ROLE_SERVER = 1,
};

// The calling thread's event loop.
event_base* engine();

// Bounds on what a peer may make us hold.
constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr int64_t kMaxHeldBody = int64_t(64) << 20;
constexpr int64_t kUnbounded = INT64_MAX;

struct Version {
  int32_t major = 1;
  int32_t minor = 1;
  // 0 ok, 1 refused.
  int parseForm(const std::string& text);
  std::string toString() const;
};
constexpr Version kVersion{1, 1};

struct Range {
  int64_t from = 0;
  int64_t to = 0;  // 0: open end
  bool isValid() const { return to == 0 || from <= to; }
  void reset() { from = to = 0; }
  std::string toString() const;
  int parseFrom(const std::string& text, int index);
};
constexpr Range kEmptyRange{0, 0};

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
  int parseFrom(const std::string& text);
};

// Replaces the body by its decoded form: 0 done (or nothing to do), 11 unknown
// coding, 12 decoder failure (body left as it was).
int decode(const std::string& encoding, evbuffer* body);

// The absolute URL that a "Location" value names relative to `base`.
std::string reference(const std::string& base, const std::string& location);

// Lenient query text: pieces split at "&", key and value at the first "=", a
// missing value is empty, values are URI-decoded, the last value of a key wins.
void parseQuery(const std::string& query, std::map<std::string, std::string>& out);

// Whether a stream's remote ("ip:port", as getRemote gives it) is the
// loopback: 127.0.0.0/8 or ::1, also IPv4-mapped.
bool isLoopbackRemote(const std::string& remote);

// What a log line may show of a text or a header's value (the logger's).
using logger::redact;
using logger::redactHeader;

}  // namespace http
}  // namespace p2p
