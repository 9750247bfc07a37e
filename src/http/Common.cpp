#include "http/Common.h"

#include <event2/buffer.h>
#include <event2/http.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/Util.h"
#include "framework/logger.h"

#include "framework/Looper.h"

namespace p2p {
namespace http {

event_base* engine() { return kEngine; }

// Matches exactly one method bit. A set such as METHOD_GET | METHOD_POST is 3, matches no case and
// yields nullptr, so test the result before printing it.
const char* strHttpMethod(int code) {
  switch (code) {
    case METHOD_GET: return "GET";
    case METHOD_POST: return "POST";
    case METHOD_HEAD: return "HEAD";
    case METHOD_PUT: return "PUT";
    case METHOD_DELETE: return "DELETE";
    case METHOD_OPTIONS: return "OPTIONS";
    case METHOD_TRACE: return "TRACE";
    case METHOD_CONNECT: return "CONNECT";
    case METHOD_PATCH: return "PATCH";
    case METHOD_MSEARCH: return "M-SEARCH";
    case METHOD_NOTIFY: return "NOTIFY";
    default: return nullptr;
  }
}

// Codes without a phrase here, 418 for instance, yield nullptr, so the caller must be ready to
// supply a text of its own.
const char* strHttpStatus(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return nullptr;
  }
}

// The position in this table is the error code. Codes are written as plain numbers elsewhere, such
// as 6 for an oversized message or 11 and 12 from decode(), so entries must not be reordered, and
// a new one goes at the end together with a larger kErrorCodes.
const char* const REQUEST_ERROR_MSG[kErrorCodes] = {
    "None",
    "Read or Write Timeout reached!",
    "EOF reached!",
    "Error while reading header, or invalid header!",
    "Error encountered while reading or writing!",
    "Request was canceled!",
    "Body is greater then max body size!",
    "Invalid URL!",
    "Alloc memory failed!",
    "No network!",
    "Alert: wrong wrong wrong when print this line!",
    "Unknow encoding",
    "Decoding fail",
    "Network connection closed",
    "Timeout reached",
    "Time to first byte out",
    "Dns Error",
};

const char* errorText(int code) {
  return code >= 0 && code < kErrorCodes ? REQUEST_ERROR_MSG[code] : REQUEST_ERROR_MSG[0];
}

namespace {

// What "%d" reads: optional blanks, an optional sign, at least one digit.
bool scanInt(const char*& p, int& out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // A sign without a digit after it is a failure, and out is then left untouched.
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Accumulation stops once v has reached 1000000000, which keeps the long long from
    // overflowing, while p still moves past the whole run of digits.
    if (v < 1000000000LL) v = v * 10 + (*p - '0');
    ++p;
  }
  out = static_cast<int>(neg ? -v : v);
  return true;
}

}  // namespace

int Version::parseForm(const std::string& text) {
  // What nearly every message carries, read without the general scan.
  if (text.size() == 8 && std::memcmp(text.data(), "HTTP/1.", 7) == 0 && (text[7] == '1' || text[7] == '0')) {
    major = 1;
    minor = text[7] - '0';
    return 0;
  }
  int ma = 0, mi = 0;
  const char* p = text.c_str();
  bool ok = std::strncmp(p, "HTTP/", 5) == 0 && scanInt(p += 5, ma) && *p == '.' && scanInt(++p, mi);
  if (!ok || ma >= 3) {
    P2P_LOG_IF("http", debug, "[HTTP]bad version %s on message %p", text.c_str(), static_cast<void*>(this));
    return 1;
  }
  major = ma;
  minor = mi;
  return 0;
}

std::string Version::toString() const {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "HTTP/%d.%d", major, minor);
  return buf;
}

std::string Range::toString() const {
  char buf[64];
  // A zero end stands for an open range: from 500 and to 0 print as "bytes=500-", from 500 and to
  // 999 as "bytes=500-999".
  if (to != 0)
    std::snprintf(buf, sizeof(buf), "bytes=%lld-%lld", static_cast<long long>(from), static_cast<long long>(to));
  else
    std::snprintf(buf, sizeof(buf), "bytes=%lld-", static_cast<long long>(from));
  return buf;
}

namespace {

// Up to 17 digits, so the value cannot overflow; the count read, 0 for none
// or for a run too long to be sure of.
size_t plainDigits(const char*& p, size_t& out) {
  const char* d = p;
  size_t v = 0;
  while (*d >= '0' && *d <= '9') {
    // An eighteenth digit gives up with p and out unchanged. The largest value accepted, seventeen
    // nines, is still below the 63-bit limit.
    if (d - p == 17) return 0;
    v = v * 10 + static_cast<size_t>(*d++ - '0');
  }
  size_t n = static_cast<size_t>(d - p);
  p = d;
  out = v;
  return n;
}

// "digits-digits" or "digits-" and nothing after, the shape nearly every
// request sends: the count of numbers read, or -1 for sscanf to decide.
int plainRange(const char* p, size_t& a, size_t& b) {
  // a may already hold a number when a later check returns -1, which is why parseFrom() clears
  // both values before it turns to sscanf.
  if (plainDigits(p, a) == 0 || *p++ != '-') return -1;
  if (*p == '\0') return 1;
  if (plainDigits(p, b) == 0 || *p != '\0') return -1;
  return 2;
}

}  // namespace

int Range::parseFrom(const std::string& text, int index) {
  size_t a = 0, b = 0;
  const char* p = text.c_str();
  int n = -1;
  // Only the piece with index 0 carries the "bytes=" prefix; later pieces of a list are bare, such
  // as "500-999".
  if (index != 0)
    n = plainRange(p, a, b);
  else if (std::strncmp(p, "bytes=", 6) == 0)
    n = plainRange(p + 6, a, b);
  if (n < 0) {
    a = b = 0;
    // This path takes the less common shapes. For "bytes=-500" the unsigned conversion accepts the
    // minus sign and wraps, and the cast to int64_t below turns the value back into -500, with n
    // equal to 1.
    n = std::sscanf(p, index == 0 ? "bytes=%zu-%zu" : "%zu-%zu", &a, &b);
  }
  if (n < 1) return 1;
  from = static_cast<int64_t>(a);
  // An open range leaves to as it was, which is 0 in a fresh or reset Range.
  if (n == 2) to = static_cast<int64_t>(b);
  return 0;
}

int ContentRange::parseFrom(const std::string& text) {
  long long f = 0, l = 0, t = 0;
  int n = std::sscanf(text.c_str(), "bytes %lld-%lld/%lld", &f, &l, &t);
  if (n >= 1) first = f;
  if (n >= 2) last = l;
  if (n >= 3) total = t;
  return n == 3 ? 0 : 1;
}

int decode(const std::string& encoding, evbuffer* body) {
  if (encoding.empty() || encoding == "identity") return 0;
  bool gzip = encoding == "gzip" || encoding == "x-gzip";
  // The coding is checked before the length, so an unknown one is reported as 11 even when the
  // body is empty.
  if (!gzip && encoding != "deflate") return 11;
  // Nothing to decode (an empty body, or one already drained by its reader).
  if (evbuffer_get_length(body) == 0) return 0;
  // Decoding goes into a separate buffer so that a failure halfway never mixes partial output into
  // the body.
  evbuffer* out = evbuffer_new();
  if (!out) return 12;
  int r = gzip ? compress::gunzip(body, out) : compress::inflate(body, out);
  // A valid stream of empty content inflates to 0 bytes.
  if (r < 0) {
    evbuffer_free(out);
    return 12;
  }
  // Drain whatever encoded input remains first, otherwise it would stand in front of the decoded
  // bytes. evbuffer_add_buffer then moves the content over, so only the empty shell of out is
  // freed.
  evbuffer_drain(body, evbuffer_get_length(body));
  evbuffer_add_buffer(body, out);
  evbuffer_free(out);
  return 0;
}

namespace {

// The flags tell an absent component from an empty one: "/a?" has a query that is empty, "/a" has
// none, and reference() treats the two differently.
struct UriParts {
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
  std::string scheme, authority, path, query, fragment;
};

// RFC 3986 appendix B, by hand.
UriParts splitUri(const std::string& s) {
  UriParts u;
  size_t i = 0;
  size_t colon = s.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (size_t k = 0; k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      u.hasScheme = true;
      u.scheme = s.substr(0, colon);
      i = colon + 1;
    }
  }
  if (s.compare(i, 2, "//") == 0) {
    u.hasAuthority = true;
    size_t end = s.find_first_of("/?#", i + 2);
    if (end == std::string::npos) end = s.size();
    u.authority = s.substr(i + 2, end - i - 2);
    i = end;
  }
  size_t end = s.find_first_of("?#", i);
  if (end == std::string::npos) end = s.size();
  u.path = s.substr(i, end - i);
  i = end;
  if (i < s.size() && s[i] == '?') {
    u.hasQuery = true;
    // Only "#" ends the query, so a further "?" is part of its text.
    end = s.find('#', i);
    if (end == std::string::npos) end = s.size();
    u.query = s.substr(i + 1, end - i - 1);
    i = end;
  }
  if (i < s.size() && s[i] == '#') {
    u.hasFragment = true;
    u.fragment = s.substr(i + 1);
  }
  return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  // Each pass shortens in or replaces it by a form that a later pass consumes, so the loop ends.
  // For "/a/b/../c", out grows to "/a/b", the "/../" step cuts it back to "/a" and leaves "/c" in
  // front, and the result is "/a/c".
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      size_t last = out.rfind('/');
      // With no slash left, out becomes empty, so surplus ".." segments stop at the root instead
      // of failing.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search skips a leading slash so that a segment moves together with it; at least one
      // character moves each time.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace

bool isLoopbackRemote(const std::string& remote) {
  return remote.compare(0, 4, "127.") == 0 || remote.compare(0, 3, "::1") == 0 ||
         remote.compare(0, 5, "[::1]") == 0 || remote.compare(0, 11, "::ffff:127.") == 0;
}

std::string reference(const std::string& base, const std::string& location) {
  UriParts b = splitUri(base), r = splitUri(location), t;
  if (r.hasScheme) {
    t = r;
    // A location with its own scheme takes nothing from the base, only its dot segments are
    // resolved.
    t.path = removeDotSegments(r.path);
  } else {
    t.hasScheme = b.hasScheme;
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            size_t last = b.path.rfind('/');
            // The last segment of the base is replaced: "c" against "/a/b" merges to "/a/c".
            merged = (last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
    // A fragment of the base is never carried over to the target.
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }
  std::string out;
  if (t.hasScheme) out += t.scheme + ":";
  if (t.hasAuthority) out += "//" + t.authority;
  out += t.path;
  if (t.hasQuery) out += "?" + t.query;
  if (t.hasFragment) out += "#" + t.fragment;
  return out;
}

void parseQuery(const std::string& query, std::map<std::string, std::string>& out) {
  size_t start = 0;
  // The bound includes size() so that the last piece ends the loop by pushing start to size() + 1.
  // An empty query makes one pass and adds nothing.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    if (amp > start) {
      std::string_view piece(query.data() + start, amp - start);
      size_t eq = piece.find('=');
      // Without "=" eq is npos and substr takes the whole piece as the key. Keys are stored
      // undecoded.
      std::string key(piece.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (!key.empty()) {
        // Only escapes, plus signs and a NUL (where the decoder stops) change a value.
        if (value.find_first_of(std::string_view("%+\0", 3)) == std::string_view::npos) {
          out[key].assign(value.data(), value.size());
        } else {
          // The decoder needs a terminated string, which a view into the query is not.
          std::string text(value);
          size_t n = 0;
          // The argument 1 turns plus signs into spaces, so "1%202+3" becomes "1 2 3". The result
          // is heap memory released with free(); on null the raw text is stored instead.
          char* dec = evhttp_uridecode(text.c_str(), 1, &n);
          out[key] = dec ? std::string(dec, n) : text;
          std::free(dec);
        }
      }
    }
    start = amp + 1;
  }
}

}  // namespace http
}  // namespace p2p
