#include "http/IEntity.h"

#include <event2/buffer.h>
#include <strings.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>

#include "framework/logger.h"
#include "http/IStream.h"

namespace p2p {
namespace http {

using namespace std::string_view_literals;

namespace {

// Decimal digits at the start; -1 when the number overflows 63 bits.
int64_t leadingDecimal(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  return v;
}

// A list value ("5, 5") names one length only when its members agree.
bool oneLength(const std::string& s) {
  if (s.find(',') == std::string::npos) return true;
  int64_t first = -2;
  size_t from = 0;
  while (from <= s.size()) {
    size_t end = s.find(',', from);
    if (end == std::string::npos) end = s.size();
    size_t b = from;
    while (b < end && (s[b] == ' ' || s[b] == '\t')) ++b;
    int64_t v = leadingDecimal(s.substr(b, end - b));
    if (first == -2) first = v;
    if (v != first) return false;
    from = end + 1;
  }
  return true;
}

// Value of a hex digit, -1 for any other byte: sizes mix digits and letters
// at random, which a chain of range tests mispredicts.
struct HexDigits {
  signed char value[256] = {};
  constexpr HexDigits() {
    for (int c = 0; c < 256; ++c)
      value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                        : -1;
  }
};
constexpr HexDigits kHexDigits;

// 1*HEXDIG that fits a signed 64-bit value, else -1.
int64_t chunkSize(const char* s, size_t end) {
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  if (end == 0 || end > 16) return -1;
  uint64_t v = 0;
  for (size_t i = 0; i < end; ++i) {
    int d = kHexDigits.value[static_cast<unsigned char>(s[i])];
    if (d < 0) return -1;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
}

// The explicit length 3 makes the NUL part of the searched set instead of ending the literal.
bool hasBadByte(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// An input chain that chunk data was cut from, kept alive while references
// into it (in a body, or its tail back at the head of the input) exist.
// References may end on any thread; the entity lends them on its own. It
// holds kOwn counts and lends from them without an atomic step (`lent`, its
// thread only): the references out are lent - (kOwn - refs).
struct IEntity::Slab {
  static constexpr int kOwn = 1 << 30;
  evbuffer* buf = nullptr;
  const char* base = nullptr;
  size_t len = 0;
  std::atomic<int> refs{kOwn};
  int lent = 0;
  bool holds(const char* p, size_t n) const { return p >= base && p + n <= base + len; }
  void lend() {
    if (lent < kOwn / 2)
      ++lent;
    else
      refs.fetch_add(1, std::memory_order_relaxed);
  }
  // None of the lent references is left.
  bool idle() const { return refs.load(std::memory_order_acquire) == kOwn - lent; }
  // Made a slab of another chain: only when idle.
  void reuse() {
    refs.store(kOwn, std::memory_order_relaxed);
    lent = 0;
  }
  void unref() { sub(1); }
  // The entity lets go: the counts it still holds go at once.
  void drop() { sub(kOwn - lent); }
  void sub(int n) {
    if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
      if (buf) evbuffer_free(buf);
      delete this;
    }
  }
  static void release(const void*, size_t, void* arg) { static_cast<Slab*>(arg)->unref(); }
};

IEntity::IEntity() { IEntity::init(); }

IEntity::~IEntity() {
  IEntity::destroy();
  // Marks the guards of all calls still running on this entity, so each of them returns without
  // using it.
  for (Life* l = life_; l; l = l->prev_) l->dead_ = true;
}

int IEntity::init() { return 0; }

evbuffer* IEntity::makeBody() const {
  body_ = evbuffer_new();
  return body_;
}

size_t IEntity::heldBytes() const { return body_ ? evbuffer_get_length(body_) : 0; }

int IEntity::destroy() {
  if (body_) evbuffer_free(body_);
  body_ = nullptr;
  if (scratch_) evbuffer_free(scratch_);
  scratch_ = nullptr;
  if (slab_) slab_->drop();
  slab_ = nullptr;
  if (spare_) spare_->drop();
  spare_ = nullptr;
  stream_ = nullptr;
  return 0;
}

std::string IEntity::header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

// A CR or LF inside a value would end the line early and let the rest pass as another header. Only
// the name is logged, never the refused value.
bool IEntity::headerIsSafe(const std::string& name, const std::string& value) const {
  if (name.empty() || hasBadByte(name) || hasBadByte(value)) {
    P2P_ERROR("[HTTP]%s %d refuse header with CR, LF or NUL: %s", typeName(), id(), redact(name).c_str());
    return false;
  }
  return true;
}

IEntity* IEntity::setHeader(const std::string& name, const std::string& value) {
  assert(!finished_ && "setHeader on a finished message");
  if (headerIsSafe(name, value)) headers_[name] = value;
  return this;
}

IEntity* IEntity::setHeaders(const Headers& headers) {
  assert(!finished_ && "setHeaders on a finished message");
  for (const auto& h : headers)
    if (headerIsSafe(h.first, h.second)) headers_[h.first] = h.second;
  return this;
}

IEntity* IEntity::clearHeaders() {
  headers_.clear();
  return this;
}

IEntity* IEntity::setBody(evbuffer* body) {
  assert(!finished_ && "setBody on a finished message");
  if (body_) evbuffer_drain(body_, evbuffer_get_length(body_));
  nwrote_ = 0;
  size_t n = body ? evbuffer_get_length(body) : 0;
  if (n > 0) {
    evbuffer_add_buffer(this->body(), body);
    nwrote_ = static_cast<int64_t>(n);
  }
  return this;
}

IEntity* IEntity::setBody(const std::string& body) { return setBody(body.data(), body.size()); }

IEntity* IEntity::setBody(const void* data, size_t len) {
  evbuffer* tmp = evbuffer_new();
  if (len) evbuffer_add(tmp, data, len);
  setBody(tmp);
  evbuffer_free(tmp);
  return this;
}

int64_t IEntity::knownLength() const {
  if (transfer_ != TRANSFER_FIXED) return -1;
  if (state_ >= 12) return length_;
  auto it = headers_.find("Content-Length"sv);
  if (it == headers_.end()) return -1;
  return leadingDecimal(it->second);
}

int IEntity::write(evbuffer* data) {
  if (finished_ || !stream_) {
    P2P_LOG_IF("http", debug, "[HTTP]%p write without stream or after finish", static_cast<void*>(this));
    return -1;
  }
  size_t n = evbuffer_get_length(data);
  int64_t known = knownLength();
  if (known >= 0) {
    // Never more than announced: the surplus would be read as the next message.
    if (nwrote_ >= known) {
      P2P_ERROR("[HTTP]Entity can not write data any more!");
      return -1;
    }
    size_t room = static_cast<size_t>(known - nwrote_);
    size_t moved = n < room ? n : room;
    evbuffer_remove_buffer(data, body(), moved);
    nwrote_ += static_cast<int64_t>(moved);
  } else {
    evbuffer_add_buffer(body(), data);
    nwrote_ += static_cast<int64_t>(n);
  }
  Life life(this);
  make();
  if (life.dead_) return 1;
  return transfer_ == TRANSFER_FIXED && nwrote_ == knownLength() ? 0 : 1;
}

int IEntity::write(const std::string& data) { return write(data.data(), data.size()); }

int IEntity::write(const void* data, size_t len) {
  evbuffer* tmp = evbuffer_new();
  if (len) evbuffer_add(tmp, data, len);
  int r = write(tmp);
  evbuffer_free(tmp);
  return r;
}

// Packs whatever the current state allows into a temporary buffer and passes it to the stream.
// When nothing is due, the stream is not called at all.
int IEntity::make() {
  assert(!finished_ && "make on a finished message");
  if (!stream_ || finished_) return -1;
  evbuffer* buf = evbuffer_new();
  pack(buf);
  int r = 0;
  if (evbuffer_get_length(buf) > 0) r = stream_->write(buf);
  evbuffer_free(buf);
  return r < 0 ? -1 : 0;
}

IEntity* IEntity::serveContent(Transfer_e t) {
  // At state 12 the framing headers have left, so another transfer mode would contradict them.
  if (state_ >= 12) {
    P2P_ERROR("[HTTP]too late to set transfer type!");
    return this;
  }
  transfer_ = t;
  return this;
}

// Sends what is still staged, ends the message and closes the stream. After an error the entity
// only lets go of the stream, without writing to it or closing it. A second call returns 1.
int IEntity::close() {
  if (finished_) return 1;
  offListen();
  if (stream_ && errcode_ == 0) {
    Life life(this);
    make();
    if (life.dead_) return 0;
    // The final zero-size chunk tells the peer that the body is complete; it makes sense only
    // after the head announced chunked framing.
    if (transfer_ == TRANSFER_CHUNKED && state_ >= 12 && stream_) {
      evbuffer* end = evbuffer_new();
      evbuffer_add(end, "0\r\n\r\n", 5);
      stream_->write(end);
      evbuffer_free(end);
    }
    // The entity is marked finished and detached before the stream is closed, so a call back into
    // it during s->close() has no effect. No member is used after that call, as the entity may be
    // gone.
    finished_ = true;
    IStream* s = stream_;
    stream_ = nullptr;
    if (s) s->close();
    return 0;
  }
  finished_ = true;
  stream_ = nullptr;
  return 0;
}

int IEntity::pack(evbuffer* buf) {
  if (packFirstLine(buf) == 1) return 1;
  if (packHeaders(buf) == 1) return 1;
  return packBody(buf) == 1 ? 1 : 0;
}

int IEntity::packHeaders(evbuffer* buf) {
  if (state_ != 11) return 0;
  // Must come before the loop, because it adds, rewrites and removes headers that the loop prints.
  packContentLength();
  bool log = logger::canLog("http");
  for (const auto& h : headers_) {
    // Repeats the check of setHeader(), since parseHeader() stores received headers without it.
    if (hasBadByte(h.first) || hasBadByte(h.second) || h.first.empty()) continue;
    evbuffer_add_printf(buf, "%s: %s\r\n", h.first.c_str(), h.second.c_str());
    if (log)
      P2P_DEBUG("[HTTP][%s][%d] >> %s: %s", typeName(), id(), h.first.c_str(), redactHeader(h.first, h.second).c_str());
  }
  evbuffer_add(buf, "\r\n", 2);
  state_ = 12;
  return 0;
}

int IEntity::packContentLength() {
  switch (transfer_) {
    case TRANSFER_FIXED: {
      auto te = headers_.find("Transfer-Encoding"sv);
      if (te != headers_.end() && te->second == "chunked") headers_.erase(te);
      auto cl = headers_.find("Content-Length"sv);
      if (cl != headers_.end()) {
        int64_t v = leadingDecimal(cl->second);
        length_ = v < 0 ? 0 : v;
        cl->second = std::to_string(length_);
        // A staged body longer than announced would spill into the next message.
        size_t have = heldBytes();
        if (static_cast<int64_t>(have) > length_) {
          evbuffer* keep = evbuffer_new();
          evbuffer_remove_buffer(body_, keep, static_cast<size_t>(length_));
          evbuffer_free(body_);
          body_ = keep;
          if (nwrote_ > length_) nwrote_ = length_;
        }
      } else {
        length_ = static_cast<int64_t>(heldBytes());
        headers_["Content-Length"] = std::to_string(length_);
      }
      break;
    }
    case TRANSFER_CHUNKED:
      length_ = kUnbounded;
      headers_.erase("Content-Length");
      headers_["Transfer-Encoding"] = "chunked";
      break;
    case TRANSFER_CLOSE: {
      length_ = kUnbounded;
      headers_.erase("Content-Length");
      auto te = headers_.find("Transfer-Encoding"sv);
      if (te != headers_.end() && te->second == "chunked") headers_.erase(te);
      headers_["Connection"] = "close";
      break;
    }
  }
  return 0;
}

void IEntity::frameChunk(evbuffer* from, evbuffer* to) {
  size_t n = evbuffer_get_length(from);
  // An empty chunk would read as the end of the body, so none is written. 26 bytes go out as "1a",
  // CRLF, the data and CRLF.
  if (n == 0) return;
  if (chunkExt_.empty()) {
    evbuffer_add_printf(to, "%zx\r\n", n);
  } else {
    evbuffer_add_printf(to, "%zx;%s\r\n", n, chunkExt_.c_str());
    // An extension belongs to one chunk only.
    chunkExt_.clear();
  }
  evbuffer_add_buffer(to, from);
  evbuffer_add(to, "\r\n", 2);
}

int IEntity::packBody(evbuffer* buf) {
  // Framed here, not when staged, so nothing goes out unframed under chunked.
  if (body_ && transfer_ == TRANSFER_CHUNKED)
    frameChunk(body_, buf);
  else if (body_)
    evbuffer_add_buffer(buf, body_);
  state_ = 13;
  return 0;
}

// With action_ 0 the entity consumes the stream and feeds parse(); otherwise it produces output
// and passes on the stream's writable events. offListen() must undo the same set.
int IEntity::listen() {
  if (!stream_) return 1;
  if (action_ == 0) {
    stream_->onReadable([this](evbuffer* in) -> long { return parse(in); });
    stream_->on("complete", [this](IStream* s) {
      P2P_LOG_IF("http", debug, "[HTTP]%u %s complete in stream %p", static_cast<unsigned>(id()), typeName(),
                 static_cast<void*>(s));
      complete();
    });
  } else {
    stream_->on("writable", [this](IStream*) { trigger("writable"); });
    stream_->on("unwritable", [this](IStream*) { trigger("unwritable"); });
  }
  return 0;
}

int IEntity::offListen() {
  if (!stream_) return 0;
  if (action_ == 0) {
    stream_->onReadable(IStream::Reader());
    stream_->off("complete");
  } else {
    stream_->off("writable");
    stream_->off("unwritable");
  }
  return 0;
}

void IEntity::setWatermark(size_t low, size_t high) {
  if (!stream_) return;
  P2P_LOG_IF("http", debug, "[HTTP]%p set water mark [%zu, %zu)", static_cast<void*>(this), low, high);
  stream_->setWaterMark(low, high);
}

void IEntity::logLine(const char* dir, const std::string& line) const {
  P2P_DEBUG("[HTTP][%s][%d] %s %s", typeName(), id(), dir, redact(line).c_str());
}

int IEntity::readLine(evbuffer* in) {
  size_t len = evbuffer_get_length(in);
  if (scanned_ > len) scanned_ = 0;
  // Most lines lie whole in the first chain: one memchr, no search object.
  evbuffer_iovec v;
  size_t first = 0;
  const char* head = nullptr;
  size_t n = SIZE_MAX;
  if (evbuffer_peek(in, -1, nullptr, &v, 1) >= 1) {
    head = static_cast<const char*>(v.iov_base);
    first = v.iov_len;
    if (scanned_ < first) {
      const void* lf = std::memchr(head + scanned_, '\n', first - scanned_);
      if (lf) n = static_cast<size_t>(static_cast<const char*>(lf) - head);
    }
  }
  if (n == SIZE_MAX && len > first) {
    // Resume the search where the last one stopped: no rescan of a long partial line.
    evbuffer_ptr start;
    evbuffer_ptr_set(in, &start, scanned_ > first ? scanned_ : first, EVBUFFER_PTR_SET);
    evbuffer_ptr lf = evbuffer_search(in, "\n", 1, &start);
    if (lf.pos >= 0) n = static_cast<size_t>(lf.pos);
  }
  if (n == SIZE_MAX) {
    scanned_ = len;
    return len > kMaxLine ? -1 : 0;
  }
  if (n > kMaxLine) return -1;
  if (n < first) {
    line_.assign(head, n > 0 && head[n - 1] == '\r' ? n - 1 : n);
  } else {
    line_.resize(n);
    evbuffer_copyout(in, &line_[0], n);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }
  evbuffer_drain(in, n + 1);
  scanned_ = 0;
  return 1;
}

int IEntity::fail(int code, const std::string& text) {
  indexed_ = false;
  Life life(this);
  error(code, text);
  if (life.dead_) return -1;
  complete();
  return -1;
}

int IEntity::parse(evbuffer* in) {
  if (evbuffer_get_length(in) == 0) return 1;
  if (finished_) return -1;
  Life life(this);
  if (state_ == 0) {
    toParse();
    if (life.dead_) return 0;
    state_ = 2;
  }
  if (state_ == 4) return parseBody(in);
  if (state_ >= 5 && state_ <= 8) return parseChunk(in);
  if (state_ != 2 && state_ != 3) return -1;
  // The index lasts while this call has the map to itself.
  struct Unindex {
    IEntity* e;
    const Life& life;
    ~Unindex() {
      if (!life.dead_) e->indexed_ = false;
    }
  } unindex{this, life};
  indexed_ = indexHeaders();
  const bool log = logger::canLog("http");
  // Header lines lying whole in the first chain are read where they lie and
  // drained together (`taken`), the last one (`held`) copied only if the
  // input is drained before it is parsed. Anything that may run a handler
  // or read the input gets it drained first, as line by line it would be.
  evbuffer_iovec chain;
  bool chainKnown = false;
  size_t taken = 0;
  std::string_view held;
  auto flush = [&] {
    if (!held.empty()) pending_.assign(held.data(), held.size());
    held = std::string_view();
    if (taken > 0) evbuffer_drain(in, taken);
    taken = 0;
    chainKnown = false;
  };
  for (;;) {
    std::string_view line;
    bool inPlace = false;
    if (scanned_ == 0) {
      if (!chainKnown) {
        chainKnown = true;
        if (evbuffer_peek(in, -1, nullptr, &chain, 1) < 1) chain.iov_len = 0;
      }
      const char* at = static_cast<const char*>(chain.iov_base) + taken;
      const void* lf = taken < chain.iov_len ? std::memchr(at, '\n', chain.iov_len - taken) : nullptr;
      if (lf) {
        size_t n = static_cast<size_t>(static_cast<const char*>(lf) - at);
        if (n > kMaxLine) {
          flush();
          return fail(6, "line too long");
        }
        line = std::string_view(at, n > 0 && at[n - 1] == '\r' ? n - 1 : n);
        taken += n + 1;
        inPlace = true;
      }
    }
    if (!inPlace) {
      flush();
      int r = readLine(in);
      if (r < 0) return fail(6, "line too long");
      if (r == 0) break;
      line = line_;
    }
    headerBytes_ += line.size() + 1;
    if (headerBytes_ > kMaxHeaderBlock) {
      flush();
      return fail(6, "header block too large");
    }
    if (log) logLine("<<", std::string(line));
    if (state_ == 2) {
      // Its parser may run handlers: the line is copied out and drained first.
      char copy[256];
      char* text = &line_[0];
      const size_t len = line.size();
      if (inPlace && len < sizeof copy) {
        std::memcpy(copy, line.data(), len);
        copy[len] = '\0';
        text = copy;
      } else if (inPlace) {
        line_.assign(line.data(), len);
        text = &line_[0];
      }
      flush();
      if (parseFirstLine(text, len) != 0) {
        if (life.dead_) return -1;
        complete();
        return -1;
      }
      if (life.dead_) return 0;
      pending_.clear();
      state_ = 3;
      continue;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!held.empty()) pending_.assign(held.data(), held.size());
      held = std::string_view();
      pending_.append(line.data(), line.size());
      continue;
    }
    if (!held.empty() || !pending_.empty()) {
      std::string_view h = held.empty() ? std::string_view(pending_) : held;
      const size_t colon = h.find(':');
      // Refused: the handlers told of it find the input drained.
      if (colon == std::string_view::npos) {
        flush();
        h = pending_;
      }
      if (headerLine(h, colon) != 0) {
        if (life.dead_) return -1;
        complete();
        return -1;
      }
      if (life.dead_) return 0;
      held = std::string_view();
      pending_.clear();
    }
    if (!line.empty()) {
      if (inPlace) {
        held = line;
      } else {
        // pending_ is empty here: the two trade buffers instead of copying.
        pending_.swap(line_);
      }
      continue;
    }
    flush();
    if (parseContentLength() != 0) {
      if (life.dead_) return -1;
      complete();
      return -1;
    }
    if (life.dead_) return 0;
    if (transfer_ == TRANSFER_CHUNKED) {
      state_ = 5;
      return parseChunk(in);
    }
    state_ = 4;
    return parseBody(in);
  }
  if (state_ == 2 && log) {
    size_t n = evbuffer_get_length(in);
    std::string part(reinterpret_cast<const char*>(evbuffer_pullup(in, n < 256 ? n : 256)), n < 256 ? n : 256);
    P2P_WARN("[HTTP][%s][%d] fail to read first line, %s", typeName(), id(), redact(part).c_str());
  }
  return 1;
}

namespace {
uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Each byte 'A'..'Z' of a word made lower case, the others kept.
uint64_t fold8(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL;
  const uint64_t low7 = w & kLow7;
  // In each byte's high bit: at least 'A', above 'Z'; bytes of 0x80 and up are no letters.
  const uint64_t geA = low7 + 0x3f3f3f3f3f3f3f3fULL, gtZ = low7 + 0x2525252525252525ULL;
  return w | ((geA & ~gtZ & ~w & kHigh) >> 2);
}

// `name`, as long as `lower`, is `lower` but for the case of ASCII letters
// (the map's equality); eight bytes a step, as every header line asks.
template <size_t N>
bool sameName(std::string_view name, const char (&lower)[N]) {
  constexpr size_t n = N - 1;
  const char* p = name.data();
  if constexpr (n < 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, p, n);
    std::memcpy(&b, lower, n);
    return fold8(a) == b;
  } else {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (fold8(word(p + i)) != word(lower + i)) return false;
    // The last word may overlap the one before.
    return n % 8 == 0 || fold8(word(p + n - 8)) == word(lower + n - 8);
  }
}
}  // namespace

int IEntity::knownName(std::string_view name) {
  switch (name.size()) {
    case 4: return sameName(name, "host") ? kHost : -1;
    case 5: return sameName(name, "range") ? kRange : -1;
    case 6: return sameName(name, "accept") ? kAccept : -1;
    case 10:
      if (sameName(name, "connection")) return kConnection;
      return sameName(name, "user-agent") ? kUserAgent : -1;
    case 12: return sameName(name, "content-type") ? kContentType : -1;
    case 14: return sameName(name, "content-length") ? kContentLength : -1;
    case 17: return sameName(name, "transfer-encoding") ? kTransferEncoding : -1;
    default: return -1;
  }
}

bool IEntity::indexHeaders() {
  // A new message holds its defaults at most; a larger map is searched.
  constexpr size_t kIndexAtMost = 4;
  knownBits_ = 0;
  if (headers_.size() > kIndexAtMost) return false;
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    int k = knownName(it->first);
    if (k < 0) continue;
    known_[k] = it;
    knownBits_ |= static_cast<uint8_t>(1u << k);
  }
  return true;
}

int IEntity::parseHeader() { return headerLine(pending_, pending_.find(':')); }

int IEntity::headerLine(std::string_view line, size_t colon) {
  if (colon == std::string_view::npos) {
    error(3, "invalid header");
    return 1;
  }
  std::string_view name(line.data(), colon);
  size_t v = colon + 1;
  while (v < line.size() && line[v] == ' ') ++v;
  std::string_view value = line.substr(v);
  // One node per name, built in place; a repeated name keeps its first spelling.
  // A name the index knows is found, or inserted, without a second search.
  const int k = indexed_ ? knownName(name) : -1;
  Headers::iterator it;
  bool repeated;
  if (k >= 0) {
    repeated = knownBits_ >> k & 1;
    if (repeated) {
      it = known_[k];
    } else {
      it = headers_.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value)).first;
      known_[k] = it;
      knownBits_ |= static_cast<uint8_t>(1u << k);
    }
  } else {
    it = headers_.lower_bound(name);
    repeated = !(it == headers_.end() || headers_.key_comp()(name, it->first));
    if (!repeated)
      it = headers_.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                                 std::forward_as_tuple(value));
  }
  if (repeated) {
    if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
      // Two lengths that disagree leave the body's end unknown: refused below.
      if (leadingDecimal(it->second) != leadingDecimal(value)) lengthConflict_ = true;
    }
    it->second.assign(value.data(), value.size());
  }
  if (!repeated || name == it->first) {
    parsedHeader(it->first, it->second);
  } else {
    parsedHeader(std::string(name), it->second);
  }
  return 0;
}

void IEntity::parsedHeader(const std::string&, const std::string&) {}

int IEntity::parseContentLength() {
  auto te = findHeader(kTransferEncoding, "Transfer-Encoding"sv);
  if (te != headers_.end() && te->second == "chunked") {
    length_ = kUnbounded;
    transfer_ = TRANSFER_CHUNKED;
    return 0;
  }
  auto cl = findHeader(kContentLength, "Content-Length"sv);
  if (cl != headers_.end()) {
    if (lengthConflict_ || !oneLength(cl->second)) {
      length_ = 0;
      error(6, "conflicting content length");
      return 1;
    }
    int64_t v = cl->second.empty() ? -1 : leadingDecimal(cl->second);
    int64_t have = static_cast<int64_t>(heldBytes()) + ndelivered_;
    if (v < 0 || v > kUnbounded - 1 - have) {
      length_ = 0;
      error(3, "invalid content length");
      return 1;
    }
    length_ = v + have;
    transfer_ = TRANSFER_FIXED;
    return 0;
  }
  auto conn = findHeader(kConnection, "Connection"sv);
  if (conn != headers_.end() && (conn->second == "Close" || conn->second == "close")) {
    length_ = kUnbounded;
    transfer_ = TRANSFER_CLOSE;
    return 0;
  }
  length_ = 0;
  return 0;
}

void IEntity::toParse() {}

bool IEntity::deliverChunk(Life& life, size_t& held) {
  const size_t before = held;
  indexed_ = false;
  if (!triggerIfAny("chunk")) return true;
  if (life.dead_) return false;
  held = heldBytes();
  if (held < before) ndelivered_ += static_cast<int64_t>(before - held);
  return true;
}

int IEntity::parseBody(evbuffer* in) {
  Life life(this);
  int64_t held = static_cast<int64_t>(heldBytes());
  int64_t rest = length_ - ndelivered_ - held;
  if (length_ == 0 || (transfer_ == TRANSFER_FIXED && rest <= 0)) {
    parsed();
    if (life.dead_ || finished_) return 0;
    complete();
    return 0;
  }
  size_t inlen = evbuffer_get_length(in);
  if (transfer_ == TRANSFER_FIXED && static_cast<int64_t>(inlen) >= rest) {
    moveChunkData(in, static_cast<size_t>(rest));
    parsed();
    if (life.dead_ || finished_) return 0;
    complete();
    return 0;
  }
  if (inlen > 0) evbuffer_add_buffer(body(), in);
  held = static_cast<int64_t>(heldBytes());
  if (length_ == kUnbounded || held + ndelivered_ >= nparsed_) {
    parsed();
    if (life.dead_) return 1;
    if (finished_) return 0;
  }
  size_t now = heldBytes();
  if (!deliverChunk(life, now)) return 1;
  if (finished_) return 0;
  if (static_cast<int64_t>(now) > kMaxHeldBody) return fail(6, "body too large");
  return 1;
}

namespace {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz inputs are short: every cut is shared, so the fuzzers reach that path.
constexpr size_t kShareInSlab = 1;
constexpr size_t kShareNewSlab = 1;
#else
// Below these a copy costs less than a reference (and a new slab).
constexpr size_t kShareInSlab = 512;
constexpr size_t kShareNewSlab = 4096;
#endif
}  // namespace

IEntity::Slab* IEntity::takeSpare() {
  // Only this entity's own reference left: nothing reads the old chain.
  if (!spare_ || !spare_->idle()) return nullptr;
  Slab* s = spare_;
  spare_ = nullptr;
  s->reuse();
  evbuffer_drain(s->buf, evbuffer_get_length(s->buf));
  s->base = nullptr;
  s->len = 0;
  return s;
}

void IEntity::moveChunkData(evbuffer* in, size_t n) {
  evbuffer* const to = body();
  while (n > 0) {
    evbuffer_iovec v;
    if (evbuffer_peek(in, -1, nullptr, &v, 1) < 1 || v.iov_len == 0) {
      evbuffer_remove_buffer(in, to, n);
      return;
    }
    size_t len = v.iov_len;
    if (n >= len) {
      // A whole chain moves as it is.
      evbuffer_remove_buffer(in, to, len);
      n -= len;
      continue;
    }
    // The chunk ends inside this chain: the body gets a reference to its
    // head, and the input keeps a reference to its tail, instead of a copy.
    // A small piece is cheaper copied than shared; but a chain with much
    // left after it holds further chunks, which will want it as a slab.
    const char* p = static_cast<const char*>(v.iov_base);
    bool ours = slab_ && slab_->holds(p, len);
    if (n < (ours || len - n >= kShareNewSlab ? kShareInSlab : kShareNewSlab)) {
      evbuffer_remove_buffer(in, to, n);
      return;
    }
    if (!ours) {
      Slab* fresh = takeSpare();
      if (!fresh) {
        fresh = new Slab;
        fresh->buf = evbuffer_new();
      }
      if (!scratch_) scratch_ = evbuffer_new();
      evbuffer* tail = scratch_;
      if (!fresh->buf || !tail) {
        fresh->drop();
        evbuffer_remove_buffer(in, to, n);
        return;
      }
      if (evbuffer_remove_buffer(in, fresh->buf, len) != static_cast<int>(len)) {
        // An input that refuses to give up its head gets the plain move.
        fresh->drop();
        evbuffer_remove_buffer(in, to, n);
        return;
      }
      fresh->base = p;
      fresh->len = len;
      // The slab it replaces waits as the spare until its references are gone.
      if (spare_) spare_->drop();
      spare_ = slab_;
      slab_ = fresh;
      fresh->lend();
      if (evbuffer_add_reference(tail, p + n, len - n, Slab::release, fresh) != 0) {
        fresh->unref();
        evbuffer_add(tail, p + n, len - n);
      }
      fresh->lend();
      if (evbuffer_add_reference(to, p, n, Slab::release, fresh) != 0) {
        fresh->unref();
        evbuffer_add(to, p, n);
      }
      evbuffer_prepend_buffer(in, tail);
      return;
    }
    slab_->lend();
    if (evbuffer_add_reference(to, p, n, Slab::release, slab_) != 0) {
      slab_->unref();
      evbuffer_add(to, p, n);
    }
    evbuffer_drain(in, n);
    return;
  }
}

bool IEntity::takeChunkInPlace(evbuffer* in, const char* p, size_t len, size_t at, size_t n) {
  if (n < kShareInSlab || at + n > len || !slab_ || !slab_->holds(p, len)) return false;
  slab_->lend();
  if (evbuffer_add_reference(body(), p + at, n, Slab::release, slab_) != 0) {
    slab_->unref();
    return false;
  }
  evbuffer_drain(in, at + n);
  return true;
}

int IEntity::parseChunk(evbuffer* in) {
  Life life(this);
  if (ndelivered_ >= nparsed_) {
    parsed();
    if (life.dead_) return 1;
  }
  // The CRLF after chunk data and the next size line, when both lie in the
  // first chain, are read in place and drained together (`owed` bytes are
  // read but not yet drained; nothing runs while any are owed).
  size_t owed = 0;
  evbuffer_iovec head;
  // The body's length as this loop left it; read again only after handlers ran.
  size_t held = heldBytes();
  // Chunk data has reached the body: "parsed" once it is all there (later
  // only says so again), "chunk", the bound. kGoOn, else the call's result.
  constexpr int kGoOn = INT_MIN;
  auto arrived = [&]() -> int {
    if (!didParsed_ && static_cast<int64_t>(held) + ndelivered_ >= nparsed_) {
      parsed();
      if (life.dead_) return 1;
      if (finished_) return 0;
      held = heldBytes();
    }
    if (!deliverChunk(life, held)) return 1;
    if (finished_) return 0;
    if (static_cast<int64_t>(held) > kMaxHeldBody) return fail(6, "body too large");
    return kGoOn;
  };
  for (;;) {
    if (finished_) break;
    // A size line after owed bytes of the first chain needs no count of the
    // input, nor does a line end after data: its peek finds an empty input.
    size_t avail = SIZE_MAX;
    if (state_ == 7) {
    } else if (state_ == 5 && owed > 0 && head.iov_len > owed) {
    } else {
      avail = evbuffer_get_length(in);
      if (avail <= owed) break;
    }
    switch (state_) {
      case 5: {
        std::string_view line;
        size_t used = 0;
        if (scanned_ == 0 && (owed > 0 || evbuffer_peek(in, -1, nullptr, &head, 1) >= 1) && head.iov_len > owed) {
          const char* at = static_cast<const char*>(head.iov_base) + owed;
          const void* lf = std::memchr(at, '\n', head.iov_len - owed);
          size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - at) : 0;
          if (lf && n <= kMaxLine) {
            line = std::string_view(at, n > 0 && at[n - 1] == '\r' ? n - 1 : n);
            used = n + 1;
          }
        }
        if (used == 0) {
          if (owed > 0) evbuffer_drain(in, owed);
          owed = 0;
          int r = readLine(in);
          if (r < 0) return fail(6, "line too long");
          if (r == 0) return 1;
          line = line_;
        }
        size_t semi = line.find(';');
        int64_t size = chunkSize(line.data(), semi == std::string_view::npos ? line.size() : semi);
        bool ext = size >= 0 && semi != std::string_view::npos && semi + 1 < line.size();
        if (used > 0 && !ext && size > 0 &&
            takeChunkInPlace(in, static_cast<const char*>(head.iov_base), head.iov_len, owed + used,
                             static_cast<size_t>(size))) {
          // The data went with its size line: state 6 as it ends a whole chunk.
          owed = 0;
          chunkExt_.clear();
          ntoread_ = 0;
          state_ = 6;
          held += static_cast<size_t>(size);
          const int r = arrived();
          if (r != kGoOn) return r;
          state_ = 7;
          break;
        }
        if (ext) chunkExt_.assign(line.data() + semi + 1, line.size() - semi - 1);
        if (used > 0) evbuffer_drain(in, owed + used);
        owed = 0;
        if (size < 0) return fail(3, "invalid chunk size");
        if (ext) {
          indexed_ = false;
          trigger("chunk-ext");
          if (life.dead_) return 1;
        } else {
          chunkExt_.clear();
        }
        if (size == 0) {
          state_ = 8;
        } else {
          ntoread_ = static_cast<uint64_t>(size);
          state_ = 6;
        }
        break;
      }
      case 6: {
        size_t n = ntoread_ < avail ? static_cast<size_t>(ntoread_) : avail;
        moveChunkData(in, n);
        ntoread_ -= n;
        held = heldBytes();
        const int r = arrived();
        if (r != kGoOn) return r;
        if (ntoread_ == 0) state_ = 7;
        break;
      }
      case 7: {
        // Nearly always a bare CRLF: taken without reading it as a line.
        if (evbuffer_peek(in, 2, nullptr, &head, 1) >= 1 && head.iov_len >= 2 &&
            std::memcmp(head.iov_base, "\r\n", 2) == 0) {
          owed = 2;
          scanned_ = 0;
          state_ = 5;
          break;
        }
        int r = readLine(in);
        if (r < 0 || (r == 1 && !line_.empty())) return fail(3, "invalid chunk end");
        if (r == 0) return 1;
        state_ = 5;
        break;
      }
      case 8: {
        // Trailer lines up to the empty line; their content is not kept.
        int r = readLine(in);
        if (r < 0) return fail(6, "line too long");
        if (r == 0) return 1;
        if (!line_.empty()) {
          headerBytes_ += line_.size() + 1;
          if (headerBytes_ > kMaxHeaderBlock) return fail(6, "header block too large");
          break;
        }
        parsed();
        if (life.dead_ || finished_) return 0;
        complete();
        return 0;
      }
      default:
        return -1;
    }
  }
  if (owed > 0) evbuffer_drain(in, owed);
  return finished_ ? 0 : 1;
}

int IEntity::parsed() {
  if (didParsed_) return 1;
  indexed_ = false;
  P2P_LOG_IF("http", debug, "[HTTP]%p parsed", static_cast<void*>(this));
  didParsed_ = true;
  trigger("parsed");
  return 0;
}

int IEntity::complete() {
  if (finished_) return 1;
  indexed_ = false;
  finished_ = true;
  offListen();
  stream_ = nullptr;
  trigger("complete");
  return 0;
}

int IEntity::cancel() {
  P2P_LOG_IF("http", debug, "[HTTP]request:%p cancel", static_cast<void*>(this));
  // All handlers are dropped first, so whatever the cancelled stream sets off is not reported to
  // them. After error 2, end of input, the stream is not cancelled.
  offAll();
  if (errcode_ == 2) return 0;
  if (!stream_) return 1;
  stream_->cancel();
  return 0;
}

}  // namespace http
}  // namespace p2p
