/*
 * Runs https requests through the client pools against local TLS servers, one certified by the
 * trusted root and one by an unknown root. SetUp starts a DNS peer and points the resolver at it
 * before a request is made, so that test names lead to 127.0.0.1. fetch() starts a request and
 * turns the loop until it completes; the tests then check the recorded outcome or the pool map.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/Resolver.h"
#include "http/tcp/ClientTest.h"
#include "http/tcp/HttpLoop.h"
#include "http/tcp/TlsPeer.h"

namespace {

using p2p::http::Resolver;
using tcptest::HttpLoop;
using tcptest::Outcome;
using tcptest::start;

// https requests over the pools: names resolve through the stand-in
// service to 127.0.0.1, where a python3 ssl server answers.
class HttpsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = tlstest::Pki::get();
    rules_ = tlstest::writeFile("tls-rules.txt",
                                "localhost\tanswer\t127.0.0.1,60\n"
                                "other.test\tanswer\t127.0.0.1,60\n");
    dns_ = tlstest::Peer::dns("k3y5-des", "7", rules_);
    ASSERT_TRUE(dns_);
    // The DNS peer picks its own port, so it has to be running before the resolver can be
    // configured.
    Resolver::configure({"127.0.0.1:" + std::to_string(dns_->port()), "7", "k3y5-des"});
    // There is no Content-Length, so the end of the connection is what ends the body.
    answer_ = tlstest::writeFile("answer.http", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecure body, until close");
    good_ = tlstest::Peer::python(pki.goodCert, pki.goodKey, {"http", answer_});
    stranger_ = tlstest::Peer::python(pki.strangerCert, pki.strangerKey, {"http", answer_});
    ASSERT_TRUE(good_ && stranger_);
  }
  // The configuration is static, not part of loop_, so it is cleared to keep it from pointing
  // later tests at a stopped peer.
  void TearDown() override { Resolver::configure({}); }

  Outcome fetch(const std::string& url) {
    Outcome o;
    start(url, &o);
    EXPECT_TRUE(loop_.runUntil([&] { return o.complete; })) << url;
    return o;
  }

  HttpLoop loop_;
  std::string rules_, answer_;
  std::unique_ptr<tlstest::Peer> dns_, good_, stranger_;
};

TEST_F(HttpsRequest, VerifiedServerAnswersWithABodyUntilClose) {
  Outcome o = fetch("https://localhost:" + std::to_string(good_->port()) + "/page");
  EXPECT_TRUE(o.success);
  EXPECT_FALSE(o.error) << o.errcode;
  EXPECT_EQ(o.body, "secure body, until close");
}

TEST_F(HttpsRequest, ServersThatCannotBeVerifiedAreRefused) {
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"wrong host name", "https://other.test:" + std::to_string(good_->port()) + "/page"},
      {"unknown root", "https://localhost:" + std::to_string(stranger_->port()) + "/page"},
      {"IP literal the certificate does not name", "https://127.0.0.1:" + std::to_string(good_->port()) + "/page"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome o = fetch(k.url);
    EXPECT_TRUE(o.complete);
    EXPECT_FALSE(o.success);
    EXPECT_TRUE(o.body.empty());
  }
}

TEST_F(HttpsRequest, HttpsAndHttpOfOneHostAreTwoPools) {
  fetch("https://localhost:" + std::to_string(good_->port()) + "/a");
  fetch("http://localhost:" + std::to_string(good_->port()) + "/b");  // plain bytes to a TLS server: fails
  // Host and port are equal in both keys, so the scheme alone separates the pools. The entry for
  // the failed plain request is expected too.
  const auto& pools = tcptest::pools()->pools();
  EXPECT_TRUE(pools.count("https://localhost:" + std::to_string(good_->port())));
  EXPECT_TRUE(pools.count("http://localhost:" + std::to_string(good_->port())));
}

}  // namespace
