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
  // A python3 program (its source) that prints "PORT n" first.
  static std::unique_ptr<Peer> script(const std::string& source);
  // dns_server.py with the key, account and rules file.
  static std::unique_ptr<Peer> dns(const std::string& key, const std::string& account, const std::string& rules);
  ~Peer();
  int port() const { return port_; }
  // What the peer has printed since the last call (without blocking).
  std::string drain();

 private:
  Peer() = default;
  static std::unique_ptr<Peer> spawn(const std::vector<std::string>& argv, const std::string& portPrefix);
  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
};

// Runs a shell command; true when it exits 0.
bool run(const std::string& cmd);

// A child process (curl, a raw client) run while the test's loop goes on.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  // True once it has exited; collects its output meanwhile.
  bool done();
  int exitCode() const { return code_; }
  const std::string& out() const { return out_; }

 private:
  void collect();
  pid_t pid_ = -1;
  int fd_ = -1;
  int code_ = -1;
  std::string out_;
};

// Writes text to a fresh file in the PKI directory; returns its path.
std::string writeFile(const std::string& name, const std::string& text);

}  // namespace tlstest
