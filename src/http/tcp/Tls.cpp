#include "http/tcp/Tls.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <mbedtls/error.h>

#include <algorithm>

#include "framework/logger.h"

namespace p2p {
namespace http {
namespace tcp {

TlsSession::TlsSession(const std::string& host) : host_(host) {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);
}

TlsSession::~TlsSession() {
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

int TlsSession::setup(mbedtls_x509_crt* roots) {
  int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                  reinterpret_cast<const unsigned char*>(host_.data()), host_.size());
  if (ret == 0)
    ret = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) return ret;
  // The client default already requires it; stated so no build can differ.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
  mbedtls_ssl_conf_ca_chain(&conf_, roots, nullptr);
  ret = mbedtls_ssl_setup(&ssl_, &conf_);
  if (ret == 0) ret = mbedtls_ssl_set_hostname(&ssl_, host_.c_str());
  if (ret == 0) mbedtls_ssl_set_bio(&ssl_, this, bioSend, bioRecv, nullptr);
  return ret;
}

TlsSession* TlsSession::client(event_base* base, evutil_socket_t fd, const std::string& host,
                               mbedtls_x509_crt* roots, int options) {
  TlsSession* s = new TlsSession(host);
  int ret = s->setup(roots);
  if (ret != 0) {
    char text[128];
    mbedtls_strerror(ret, text, sizeof(text));
    P2P_WARN("[HTTP]tls setup for %s failed: -0x%04x %s", host.c_str(), static_cast<unsigned>(-ret), text);
    delete s;
    return nullptr;
  }
  // The socket bufferevent alone owns the descriptor; the filter owns it.
  s->sock_ = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (s->sock_)
    s->bev_ = bufferevent_filter_new(s->sock_, inputFilter, outputFilter, options | BEV_OPT_CLOSE_ON_FREE,
                                     freeSession, s);
  if (!s->bev_) {
    if (s->sock_) bufferevent_free(s->sock_);
    delete s;
    return nullptr;
  }
  bufferevent_enable(s->sock_, EV_READ | EV_WRITE);
  // The ClientHello waits in the socket output until the connect completes.
  s->handshake();
  return s;
}

void TlsSession::freeSession(void* ctx) { delete static_cast<TlsSession*>(ctx); }

int TlsSession::bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<TlsSession*>(ctx);
  if (evbuffer_add(bufferevent_get_output(s->sock_), buf, len) != 0) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  return static_cast<int>(len);
}

int TlsSession::bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<TlsSession*>(ctx);
  evbuffer* in = bufferevent_get_input(s->sock_);
  if (evbuffer_get_length(in) == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  return evbuffer_remove(in, buf, len);
}

// 0: done; 1: waiting for the peer; -1: failed.
int TlsSession::handshake() {
  if (handshaken_) return 0;
  int ret = mbedtls_ssl_handshake(&ssl_);
  if (ret == 0) {
    handshaken_ = true;
    P2P_LOG_IF("http", debug, "[HTTP]tls with %s established: %s", host_.c_str(), mbedtls_ssl_get_ciphersuite(&ssl_));
    return 0;
  }
  if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return 1;
  fail(ret);
  return -1;
}

void TlsSession::fail(int ret) {
  if (failed_ || ended_) return;
  failed_ = true;
  lastError_ = ret;
  verifyFlags_ = mbedtls_ssl_get_verify_result(&ssl_);
  if (verifyFlags_ == static_cast<uint32_t>(-1)) verifyFlags_ = 0;  // no certificate seen yet
  char text[128];
  mbedtls_strerror(ret, text, sizeof(text));
  P2P_WARN("[HTTP]tls with %s failed: -0x%04x %s, verify flags 0x%x", host_.c_str(), static_cast<unsigned>(-ret),
           text, verifyFlags_);
  // Nothing more is read; a 2.1 filter drops a filter's error result, so the
  // session raises the error event itself.
  bufferevent_disable(sock_, EV_READ);
  bufferevent_trigger_event(bev_, BEV_EVENT_ERROR | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
}

void TlsSession::end() {
  if (failed_ || ended_) return;
  ended_ = true;
  // The TCP EOF that follows a close-notify is not read, so EOF comes once.
  bufferevent_disable(sock_, EV_READ);
  bufferevent_trigger_event(bev_, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
}

bufferevent_filter_result TlsSession::inputFilter(evbuffer*, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode,
                                                  void* ctx) {
  return static_cast<TlsSession*>(ctx)->decrypt(dst);
}

bufferevent_filter_result TlsSession::outputFilter(evbuffer* src, evbuffer*, ev_ssize_t, bufferevent_flush_mode,
                                                   void* ctx) {
  return static_cast<TlsSession*>(ctx)->encrypt(src);
}

bufferevent_filter_result TlsSession::decrypt(evbuffer* dst) {
  evbuffer* in = bufferevent_get_input(sock_);
  if (failed_ || ended_) {
    evbuffer_drain(in, evbuffer_get_length(in));
    return BEV_ERROR;
  }
  bool fresh = false;
  if (!handshaken_) {
    int r = handshake();
    if (r < 0) return BEV_ERROR;
    if (r > 0) return BEV_NEED_MORE;
    fresh = true;
  }
  // Read until mbedtls wants more: a decrypted record can remain inside it
  // after the socket input is empty. The stack buffer spares the input a
  // fresh 16 KiB chain for every small record that a reservation would cost.
  size_t produced = 0;
  unsigned char plain[kMaxWrite];
  for (;;) {
    int ret = mbedtls_ssl_read(&ssl_, plain, sizeof(plain));
    if (ret > 0) {
      if (evbuffer_add(dst, plain, static_cast<size_t>(ret)) != 0) {
        fail(MBEDTLS_ERR_SSL_ALLOC_FAILED);
        break;
      }
      produced += static_cast<size_t>(ret);
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) break;
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      end();
    } else {
      fail(ret);
    }
    break;
  }
  // Plain bytes written during the handshake go out now.
  if (fresh && !failed_ && evbuffer_get_length(bufferevent_get_output(bev_)) > 0)
    bufferevent_flush(bev_, EV_WRITE, BEV_NORMAL);
  if (produced > 0) return BEV_OK;
  return failed_ ? BEV_ERROR : BEV_NEED_MORE;
}

bufferevent_filter_result TlsSession::encrypt(evbuffer* src) {
  if (failed_) {
    evbuffer_drain(src, evbuffer_get_length(src));
    return BEV_ERROR;
  }
  if (!handshaken_) return BEV_NEED_MORE;
  size_t wrote = 0;
  while (size_t left = evbuffer_get_length(src)) {
    size_t n = std::min(left, kMaxWrite);
    unsigned char* p = evbuffer_pullup(src, static_cast<ev_ssize_t>(n));
    int ret = mbedtls_ssl_write(&ssl_, p, n);
    if (ret > 0) {
      evbuffer_drain(src, static_cast<size_t>(ret));
      wrote += static_cast<size_t>(ret);
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) break;
    fail(ret);
    return BEV_ERROR;
  }
  return wrote > 0 ? BEV_OK : BEV_NEED_MORE;
}

}  // namespace tcp
}  // namespace http
}  // namespace p2p
