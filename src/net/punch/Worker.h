#pragma once
// One punch attempt from one own endpoint to one remote endpoint: a small
// state machine whose states are IState objects, replaced on every
// transition. It owns its Character copies and the buses of the attempt and
// reports to its Puncher.

#include <string>

#include "framework/Object.h"
#include "net/Common.h"
#include "net/punch/IState.h"

struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Bus;
class Puncher;
class Socket;

enum Mode_e { kActive = 0, kPassive = 1 };

namespace punch {

class Worker : public Object {
 public:
  enum Stage { kIdle = 0, kRunning = 1, kEstablished = 2, kStopped = 3 };
  // How a received message reached the worker.
  enum Path { kUnknownPath = 0, kDirectPath = 1, kRelayPath = 2 };

  P2P_CREATE(Worker)
  Worker();
  ~Worker() override;
  int init() override;
  int destroy() override;

  Worker* setPuncher(Puncher* p) {
    puncher_ = p;
    return this;
  }
  Worker* setBase(event_base* b) {
    base_ = b;
    return this;
  }
  // Both take a copy, and only before the worker has started.
  Worker* tunnelTo(const Character* c);
  Worker* as(const Character* c);
  void setSocket(Socket* s);

  int dig();
  int reply();
  int enter(State state);

  int send(evbuffer* packet, u32 ttl);
  int forward(evbuffer* packet);
  int recvfrom(const u8* data, size_t len);
  // recvfrom for a message that one of the worker's buses received.
  int deliver(Path path, const u8* data, size_t len);
  Path via() const { return via_; }
  // Whether a datagram from src may speak for the peer on the direct path:
  // it comes from the aim the handshake punches at or, for a peer whose NAT
  // gives each destination its own port, from the IP of that aim.
  bool acceptsDirect(const Address& src) const;
  // Makes a direct bus refuse datagrams that acceptsDirect refuses.
  void guard(Bus* bus);

  void setDirectBus(Bus* bus);
  void setForwardBus(Bus* bus);
  void setOutcome(Bus* bus) { outcome_ = bus; }
  Bus* outcome() const { return outcome_; }
  Bus* directBus() const { return directBus_; }
  Bus* forwardBus() const { return forwardBus_; }
  void clearBus();

  void error(int code, const std::string& message);
  void stop();

  // Wait-group turns.
  void attack();
  void bet();

  Puncher* puncher() const { return puncher_; }
  Socket* socket() const { return socket_; }
  event_base* base() const { return base_; }
  Mode_e mode() const { return mode_; }
  void setMode(Mode_e m) { mode_ = m; }
  Stage stage() const { return stage_; }
  void setStage(Stage s) { stage_ = s; }
  State state() const { return state_; }
  IState* _state() const { return current_; }
  Character* myself() const { return myself_; }
  Character* target() const { return target_; }
  u32 token() const { return token_; }
  void setToken(u32 t) { token_ = t; }
  u32& tokenRef() { return token_; }
  Prediction& myPrediction() { return myPrediction_; }
  Prediction& hisPrediction() { return hisPrediction_; }
  int& stateDepth() { return stateDepth_; }
  // The remote peer's name, the key of the token map.
  std::string remoteName() const;

  // Whether the puncher's budget lets packet go out (and pays for it): the
  // sprays ask before each datagram they send past send().
  bool affords(evbuffer* packet);

 private:
  enum Slot { kDirectSlot, kForwardSlot };
  // Makes the bus of a slot on demand; such a bus ignores its errors while
  // the worker is established.
  void link(Slot slot);
  void install(Bus*& slot, Bus* bus, bool always);
  void deleteBus(Bus*& bus);
  // Gives back the spray turn and any claim on it: the wait-group queues
  // and the puncher's waiter.
  void leaveTurn();

  event_base* base_ = nullptr;
  Puncher* puncher_ = nullptr;
  Mode_e mode_ = kActive;
  Socket* socket_ = nullptr;
  Stage stage_ = kIdle;
  State state_ = kInit;
  IState* current_ = nullptr;
  Character* myself_ = nullptr;
  Character* target_ = nullptr;
  u32 token_ = 0;
  Prediction myPrediction_;
  Prediction hisPrediction_;
  int stateDepth_ = 0;
  Bus* directBus_ = nullptr;
  Bus* forwardBus_ = nullptr;
  Bus* outcome_ = nullptr;
  Path via_ = kUnknownPath;
};

}  // namespace punch
}  // namespace net
}  // namespace p2p
