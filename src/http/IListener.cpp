/*
 * Binds a newly created server request and its response to an incoming stream, prepares the stream
 * and announces the request with "new_request".
 */
#include "http/IListener.h"

#include "framework/logger.h"
#include "http/IStream.h"
#include "http/Request.h"
#include "http/Response.h"

namespace p2p {
namespace http {

IListener::IListener() { P2P_OBJECT_INIT(IListener); }

IListener::~IListener() { IListener::destroy(); }

int IListener::init() { return 0; }

int IListener::destroy() {
  request_ = nullptr;
  return 0;
}

Request* IListener::newRequest(IStream* stream) {
  Request* req = Request::create();
  Response* resp = req->response();
  P2P_DEBUG("create server response:%p request:%p stream:%p", static_cast<void*>(resp), static_cast<void*>(req),
            static_cast<void*>(stream));
  // The role goes first because setRequest and setResponse derive each message's action from it.
  stream->setRole(ROLE_SERVER);
  stream->setRequest(req);
  stream->setResponse(resp);
  stream->prepare();
  // Stored before the trigger, so handlers can already read it through request().
  request_ = req;
  trigger("new_request");
  return req;
}

}  // namespace http
}  // namespace p2p
