/*
 * Lets a test watch which packets a socket dispatches and steer the dispatch. The constructor
 * registers with the socket and the destructor takes the same entry out again. Each packet adds
 * one element to got, hopsSeen, dstSeen and srcSeen, so equal indexes belong together.
 */
#pragma once
// A bus that registers one feature for one remote and records what it gets.

#include <string>
#include <utility>
#include <vector>

#include "net/Bus.h"
#include "net/Socket.h"

namespace p2p {
namespace net {

class FeatureBus : public Bus {
 public:
  FeatureBus(Socket* s, const Address& remote, std::vector<u8> feat, bool* deleted = nullptr)
      : Bus(s), feat_(std::move(feat)), deleted_(deleted) {
    remote_ = remote;
    aim_ = remote;
    socket_->regist(remote_, feat_.data(), feat_.size(), this);
    onReceive([this](Bus*, const u8* d, size_t n) {
      got.emplace_back(d, d + n);
      hopsSeen.push_back(hops_);
      dstSeen.push_back(inaddr_);
      srcSeen.push_back(rspaddr_);
      return result;
    });
    onError([this](Bus*, int code, const std::string& msg) { errors.emplace_back(code, msg); });
  }
  ~FeatureBus() override {
    socket_->unregist(remote_, feat_.data(), feat_.size(), this);
    // The flag belongs to the test and has to outlive the bus.
    if (deleted_) *deleted_ = true;
  }
  std::vector<std::vector<u8>> got;
  std::vector<int> hopsSeen;
  std::vector<Address> dstSeen;
  std::vector<Address> srcSeen;
  std::vector<std::pair<int, std::string>> errors;
  // Returned for each packet: 0 lets the socket go on, -1 ends its current run.
  int result = 0;

 private:
  std::vector<u8> feat_;
  bool* deleted_;
};

}  // namespace net
}  // namespace p2p
