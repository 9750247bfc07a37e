#pragma once
// One HTTP exchange carried as one channel of a wovp connection.

#include <cstddef>
#include <cstdint>

#include "http/IStream.h"
#include "http/wovp/Block.h"

struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;

namespace p2p {
namespace http {
namespace wovp {

class Connection;

class Stream : public IStream {
 public:
  P2P_CREATE(Stream)
  Stream();
  ~Stream() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  void setWaterMark(size_t low, size_t high) override;
  void eof(int code, const std::string& text) override;
  int _write(evbuffer* buf) override;
  int _shut() override;
  int _cancel() override;

  Connection* connection() const { return connection_; }
  void setConnection(Connection* c) { connection_ = c; }
  void detach() { connection_ = nullptr; }
  uint32_t sid() const { return sid_; }
  void setSid(uint32_t sid) { sid_ = sid; }
  evbuffer* sendbuf() const { return sendbuf_; }
  evbuffer* recvbuf() const { return recvbuf_; }
  bool direct() const { return direct_; }
  // When the peer opened this channel (server streams), in seconds.
  double openedAt() const { return openedAt_; }
  void setOpenedAt(double t) { openedAt_ = t; }
  long absorb();
  void triggerWaterMark();
  // The peer ended its side (END, or the whole transmission): the stream
  // completes once what is parked for it has been read.
  void endOfInput();
  // Hands the parser what was parked while paused, piece by piece while it
  // takes them, then completes a stream whose peer has ended.
  void readParked();

 private:
  void onResume() override;
  long send(BlockType type, bool limited);
  void afterTransmit();
  void unbind();
  static void onSendbuf(evbuffer* buf, const evbuffer_cb_info* info, void* arg);

  Connection* connection_ = nullptr;
  size_t low_ = 0;
  size_t high_ = 10485760;
  evbuffer_cb_entry* watermark_ = nullptr;
  uint32_t sid_ = kNoSid;
  evbuffer* sendbuf_ = nullptr;
  evbuffer* recvbuf_ = nullptr;
  bool direct_ = false;
  double openedAt_ = 0;
  bool inTransmit_ = false;
  bool watermarkPending_ = false;
  bool endPending_ = false;
  evbuffer* piece_ = nullptr;
};

}  // namespace wovp
}  // namespace http
}  // namespace p2p
