#include "app_interface/utils_json.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Span {
  const char* begin;
  size_t len;
};

const char* find(const char* p, const char* end, char c) {
  return p < end ? static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p))) : nullptr;
}

// The closing quote of a string whose content starts at p: a quote after an
// odd run of backslashes is escaped, after an even run it ends the string.
const char* stringEnd(const char* p, const char* end) {
  for (const char* q = p; q < end; ++q) {
    if (*q == '\\') {
      if (++q == end) return nullptr;  // skips what is escaped, a quote included
      continue;
    }
    if (*q == '"') return q;
  }
  return nullptr;
}

// The bracket closing the one at p; only brackets of the same kind nest, and
// brackets inside strings do not count.
const char* bracketEnd(const char* p, const char* end) {
  const char open = *p;
  const char close = open == '{' ? '}' : ']';
  size_t depth = 0;
  for (const char* q = p; q < end; ++q) {
    if (*q == '"') {
      q = stringEnd(q + 1, end);
      if (!q) return nullptr;
    } else if (*q == open) {
      ++depth;
    } else if (*q == close && --depth == 0) {
      return q;
    }
  }
  return nullptr;
}

// The value after a member's ":", and where the next member's scan starts.
bool scanValue(const char* p, const char* end, Span* value, const char** next) {
  for (; p < end; ++p) {
    const char c = *p;
    size_t literal = 0;
    if (c == '"') {
      const char* q = stringEnd(p + 1, end);
      if (!q) return false;
      *value = Span{p + 1, static_cast<size_t>(q - p - 1)};
      *next = q + 1;
      return true;
    }
    if (c == '{' || c == '[') {
      const char* q = bracketEnd(p, end);
      if (!q) return false;
      *value = Span{p, static_cast<size_t>(q - p + 1)};
      *next = q + 1;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* q = p + 1;
      while (q < end && ((*q >= '0' && *q <= '9') || *q == '.')) ++q;
      *value = Span{p, static_cast<size_t>(q - p)};
      *next = q;
      return true;
    }
    if (c == 't' || c == 'T' || c == 'n' || c == 'N') literal = 4;
    if (c == 'f' || c == 'F') literal = 5;
    if (literal) {
      if (static_cast<size_t>(end - p) < literal) return false;
      *value = Span{p, literal};
      *next = p + literal;
      return true;
    }
  }
  return false;
}

bool lookup(const char* p, const char* end, const char* name, size_t nameLen, Span* out) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  if (p >= end || *p != '{') return false;
  ++p;
  for (;;) {
    const char* keyOpen = find(p, end, '"');
    if (!keyOpen) return false;
    const char* keyClose = find(keyOpen + 1, end, '"');
    if (!keyClose) return false;
    const char* colon = find(keyClose + 1, end, ':');
    if (!colon) return false;
    Span value;
    if (!scanValue(colon + 1, end, &value, &p)) return false;
    size_t keyLen = static_cast<size_t>(keyClose - keyOpen - 1);
    if (keyLen && value.len && keyLen == nameLen && std::memcmp(keyOpen + 1, name, keyLen) == 0) {
      *out = value;
      return true;
    }
  }
}

}  // namespace

char* utils_get_json_value(const char* path, const char* json) {
  if (!path || !json) return nullptr;
  const char* end = json + std::strlen(json);
  const char* current = json;
  Span value{nullptr, 0};
  for (const char* segment = path;;) {
    const char* dot = std::strchr(segment, '.');
    size_t len = dot ? static_cast<size_t>(dot - segment) : std::strlen(segment);
    if (!lookup(current, end, segment, len, &value)) return nullptr;
    if (!dot) break;
    current = value.begin;
    segment = dot + 1;
  }
  char* copy = static_cast<char*>(std::malloc(value.len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, value.begin, value.len);
  copy[value.len] = '\0';
  return copy;
}
