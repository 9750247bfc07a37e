/*
 * Checks the root certificates built into the program: that they equal the PEM file in the source
 * tree, that they parse into one chain shared by all callers, and that bad input is handled block
 * by block. The damage tests feed altered PEM text to load() with a chain of their own, so the
 * shared one stays untouched. Warnings are captured through the logger and compared with the
 * number of bad blocks.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/CaCertsStore.h"
#include "framework/logger.h"

namespace {

// An initialised but empty chain still has its head node, with raw.p null, so it counts as 0 and
// not 1.
int chainLength(const mbedtls_x509_crt* c) {
  int n = 0;
  for (; c && c->raw.p; c = c->next) ++n;
  return n;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Uses the explicit size, so the zero byte behind the bundle isn't part of the string.
std::string builtIn() {
  return std::string(reinterpret_cast<const char*>(p2p::CaCertsStore::bundle()), p2p::CaCertsStore::bundleSize());
}

// Collects warning lines, the logger's fourth slot, for as long as it lives. The destructor must
// clear the callback, which holds a pointer to this object.
struct WarnCapture {
  WarnCapture() {
    p2p::logger::set({}, {}, {}, [this](const char* line) {
      std::lock_guard<std::mutex> lock(m);
      lines.emplace_back(line);
    }, {});
  }
  ~WarnCapture() { p2p::logger::set({}, {}, {}, {}, {}); }
  std::mutex m;
  std::vector<std::string> lines;
};

TEST(CaCertsStore, EmbedsTheCommittedBundleByteForByte) {
  std::ifstream f(TEST_SOURCE_DIR "/src/framework/CaCertsStore.pem", std::ios::binary);
  ASSERT_TRUE(f.good());
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(builtIn(), file);
  EXPECT_EQ(p2p::CaCertsStore::bundle()[p2p::CaCertsStore::bundleSize()], 0) << "PEM input needs its zero byte";
  EXPECT_GT(countOf(file, "-----BEGIN CERTIFICATE-----"), 100u);
}

TEST(CaCertsStore, ParsesEveryBlockOnceAndSharesItAcrossThreads) {
  WarnCapture warns;
  p2p::CaCertsStore* first = p2p::CaCertsStore::instance();
  p2p::CaCertsStore* other = nullptr;
  // Joined at once, so other is set before it is compared.
  std::thread([&] { other = p2p::CaCertsStore::instance(); }).join();
  EXPECT_EQ(first, other);
  EXPECT_EQ(first->certs(), other->certs());
  // Test builds may have appended roots; the bundle's own blocks come first.
  int blocks = static_cast<int>(countOf(builtIn(), "-----BEGIN CERTIFICATE-----"));
  EXPECT_GE(chainLength(first->certs()), blocks);
  EXPECT_TRUE(warns.lines.empty()) << warns.lines.front();
}

TEST(CaCertsStore, DamagedBlockIsSkippedAndCounted) {
  std::string pem = builtIn();
  int blocks = static_cast<int>(countOf(pem, "-----BEGIN CERTIFICATE-----"));
  // Break the Base64 of the second block only.
  size_t second = pem.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos);
  // Ten past the newline is the tenth character of the first Base64 line. Neither '!' nor '*'
  // belongs to the Base64 alphabet, so the block can't be decoded.
  size_t body = pem.find('\n', second) + 10;
  pem[body] = '!';
  pem[body + 1] = '*';

  WarnCapture warns;
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  int ret = p2p::CaCertsStore::load(&chain, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size());
  // A positive result is the number of blocks that failed: one is lost and the other blocks - 1
  // are still in the chain.
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(chainLength(&chain), blocks - 1);
  ASSERT_EQ(warns.lines.size(), 1u);
  EXPECT_NE(warns.lines[0].find("]mbedtls_x509_crt_parse parse cert error:1"), std::string::npos) << warns.lines[0];
  EXPECT_EQ(warns.lines[0].rfind("[CaCertsStore.cpp:", 0), 0u) << warns.lines[0];
  mbedtls_x509_crt_free(&chain);
}

TEST(CaCertsStore, GarbageGivesANegativeResultAndAnEmptyChain) {
  WarnCapture warns;
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  // The markers are well formed but the only block can't be decoded. With nothing parsed the
  // result is negative, not a count of 1.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  int ret = p2p::CaCertsStore::load(&chain, reinterpret_cast<const unsigned char*>(junk.c_str()), junk.size());
  EXPECT_LT(ret, 0);
  EXPECT_EQ(chainLength(&chain), 0);
  EXPECT_EQ(warns.lines.size(), 1u);
  mbedtls_x509_crt_free(&chain);
}

}  // namespace
