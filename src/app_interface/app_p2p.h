/* The library's C interface: what the app links against. Plain C11. */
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

/* Passed by value to startService; 32 bytes. */
typedef struct app_config_t {
  const char* server; /* NAT-detection host; null or empty: built-in list */
  const char* ip;     /* one more server as dotted IPv4; null or empty: none */
  int64_t port;       /* only the low 16 bits are used */
  int32_t type;       /* 2: detection over TCP, otherwise over UDP */
} app_config_t;

/* Handed to the report callback; valid during the call only. 96 bytes. */
typedef struct data_report_t {
  uint64_t reserved1;
  uint64_t reserved2;
  uint64_t data_size;
  const char* report_type;
  const char* status;
  const char* unique_id;
  const char* app_peername;
  const char* device_info;
  uint64_t recv_bytes;
  uint64_t sent_bytes;
  const char* app_connect_ip;
  int32_t err_code;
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

/* Stream bytes of the library's own stream request; valid during the call. */
typedef void (*plom_recv_handle_t)(const char* id, uint8_t* data, size_t len);
/* Messages; the answer is read (and copied at once) only for 8000 and 8001. */
typedef const char* (*plom_msg_handle_t)(const char* id, int type, const char* text);
/* A device feedback POST; answer with malloc'ed text (freed by the library) or null. */
typedef char* (*plom_device_data_handle_t)(const char* id, uint8_t* data, size_t len);
typedef void (*plom_report_handle_t)(const char* id, data_report_t* report);

/* Callbacks and log switches, process-wide. A null argument keeps the old one. */
TALVO_API void setUserCallbackToPlom(plom_recv_handle_t recv, plom_msg_handle_t msg,
                                     plom_device_data_handle_t devdata);
/* The first two arguments are ignored. */
TALVO_API void setContentDetail(const void* unused1, const void* unused2, plom_report_handle_t report);
TALVO_API void setLogEnable(bool console, bool file);

/* Services of one device, named by the app's id. Negative results are errors. */
TALVO_API int startService(const char* id, const char* productId, const char* deviceName, app_config_t config);
TALVO_API int startLanService(const char* id, const char* productId, const char* deviceName, const char* ip,
                              const char* port);
TALVO_API void stopService(const char* id);
TALVO_API int setDevicePlomInfo(const char* id, const char* info);
TALVO_API int dataSend(const char* id, uint8_t* data, size_t len);
TALVO_API int runSendService(const char* id, const char* params, bool crypto);
TALVO_API int startAvRecvService(const char* id, const char* params, bool crypto);
TALVO_API int stopAvRecvService(const char* id, void* extra);
TALVO_API int stopSendService(const char* id, void* extra);
TALVO_API int postCommandRequestSync(const char* id, const uint8_t* command, size_t len, uint8_t** reply,
                                     size_t* replyLen, uint64_t timeoutUs);
TALVO_API int getStreamLinkMode(const char* id);
TALVO_API int64_t getStreamBufSize(const char* id);
TALVO_API void startRecordPlayerStream(const char* id);
TALVO_API const char* delegateHttpFlv(const char* id);
TALVO_API const char* getLanUrl(const char* id);
TALVO_API int getLanProxyPort(const char* id);
TALVO_API const char* getUserID(void);
TALVO_API void setCrossStunTurn(bool on);
TALVO_API void setStunServerToPlom(const char* host, uint16_t port);
TALVO_API int setSkarroApiCred(const char* secretId, const char* secretKey);
/* Kept for old apps; they do nothing. */
TALVO_API int getCommandRequestWithSync(const char* id, const char* command, char** reply, size_t* replyLen,
                                        uint64_t timeoutUs);
TALVO_API int getCommandRequestWithAsync(const char* id, const char* command);
TALVO_API int postCommandRequestWithAsync(const char* id, const uint8_t* command, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_APP_P2P_H */
