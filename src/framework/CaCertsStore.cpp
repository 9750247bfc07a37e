/*
 * Parses the compiled-in PEM bundle into one mbedtls chain on the first call to instance(), whose
 * constructor goes through loadSystem and load.
 */
#include "framework/CaCertsStore.h"

#include "framework/logger.h"

extern "C" {
// Must hold a zero byte right after its p2p_cacerts_pem_len bytes, because load passes len + 1 to
// the parser.
extern const unsigned char p2p_cacerts_pem[];
extern const unsigned long p2p_cacerts_pem_len;
}

namespace p2p {

CaCertsStore* CaCertsStore::instance() {
  static CaCertsStore store;  // thread-safe one-time construction
  return &store;
}

CaCertsStore::CaCertsStore() : certs_(new mbedtls_x509_crt) {
  mbedtls_x509_crt_init(certs_);
  loadSystem();
}

CaCertsStore::~CaCertsStore() {
  // Releases what the chain head points to; the head itself came from new, so it needs the delete
  // as well.
  mbedtls_x509_crt_free(certs_);
  delete certs_;
}

const unsigned char* CaCertsStore::bundle() { return p2p_cacerts_pem; }
size_t CaCertsStore::bundleSize() { return p2p_cacerts_pem_len; }

int CaCertsStore::load(mbedtls_x509_crt* chain, const unsigned char* pem, size_t len) {
  // PEM input must include its terminating zero byte.
  int ret = mbedtls_x509_crt_parse(chain, pem, len + 1);
  if (ret != 0) P2P_WARN("mbedtls_x509_crt_parse parse cert error:%d", ret);
  return ret;
}

int CaCertsStore::loadSystem() { return load(certs_, p2p_cacerts_pem, p2p_cacerts_pem_len); }

#ifdef P2P_TEST_HOOKS
int CaCertsStore::addTrusted(const std::string& pem) {
  return load(certs_, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size());
}
#endif

}  // namespace p2p
