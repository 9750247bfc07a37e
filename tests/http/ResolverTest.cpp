#include <gtest/gtest.h>

#include <chrono>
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

// Eight bytes, the key length of DES; the hex after -K below is this same text.
const char* kKey = "abcdefgh";
const char* kAccount = "4242";

// Vectors made with `openssl enc -des-ecb -provider legacy -K 6162636465666768`.
TEST(ResolverCipher, NamesEncryptLikeOpenssl) {
  // Padding is always added: the 11 bytes of "example.com" grow to 16, and the 8 bytes of
  // "12345678" also to 16, so both give 32 digits.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"example.com", "fb4d957a53901086e1c363b29ee013f9"},
      {"12345678", "21c60da534248bce241bc91e5e55b3d6"},  // a whole block of padding: 32 hex digits
  };
  for (const auto& k : cases) EXPECT_EQ(Resolver::encryptName(k.name, kKey), k.hex) << k.name;
  // 255 bytes are padded to 256, and two hex digits per byte make 512.
  EXPECT_EQ(Resolver::encryptName(std::string(255, 'a'), kKey).size(), 512u);
  EXPECT_EQ(Resolver::encryptName(std::string(256, 'a'), kKey), "") << "longer than a name can be";
  // A key of five characters cannot be used, and the result is empty rather than a name sent in
  // some other form.
  EXPECT_EQ(Resolver::encryptName("example.com", "short"), "");
}

// Digits are accepted in either case. Input that cannot be decrypted gives an empty string, which
// the caller has to treat as no answer.
TEST(ResolverCipher, AnswersDecryptAndBadOnesGiveNothing) {
  struct Case {
    const char* hex;
    const char* plain;
  } cases[] = {
      {"d96fc2a91e1ca79decaa780516f884106d87e03d72087a84d03a557e9e61f44f", "192.0.2.1;198.51.100.7,300"},
      {"D96FC2A91E1CA79DECAA780516F884106D87E03D72087A84D03A557E9E61F44F", "192.0.2.1;198.51.100.7,300"},
      {"99a2605fdb26b5e7722e5f186d3530715695c623ad260296", "junk;192.0.2.1,60"},
      {"d96fc2a91e1ca79", ""},          // odd count of digits
      {"zz6fc2a91e1ca79d", ""},         // not hexadecimal
      {"d96fc2a91e1ca79dec", ""},       // 9 bytes: not whole blocks
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(Resolver::decryptAnswer(k.hex, kKey), k.plain) << k.hex;
}

TEST(ResolverCipher, OnlyIpLiteralsBeforeTheLastCommaAreAddresses) {
  struct Case {
    const char* plain;
    const char* result;
  } cases[] = {
      {"192.0.2.1;198.51.100.7,300", "192.0.2.1;198.51.100.7;"},
      {"junk;192.0.2.1,60", "192.0.2.1;"},
      {"nothing-here,60", ""},
      {"10.0.0.1;10.0.0.2", "10.0.0.1;10.0.0.2;"},  // no comma: the whole text
      {"::1;2001:db8::5,30", "::1;2001:db8::5;"},
      {"1.2.3.4,5,6", ""},  // "1.2.3.4,5" is no literal
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(Resolver::addressesOf(k.plain), k.result) << k.plain;
}

// The resolver behind its local route, against the stand-in service.
class ResolverRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // One rule per line, fields separated by tabs: the name, what the peer does, and its
    // arguments. A delay is in seconds; raw sends the text as it stands, without encrypting it.
    rules_ = tlstest::writeFile("rules.txt",
                                "example.test\tanswer\t127.0.0.2;127.0.0.3,300\n"
                                "slow.test\tdelay\t0.5\t127.0.0.4,60\n"
                                "late.test\tdelay\t1.5\t127.0.0.5,60\n"
                                "silent.test\tsilent\n"
                                "odd.test\traw\tabc\n"
                                "nothex.test\traw\tzz6fc2a91e1ca79d\n"
                                "partial.test\traw\td96fc2a91e1ca79dec\n"
                                "illegal.test\tanswer\tnothing-here,60\n"
                                "broken.test\tstatus\t500\n");
    dns_ = tlstest::Peer::dns(kKey, kAccount, rules_);
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without its peer.
    ASSERT_TRUE(dns_);
    Resolver::configure({"127.0.0.1:" + std::to_string(dns_->port()), kAccount, kKey});
  }
  // Keeps the address of this test's peer from leaking into the next test.
  void TearDown() override { Resolver::configure({}); }

  std::string local(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(loop_.port()) + "/dns.ombo/d" + query;
  }
  // Counts the queries for a name since the test began. Drained output is appended to log_, so
  // asking about one name does not lose the lines of another. The "Q " before and the line end
  // after the name prevent a match on part of a longer name.
  size_t queries(const std::string& name) {
    log_ += dns_->drain();
    size_t n = 0;
    const std::string line = "Q " + name + "\n";
    for (size_t p = log_.find(line); p != std::string::npos; p = log_.find(line, p + 1)) ++n;
    return n;
  }
  // Returns false if the request is still open when the time is up. The outcome is filled in while
  // the loop runs, so it must outlive this call.
  bool ask(const std::string& query, Outcome* o, double seconds = 10) {
    start(local(query), o);
    return loop_.runUntil([&] { return o->complete; }, seconds);
  }

  HttpLoop loop_;
  std::string rules_, log_;
  std::unique_ptr<tlstest::Peer> dns_;
};

TEST_F(ResolverRoute, ResolvesOnceThenServesFromTheCache) {
  Outcome fresh, cached;
  ASSERT_TRUE(ask("?dn=example.test", &fresh));
  EXPECT_TRUE(fresh.success);
  EXPECT_EQ(fresh.body, "127.0.0.2;127.0.0.3;");
  EXPECT_EQ(fresh.connection, "close");
  ASSERT_TRUE(ask("?dn=example.test", &cached));
  EXPECT_EQ(cached.body, "127.0.0.2;127.0.0.3;");
  // The "close" header tells the two paths apart: an answer that waited for the service carries
  // it, one from the cache does not.
  EXPECT_NE(cached.connection, "close");
  EXPECT_EQ(queries("example.test"), 1u);
}

TEST_F(ResolverRoute, ConcurrentLookupsShareOneQuery) {
  Outcome a, b;
  start(local("?dn=slow.test"), &a);
  // Both requests are started before the loop runs, so the second arrives while the first is still
  // in its half-second wait.
  start(local("?dn=slow.test"), &b);
  ASSERT_TRUE(loop_.runUntil([&] { return a.complete && b.complete; }));
  EXPECT_EQ(a.body, "127.0.0.4;");
  EXPECT_EQ(b.body, "127.0.0.4;");
  EXPECT_EQ(a.connection, "close");
  EXPECT_EQ(b.connection, "close");
  EXPECT_EQ(queries("slow.test"), 1u);
}

// The answer takes 1.5 s, longer than the first wait of 1 s, so a second query goes out before any
// answer is there. The lower bound of 0.9 s leaves some room for timer tolerance.
TEST_F(ResolverRoute, ASlowServiceIsAskedAgainAfterOneSecond) {
  Outcome o;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ask("?dn=late.test", &o));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.body, "127.0.0.5;");  // the answer came in upper-case hex
  EXPECT_EQ(queries("late.test"), 2u);
  EXPECT_GE(took, 0.9);
}

TEST_F(ResolverRoute, SilenceIs404AfterThreeAttempts) {
  Outcome o;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ask("?dn=silent.test", &o, 12));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(o.failure);
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(queries("silent.test"), 3u);
  // Together 7 s; the bound is a little lower to allow for timers, and the limit of 12 s passed to
  // ask() leaves room above.
  EXPECT_GE(took, 6.5);  // waits of 1, 2 and 4 s
}

TEST_F(ResolverRoute, BadAnswersAre404AndTriedAgainNextTime) {
  for (const char* name : {"odd.test", "nothex.test", "partial.test", "illegal.test", "broken.test", "unknown.test"}) {
    SCOPED_TRACE(name);
    Outcome first, again;
    ASSERT_TRUE(ask(std::string("?dn=") + name, &first));
    EXPECT_TRUE(first.failure);
    EXPECT_EQ(first.status, 404);
    ASSERT_TRUE(ask(std::string("?dn=") + name, &again));
    EXPECT_EQ(again.status, 404);
    // One query per lookup: a bad answer is not retried within the lookup, and the failure is not
    // cached, or the second request would have added no query.
    EXPECT_EQ(queries(name), 2u);
  }
}

TEST_F(ResolverRoute, MissingEmptyOrOverlongNamesAre400) {
  for (const std::string& q : {std::string(""), std::string("?dn="), std::string("?x=1"),
                              "?dn=" + std::string(256, 'a')}) {
    Outcome o;
    ASSERT_TRUE(ask(q, &o));
    EXPECT_EQ(o.status, 400) << q.substr(0, 20);
  }
  EXPECT_EQ(queries(std::string(256, 'a')), 0u);
}

TEST_F(ResolverRoute, WithoutSettingsNothingResolves) {
  // Undoes what SetUp configured, while the peer keeps running so that a stray query would be
  // counted.
  Resolver::configure({});
  Outcome o;
  ASSERT_TRUE(ask("?dn=example.test", &o));
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(queries("example.test"), 0u);
}

// Connections to host names go through the resolver. The names end in
// ".ombo" so the echo server's path segment names the server.
TEST_F(ResolverRoute, ConnectionsUseTheFirstAddressOfTheAnswer) {
  tcptest::addEchoServer(loop_.hub());
  std::string rules = "two.ombo\tanswer\t127.0.0.2;127.0.0.3,60\n"
                      "junk.ombo\tanswer\tjunk;127.0.0.3,60\n"
                      "a&dn=two.ombo\tstatus\t404\n";
  // Replaces the rules while the peer is running; the new names below resolve only because it
  // picks up the changed file.
  tlstest::writeFile("rules.txt", rules);
  struct Case {
    // In the second case "junk" is no IP literal and is skipped, so the first address is
    // 127.0.0.3. The path "where" answers with the address that was reached.
    const char* host;
    const char* where;
  } cases[] = {{"two.ombo", "127.0.0.2"}, {"junk.ombo", "127.0.0.3"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    Outcome o;
    start("http://" + std::string(k.host) + ":" + std::to_string(loop_.port()) + "/echo.ombo/where", &o);
    ASSERT_TRUE(loop_.runUntil([&] { return o.complete; }));
    EXPECT_TRUE(o.success);
    EXPECT_EQ(o.body, k.where);
  }
}

TEST_F(ResolverRoute, BytesWrittenWhileResolvingGoOutAfterTheConnect) {
  tcptest::addEchoServer(loop_.hub());
  // The delay of 0.3 s makes sure the body is written while there is no connection yet; the echo
  // then shows that it arrived complete.
  tlstest::writeFile("rules.txt", "post.ombo\tdelay\t0.3\t127.0.0.1,60\n");
  Outcome o;
  const std::string body = "{\"queued\": \"while resolving\"}";
  start("http://post.ombo:" + std::to_string(loop_.port()) + "/echo.ombo/upload", &o, p2p::http::METHOD_POST, body);
  ASSERT_TRUE(loop_.runUntil([&] { return o.complete; }));
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.body, body);
}

TEST_F(ResolverRoute, UnresolvedHostsFailTheRequest) {
  tcptest::addEchoServer(loop_.hub());
  tlstest::writeFile("rules.txt", "evil.test\tanswer\t127.0.0.1,60\n");
  struct Case {
    std::string host, queried;
  } cases[] = {
      {"nowhere.test", "nowhere.test"},
      // The name is encoded into the query, so it cannot add a "dn" of its own.
      {"a&dn=evil.test", "a&dn=evil.test"},
      {std::string(254, 'h'), ""},  // never asked for
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host.substr(0, 20));
    Outcome o;
    start("http://" + k.host + ":" + std::to_string(loop_.port()) + "/echo.ombo/hello", &o);
    ASSERT_TRUE(loop_.runUntil([&] { return o.complete; })) << "hung";
    EXPECT_FALSE(o.success);
    if (!k.queried.empty()) {
      EXPECT_EQ(queries(k.queried), 1u);
    }
  }
  EXPECT_EQ(queries("evil.test"), 0u);
  EXPECT_EQ(queries(std::string(254, 'h')), 0u);
}

}  // namespace
