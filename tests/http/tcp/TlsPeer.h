#pragma once
// Test PKI made with the openssl CLI, and TLS peers run as child processes
// on 127.0.0.1.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tlstest {

struct Pki {
  // Made once per test binary; its trusted root is added to the store.
  static const Pki& get();
  std::string dir;
  std::string trustedCa;                 // PEM file of the trusted root
  std::string goodCert, goodKey;         // CN and SAN "localhost", by the trusted root
  std::string strangerCert, strangerKey; // "localhost" too, by a root nobody trusts
};

class Peer {
 public:
  // openssl s_server with extra arguments (e.g. "-rev").
  static std::unique_ptr<Peer> sServer(const std::string& cert, const std::string& key,
                                       const std::vector<std::string>& extra);
  // tls_server.py in the given mode (see the script).
  static std::unique_ptr<Peer> python(const std::string& cert, const std::string& key,
                                      const std::vector<std::string>& args);
  ~Peer();
  int port() const { return port_; }

 private:
  Peer() = default;
  static std::unique_ptr<Peer> spawn(const std::vector<std::string>& argv, const std::string& portPrefix);
  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
};

// Runs a shell command; true when it exits 0.
bool run(const std::string& cmd);

}  // namespace tlstest
