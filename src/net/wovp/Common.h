#pragma once
// Shared vocabulary of the wovp transport: sequence arithmetic, the datagram
// objects that carry payload from the send queue onto the wire, and the three
// wire formats (DATA, FEEDBACK, RESET).

#include <cstddef>
#include <cstdint>

#include "framework/Object.h"
#include "framework/Util.h"

struct evbuffer;

namespace p2p {

// Order on the 2^32 circle: a precedes b when (a - b) has its top bit set.
namespace wheel {
template <class T>
constexpr bool lt(T a, T b) {
  return static_cast<T>(a - b) >> (sizeof(T) * 8 - 1);
}
template <class T>
constexpr bool gt(T a, T b) {
  return lt(b, a);
}
}  // namespace wheel

namespace net {
namespace wovp {

constexpr size_t kMTU = 1200;
constexpr size_t kMDU = kMTU - 65;  // 37-byte DATA header + 28 bytes of IP and UDP
constexpr size_t kIpUdpOverhead = 28;
constexpr size_t kDataHeader = 37;
constexpr size_t kFeedbackHeader = 58;
constexpr size_t kResetSize = 4;
// Vector bytes after which the writer stops describing positions.
constexpr size_t kVectorLimit = 512;

constexpr uint8_t kFeature = 0x05;
constexpr uint8_t kTypeData = 0x01;
constexpr uint8_t kTypeFeedback = 0x02;
constexpr uint8_t kTypeReset = 0x04;

constexpr uint8_t kFlagEnd = 1;
constexpr uint8_t kFlagProbe = 2;

extern const unsigned char kResetDatagram[kResetSize];

// Durations are measured on a monotonic clock, so a step of the wall clock
// cannot fake silence. The stamp in DATA is only echoed by the peer, so its
// epoch is ours to choose.
namespace clock {
double seconds();
Moment moment();
}  // namespace clock

class Datagram : public Object {
 public:
  Datagram();
  ~Datagram() override;
  int init() override;
  int destroy() override;
  // Appends the payload to out and stamps now as the time of sending.
  virtual int cloneTo(evbuffer* out, double now) = 0;

  uint32_t index() const { return index_; }
  void setIndex(uint32_t i) { index_ = i; }
  uint8_t flag() const { return flags_; }
  void setopt(int option, int on) {
    if (on)
      flags_ = static_cast<uint8_t>(flags_ | option);
    else
      flags_ = static_cast<uint8_t>(flags_ & ~option);
  }
  uint32_t resend() const { return resend_; }
  void setResend(uint32_t n) { resend_ = n; }
  size_t size() const { return size_; }
  double time() const { return time_; }
  void setTime(double t) { time_ = t; }
  void* data() const { return data_; }

 protected:
  uint32_t index_ = 0;
  uint8_t flags_ = 0;
  uint32_t resend_ = 0;
  size_t size_ = 0;
  double time_ = 0;
  void* data_ = nullptr;
};

class DataCache : public Datagram {
 public:
  P2P_CREATE(DataCache)
  DataCache();
  ~DataCache() override;
  int init() override;
  int destroy() override;
  int cloneTo(evbuffer* out, double now) override;

  // Copies the bytes in (into the own storage when they fit, see take).
  size_t write(const unsigned char* bytes, size_t len);
  // Moves all of from into the payload.
  int write(evbuffer* from);
  // Moves the first len bytes (at most kMDU) of from into the datagram's own
  // storage and makes them the payload: no allocation for the bytes. The
  // payload's buffer then refers to that storage, so no buffer may keep its
  // chains past the datagram (copy them out). 0 when nothing was taken (from
  // is left as it was).
  size_t take(evbuffer* from, size_t len);
  evbuffer* buffer() const { return static_cast<evbuffer*>(data_); }

  // A datagram per packet sent or parked: each thread keeps released ones
  // (the memory and the empty buffer) for the next, up to a bound.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Released datagrams the thread keeps (tests).
  static size_t pooled();

 private:
  // The payload can go to own_: it fits, and nothing is there yet.
  bool fitsOwn(size_t len) const;
  // The first len bytes of own_ become the payload.
  bool adoptOwn(size_t len);
  unsigned char own_[kMDU];
};

// Field values of a DATA header; send time in host order.
struct DataHeader {
  uint16_t length = 0;
  uint32_t seq = 0;
  uint32_t index = 0;
  uint32_t ackFloor = 0;
  uint32_t tick = 0;
  uint32_t sentCount = 0;
  Moment sendTime{0, 0};
  uint32_t rttUs = 0;
  uint8_t flags = 0;
};

struct FeedbackHeader {
  uint16_t length = 0;
  Moment echo{0, 0};  // host order
  double hold = 0;
  double rate = 0;
  double lossRate = 0;
  uint32_t tick = 0;
  uint32_t sentEcho = 0;
  uint32_t recvCount = 0;
  uint32_t base = 0;
  uint32_t ackEnd = 0;
  uint16_t vectorLength = 0;
};

void encodeData(unsigned char out[kDataHeader], const DataHeader& h);
// False unless the length field equals len and len holds a whole header.
bool decodeData(const unsigned char* bytes, size_t len, DataHeader* h);
void encodeFeedback(unsigned char out[kFeedbackHeader], const FeedbackHeader& h);
// Also false when the vector would run past the datagram.
bool decodeFeedback(const unsigned char* bytes, size_t len, FeedbackHeader* h);

// Run-length writer of the acknowledgement vector: runs alternate received,
// lost, received...; a run reaching 255 is closed as 255 plus an empty run of
// the other kind; no position is added once the limit is reached, so the
// vector never exceeds limit + 2 bytes. Counts are added in bulk.
class RunWriter {
 public:
  // Describes count positions of one kind; false once the limit stopped it.
  bool add(bool received, uint32_t count);
  // Closes the run in progress (also an empty one) and returns the length.
  size_t close();
  bool stopped() const { return stopped_; }
  const unsigned char* data() const { return bytes_; }
  size_t length() const { return len_; }

 private:
  void push(unsigned char b) { bytes_[len_++] = b; }

  unsigned char bytes_[kVectorLimit + 8];
  size_t len_ = 0;
  bool received_ = true;
  uint32_t run_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
};

}  // namespace wovp
}  // namespace net
}  // namespace p2p
