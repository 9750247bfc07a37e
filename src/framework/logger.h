#pragma once
// Process-wide level sinks and module tags; formats lines, never stores them.

#include <string>

#include "framework/Function.h"

namespace p2p {
namespace logger {

using Sink = function<void(const char*)>;

// Replaces all five sinks at once; safe while other threads log.
void set(Sink debug, Sink info, Sink trace, Sink warn, Sink error);
void enable(const char* tag);
bool canLog(const char* tag);

void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Secrets in lines: a peer name is one half of the stream key, and the
// relays' URLs carry tokens and signatures. Lines show them only through
// these three.
// A secret as a line shows it: its first four characters and its length
// ("17R5...(17 chars)"), or only its length when those are not plain text;
// an empty text stays empty.
std::string masked(const std::string& secret);
// A copy of a text for a line: the values of the query keys _token, _sig and
// _peername and of credential headers become "***", a peer name as a host
// ("<name>.ombo") is masked; the rest stays.
std::string redact(const std::string& text);
// One header's value as a line may show it; X-Forwarded-For is a list of
// peer names.
std::string redactHeader(const std::string& name, const std::string& value);

constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

}  // namespace logger
}  // namespace p2p

// Every line begins "[file:line:function]". The format must be a literal, so
// outside text can only ever arrive as an argument.
#define P2P_LOG_AT(level, fmt, ...) \
  ::p2p::logger::level("[%s:%d:%s]" fmt, ::p2p::logger::baseName(__FILE__), __LINE__, __func__, ##__VA_ARGS__)
#define P2P_DEBUG(fmt, ...) P2P_LOG_AT(debug, fmt, ##__VA_ARGS__)
#define P2P_INFO(fmt, ...) P2P_LOG_AT(info, fmt, ##__VA_ARGS__)
#define P2P_TRACE(fmt, ...) P2P_LOG_AT(trace, fmt, ##__VA_ARGS__)
#define P2P_WARN(fmt, ...) P2P_LOG_AT(warn, fmt, ##__VA_ARGS__)
#define P2P_ERROR(fmt, ...) P2P_LOG_AT(error, fmt, ##__VA_ARGS__)
// Lines a module guards with its tag ("net", "http", "wovp", "object").
#define P2P_LOG_IF(tag, level, fmt, ...)                          \
  do {                                                            \
    if (::p2p::logger::canLog(tag)) P2P_LOG_AT(level, fmt, ##__VA_ARGS__); \
  } while (0)
