#include "net/wovp/Common.h"

#include <arpa/inet.h>
#include <event2/buffer.h>

#include <cstring>
#include <vector>

#include "framework/logger.h"

#if defined(__SANITIZE_ADDRESS__)
#define P2P_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define P2P_HAS_ASAN 1
#endif
#endif
#ifdef P2P_HAS_ASAN
#include <sanitizer/asan_interface.h>
#define P2P_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define P2P_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define P2P_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define P2P_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace p2p {
namespace net {
namespace wovp {

// The last two bytes are the big-endian length field, 4, equal to kResetSize.
const unsigned char kResetDatagram[kResetSize] = {kFeature, kTypeReset, 0x00, 0x04};

Datagram::Datagram() { P2P_OBJECT_INIT(Datagram); }
Datagram::~Datagram() { Datagram::destroy(); }

int Datagram::init() {
  time_ = clock::seconds();
  return 0;
}

int Datagram::destroy() { return 0; }

namespace {

// Released datagrams and their emptied buffers, for the thread's next ones.
// Under AddressSanitizer a kept block stays poisoned until handed out again,
// so a use after release is still caught.
struct CachePool {
  static constexpr size_t kMax = 1024;
  std::vector<void*> blocks;
  std::vector<evbuffer*> buffers;
  ~CachePool();
};

// Plain, so it outlives the pool's destruction at thread exit: a datagram
// released after that goes straight back to the heap.
thread_local bool poolGone = false;

CachePool::~CachePool() {
  poolGone = true;
  for (void* b : blocks) {
    P2P_ASAN_UNPOISON(b, sizeof(DataCache));
    ::operator delete(b);
  }
  for (evbuffer* e : buffers) evbuffer_free(e);
}

CachePool* cachePool() {
  if (poolGone) return nullptr;
  static thread_local CachePool pool;
  return &pool;
}

}  // namespace

void* DataCache::operator new(size_t size) {
  CachePool* pool = size == sizeof(DataCache) ? cachePool() : nullptr;
  if (pool && !pool->blocks.empty()) {
    void* b = pool->blocks.back();
    pool->blocks.pop_back();
    P2P_ASAN_UNPOISON(b, size);
    return b;
  }
  return ::operator new(size);
}

void DataCache::operator delete(void* p, size_t size) {
  if (!p) return;
  CachePool* pool = size == sizeof(DataCache) ? cachePool() : nullptr;
  if (pool && pool->blocks.size() < CachePool::kMax) {
    pool->blocks.push_back(p);
    P2P_ASAN_POISON(p, size);
    return;
  }
  ::operator delete(p);
}

size_t DataCache::pooled() {
  CachePool* pool = cachePool();
  return pool ? pool->blocks.size() : 0;
}

DataCache::DataCache() { P2P_OBJECT_INIT(DataCache); }
DataCache::~DataCache() { DataCache::destroy(); }

int DataCache::init() {
  CachePool* pool = cachePool();
  if (pool && !pool->buffers.empty()) {
    data_ = pool->buffers.back();
    pool->buffers.pop_back();
  } else {
    data_ = evbuffer_new();
  }
  return data_ ? 0 : -1;
}

int DataCache::destroy() {
  if (data_) {
    // Emptied, the buffer no longer refers to the storage that goes with us.
    evbuffer* b = buffer();
    CachePool* pool = cachePool();
    if (pool && pool->buffers.size() < CachePool::kMax && evbuffer_drain(b, evbuffer_get_length(b)) == 0)
      pool->buffers.push_back(b);
    else
      evbuffer_free(b);
  }
  data_ = nullptr;
  return 0;
}

bool DataCache::fitsOwn(size_t len) const {
  return data_ && len > 0 && len <= sizeof(own_) && evbuffer_get_length(buffer()) == 0;
}

bool DataCache::adoptOwn(size_t len) {
  if (evbuffer_add_reference(buffer(), own_, len, nullptr, nullptr) != 0) return false;
  size_ = len;
  return true;
}

size_t DataCache::take(evbuffer* from, size_t len) {
  if (!from || !fitsOwn(len)) return 0;
  if (evbuffer_copyout(from, own_, len) != static_cast<ev_ssize_t>(len) || !adoptOwn(len)) return 0;
  evbuffer_drain(from, len);
  return len;
}

size_t DataCache::write(const unsigned char* bytes, size_t len) {
  if (!bytes || !data_) return 0;
  // What fits goes to the own storage, as with take.
  if (fitsOwn(len)) {
    std::memcpy(own_, bytes, len);
    if (adoptOwn(len)) return len;
  }
  if (evbuffer_add(buffer(), bytes, len) != 0) return 0;
  size_ = len;
  return len;
}

int DataCache::write(evbuffer* from) {
  if (!data_) return -1;
  // The length is read first because the move below empties from.
  size_ = evbuffer_get_length(from);
  return evbuffer_add_buffer(buffer(), from);
}

int DataCache::cloneTo(evbuffer* out, double now) {
  int r = data_ ? evbuffer_add_buffer_reference(out, buffer()) : -1;
  if (r != 0) P2P_WARN("clone data fail");
  time_ = now;
  return r;
}

namespace {
inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts: a first byte of 128 or more shifted by 24 would overflow a
// signed int.
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The doubles travel as raw host-order bytes.
inline void putf64(unsigned char* p, double v) { std::memcpy(p, &v, 8); }
// Copied bytewise because the doubles sit at offsets 12, 20 and 28, which are not multiples of 8.
inline double getf64(const unsigned char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace

// h.length must count header and payload, 137 for 100 payload bytes, or decodeData() refuses the
// datagram.
void encodeData(unsigned char out[kDataHeader], const DataHeader& h) {
  out[0] = kFeature;
  out[1] = kTypeData;
  put16(out + 2, h.length);
  put32(out + 4, h.seq);
  put32(out + 8, h.index);
  put32(out + 12, h.ackFloor);
  put32(out + 16, h.tick);
  put32(out + 20, h.sentCount);
  put32(out + 24, h.sendTime.sec);
  put32(out + 28, h.sendTime.usec);
  put32(out + 32, h.rttUs);
  out[36] = h.flags;
}

bool decodeData(const unsigned char* b, size_t len, DataHeader* h) {
  if (len < kDataHeader || get16(b + 2) != len) return false;
  h->length = get16(b + 2);
  h->seq = get32(b + 4);
  h->index = get32(b + 8);
  h->ackFloor = get32(b + 12);
  h->tick = get32(b + 16);
  h->sentCount = get32(b + 20);
  h->sendTime.sec = get32(b + 24);
  h->sendTime.usec = get32(b + 28);
  h->rttUs = get32(b + 32);
  h->flags = b[36];
  return true;
}

void encodeFeedback(unsigned char out[kFeedbackHeader], const FeedbackHeader& h) {
  out[0] = kFeature;
  out[1] = kTypeFeedback;
  put16(out + 2, h.length);
  put32(out + 4, h.echo.sec);
  put32(out + 8, h.echo.usec);
  putf64(out + 12, h.hold);
  putf64(out + 20, h.rate);
  putf64(out + 28, h.lossRate);
  put32(out + 36, h.tick);
  put32(out + 40, h.sentEcho);
  put32(out + 44, h.recvCount);
  put32(out + 48, h.base);
  put32(out + 52, h.ackEnd);
  put16(out + 56, h.vectorLength);
}

// The first check also keeps the final subtraction from wrapping. A 60-byte datagram may claim a
// vector of at most 2 bytes. When that last test fails, h is already filled and must not be used.
bool decodeFeedback(const unsigned char* b, size_t len, FeedbackHeader* h) {
  if (len < kFeedbackHeader || get16(b + 2) != len) return false;
  h->length = get16(b + 2);
  h->echo.sec = get32(b + 4);
  h->echo.usec = get32(b + 8);
  h->hold = getf64(b + 12);
  h->rate = getf64(b + 20);
  h->lossRate = getf64(b + 28);
  h->tick = get32(b + 36);
  h->sentEcho = get32(b + 40);
  h->recvCount = get32(b + 44);
  h->base = get32(b + 48);
  h->ackEnd = get32(b + 52);
  h->vectorLength = get16(b + 56);
  // A vector that claims more than the datagram holds is dropped whole.
  return h->vectorLength <= len - kFeedbackHeader;
}

bool RunWriter::add(bool received, uint32_t count) {
  while (count > 0) {
    if (len_ >= kVectorLimit) {
      stopped_ = true;
      return false;
    }
    if (received != received_) {
      push(static_cast<unsigned char>(run_));
      received_ = received;
      run_ = 0;
    }
    uint32_t take = count < 255 - run_ ? count : 255 - run_;
    // The limit is checked before each position: once the switch above has
    // reached it, only the position it was checked for goes in.
    if (len_ >= kVectorLimit) take = 1;
    run_ += take;
    count -= take;
    if (run_ == 255) {
      push(255);
      push(0);
      run_ = 0;
    }
  }
  return true;
}

size_t RunWriter::close() {
  // A second call returns the same length without adding another run.
  if (!closed_) {
    push(static_cast<unsigned char>(run_));
    closed_ = true;
  }
  return len_;
}

}  // namespace wovp
}  // namespace net
}  // namespace p2p
