/*
 * Tests TlsSession as a client of local TLS peers, checking the bytes received, the end events and
 * the stored TLS error. TlsClient gives its own event base to the session and listens on the
 * session's bufferevent; static callbacks record data and endings in its public fields. Writes may
 * be queued before the connection exists, but nothing moves until runUntil() turns the loop. It
 * stops at a byte count, shortly after an end event, or at a time limit.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <mbedtls/x509.h>

#include <string>

#include "framework/CaCertsStore.h"
#include "http/tcp/Tls.h"
#include "http/tcp/TlsPeer.h"

namespace {

using p2p::http::tcp::TlsSession;

// pattern(3) is the bytes 3, 10, 17. The sequence repeats after 251 bytes, which does not divide
// power-of-two block sizes, so swapped or lost blocks change the content. The close test compares
// a peer's output with it, so both sides must use the same formula.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

// One TLS client on its own loop, recording what arrives and how it ends.
class TlsClient {
 public:
  TlsClient(int port, const std::string& host) : base_(event_base_new()) {
    // -1 means no socket yet; the connect below creates one. The tests call Pki::get() before this
    // point, so the store already holds the trusted root.
    session_ = TlsSession::client(base_, -1, host, p2p::CaCertsStore::instance()->certs());
    bev_ = session_->bev();
    bufferevent_setcb(bev_, onRead, nullptr, onEvent, this);
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect goes to the underlying socket bufferevent, while data and events are taken from
    // the TLS one. True means only that the attempt began; a refusal can still arrive as an event.
    connected_ = bufferevent_socket_connect(session_->socket(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
  }
  ~TlsClient() {
    // The bufferevent is attached to the base, so it is freed first.
    if (bev_) bufferevent_free(bev_);
    event_base_free(base_);
  }
  void write(const std::string& s) { bufferevent_write(bev_, s.data(), s.size()); }
  // Runs until `want` bytes arrived, the session ended, or 10 s passed.
  void runUntil(size_t want) {
    // Counts the total in got_, not the bytes of this run. Zero turns the count off, leaving an
    // end event or the time limit to stop the loop.
    want_ = want;
    timeval limit{10, 0};
    event_base_loopexit(base_, &limit);
    event_base_dispatch(base_);
  }

  bool connected_ = false;
  std::string got_;
  int eofs_ = 0, errors_ = 0;
  TlsSession* session_ = nullptr;

 private:
  static void onRead(bufferevent* bev, void* ctx) {
    auto* c = static_cast<TlsClient*>(ctx);
    evbuffer* in = bufferevent_get_input(bev);
    size_t n = evbuffer_get_length(in);
    std::string chunk(n, '\0');
    evbuffer_remove(in, &chunk[0], n);
    c->got_ += chunk;
    if (c->want_ && c->got_.size() >= c->want_) event_base_loopbreak(c->base_);
  }
  static void onEvent(bufferevent*, short what, void* ctx) {
    auto* c = static_cast<TlsClient*>(ctx);
    if (what & BEV_EVENT_EOF) ++c->eofs_;
    if (what & BEV_EVENT_ERROR) ++c->errors_;
    // Other events, such as a completed connection, leave the loop running.
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      // Let a duplicate end event show up before stopping.
      timeval settle{0, 200000};
      event_base_loopexit(c->base_, &settle);
    }
  }
  event_base* base_;
  bufferevent* bev_ = nullptr;
  size_t want_ = 0;
};

TEST(TlsSession, EchoesThroughOpensslServerWithBytesQueuedBeforeTheHandshake) {
  const auto& pki = tlstest::Pki::get();
  // With -rev the server sends each line back reversed, keeping the newline last.
  auto peer = tlstest::Peer::sServer(pki.goodCert, pki.goodKey, {"-rev"});
  ASSERT_TRUE(peer) << "openssl s_server did not start";
  TlsClient c(peer->port(), "localhost");
  ASSERT_TRUE(c.connected_);
  c.write("hello world\n");  // before the TCP connect, let alone the handshake
  c.runUntil(12);
  EXPECT_EQ(c.got_, "dlrow olleh\n");
  EXPECT_TRUE(c.session_->handshaken());
  EXPECT_EQ(c.errors_, 0);
  // A second exchange on the established session.
  c.write("abc\n");
  // 16 is the 12 bytes of the first exchange plus 4 new ones, as got_ is not cleared.
  c.runUntil(16);
  EXPECT_EQ(c.got_, "dlrow olleh\ncba\n");
}

TEST(TlsSession, LargeWritesGoOutAsRecordsAndComeBackWhole) {
  const auto& pki = tlstest::Pki::get();
  auto peer = tlstest::Peer::python(pki.goodCert, pki.goodKey, {"echo"});
  ASSERT_TRUE(peer);
  TlsClient c(peer->port(), "localhost");
  // 307217 bytes. A TLS record holds at most 16384 bytes of plaintext, so this takes at least 19
  // records.
  const std::string data = pattern(300 * 1024 + 17);
  c.write(data);
  c.runUntil(data.size());
  EXPECT_EQ(c.got_.size(), data.size());
  EXPECT_TRUE(c.got_ == data);
  EXPECT_EQ(c.errors_, 0);
}

TEST(TlsSession, RefusesAServerItCannotVerify) {
  const auto& pki = tlstest::Pki::get();
  // Each row breaks one condition and keeps the other: a trusted chain with the wrong name, then
  // the right name with an untrusted chain. `flag` is the verification bit expected for it.
  struct Case {
    const char* what;
    std::string cert, key, host;
    uint32_t flag;
  } cases[] = {
      {"wrong host name", pki.goodCert, pki.goodKey, "wrong.example", MBEDTLS_X509_BADCERT_CN_MISMATCH},
      {"untrusted chain", pki.strangerCert, pki.strangerKey, "localhost", MBEDTLS_X509_BADCERT_NOT_TRUSTED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto peer = tlstest::Peer::sServer(k.cert, k.key, {"-rev"});
    ASSERT_TRUE(peer);
    TlsClient c(peer->port(), k.host);
    c.write("secret\n");
    // One byte would be enough to stop the loop, so the error event has to end it with nothing
    // received.
    c.runUntil(1);
    EXPECT_EQ(c.errors_, 1);
    EXPECT_EQ(c.eofs_, 0);
    EXPECT_TRUE(c.got_.empty());
    EXPECT_FALSE(c.session_->handshaken());
    EXPECT_EQ(c.session_->lastError(), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    // Tests just the row's bit, since verification may set others as well.
    EXPECT_NE(c.session_->verifyFlags() & k.flag, 0u) << std::hex << c.session_->verifyFlags();
  }
}

TEST(TlsSession, PeerCloseIsOneEofAfterAllBytes) {
  const auto& pki = tlstest::Pki::get();
  // Both modes must look alike to the caller: all 70000 bytes, then a single EOF and no error.
  for (const char* mode : {"notify", "fin"}) {
    SCOPED_TRACE(mode);
    const size_t n = 70000;
    auto peer = tlstest::Peer::python(pki.goodCert, pki.goodKey, {mode, std::to_string(n)});
    ASSERT_TRUE(peer);
    TlsClient c(peer->port(), "localhost");
    // Stopping at n bytes could leave the loop before the close is seen, so no count is given.
    c.runUntil(0);
    EXPECT_TRUE(c.got_ == pattern(n)) << c.got_.size();
    EXPECT_EQ(c.eofs_, 1);
    EXPECT_EQ(c.errors_, 0);
  }
}

TEST(TlsSession, PlainTextPeerIsAnError) {
  const auto& pki = tlstest::Pki::get();
  auto peer = tlstest::Peer::python(pki.goodCert, pki.goodKey, {"plain"});
  ASSERT_TRUE(peer);
  TlsClient c(peer->port(), "localhost");
  c.runUntil(0);
  EXPECT_EQ(c.errors_, 1);
  EXPECT_EQ(c.eofs_, 0);
  EXPECT_TRUE(c.got_.empty());
  // Any non-zero code passes; the exact one is not part of this test.
  EXPECT_NE(c.session_->lastError(), 0);
}

TEST(TlsSession, ForgedRecordAfterTheHandshakeIsAnError) {
  const auto& pki = tlstest::Pki::get();
  auto peer = tlstest::Peer::python(pki.goodCert, pki.goodKey, {"corrupt"});
  ASSERT_TRUE(peer);
  TlsClient c(peer->port(), "localhost");
  c.runUntil(0);
  // Data from before the bad record is still delivered, and the handshake stays marked as done.
  EXPECT_EQ(c.got_, "hello");
  EXPECT_EQ(c.errors_, 1);
  EXPECT_EQ(c.eofs_, 0);
  EXPECT_TRUE(c.session_->handshaken());
  EXPECT_EQ(c.session_->lastError(), MBEDTLS_ERR_SSL_INVALID_MAC);
}

TEST(TlsSession, RefusedConnectIsAnErrorOnTheFilter) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  // sin_port was zero for the bind, so the system chose the port and it has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  TlsClient c(ntohs(sin.sin_port), "localhost");
  c.runUntil(0);
  EXPECT_EQ(c.errors_, 1);
  EXPECT_FALSE(c.session_->handshaken());
}

}  // namespace
