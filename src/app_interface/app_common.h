#pragma once
// What the whole app layer shares: callbacks, messages, link events, the
// client map and the log funnel.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "app_interface/app_p2p.h"

class AppPlomClient;

// Message types handed to the message callback.
enum PlomMessage : int {
  PLOM_MSG_SERVICE_END = 1000,     // serviceEndPayload
  PLOM_MSG_LOG = 1001,             // one log line, empty id
  PLOM_MSG_UPLOAD_FAILED = 1003,   // modePayload of the following, with the event text
  PLOM_MSG_READY = 1004,
  PLOM_MSG_FAILED = 1005,
  PLOM_MSG_NO_RETURN = 1007,
  PLOM_MSG_END_STREAM = 1008,
  PLOM_MSG_DOWNLOAD_FINISH = 1009,  // kDownloadFinishText
  PLOM_MSG_DEVICE_REFUSE = 1010,
  PLOM_MSG_RECORD_ASK = 8000,   // empty text; an answer beginning "1" means record
  PLOM_MSG_RECORD_PATH = 8001,  // empty text; the answer is the record file
};

// Codes of the service-end message.
constexpr int kAudioServiceCode = 2000;
constexpr int kVideoServiceCode = 2001;
constexpr const char kDownloadFinishText[] = "download_finish";

// Link events raised by the proxy thread (and a LAN start).
enum _plom_event_t : int {
  PLOM_EVENT_READY = 0,
  PLOM_EVENT_FAILED = -1,
  PLOM_EVENT_TCP_FAILED = -2,
  PLOM_EVENT_UPLOAD_FAILED = -3,
  PLOM_EVENT_NO_RETURN = -4,
  PLOM_EVENT_END_STREAM = -5,
  PLOM_EVENT_REFUSE = -6,
};
constexpr const char kEventReady[] = "ready";
constexpr const char kEventFailed[] = "failed";
constexpr const char kEventUploadFailed[] = "POST";
constexpr const char kEventNoReturn[] = "custom cmd no return";
constexpr const char kEventEndStream[] = "device end stream";
constexpr const char kEventRefuse[] = "device refuse";

// The message a link event becomes, or 0 for an unknown event.
int plomEventMessage(int event);
// Turns a link event into client state and a message.
void plomLinkEventNotify(const char* id, _plom_event_t event, const char* text);

// {"errormsg":"terminated"|"complete", "errorcode":code}
std::string serviceEndPayload(bool complete, int code);
// A secret for a log line: its first four characters and its length
// (p2p::logger::masked).
std::string plomRedacted(const std::string& text);

// {"mode":"text"}, cut to 63 characters.
std::string modePayload(const char* text);

// Process-wide callbacks; each is swapped as one value, read with load().
extern std::atomic<plom_recv_handle_t> sg_recv_handle;
extern std::atomic<plom_msg_handle_t> sg_msg_handle;
extern std::atomic<plom_device_data_handle_t> sg_device_data_handle;
extern std::atomic<plom_report_handle_t> sg_reportdata_handle;
extern std::atomic<bool> consoleLogEnable;
extern std::atomic<bool> logFileEnable;

// Sends a message when the app set a message callback; the answer, if asked
// for, is copied before returning (empty for a null answer). False: no callback.
bool plomSendMessage(const char* id, int type, const char* text, std::string* answer = nullptr);

// id -> client; every access holds mapMutex for the map operation only.
extern std::map<std::string, AppPlomClient*> AppClientMap;
extern std::mutex mapMutex;

// The app log funnel: stamps the line and hands it to the app (message 1001)
// or, without a message callback, to standard output.
void RKLogMessageFunc(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Level sinks for the framework logger.
void plom_d(const char* text);
void plom_i(const char* text);
void plom_w(const char* text);
void plom_e(const char* text);
// At a client start: with console logging on, enables the module tags and
// routes the lower layers' lines into the funnel; otherwise changes nothing.
void plomInstallLogSinks();

// App-layer lines: level tag, client id, function and line.
#define PLOM_LOG_AT(tag, id, fmt, ...) \
  RKLogMessageFunc(tag "%s##[%s][%d]:" fmt "\n", plomLogId(id), __func__, __LINE__, ##__VA_ARGS__)
#define PLOM_DBG(id, fmt, ...) PLOM_LOG_AT("[DBG]", id, fmt, ##__VA_ARGS__)
#define PLOM_INF(id, fmt, ...) PLOM_LOG_AT("[INF]", id, fmt, ##__VA_ARGS__)
#define PLOM_WRN(id, fmt, ...) PLOM_LOG_AT("[WRN]", id, fmt, ##__VA_ARGS__)
#define PLOM_ERR(id, fmt, ...) PLOM_LOG_AT("[ERR]", id, fmt, ##__VA_ARGS__)
// Lines without a client id.
#define PLOM_ERR_NOID(fmt, ...) RKLogMessageFunc("[ERR][%s][%d]:" fmt "\n", __func__, __LINE__, ##__VA_ARGS__)

inline const char* plomLogId(const char* id) { return id ? id : ""; }
inline const char* plomLogId(const std::string& id) { return id.c_str(); }
