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
  int polling();
  long transmit(Stream* s, BlockType type, bool limited);
  void del(Stream* s);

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
};

}  // namespace wovp
}  // namespace http
}  // namespace p2p
