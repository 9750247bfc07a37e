#pragma once
// TLS client as a libevent filter over a socket bufferevent, with mbedtls.
// Debian's libevent 2.1 has no mbedtls bufferevent, so this small layer
// stands in: the socket bufferevent carries the records, mbedtls reads them
// from its input and appends records to its output (a memory BIO), and the
// filtering bufferevent above carries the plain bytes.

#include <cstdint>
#include <string>

#include <event2/bufferevent.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace p2p {
namespace http {
namespace tcp {

class TlsSession {
 public:
  // Largest plaintext handed to mbedtls_ssl_write at once (one record).
  static constexpr size_t kMaxWrite = 16384;

  // A TLS client for `host` over a new socket bufferevent on fd (-1: connect
  // it later through socket()). The server's chain must verify against
  // `roots` and name `host`. The handshake starts at once and goes on as
  // records arrive; bytes written meanwhile wait in bev()'s output. Returns
  // null when mbedtls cannot be set up.
  //
  // Ending: peer close-notify or TCP EOF is BEV_EVENT_EOF; any TLS failure
  // (handshake, verification, a bad record) is BEV_EVENT_ERROR, raised by
  // the session itself. bufferevent_free(bev()) frees everything: the socket
  // bufferevent (closing its socket) and, after it, this session.
  static TlsSession* client(event_base* base, evutil_socket_t fd, const std::string& host,
                            mbedtls_x509_crt* roots, int options = BEV_OPT_DEFER_CALLBACKS);

  bufferevent* bev() const { return bev_; }
  // The socket bufferevent beneath: the descriptor, connect and the
  // watermarks of the encrypted output live here.
  bufferevent* socket() const { return sock_; }
  const std::string& host() const { return host_; }
  bool handshaken() const { return handshaken_; }
  // The mbedtls error that ended the session (0: none) and, after a failed
  // verification, the flags of mbedtls_ssl_get_verify_result.
  int lastError() const { return lastError_; }
  uint32_t verifyFlags() const { return verifyFlags_; }

  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

 private:
  explicit TlsSession(const std::string& host);
  ~TlsSession();
  int setup(mbedtls_x509_crt* roots);

  static bufferevent_filter_result inputFilter(evbuffer* src, evbuffer* dst, ev_ssize_t limit,
                                               bufferevent_flush_mode mode, void* ctx);
  static bufferevent_filter_result outputFilter(evbuffer* src, evbuffer* dst, ev_ssize_t limit,
                                                bufferevent_flush_mode mode, void* ctx);
  static void freeSession(void* ctx);
  static int bioSend(void* ctx, const unsigned char* buf, size_t len);
  static int bioRecv(void* ctx, unsigned char* buf, size_t len);

  bufferevent_filter_result decrypt(evbuffer* dst);
  bufferevent_filter_result encrypt(evbuffer* src);
  int handshake();
  void fail(int ret);
  void end();

  std::string host_;
  bufferevent* bev_ = nullptr;
  bufferevent* sock_ = nullptr;
  bool handshaken_ = false;
  bool failed_ = false;
  bool ended_ = false;
  int lastError_ = 0;
  uint32_t verifyFlags_ = 0;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
};

}  // namespace tcp
}  // namespace http
}  // namespace p2p
