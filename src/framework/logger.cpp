/*
 * Formats log lines for per-level sinks, keeps the set of enabled tags, and masks sensitive text
 * for logging. The level functions pass their arguments to emit, which drops a line early if its
 * level has no sink. set and enable publish whole new tables under one mutex, while readers take
 * snapshots without it. Masking is separate: emit does not apply it, so callers run text through
 * masked, redact or redactHeader before they log it.
 */
#include "framework/logger.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace p2p {
namespace logger {
namespace {

struct Sinks {
  Sink level[5];
};
// Each value is an index into Sinks::level and a bit number in gLevelsSet, so the order and count
// must fit both.
enum { kDebug, kInfo, kTrace, kWarn, kError };

// Compares the text, so the same tag spelled in two places matches even at different addresses.
struct Comparer {
  bool operator()(const char* a, const char* b) const { return a != b && std::strcmp(a, b) < 0; }
};
using Modules = std::map<const char*, bool, Comparer>;

// Readers take a snapshot with an atomic load; writers publish a new copy, so
// no thread ever sees a sink or the tag table half-written.
std::shared_ptr<const Sinks> gSinks;
std::shared_ptr<const Modules> gModules;
// Serialises writers: two enable calls copying the same old table at once would lose one tag.
std::mutex gWriteMutex;
// Cheap answers for the usual case, no sink for a level and no tag enabled:
// the shared_ptr loads above go through a lock, and hot paths ask per line.
std::atomic<unsigned> gLevelsSet{0};
std::atomic<bool> gAnyTag{false};

void emit(int level, const char* fmt, va_list ap) {
  if (!(gLevelsSet.load(std::memory_order_acquire) & (1u << level))) return;
  std::shared_ptr<const Sinks> sinks = std::atomic_load(&gSinks);
  // The mask and the table are read separately and a set call may fall in between, so the slot is
  // tested again.
  if (!sinks || !sinks->level[level]) return;
  char line[4096];
  std::memset(line, 0, sizeof(line));
  // vsnprintf gets 4095 bytes, terminator included, so longer lines are cut to 4094 characters.
  std::vsnprintf(line, sizeof(line) - 1, fmt, ap);
  sinks->level[level](line);
}

}  // namespace

void set(Sink debug, Sink info, Sink trace, Sink warn, Sink error) {
  auto fresh = std::make_shared<Sinks>();
  fresh->level[kDebug] = debug;
  fresh->level[kInfo] = info;
  fresh->level[kTrace] = trace;
  fresh->level[kWarn] = warn;
  fresh->level[kError] = error;
  unsigned mask = 0;
  for (int i = 0; i < 5; ++i)
    if (fresh->level[i]) mask |= 1u << i;
  std::lock_guard<std::mutex> lock(gWriteMutex);
  std::atomic_store(&gSinks, std::shared_ptr<const Sinks>(std::move(fresh)));
  // Stored after the table, so a reader that sees a new bit finds a table at least as new.
  gLevelsSet.store(mask, std::memory_order_release);
}

// Copies the table, adds the tag and publishes the copy. The map keeps the pointer, not the text,
// so the tag must stay valid and unchanged from then on.
void enable(const char* tag) {
  std::lock_guard<std::mutex> lock(gWriteMutex);
  std::shared_ptr<const Modules> old = std::atomic_load(&gModules);
  auto fresh = old ? std::make_shared<Modules>(*old) : std::make_shared<Modules>();
  (*fresh)[tag] = true;
  std::atomic_store(&gModules, std::shared_ptr<const Modules>(std::move(fresh)));
  gAnyTag.store(true, std::memory_order_release);
}

bool canLog(const char* tag) {
  if (!gAnyTag.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const Modules> modules = std::atomic_load(&gModules);
  if (!modules) return false;
  auto it = modules->find(tag);
  return it != modules->end() && it->second;
}

namespace {

const char* const kSecretKeys[] = {"_token", "_sig", "_peername"};
// Both names are needed: a match must start the text or follow a newline or space, and inside the
// longer name "Authorization" follows a hyphen.
const char* const kSecretHeaders[] = {"Authorization", "Proxy-Authorization"};
const char* const kNameHeaders[] = {"X-Forwarded-For"};
const char kMask[] = "***";
const char kPeerDomain[] = ".ombo";
// Peer names are 12 characters or more; the shorter names before ".ombo"
// (the player's routing segment, the virtual host) are the library's own.
constexpr size_t kShortestPeerName = 8;

// at must not exceed s.size(), or the unsigned subtraction wraps round.
bool startsNoCase(const std::string& s, size_t at, const char* word) {
  size_t n = std::strlen(word);
  if (s.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

bool sameNoCase(const std::string& name, const char* word) {
  return name.size() == std::strlen(word) && startsNoCase(name, 0, word);
}

// Characters of a host before ".ombo": base62, and "local_<ip>:<port>".
bool hostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
}

// Replaces the value after each listed key: "/a?_sig=abc&x=1" becomes "/a?_sig=***&x=1".
void maskSecretValues(std::string& s) {
  for (const char* key : kSecretKeys) {
    size_t klen = std::strlen(key);
    size_t pos = 0;
    while ((pos = s.find(key, pos)) != std::string::npos) {
      size_t eq = pos + klen;
      // The key must stand at the start or after '?', '&' or a space, so a longer parameter name
      // that merely ends in it is left alone.
      bool bounded = pos == 0 || s[pos - 1] == '?' || s[pos - 1] == '&' || s[pos - 1] == ' ';
      if (!bounded || eq >= s.size() || s[eq] != '=') {
        pos = eq;
        continue;
      }
      size_t end = s.find_first_of("& #\r\n", eq + 1);
      if (end == std::string::npos) end = s.size();
      s.replace(eq + 1, end - eq - 1, kMask);
      // Resumes behind the mask, so the search moves on whatever the value's length was.
      pos = eq + 1 + sizeof(kMask) - 1;
    }
  }
}

// Finds each ".ombo", walks back over the host characters before it and masks them if there are
// enough: "abcdefghijkl.ombo" becomes "abcd...(12 chars).ombo".
void maskPeerHosts(std::string& s) {
  size_t pos = 0;
  while ((pos = s.find(kPeerDomain, pos)) != std::string::npos) {
    size_t from = pos;
    while (from > 0 && hostChar(s[from - 1])) --from;
    if (pos - from < kShortestPeerName) {
      pos += sizeof(kPeerDomain) - 1;
      continue;
    }
    std::string shown = masked(s.substr(from, pos - from));
    s.replace(from, pos - from, shown);
    // The mask differs in length from the name, so the next position is computed from the new
    // text.
    pos = from + shown.size() + sizeof(kPeerDomain) - 1;
  }
}

void maskCredentialHeaders(std::string& s) {
  for (const char* h : kSecretHeaders) {
    size_t hlen = std::strlen(h);
    for (size_t pos = 0; pos < s.size(); ++pos) {
      if ((pos == 0 || s[pos - 1] == '\n' || s[pos - 1] == ' ') && startsNoCase(s, pos, h) &&
          pos + hlen < s.size() && s[pos + hlen] == ':') {
        size_t v = pos + hlen + 1;
        // The value runs to the line's end, since credentials may contain spaces; the line break
        // itself is kept.
        size_t end = s.find_first_of("\r\n", v);
        if (end == std::string::npos) end = s.size();
        s.replace(v, end - v, std::string(" ") + kMask);
        pos = v;
      }
    }
  }
}

}  // namespace

// Shows the first four characters and the length, or the length alone when one of those four is a
// space, a control character or not ASCII. An empty string stays empty.
std::string masked(const std::string& secret) {
  if (secret.empty()) return secret;
  char buf[48];
  bool text = true;
  for (size_t i = 0; i < secret.size() && i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    if (c <= 0x20 || c >= 0x7f) text = false;
  }
  if (text)
    std::snprintf(buf, sizeof(buf), "%.4s...(%zu chars)", secret.c_str(), secret.size());
  else
    std::snprintf(buf, sizeof(buf), "(%zu bytes, not text)", secret.size());
  return buf;
}

// Works on a copy. The credential pass finds headers by name within the text, so it suits whole
// header lines; for a bare value use redactHeader.
std::string redact(const std::string& text) {
  std::string s = text;
  maskSecretValues(s);
  maskPeerHosts(s);
  maskCredentialHeaders(s);
  return s;
}

// Credential headers become the bare mask, list headers are masked item by item, and other values
// go through redact.
std::string redactHeader(const std::string& name, const std::string& value) {
  for (const char* h : kSecretHeaders)
    if (sameNoCase(name, h)) return kMask;
  for (const char* h : kNameHeaders) {
    if (!sameNoCase(name, h)) continue;
    std::string out;
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t lead = item.find_first_not_of(' ');
      // start is 0 just for the first item, so commas come back even around empty items. Leading
      // spaces are kept too: "first, second" gives "firs...(5 chars), seco...(6 chars)".
      if (start > 0) out += ",";
      out += lead == std::string::npos ? item : item.substr(0, lead) + masked(item.substr(lead));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return redact(value);
}

#define LEVEL_FUNCTION(name, level) \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    emit(level, fmt, ap);           \
    va_end(ap);                     \
  }
// Each level needs its own variadic function, because only that function can start the va_list
// that emit consumes.
LEVEL_FUNCTION(debug, kDebug)
LEVEL_FUNCTION(info, kInfo)
LEVEL_FUNCTION(trace, kTrace)
LEVEL_FUNCTION(warn, kWarn)
LEVEL_FUNCTION(error, kError)
#undef LEVEL_FUNCTION

}  // namespace logger
}  // namespace p2p
