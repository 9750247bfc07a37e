/*
 * Converts times, numbers and bytes, makes random ids, splits text, inflates bodies and computes
 * keyed digests. The helpers keep no state of their own between calls, so they need no set order.
 * Bytes become text in one overload of toHex, which genGUID, hmac and the evbuffer overload share.
 * inflateBody decodes for both gunzip and inflate and reports failure as a negative zlib code.
 */
#include "framework/Util.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/util.h>
#include <mbedtls/md.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>

namespace p2p {

namespace time {

// Fills *m when given, else a local; the caller gets a copy either way.
Moment current(Moment* m) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  Moment local;
  Moment* dst = m ? m : &local;
  dst->sec = static_cast<uint32_t>(tv.tv_sec);
  dst->usec = static_cast<uint32_t>(tv.tv_usec);
  return *dst;
}

double currentSecond() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

uint64_t currentMilliSecond() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds are widened to 64 bits before the multiplication, so it cannot overflow 32 bits; the
  // microseconds are rounded down.
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

double momentToSecond(Moment m) { return static_cast<double>(m.sec) + static_cast<double>(m.usec) / 1e6; }

timeval microsToTimeval(unsigned long long us) {
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

timeval secondsToTimeval(double s) {
  double whole = std::trunc(s);
  // The fraction is truncated to whole microseconds: 2.25 gives {2, 250000}.
  return timeval{static_cast<time_t>(whole), static_cast<suseconds_t>((s - whole) * 1e6)};
}

// Swaps each field by itself, so seconds stay first; the result is for the wire, not for
// arithmetic.
Moment hton(const Moment& m) { return Moment{htonl(m.sec), htonl(m.usec)}; }

}  // namespace time

timeval operator*(const timeval& t, double k) {
  long long s = static_cast<long long>(static_cast<double>(t.tv_sec) * k);
  long long u = static_cast<long long>(static_cast<double>(t.tv_usec) * k);
  // Carries full seconds out of the microseconds: {1, 600000} times 2 gives s = 2 and u = 1200000,
  // hence {3, 200000}.
  return timeval{static_cast<time_t>(s + u / 1000000), static_cast<suseconds_t>(u % 1000000)};
}

namespace number {
// The tolerance is absolute, whatever the size of the operands.
bool almostEquals(double a, double b) { return std::fabs(a - b) < 1e-6; }
}  // namespace number

namespace conv {

namespace {
// fmt must match T, since v goes through varargs. The longest 64-bit decimal takes 20 characters
// with its sign, so 24 bytes hold it and the terminator.
template <class T>
std::string format(const char* fmt, T v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof(buf), fmt, v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}
}  // namespace

std::string toString(int v) { return format("%d", v); }
std::string toString(long long v) { return format("%lld", v); }
std::string toString(unsigned long v) { return format("%lu", v); }
std::string toHex(unsigned long long v) { return format("%llx", v); }

std::string toHex(const unsigned char* data, unsigned long len, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (!data) return out;
  out.resize(len * 2);
  for (unsigned long i = 0; i < len; ++i) {
    // High half first, so byte 0x3c becomes "3c" and the text is twice as long as the data.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

std::string toHex(evbuffer* buf) {
  if (!buf) return std::string();
  size_t len = evbuffer_get_length(buf);
  if (len == 0) return std::string();
  // Pulling up with -1 makes the whole buffer contiguous, so one pointer covers all len bytes;
  // nothing is drained.
  return toHex(evbuffer_pullup(buf, -1), len, false);
}

}  // namespace conv

namespace util {

// 16 random bytes make 32 lower-case hex digits, without dashes or version bits.
std::string genGUID() {
  unsigned char bytes[16];
  evutil_secure_rng_get_bytes(bytes, sizeof(bytes));
  return conv::toHex(bytes, sizeof(bytes), false);
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> pieces;
  if (sep.empty()) {
    if (!s.empty()) pieces.push_back(s);
    return pieces;
  }
  size_t start = 0;
  for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, start)) {
    pieces.emplace_back(s, start, p - start);
    start = p + sep.size();
  }
  // After a final separator start equals the size, so no empty piece follows: "a,,b," split at ","
  // gives "a", "" and "b".
  if (start < s.size()) pieces.emplace_back(s, start);
  return pieces;
}

}  // namespace util

namespace compress {

namespace {

// Tests for the two gzip magic bytes; the length check comes first so that neither is read past
// the input.
bool atGzipMember(const z_stream& zs) {
  return zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
}

// Inflates in chunks of 16384 bytes until the stream ends, fails or passes limit. Empty input
// makes no progress and ends as Z_BUF_ERROR. Each exit after a successful start must call
// inflateEnd, which frees zlib's state.
int inflateBody(evbuffer* in, evbuffer* out, size_t limit, bool gzip) {
  if (!in || !out) return Z_STREAM_ERROR;
  z_stream zs{};
  // A decoder that cannot start has decoded nothing: a failure, not an empty body.
  if ((gzip ? inflateInit2(&zs, 31) : inflateInit(&zs)) != Z_OK) return Z_MEM_ERROR;
  size_t inLen = evbuffer_get_length(in);
  if (inLen > UINT32_MAX) {  // zlib counts input in 32 bits
    inflateEnd(&zs);
    return Z_MEM_ERROR;
  }
  zs.next_in = inLen ? evbuffer_pullup(in, -1) : nullptr;
  zs.avail_in = static_cast<uInt>(inLen);
  size_t produced = 0;
  int result;
  for (;;) {
    unsigned char chunk[16384];
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    // Z_NEED_DICT is positive, so returned as it is it would read as a length.
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      result = rc;
      break;
    }
    size_t n = sizeof(chunk) - zs.avail_out;
    // produced never exceeds limit, so the subtraction cannot wrap. With a limit of 20000 the
    // first full chunk leaves 3616 bytes; a second full chunk adds just those and ends in
    // Z_MEM_ERROR. The count runs on across gzip members, so the limit covers them together.
    if (n > limit - produced) {
      evbuffer_add(out, chunk, limit - produced);
      result = Z_MEM_ERROR;
      break;
    }
    if (n && evbuffer_add(out, chunk, n) != 0) {
      result = Z_MEM_ERROR;
      break;
    }
    produced += n;
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members; other trailing bytes are ignored.
      if (gzip && atGzipMember(zs) && inflateReset(&zs) == Z_OK) continue;
      // Counts the whole of out, including bytes it held before the call.
      result = static_cast<int>(evbuffer_get_length(out));
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress with free output space: the input ended before the stream.
      result = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace

int gunzip(evbuffer* in, evbuffer* out, size_t limit) { return inflateBody(in, out, limit, true); }
int inflate(evbuffer* in, evbuffer* out, size_t limit) { return inflateBody(in, out, limit, false); }

}  // namespace compress

namespace crypt {

// mbedtls takes the key before the message, the reverse of this signature. Gives 32 hex digits, or
// an empty string when MD5 is not available or the computation fails.
std::string hmac(const std::string& message, const std::string& key) {
  unsigned char digest[16];
  const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  if (!md5 || mbedtls_md_hmac(md5, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                              digest) != 0)
    return std::string();
  return conv::toHex(digest, sizeof(digest), false);
}

}  // namespace crypt

}  // namespace p2p
