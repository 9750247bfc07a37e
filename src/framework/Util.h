#pragma once
// Stateless helpers shared by every layer: time, text, ids, inflation, HMAC.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct evbuffer;

namespace p2p {

// Wire form (Moment in network order, seconds first) is carried by wovp packets.
struct Moment {
  uint32_t sec;
  uint32_t usec;
};

namespace time {
Moment current(Moment* m = nullptr);
double currentSecond();
uint64_t currentMilliSecond();
double momentToSecond(Moment m);
timeval microsToTimeval(unsigned long long us);
timeval secondsToTimeval(double s);
Moment hton(const Moment& m);
}  // namespace time

constexpr timeval operator"" _s(unsigned long long n) {
  return timeval{static_cast<time_t>(n), 0};
}
constexpr timeval operator"" _ms(unsigned long long n) {
  return timeval{static_cast<time_t>(n / 1000), static_cast<suseconds_t>((n % 1000) * 1000)};
}
// Each part scaled and truncated on its own: exact for whole factors.
timeval operator*(const timeval& t, double k);

namespace number {
bool almostEquals(double a, double b);
}  // namespace number

namespace conv {
std::string toString(int v);
std::string toString(long long v);
std::string toString(unsigned long v);
std::string toHex(unsigned long long v);
std::string toHex(const unsigned char* data, unsigned long len, bool upper = false);
std::string toHex(evbuffer* buf);
}  // namespace conv

namespace util {
std::string genGUID();
// Keeps empty pieces between separators, drops a trailing empty one; an empty
// separator yields s as its only piece (none for an empty s).
std::vector<std::string> split(const std::string& s, const std::string& sep);
}  // namespace util

namespace compress {
// Output bound for one body unless the caller gives its own.
constexpr size_t kDefaultLimit = size_t(64) << 20;
// Return the length of out once the stream (every gzip member) ended, else a
// negative zlib code: Z_DATA_ERROR corrupt data, Z_BUF_ERROR input ended early,
// Z_MEM_ERROR out of memory (zlib cannot start) or more than `limit` bytes.
// `in` is made contiguous and not drained; out keeps what was inflated.
int gunzip(evbuffer* in, evbuffer* out, size_t limit = kDefaultLimit);
int inflate(evbuffer* in, evbuffer* out, size_t limit = kDefaultLimit);
}  // namespace compress

namespace crypt {
// HMAC-MD5 in lower-case hex. Note the order: message first, key second.
std::string hmac(const std::string& message, const std::string& key);
}  // namespace crypt

}  // namespace p2p
