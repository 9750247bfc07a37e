// The exported C interface: argument checks, the client map, the readiness
// gate, and the link events that the proxy thread raises.

#include "app_interface/app_p2p.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "app_interface/app_common.h"
#include "app_interface/app_p2p_client.h"
#include "app_interface/http-proxy.h"
#include "framework/Util.h"

namespace {

char _uuid[50];
std::mutex uuidMutex;

// The longest id a client keeps whole (its id_ buffer); a longer one would be
// cut there and its link events would never find it.
constexpr size_t kMaxIdLength = sizeof(AppPlomClient::id_) - 1;

bool isEmpty(const char* s) { return !s || !*s; }

void copyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

// The readiness gate: true when the client may reach its device.
bool clientReady(const char* id, AppPlomClient* client) {
  if (client->_is_lan()) return true;
  uint32_t state = client->state_.load();
  if (state == 1) return true;
  PLOM_ERR(id, "p2p detect is not ready, state:%d", static_cast<int>(state));
  return false;
}

// Drops the map's entry of `client` (if it still is the one for `id`) and
// the map's reference with it.
void removeClient(const char* id, AppPlomClient* client) {
  bool erased = false;
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    auto it = AppClientMap.find(id);
    if (it != AppClientMap.end() && it->second == client) {
      AppClientMap.erase(it);
      erased = true;
    }
  }
  if (erased) client->_release();
}

// The checks both starts share; 0 or the code after its line.
int checkStart(const char* id, const char* productId, const char* deviceName) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (std::strlen(id) > kMaxIdLength) {
    PLOM_ERR(id, "id too long: %zu characters, at most %zu", std::strlen(id), kMaxIdLength);
    return -1000;
  }
  if (isEmpty(productId) || isEmpty(deviceName)) {
    PLOM_ERR(id, "please set device info");
    return -1000;
  }
  return 0;
}

// Enters a new client under `id`, marked as starting on this thread; the
// caller holds one reference and the map another.
int insertNewClient(const char* id, AppPlomClient* client) {
  client->_begin_start();
  client->_retain();
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    taken = AppClientMap.count(id) != 0;
    if (!taken) AppClientMap[id] = client;
  }
  // Lines go out only after the lock: a message callback may call back in.
  if (taken) {
    PLOM_ERR(id, "p2p service is running with id:%s, please stop it first", id);
    delete client;
    return -1011;
  }
  return 0;
}

AppPlomClient* newClient(const char* id) {
  AppPlomClient* client = new (std::nothrow) AppPlomClient();
  if (!client) PLOM_ERR(id, "no memery for client");
  return client;
}

// The end of a start: 0 when it stands; otherwise the client is ended and
// gone from the map, and the start's code is returned.
int finishStart(const char* id, AppPlomClient* client, int rc) {
  if (rc == 0 && client->_end_start(true)) {
    PLOM_DBG(id, "set client:%p to AppClientMap[%s]", static_cast<void*>(client), id);
    client->_release();
    return 0;
  }
  // Either the start failed, or the app stopped the id from inside it (a
  // record question or a log line): whatever it left goes now.
  const bool stoppedInside = rc == 0;
  client->_clean_up_start();
  removeClient(id, client);
  // A stop waiting on another thread goes on from here and finds it ended.
  client->_end_start(false);
  client->_release();
  if (stoppedInside) {
    PLOM_ERR(id, "p2p service was stopped while it started with id:%s", id);
    return -1012;
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- link events

void plomLinkEventNotify(const char* id, _plom_event_t event, const char* text) {
  if (isEmpty(id)) return;
  ClientRef client;
  switch (plomFindClient(id, &client)) {
    case Lookup::NotRunning:
      PLOM_ERR(id, "connot found p2p client with id:%s", id);
      return;
    case Lookup::NoClient:
      PLOM_ERR(id, "client is not initialized");
      return;
    case Lookup::Found:
      break;
  }
  // The reference keeps the client whatever a stop on another thread does;
  // a stopping client starts no heartbeat and arms no timer.
  std::string payload = modePayload(text);
  bool started = client->started_.load() != 0;
  switch (static_cast<int>(event)) {
    case PLOM_EVENT_READY:
      client->state_.store(1);
      client->_run_heartbeat_service();
      client->_reportData();
      plomSendMessage(client->id_, PLOM_MSG_READY, payload.c_str());
      break;
    case PLOM_EVENT_FAILED:
    case PLOM_EVENT_TCP_FAILED:
      client->state_.store(2);
      plomSendMessage(client->id_, PLOM_MSG_FAILED, payload.c_str());
      break;
    case PLOM_EVENT_UPLOAD_FAILED:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_UPLOAD_FAILED, payload.c_str());
      else
        PLOM_INF(id, "plom is stop");
      break;
    case PLOM_EVENT_NO_RETURN:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_NO_RETURN, payload.c_str());
      else
        PLOM_INF(id, "plom is custom cmd noreturn");
      break;
    case PLOM_EVENT_END_STREAM:
      if (started)
        plomSendMessage(client->id_, PLOM_MSG_END_STREAM, payload.c_str());
      else
        PLOM_INF(id, "plom device is end stream");
      break;
    case PLOM_EVENT_REFUSE:
      plomSendMessage(client->id_, PLOM_MSG_DEVICE_REFUSE, payload.c_str());
      break;
    default:
      PLOM_ERR(id, "unknown event type %d", static_cast<int>(event));
      break;
  }
}

// ---------------------------------------------------------------- exported

extern "C" {

int startService(const char* id, const char* productId, const char* deviceName, app_config_t config) {
  RKLogMessageFunc("[INF]IPC PLOM startService");
  if (int rc = checkStart(id, productId, deviceName)) return rc;
  AppPlomClient* client = newClient(id);
  if (!client) return -1013;
  client->_set_identity(id, productId, deviceName);
  if (int rc = insertNewClient(id, client)) return rc;
  int rc = client->_start_service_with_plominfo(id, productId, deviceName, config);
  return finishStart(id, client, rc);
}

int startLanService(const char* id, const char* productId, const char* deviceName, const char* ip,
                    const char* port) {
  if (int rc = checkStart(id, productId, deviceName)) return rc;
  if (isEmpty(ip) || isEmpty(port)) {
    PLOM_ERR(id, "please set device info");
    return -1000;
  }
  AppPlomClient* client = newClient(id);
  if (!client) return -1013;
  // Filled before the map shows the client to other threads.
  client->_set_identity(id, productId, deviceName);
  copyText(client->lanIp_, sizeof(client->lanIp_), ip);
  copyText(client->lanPort_, sizeof(client->lanPort_), port);
  std::snprintf(client->peerName_, sizeof(client->peerName_), "local_%s:%s", client->lanIp_, client->lanPort_);
  if (int rc = insertNewClient(id, client)) return rc;
  PLOM_DBG(id, "lan remote peername = %s", plomRedacted(client->_peer_name()).c_str());
  app_config_t config;
  std::memset(&config, 0, sizeof(config));
  int rc = client->_start_service_with_plominfo(id, productId, deviceName, config);
  if (int end = finishStart(id, client, rc)) return end;
  plomLinkEventNotify(id, PLOM_EVENT_READY, kEventReady);
  return 0;
}

void stopService(const char* id) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return;
  }
  ClientRef client;
  if (plomFindClient(id, &client) != Lookup::Found) {
    PLOM_ERR(id, "p2p service is not running with id:%s, please run it first", id);
    return;
  }
  // One stop ends the client; a second one at the same time waits for it.
  if (!client->_begin_stop()) return;
  client->_stop_service();
  removeClient(id, client.get());
  client->_end_stop();
}

// The common look-up of the functions that take an id: the client held in
// `client`, or the refusal's line and the step's return.
#define PLOM_LOOKUP(id, client, badId, notRunning, noClient, noClientLine)                 \
  if (isEmpty(id)) {                                                                      \
    PLOM_ERR(id, "please set id");                                                        \
    return badId;                                                                         \
  }                                                                                       \
  switch (plomFindClient(id, &client)) {                                                  \
    case Lookup::NotRunning:                                                              \
      PLOM_ERR(id, "p2p service is not running with id:%s, please run it first", id);     \
      return notRunning;                                                                  \
    case Lookup::NoClient:                                                                \
      noClientLine;                                                                       \
      return noClient;                                                                    \
    case Lookup::Found:                                                                   \
      break;                                                                              \
  }

int setDevicePlomInfo(const char* id, const char* info) {
  ClientRef client;
  PLOM_LOOKUP(id, client, -1000, 0, 0, PLOM_ERR(id, "setDevicePlomInfo client is not initialized"))
  if (isEmpty(info)) PLOM_ERR(id, "please set plominfo ");
  int type = 0;
  int rc = client->_set_remote_plominfo(kPlomInfoKey, info, &type);
  client->_run_heartbeat_service();
  return rc;
}

int dataSend(const char* id, uint8_t* data, size_t len) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (!data || len == 0) {
    PLOM_ERR(id, "dataSend error:invalid params");
    return -1000;
  }
  ClientRef client;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client.get())) return -1010;
  return client->_voice_send(data, len);
}

int runSendService(const char* id, const char* params, bool crypto) {
  ClientRef client;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client.get())) return 0;
  client->_run_send_service(params, crypto);
  return 0;
}

int startAvRecvService(const char* id, const char* params, bool crypto) {
  ClientRef client;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client.get())) return 0;
  client->_start_stream_recv_service(params, crypto);
  return 0;
}

int stopAvRecvService(const char* id, void*) {
  ClientRef client;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  return client->_stop_service_with_name(kVideoService);
}

int stopSendService(const char* id, void*) {
  ClientRef client;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  return client->_stop_service_with_name(kAudioService);
}

int postCommandRequestSync(const char* id, const uint8_t* command, size_t len, uint8_t** reply, size_t* replyLen,
                           uint64_t timeoutUs) {
  if (isEmpty(id)) {
    PLOM_ERR(id, "please set id");
    return -1000;
  }
  if (!command || len == 0 || !reply || !replyLen) {
    PLOM_ERR(id, "please set command");
    return -1000;
  }
  ClientRef client;
  PLOM_LOOKUP(id, client, -1000, -1012, -1020, PLOM_ERR(id, "client is not initialized"))
  if (!clientReady(id, client.get())) return -1010;
  return client->_post_command_request_sync(command, len, reply, replyLen, timeoutUs);
}

int getStreamLinkMode(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client.get());
  return client->_get_stream_nettype();
}

int64_t getStreamBufSize(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client.get());
  return client->_get_stream_send_buf();
}

void startRecordPlayerStream(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, , , , PLOM_ERR(id, "client is not initialized"))
  clientReady(id, client.get());
  client->_record_player_stream();
}

const char* delegateHttpFlv(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, nullptr, nullptr, nullptr,
              PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client.get())))
  uint32_t state = client->state_.load();
  if (state != 1) {
    PLOM_ERR(id, "p2p detect is not ready, state:%d", static_cast<int>(state));
    return nullptr;
  }
  return client->_delegate_http_flv();
}

const char* getLanUrl(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, nullptr, nullptr, nullptr,
              PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client.get())))
  return client->_getLanUrl();
}

int getLanProxyPort(const char* id) {
  ClientRef client;
  PLOM_LOOKUP(id, client, 0, 0, 0, PLOM_ERR(id, "client:%p is not initialized", static_cast<void*>(client.get())))
  return client->_getLanProxyPort();
}

const char* getUserID(void) {
  std::string guid = p2p::util::genGUID();
  std::lock_guard<std::mutex> lock(uuidMutex);
  std::snprintf(_uuid, sizeof(_uuid), "%.49s", guid.c_str());
  return _uuid;
}

void setCrossStunTurn(bool on) { proxy_setCrossStunTrun(on); }

void setStunServerToPlom(const char* host, uint16_t port) {
  if (isEmpty(host) || port == 0) {
    PLOM_ERR_NOID("invalid params");
    return;
  }
  setStunServer(host, port);
}

int getCommandRequestWithSync(const char*, const char*, char**, size_t*, uint64_t) { return 0; }
int getCommandRequestWithAsync(const char*, const char*) { return 0; }
int postCommandRequestWithAsync(const char*, const uint8_t*, size_t) { return -1; }

}  // extern "C"
