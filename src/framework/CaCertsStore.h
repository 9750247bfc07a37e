#pragma once
// The root certificates the TLS client trusts: the built-in bundle, parsed
// once per process on first use and shared read-only by every thread.

#include <cstddef>
#include <string>

#include <mbedtls/x509_crt.h>

namespace p2p {

class CaCertsStore {
 public:
  static CaCertsStore* instance();

  mbedtls_x509_crt* certs() const { return certs_; }

  // Parses a PEM bundle into chain. Blocks that fail are skipped and logged
  // as a warning; the ones that parse stay. Returns mbedtls' result: 0, the
  // count of failed blocks, or a negative error.
  static int load(mbedtls_x509_crt* chain, const unsigned char* pem, size_t len);

  // The built-in bundle as compiled in (without its closing zero byte).
  static const unsigned char* bundle();
  static size_t bundleSize();

#ifdef P2P_TEST_HOOKS
  // Test builds only: trusts one more root (PEM). Must run before any TLS
  // set-up on any thread, since the chain is otherwise read without a lock.
  int addTrusted(const std::string& pem);
#endif

  CaCertsStore(const CaCertsStore&) = delete;
  CaCertsStore& operator=(const CaCertsStore&) = delete;

 private:
  CaCertsStore();
  ~CaCertsStore();
  int loadSystem();

  mbedtls_x509_crt* certs_;
};

}  // namespace p2p
