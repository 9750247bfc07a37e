/* talvop2p: the C interface an app links against (libtalvop2p.so). Plain C11.
 *
 * An app reaches a network camera through this library: the library finds its
 * own public address, reaches the device by hole punching or a relay, and
 * serves the app's player a local HTTP proxy with the device's live FLV stream.
 *
 * Order of calls for one device:
 *   1. setUserCallbackToPlom (and setContentDetail for reports), once per
 *      process, before the first start;
 *   2. startService (or startLanService for a device on the local network);
 *   3. setDevicePlomInfo: the device's information string, or null to fetch it
 *      from the cloud (needs setSkarroApiCred first);
 *   4. wait for message TALVO_MSG_READY (1004) for that id;
 *   5. delegateHttpFlv: the URL prefix; the player GETs prefix + "ipc.flv";
 *   6. stopService when done.
 *
 * Conventions:
 * - A device is named by an id text that the app chooses; every function that
 *   takes an id works on the device started under it.
 * - Functions run on the calling thread; they may be called from any app
 *   thread, also from several at once. Do not call other functions for an id
 *   while stopService for that id runs: its state is deleted at the end.
 * - Every refusal is told by the return value and by a log line (message
 *   TALVO_MSG_LOG); a refusal changes nothing.
 * - Texts the library returns point into its own buffers: copy them before
 *   the next call of the same kind (see each function). */
#ifndef TALVO_APP_P2P_H
#define TALVO_APP_P2P_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TALVO_API __attribute__((visibility("default")))
#else
#define TALVO_API
#endif

#ifdef __cplusplus
#define TALVO_STATIC_ASSERT static_assert
extern "C" {
#else
#define TALVO_STATIC_ASSERT _Static_assert
#endif

/* ------------------------------------------------------------ named numbers */

/* Results of the functions below; 0 is success, negative values are errors.
 * Which function gives which is stated beside each declaration. */
enum talvo_result {
  TALVO_OK = 0,
  TALVO_ERR_PARAM = -1000,          /* a bad parameter (missing id, device info, data or command) */
  TALVO_ERR_CLOUD_INFO = -1001,     /* the device's information cannot be obtained from the cloud */
  TALVO_ERR_PROXY_START = -1002,    /* the local proxy cannot be started */
  TALVO_ERR_NO_VOICE = -1003,       /* no voice service runs, or its request is not open */
  TALVO_ERR_CIPHER = -1004,         /* a payload cipher failed (voice data, command) */
  TALVO_ERR_COMMAND_TIMEOUT = -1005, /* the synchronous command timed out */
  TALVO_ERR_COMMAND = -1006,        /* the synchronous command failed (connection refused, closed, unreadable) */
  TALVO_ERR_DEVICE_VERSION = -1007, /* the device's software is older than 2.4: only the first
                                       two numbers are compared, so 2.4.0 passes although the
                                       log asks for "at least 2.4.1" */
  TALVO_ERR_NOT_READY = -1010,      /* the own NAT detection is not ready yet (no 1004 so far) */
  TALVO_ERR_RUNNING = -1011,        /* the id is already running: stop it first */
  TALVO_ERR_NOT_RUNNING = -1012,    /* the id is not running: start it first */
  TALVO_ERR_NO_MEMORY = -1013,      /* no memory for the device's state */
  TALVO_ERR_INFO_PREFIX = -1014,    /* the device's information does not begin with "PLOM" */
  TALVO_ERR_INFO_DECRYPT = -1015,   /* the device's information cannot be decrypted */
  TALVO_ERR_NO_PORT = -1016,        /* the local proxy got no listening port */
  TALVO_ERR_CLOUD_NO_REPLY = -1017, /* the cloud sent no reply (log only: returned as -1001) */
  TALVO_ERR_CLOUD_BAD_REPLY = -1018, /* the cloud's reply cannot be parsed (log only: returned as -1001) */
  TALVO_ERR_NO_SERVICE = -1019,     /* the named service does not run for the id */
  TALVO_ERR_NO_CLIENT = -1020       /* the id has an entry but no device state */
};

/* The type argument of the message callback. The text is JSON where shown,
 * %s being the event text the library passes. */
enum talvo_message {
  /* a service ended: {"errormsg":"terminated"|"complete", "errorcode":N}, N
   * being TALVO_SERVICE_VOICE or TALVO_SERVICE_STREAM; "terminated" when it
   * was stopped (or, for the stream, when its response was cut short by an
   * error: no 1009 then), "complete" when the device's response completed.
   * Thread: that service's thread. */
  TALVO_MSG_SERVICE_END = 1000,
  /* one log line, time stamp first; the id argument is an empty text.
   * Thread: any library or app thread. The callback may call the library
   * for this message; a line that such a call writes on the same thread
   * goes to standard output, never back into the callback. */
  TALVO_MSG_LOG = 1001,
  /* an upload to the device failed: {"mode":"POST"}. Uploads are the voice,
   * the commands and the library's own heartbeat, which runs from 1004 on
   * once the device's information is set; so a wrong or unreachable device
   * also shows as 1003 (its heartbeat failing) when its stream request
   * fails, and the "fail" report of the 1003 (err_code 1003) carries the
   * report_type and unique_id of the latest stream request. Proxy thread;
   * only while the id is started. */
  TALVO_MSG_UPLOAD_FAILED = 1003,
  /* the own path is ready: {"mode":"ready"}: the own address detection
   * with the STUN servers gave a usable own peer name. It says nothing of the
   * device, which is first contacted by the heartbeat and by the first
   * stream or command (see "A wrong or unreachable device" below). Proxy
   * thread; for startLanService the thread calling it, before it returns.
   * Services, commands and delegateHttpFlv work from here on. */
  TALVO_MSG_READY = 1004,
  /* the own address detection failed or changed: {"mode":"failed"}. Proxy
   * thread. The id stays running; a later 1004 makes it ready again.
   * Against servers that do not answer (detection over UDP) it comes once
   * each of the first three servers of the list has been asked 30 times,
   * the first after 0.5 s, the others 2 s apart: 58.5 s for the first
   * server and 60 s for each further one, so 178.5 s (about 3 minutes) with
   * three servers or more, 118.5 s with two. The list holds the addresses
   * of app_config_t's server, then its ip, then a built-in fallback. */
  TALVO_MSG_FAILED = 1005,
  /* the device answered an upload with 501: {"mode":"custom cmd no return"}.
   * Proxy thread; only while the id is started. */
  TALVO_MSG_NO_RETURN = 1007,
  /* the device ended the stream: {"mode":"device end stream"}. Sent at the
   * end of every stream request the proxy relayed, also of one that failed
   * (the player got 500 or the device's error status; a 403 gives 1010
   * instead). Proxy thread; only while the id is started. */
  TALVO_MSG_END_STREAM = 1008,
  /* the library's own stream request (startAvRecvService) completed:
   * "download_finish". VideoStream service thread. */
  TALVO_MSG_DOWNLOAD_FINISH = 1009,
  /* the device refused a relay with 403: {"mode":"device refuse"}. Proxy
   * thread. */
  TALVO_MSG_DEVICE_REFUSE = 1010,
  /* asked during a start, on the thread calling it: record the stream? Text
   * empty; an answer beginning with "1" means yes, anything else or null no. */
  TALVO_MSG_RECORD_ASK = 8000,
  /* asked after the answer "1" to 8000, on the same thread: the record file's
   * path (at most 127 characters are kept). Text empty. */
  TALVO_MSG_RECORD_PATH = 8001
};

/* A wrong or unreachable device, as the app sees it. 1004 comes as usual:
 * it tells the own path only. setDevicePlomInfo checks the information's
 * form, not the device: the information of another device decodes to a
 * name that is refused (1) or that passes and names nobody. Then the first
 * exchanges with the device fail:
 * - the player's stream request is answered 500 once the peer connection
 *   gives up: about 30 s after the request when the device does not answer
 *   (the relay handshake's 30 tries), sooner when no path can be tried; 503
 *   at once while the id has no usable device information;
 * - about then, message 1003 (the heartbeat failed) with its "fail"/1003
 *   report, the stream request's "end"/0 report and 1008, and the
 *   heartbeat's "fail"/500 report;
 * - a command returns -1005 (its time-out) or -1006.
 * The log shows peer names only masked ("17R5...(17 chars)"). */

/* The "errorcode" of message 1000: which service ended. */
enum talvo_service {
  TALVO_SERVICE_VOICE = 2000, /* the voice upload (runSendService) */
  TALVO_SERVICE_STREAM = 2001 /* the library's own stream request (startAvRecvService) */
};

/* getStreamLinkMode: the path the stream takes. */
enum talvo_link_mode {
  TALVO_LINK_LAN = 0,     /* the local network, or not known yet */
  TALVO_LINK_MAPPED = 62, /* a mapped address: the hole was punched */
  TALVO_LINK_RELAY = 63   /* through the relay server */
};

/* ------------------------------------------------------------ records */

/* Passed by value to startService; 32 bytes.
 *
 * The servers: the first start of the process makes the server list, and
 * every later start uses it (their config's servers are not read).
 * - server and port: the STUN/relay server host (a name is looked up, an IPv4
 *   text taken as it is) and its port; the list is its addresses, then ip,
 *   then the built-in fallback, all with this port.
 * - server null or empty: the built-in list instead, which names no real
 *   server in this build (placeholder hosts that are never looked up), then
 *   ip, then the fallback 127.0.0.1, all with the built-in port 20002; port
 *   is not used then, so ip alone means "ip:20002".
 * So a typical config is { "203.0.113.7", NULL, 3478, 0 }. */
typedef struct app_config_t {
  const char* server; /* STUN/relay host; null or empty: the built-in list */
  const char* ip;     /* one more server as dotted IPv4, after server; null or empty: none */
  int64_t port;       /* server's port (low 16 bits); unused without server */
  int32_t type;       /* 2: detection over TCP (relay only), otherwise over UDP */
} app_config_t;

/* Handed to the report callback. The record and every text it points to are
 * valid during the call only: copy what you keep. 96 bytes.
 *
 * How status and err_code read (they keep the device protocol's meaning):
 * - "start", 0: a stream request began on a punched (62) or relayed (63)
 *   path (a path that changes later gives another "start"), or a voice
 *   upload began on a peer path.
 * - "fail", 200: a stream request whose answer completed with status 200,
 *   that is a stream that played to its end reads "fail"/200.
 * - "end", 0: a stream request that ended with any other status (500: the
 *   device could not be reached or failed; 404, 403), or whose player went
 *   away; a voice upload whose sender went away.
 * - "fail", 1003: an upload failed (message 1003); it carries the latest
 *   stream request's report_type and unique_id.
 * - "fail", status: the heartbeat got an error answer (500 when the device
 *   cannot be reached); on the HeartBeat service thread.
 * - "byteCount", 0: every 5 s, the peer transport's bytes of the period:
 *   one record of the bytes received (report_type as a stream's, unique_id
 *   of the latest stream request) and one of the bytes sent ("voice",
 *   unique_id of the latest voice upload); each only when above 0. They
 *   count all traffic with the device, the heartbeat's too, so they go on
 *   after a stream ended.
 * report_type is the value of the key "action" in the latest stream
 * request's query (the player's URL "...ipc.flv?action=live", or the params
 * of startAvRecvService), an empty text when it has none; "voice" for the
 * voice upload. */
typedef struct data_report_t {
  uint64_t reserved1;         /* 0 */
  uint64_t reserved2;         /* 0 */
  uint64_t data_size;         /* byte count of a periodic report, 0 in event reports */
  const char* report_type;    /* the stream's "action" (may be empty) or "voice" */
  const char* status;         /* "start", "end", "fail" or "byteCount" (periodic) */
  const char* unique_id;      /* the request id of the relay concerned */
  const char* app_peername;   /* the own peer name */
  const char* device_info;    /* the device's information string */
  uint64_t recv_bytes;        /* bytes received over the peer transport in the period */
  uint64_t sent_bytes;        /* bytes sent over the peer transport in the period */
  const char* app_connect_ip; /* "ip:port" of the peer path */
  int32_t err_code;           /* see above: 0, 200, 1003 or an HTTP status */
} data_report_t;

#if UINTPTR_MAX == 0xffffffffffffffffu
TALVO_STATIC_ASSERT(sizeof(app_config_t) == 32, "app_config_t is 32 bytes");
TALVO_STATIC_ASSERT(offsetof(app_config_t, server) == 0, "server at 0");
TALVO_STATIC_ASSERT(offsetof(app_config_t, ip) == 8, "ip at 8");
TALVO_STATIC_ASSERT(offsetof(app_config_t, port) == 16, "port at 16");
TALVO_STATIC_ASSERT(offsetof(app_config_t, type) == 24, "type at 24");
TALVO_STATIC_ASSERT(sizeof(data_report_t) == 96, "data_report_t is 96 bytes");
TALVO_STATIC_ASSERT(offsetof(data_report_t, data_size) == 16, "data_size at 16");
TALVO_STATIC_ASSERT(offsetof(data_report_t, report_type) == 24, "report_type at 24");
TALVO_STATIC_ASSERT(offsetof(data_report_t, device_info) == 56, "device_info at 56");
TALVO_STATIC_ASSERT(offsetof(data_report_t, recv_bytes) == 64, "recv_bytes at 64");
TALVO_STATIC_ASSERT(offsetof(data_report_t, app_connect_ip) == 80, "app_connect_ip at 80");
TALVO_STATIC_ASSERT(offsetof(data_report_t, err_code) == 88, "err_code at 88");
#endif

/* ------------------------------------------------------------ callbacks
 *
 * Process-wide, shared by all ids; the first argument is the id (empty for
 * TALVO_MSG_LOG). The library calls them without holding any lock of its own,
 * on the threads stated here. A callback may call stopService, also for the id
 * whose library thread it runs on (see stopService); it must not call
 * postCommandRequestSync from a library thread. */

/* Stream bytes of the library's own stream request (startAvRecvService), on
 * the VideoStream service thread; the bytes are valid during the call only. */
typedef void (*plom_recv_handle_t)(const char* id, uint8_t* data, size_t len);
/* Messages (enum talvo_message; thread per type there). The answer is read
 * only for 8000 and 8001 and copied at once; return null otherwise. */
typedef const char* (*plom_msg_handle_t)(const char* id, int type, const char* text);
/* A feedback POST of the device, on the proxy thread; the bytes are valid
 * during the call only. Answer with a malloc'ed text that the library sends to
 * the device and frees, or null. */
typedef char* (*plom_device_data_handle_t)(const char* id, uint8_t* data, size_t len);
/* A report, on the proxy thread (on the HeartBeat service thread for a
 * failed heartbeat): a relay's "start", "end" or "fail", and byte counts of
 * the last period ("live" and "voice", status "byteCount"). */
typedef void (*plom_report_handle_t)(const char* id, data_report_t* report);

/* Installs the callbacks; a null argument keeps the one set before. Set them
 * before the first start: without a message callback there is no 1004, no
 * recording, and log lines go to standard output. */
TALVO_API void setUserCallbackToPlom(plom_recv_handle_t recv, plom_msg_handle_t msg,
                                     plom_device_data_handle_t devdata);
/* Installs the report callback (null keeps the old one). The first two
 * arguments are ignored. */
TALVO_API void setContentDetail(const void* unused1, const void* unused2, plom_report_handle_t report);
/* console: the following starts route the library's inner log lines to the
 * app's log (on by default); file: kept, without effect. */
TALVO_API void setLogEnable(bool console, bool file);

/* ------------------------------------------------------------ one device
 *
 * "Not running" below means the id was never started or has been stopped;
 * "not ready" means no TALVO_MSG_READY yet for an id started with
 * startService (LAN starts are ready at once). */

/* Starts the id for the device named by productId and deviceName. Blocks until
 * the local proxy listens and the record questions (8000, 8001) have been
 * answered on this thread; the first start of a process also resolves the
 * server list. 1004 follows on the proxy thread once the path is ready.
 * Returns 0, -1000 (null or empty id, productId or deviceName, or an id of
 * more than 63 characters), -1011, -1013, -1002 or -1016, or -1012 when a
 * callback of the start (the record question) stopped the id; on an error
 * nothing keeps running for the id. */
TALVO_API int startService(const char* id, const char* productId, const char* deviceName, app_config_t config);
/* Starts the id for a device on the local network at ip (dotted IPv4, at most
 * 15 characters) and port (decimal text, at most 7): no detection, no cloud.
 * Sends 1004 on this thread before it returns 0. Errors as startService, also
 * -1000 for an empty ip or port. */
TALVO_API int startLanService(const char* id, const char* productId, const char* deviceName, const char* ip,
                              const char* port);
/* Stops the id's services (joining their threads; 1000 with "terminated" for
 * the stream and voice services) and its proxy, and releases the id; the URL
 * texts returned for it become invalid. The id may be started again after it
 * returns. Nothing for an id that is not running.
 * Called from a callback on one of the id's own library threads (1004, 1005,
 * 1008 or a report on its proxy thread, 1000 or 1009 on a service thread),
 * it returns just as soon, with the id released, but that thread cannot wait
 * for itself: it ends right after the callback returns (the proxy's port and
 * connections, the player's included, close then). */
TALVO_API void stopService(const char* id);
/* Gives the running id its device's information string ("PLOM..."); null or
 * empty: fetched from the cloud (setSkarroApiCred). Then restarts the
 * heartbeat once the id is ready. Returns 0; 1 when the decoded peer name is refused as invalid;
 * -1000 (bad id); -1001, -1007, -1014, -1015; 0 for an id that is not running. */
TALVO_API int setDevicePlomInfo(const char* id, const char* info);
/* Sends len bytes of voice on the running voice service (runSendService).
 * With the voice cipher on, data is encrypted in place: the buffer holds the
 * cipher text afterwards. Does not wait for the network. Returns 0, -1000 (bad
 * id, null data or len 0), -1012, -1020, -1010, -1003, -1004. */
TALVO_API int dataSend(const char* id, uint8_t* data, size_t len);
/* Starts the voice service (stopping one that runs); params is appended to
 * its URL query unchanged (may be null), crypto switches the voice cipher.
 * Returns once the service thread runs. Always returns 0: a bad, not running
 * or not ready id only writes a log line; the end is message 1000 (2000). */
TALVO_API int runSendService(const char* id, const char* params, bool crypto);
/* Starts the library's own stream request (stopping one that runs): the
 * stream comes through the receive callback, and into the record file when
 * the app answered 8000 with "1". params and crypto as runSendService. Always
 * returns 0 (see runSendService); the end is 1009 and 1000 (2001). */
TALVO_API int startAvRecvService(const char* id, const char* params, bool crypto);
/* Stops the stream service (joining its thread) and closes the record file.
 * Returns 0, -1000, -1012, -1020, or -1019 when none runs. extra is ignored. */
TALVO_API int stopAvRecvService(const char* id, void* extra);
/* Stops the voice service likewise; returns as stopAvRecvService. */
TALVO_API int stopSendService(const char* id, void* extra);
/* Sends one command to the device and blocks until its reply, the time-out
 * (timeoutUs microseconds; 0: none) or a failure. On 0, and on -1 or -2 (the
 * reply could not be decrypted and is given as received), *replyLen is the
 * reply's length and *reply a new buffer of *replyLen + 1 bytes holding the
 * reply up to its first zero byte, zeros after; it is allocated with C++
 * new[]: release it with delete[]. C has no delete[], and free() does not
 * pair with new[]: a C app compiles one C++ line of its own for it, such as
 *   extern "C" void app_free_reply(uint8_t* r) { delete[] r; }
 * On any other result neither is written.
 * Returns 0, -1000 (bad id, null command, len 0, null reply or replyLen),
 * -1012, -1020, -1010, -1004, -1005, -1006. Must not be called from a
 * callback running on a library thread. */
TALVO_API int postCommandRequestSync(const char* id, const uint8_t* command, size_t len, uint8_t** reply,
                                     size_t* replyLen, uint64_t timeoutUs);
/* The stream's path: enum talvo_link_mode (0, 62, 63); 0 also for a bad or
 * not running id. */
TALVO_API int getStreamLinkMode(const char* id);
/* Bytes of voice waiting to be sent; 0 without a voice upload or for a bad or
 * not running id. */
TALVO_API int64_t getStreamBufSize(const char* id);
/* Records the stream the player fetches into the record file (when the app
 * answered 8000 with "1" and gave a path). Nothing for a bad or not running
 * id. */
TALVO_API void startRecordPlayerStream(const char* id);
/* The URL prefix the player loads the device's stream from
 * ("http://127.0.0.1:PORT/.../"; the player GETs it followed by "ipc.flv",
 * optionally with a query), or null for a bad, not running or not yet
 * ready id (LAN ids included: needs 1004). Query keys the player may add:
 * "action" (told back as the reports' report_type), "_crypto=off" (the
 * device sends the stream plain) or its own "_token" (the player deciphers
 * the stream itself); the rest goes to the device unchanged. The answer is
 * the device's: chunked, with a length or until the close, as the device
 * answers; a stream cut short (the device or its path went away) ends with
 * the connection dropped, never with a chunked answer's end, so a player
 * can tell. A request with "Connection: close" or of HTTP/1.0 has its
 * connection closed after the answer; HEAD is answered 405. Points into the id's URL buffer,
 * shared with getLanUrl: valid until the next call of either for this id or
 * until stopService; copy it. The proxy answers players only: a request
 * with an Origin header, or whose Host is not 127.0.0.1 or localhost (with
 * the URL's port, if any), is refused with 403, so a web page cannot use it. */
TALVO_API const char* delegateHttpFlv(const char* id);
/* The device's own URL prefix for an id started with startLanService
 * (address parts empty for other ids), or null for a bad or not running id.
 * Same buffer and lifetime as delegateHttpFlv. */
TALVO_API const char* getLanUrl(const char* id);
/* The local proxy's listening port; 0 for a bad or not running id. */
TALVO_API int getLanProxyPort(const char* id);

/* ------------------------------------------------------------ process-wide */

/* A new random id of 32 lower-case hexadecimal characters at each call, in a
 * process-wide buffer that the next call overwrites: copy it. */
TALVO_API const char* getUserID(void);
/* The process-wide cross STUN/TURN switch that the relay paths follow. */
TALVO_API void setCrossStunTurn(bool on);
/* Stores a STUN server (host of at most 127 characters, non-zero port); an
 * empty host or port 0 is refused with a log line. The detection does not
 * read it: give servers through app_config_t. */
TALVO_API void setStunServerToPlom(const char* host, uint16_t port);
/* The cloud credentials for fetching device information. The texts are
 * copied: the app may release them once the call returned.
 * Returns 0, or -1 when either is null (nothing changes). */
TALVO_API int setSkarroApiCred(const char* secretId, const char* secretKey);
/* Kept for old apps; they do nothing and return 0, 0 and -1. */
TALVO_API int getCommandRequestWithSync(const char* id, const char* command, char** reply, size_t* replyLen,
                                        uint64_t timeoutUs);
TALVO_API int getCommandRequestWithAsync(const char* id, const char* command);
TALVO_API int postCommandRequestWithAsync(const char* id, const uint8_t* command, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_APP_P2P_H */
