#include "net/wovp/Common.h"

#include <arpa/inet.h>
#include <event2/buffer.h>

#include <cstring>

#include "framework/logger.h"

namespace p2p {
namespace net {
namespace wovp {

const unsigned char kResetDatagram[kResetSize] = {kFeature, kTypeReset, 0x00, 0x04};

Datagram::Datagram() { P2P_OBJECT_INIT(Datagram); }
Datagram::~Datagram() { Datagram::destroy(); }

int Datagram::init() {
  time_ = clock::seconds();
  return 0;
}

int Datagram::destroy() { return 0; }

DataCache::DataCache() { P2P_OBJECT_INIT(DataCache); }
DataCache::~DataCache() { DataCache::destroy(); }

int DataCache::init() {
  data_ = evbuffer_new();
  return data_ ? 0 : -1;
}

int DataCache::destroy() {
  if (data_) evbuffer_free(buffer());
  data_ = nullptr;
  return 0;
}

size_t DataCache::write(const unsigned char* bytes, size_t len) {
  if (!bytes || !data_) return 0;
  if (evbuffer_add(buffer(), bytes, len) != 0) return 0;
  size_ = len;
  return len;
}

int DataCache::write(evbuffer* from) {
  if (!data_) return -1;
  size_ = evbuffer_get_length(from);
  return evbuffer_add_buffer(buffer(), from);
}

int DataCache::cloneTo(evbuffer* out) {
  int r = data_ ? evbuffer_add_buffer_reference(out, buffer()) : -1;
  if (r != 0) P2P_WARN("clone data fail");
  time_ = clock::seconds();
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
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The doubles travel as raw host-order bytes.
inline void putf64(unsigned char* p, double v) { std::memcpy(p, &v, 8); }
inline double getf64(const unsigned char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace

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
  if (!closed_) {
    push(static_cast<unsigned char>(run_));
    closed_ = true;
  }
  return len_;
}

}  // namespace wovp
}  // namespace net
}  // namespace p2p
