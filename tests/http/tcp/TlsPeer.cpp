/*
 * Builds temporary certificates and runs helper programs as child processes for the tests.
 * Pki::get() creates the files on first use and registers one root as trusted; writeFile() places
 * further files in the same directory. Peer::spawn returns a server only after its output has
 * named a port, so callers can connect at once. Child starts a client without waiting: the caller
 * polls done(), which gathers output and reaps the process. Both destructors terminate a process
 * that is still running and wait for it.
 */
#include "http/tcp/TlsPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/CaCertsStore.h"

namespace tlstest {

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes a key and a self-signed certificate, both named after the root. -nodes leaves the key
// unencrypted, so openssl does not stop to ask for a passphrase.
void makeRoot(const std::string& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=" + name + "' -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".crt 2>/dev/null");
}

// Makes a key and a signing request, then an extension file, then has the root sign. The request
// carries no alternative name, so the localhost entry that clients match comes from the extension
// file.
void makeLeaf(const std::string& dir, const std::string& root, const std::string& name) {
  const std::string p = dir + "/" + name;
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
      " -keyout " + p + ".key -out " + p + ".csr 2>/dev/null");
  run("printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + p + ".ext");
  run("openssl x509 -req -days 2 -in " + p + ".csr -CA " + dir + "/" + root + ".crt -CAkey " + dir + "/" + root +
      ".key -CAcreateserial -extfile " + p + ".ext -out " + p + ".crt 2>/dev/null");
}

struct PkiHolder {
  PkiHolder() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/talvo-tls-XXXXXX";
    pki.dir = mkdtemp(tmpl);
    // Roots come first, because signing a leaf reads its root's certificate and key.
    makeRoot(pki.dir, "trusted");
    makeRoot(pki.dir, "stranger");
    makeLeaf(pki.dir, "trusted", "good");
    makeLeaf(pki.dir, "stranger", "bad");
    pki.trustedCa = pki.dir + "/trusted.crt";
    pki.goodCert = pki.dir + "/good.crt";
    pki.goodKey = pki.dir + "/good.key";
    pki.strangerCert = pki.dir + "/bad.crt";
    pki.strangerKey = pki.dir + "/bad.key";
    // The stranger root is left out of the store, which is what makes its leaf fail verification.
    p2p::CaCertsStore::instance()->addTrusted(slurp(pki.trustedCa));
  }
  ~PkiHolder() {
    // The error_code overload reports failure without throwing, as a destructor requires.
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  }
  Pki pki;
};

}  // namespace

const Pki& Pki::get() {
  // Built on the first call and destroyed at normal process exit, so returned references stay
  // valid throughout the tests.
  static PkiHolder holder;
  return holder.pki;
}

// Returns null if the pipe fails, the output ends early or no port appears within 10 s; a peer
// already created is then destroyed, which stops the process. With prefix "PORT ", the line "PORT
// 4433" yields 4433.
std::unique_ptr<Peer> Peer::spawn(const std::vector<std::string>& argv, const std::string& portPrefix) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the static destructors inherited from the parent, one of which would delete the
    // PKI directory still in use there.
    _exit(127);
  }
  // While the parent held a write end, read would not report end of output after the child exits.
  close(fds[1]);
  std::unique_ptr<Peer> peer(new Peer);
  peer->pid_ = pid;
  // Wait (bounded) for the line that names the port.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peer->port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in 100 ms slices so the deadline is checked again even when the peer prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t at = out.find(portPrefix);
    // The newline is required because a read can split the number: "PORT 44" followed by "33"
    // would otherwise be taken as port 44.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      peer->port_ = std::atoi(out.c_str() + at + portPrefix.size());
  }
  // Kept open: a peer that logs into a closed pipe would die of SIGPIPE.
  peer->out_ = fds[0];
  if (peer->port_ == 0) return nullptr;
  return peer;
}

std::unique_ptr<Peer> Peer::sServer(const std::string& cert, const std::string& key,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                "-cert", cert, "-key", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return spawn(argv, "ACCEPT 127.0.0.1:");
}

std::unique_ptr<Peer> Peer::python(const std::string& cert, const std::string& key,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", TEST_SOURCE_DIR "/tests/http/tcp/tls_server.py", cert, key};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, "PORT ");
}

std::unique_ptr<Peer> Peer::dns(const std::string& key, const std::string& account, const std::string& rules) {
  return spawn({"python3", TEST_SOURCE_DIR "/tests/http/dns_server.py", key, account, rules}, "PORT ");
}

std::unique_ptr<Peer> Peer::script(const std::string& source) {
  return spawn({"python3", "-c", source}, "PORT ");
}

// Stops when nothing is waiting, at end of output or on error. Text that spawn consumed while
// looking for the port is not returned again.
std::string Peer::drain() {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, 0) <= 0) break;
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  // Without a pipe pid_ stays -1, so done() is true at once and exitCode() is -1.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  fd_ = fds[0];
  // Lets collect() return when the pipe is empty instead of stalling the test's loop. The child's
  // end still blocks.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

void Child::collect() {
  char buf[4096];
  ssize_t n;
  while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) > 0) out_.append(buf, static_cast<size_t>(n));
}

bool Child::done() {
  // Reading on each poll also keeps the child moving: with a full pipe it would block in its write
  // and never exit.
  collect();
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Forgets the reaped pid, so the destructor cannot signal an unrelated process that later gets
  // the same number.
  pid_ = -1;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Picks up what was written between the first read and the exit.
  collect();
  return true;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = Pki::get().dir + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return path;
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

}  // namespace tlstest
