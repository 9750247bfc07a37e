#pragma once
// Turns each new incoming stream of a transport into a server request.

#include <cstdint>

#include "framework/Observable.h"

namespace p2p {
namespace http {

class IStream;
class Request;

class IListener : public Observable {
 public:
  IListener();
  ~IListener() override;
  int init() override;
  int destroy() override;
  virtual int listen(uint16_t port) = 0;
  virtual int close() = 0;

  P2P_OBSERVABLE_ON(IListener)
  // A server request with its response on the stream, which is prepared;
  // "new_request" announces it.
  Request* newRequest(IStream* stream);
  Request* request() const { return request_; }

 private:
  Request* request_ = nullptr;
};

}  // namespace http
}  // namespace p2p
