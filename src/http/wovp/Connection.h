#pragma once
// Many HTTP exchanges over the one reliable byte stream of a peer
// connection: each is a channel with its own id, carried in blocks.
// Events: "fresh", "new_stream", "idle", "complete", "disconnect".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/Observable.h"
#include "http/wovp/Block.h"

struct event;
struct evbuffer;

namespace p2p {
namespace net {
class Connection;
}
namespace http {
namespace wovp {

class Listener;
class Stream;

class Connection : public MultiObservable<Connection> {
 public:
  // Channels a peer may hold open at once; more are refused with a RESET.
  static constexpr size_t kMaxPeerChannels = 64;
  // Seconds a peer's channel may take to deliver its request head.
  static constexpr double kHeadTimeout = 10.0;
  // The blocks have no flow control of their own: a paused channel's bytes are
  // parked (up to these bounds, per channel and for all channels together)
  // while the other channels go on; past them the reading stops, and a
  // channel that holds it for more than the hold limit (seconds) is ended.
  static constexpr size_t kParkLimit = 2u << 20;
  static constexpr size_t kConnParkLimit = 8u << 20;
  static constexpr double kHoldLimit = 1.0;

  P2P_CREATE(Connection)
  Connection();
  ~Connection() override;
  int init() override;
  int destroy() override;
  virtual int prepare();

  Connection* setPeerName(const std::string& name);
  void setNetConn(net::Connection* c) { netConn_ = c; }
  const std::string& peerName() const { return peerName_; }
  net::Connection* netConn() const { return netConn_; }
  Listener* listener() const { return listener_; }
  uint32_t lastsid() const { return lastsid_; }
  uint32_t allocsid();

  void read(evbuffer* in);
  // Hands, from the loop, resumed streams their parked bytes and reads what
  // waits in the transmission once the stream that stopped the reading is
  // resumed or gone.
  void resumeRead();
  bool stalled() const { return stalled_; }
  // Bytes parked for paused streams.
  size_t parked() const;
  void setHoldLimit(double seconds) { holdLimit_ = seconds; }
  int polling();
  long transmit(Stream* s, BlockType type, bool limited);
  void del(Stream* s);
  // Resets the peer's channels whose request head has not arrived since
  // `limit` seconds before `now`; returns how many.
  size_t expireHeads(double now, double limit = kHeadTimeout);

  // Binding of a stream: the map, "new_stream", the turn list.
  void enter(Stream* s);
  void setCurrent(Stream* s) { current_ = s; }
  Stream* current() const { return current_; }
  const std::map<uint32_t, Stream*>& streams() const { return streams_; }
  const std::vector<Stream*>& turns() const { return tank_.list; }
  uint32_t cursor() const { return tank_.cursor; }
  bool broken() const { return broken_; }

 private:
  void unbind();
  // Ends every bound stream, so that no request outlives its channel unheard.
  void endStreams(int code, const std::string& msg);
  void onNetError();
  bool connected();
  bool peerParity(uint32_t sid) const { return sid % 2 == (ownId_ + 1) % 2; }
  size_t peerChannels() const;
  // A bare RESET for a channel that has no stream (or no longer may write).
  void refuse(uint32_t sid);
  // Room left in the park for `s`, a paused stream.
  size_t parkRoom(Stream* s) const;
  void stall();
  void unstall();
  // Ends the paused channel that kept the reading stopped too long.
  void endHeld();
  void onKick();

  uint32_t ownId_ = 0;
  uint32_t inBlock_ = 0;
  uint32_t remaining_ = 0;
  uint8_t blockType_ = 0;
  Stream* current_ = nullptr;
  std::map<uint32_t, Stream*> streams_;
  struct Tank {
    uint32_t cursor = 0;
    std::vector<Stream*> list;
  } tank_;
  uint32_t lastsid_ = 0;
  uint32_t blockSid_ = 0;
  std::string peerName_;
  net::Connection* netConn_ = nullptr;
  Listener* listener_ = nullptr;
  evbuffer* out_ = nullptr;
  // Set after a block of unknown type: no header can be found any more.
  bool broken_ = false;
  size_t refused_ = 0;
  // Reading stopped at a block of a paused stream: the rest waits in the
  // transmission, whose receiver then closes the peer's window.
  bool stalled_ = false;
  event* kick_ = nullptr;
  event* holdTimer_ = nullptr;
  double holdLimit_ = kHoldLimit;
};

}  // namespace wovp
}  // namespace http
}  // namespace p2p
