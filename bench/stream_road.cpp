// The whole road of a stream, as an app pays for it: a simulated device (its
// own process) serves an enciphered FLV over wovp on loopback; this process
// is the app: the library through its C interface, and a player reading the
// proxy's HTTP answer. Measured: goodput and this process's CPU per delivered
// MB, against the floor of the same bytes over one kernel TCP loopback
// connection (sent by a child process) deciphered once with AES-128-CTR in
// this process with mbedtls_aes_crypt_ctr. Every run's bytes are checked against the
// served file. --threads adds the app's CPU per thread and how often each
// slept and woke: a library thread that seldom sleeps follows the device's
// sends as they come, and pays for their pace more than for its own work.
//
//   bench_stream_road [--mib N] [--runs N] [--limit SECONDS] [--threads] [--log]
//
// Exit 0 when every run delivered the exact bytes and the ratio was printed.

#include <arpa/inet.h>
#include <dirent.h>
#include <mbedtls/aes.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/app_interface/TalvoDevice.h"
#include "../tests/support/StunServer.h"
#include "app_interface/app_p2p.h"
#include "app_interface/utils_cipher.h"

namespace {

constexpr double kMB = 1 << 20;

struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
};

Cpu cpuNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds and wake-ups (voluntary context switches) per thread name,
// from /proc: which library thread pays, and how often it sleeps and wakes.
struct ThreadUse {
  double cpu = 0;
  unsigned long long wakes = 0;
};

std::map<std::string, ThreadUse> threadCpu() {
  std::map<std::string, ThreadUse> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream in(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    // Fields after the name: state is the 3rd field, utime the 14th, stime the 15th.
    const char* p = stat.c_str() + close + 2;
    unsigned long long ut = 0, st = 0;
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      out[name].cpu += (ut + st) / tick;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
        out[name].wakes += std::strtoull(line.c_str() + 24, nullptr, 10);
  }
  closedir(d);
  return out;
}

struct Result {
  uint64_t bytes = 0;
  double seconds = 0;
  Cpu cpu;
  bool exact = false;
  std::string note;
  double msPerMB() const { return bytes ? cpu.total() * 1000 / (bytes / kMB) : 0; }
  double goodput() const { return seconds > 0 ? bytes / kMB / seconds : 0; }
};

// The floor's one decipher pass: mbedtls' own CTR.
struct FloorCipher {
  static constexpr uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static constexpr uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  FloorCipher() {
    mbedtls_aes_init(&aes_);
    mbedtls_aes_setkey_enc(&aes_, key, 128);
    std::memcpy(counter_, iv, 16);
  }
  ~FloorCipher() { mbedtls_aes_free(&aes_); }
  void apply(uint8_t* p, size_t n) { mbedtls_aes_crypt_ctr(&aes_, n, &off_, counter_, block_, p, p); }
  mbedtls_aes_context aes_;
  size_t off_ = 0;
  uint8_t counter_[16];
  uint8_t block_[16] = {0};
};

// The floor: a child process writes the enciphered bytes to one TCP loopback
// connection; this process receives them into place and deciphers them once.
Result floorRun(const std::string& plain, double limit) {
  Result r;
  std::string wire = plain;
  FloorCipher().apply(reinterpret_cast<uint8_t*>(&wire[0]), wire.size());

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    if (ls >= 0) close(ls);
    r.note = "no listening socket";
    return r;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a bench that dies takes its sender along
    if (getppid() != parent) _exit(1);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(1);
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t n = send(s, wire.data() + off, std::min<size_t>(65536, wire.size() - off), MSG_NOSIGNAL);
      if (n <= 0) _exit(1);
      off += static_cast<size_t>(n);
    }
    close(s);
    _exit(0);
  }
  std::vector<uint8_t> got(plain.size());
  FloorCipher dec;
  const Cpu c0 = cpuNow();
  const double t0 = wallNow();
  int c = child > 0 ? accept(ls, nullptr, nullptr) : -1;
  while (c >= 0 && r.bytes < got.size() && wallNow() - t0 < limit) {
    ssize_t n = recv(c, got.data() + r.bytes, std::min<size_t>(65536, got.size() - r.bytes), 0);
    if (n <= 0) break;
    dec.apply(got.data() + r.bytes, static_cast<size_t>(n));
    r.bytes += static_cast<uint64_t>(n);
  }
  r.seconds = wallNow() - t0;
  r.cpu.user = cpuNow().user - c0.user;
  r.cpu.sys = cpuNow().sys - c0.sys;
  if (c >= 0) close(c);
  close(ls);
  if (child > 0) {
    kill(child, SIGKILL);  // done or given up: it has nothing more to say
    waitpid(child, nullptr, 0);
  }
  r.exact = r.bytes == plain.size() && std::memcmp(got.data(), plain.data(), plain.size()) == 0;
  return r;
}

// The decipher pass alone, on this thread: the proxy's stream cipher against
// the floor's mbedtls CTR, the same wire bytes in pieces of a datagram's
// payload (the chains the relay deciphers in place). CPU ms per MB of each;
// false when either got the plain bytes wrong.
bool decipherRun(const std::string& plain, double* appMs, double* floorMs) {
  std::string wire = plain;
  FloorCipher().apply(reinterpret_cast<uint8_t*>(&wire[0]), wire.size());
  auto threadSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
  constexpr size_t kPiece = 1367;
  const double mb = plain.size() / kMB;

  std::string a = wire;
  FloorCipher floor;
  double t0 = threadSeconds();
  for (size_t at = 0; at < a.size(); at += kPiece)
    floor.apply(reinterpret_cast<uint8_t*>(&a[at]), std::min(kPiece, a.size() - at));
  *floorMs = (threadSeconds() - t0) * 1000 / mb;

  std::string b = wire;
  utils_stream_cipher_t* ctx = utils_stream_cipher_context();
  if (!ctx || utils_stream_cipher_start(ctx, floor.key, floor.iv) != 0) {
    std::free(ctx);
    return false;
  }
  t0 = threadSeconds();
  bool ok = true;
  for (size_t at = 0; at < b.size() && ok; at += kPiece) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&b[at]);
    ok = utils_stream_cipher_update(ctx, std::min(kPiece, b.size() - at), p, p) == 0;
  }
  *appMs = (threadSeconds() - t0) * 1000 / mb;
  utils_stream_cipher_stop(ctx);
  return ok && a == plain && b == plain;
}

// ---- the app ----

std::mutex gLock;
std::condition_variable gCond;
bool gReady = false, gFailed = false, gLog = false;

const char* onMessage(const char*, int type, const char* text) {
  if (type == 1001) {
    if (gLog && text) std::fprintf(stderr, "%s", text);
    return nullptr;
  }
  if (type == 8000) return "0";
  if (type == 8001) return nullptr;
  std::lock_guard<std::mutex> g(gLock);
  if (type == 1004) gReady = true;
  if (type == 1005) gFailed = true;
  gCond.notify_all();
  return nullptr;
}

bool waitReady(int seconds) {
  std::unique_lock<std::mutex> g(gLock);
  gCond.wait_for(g, std::chrono::seconds(seconds), [] { return gReady || gFailed; });
  return gReady;
}

bool parsePrefix(const std::string& url, sockaddr_in* sa, std::string* path) {
  if (url.compare(0, 7, "http://") != 0) return false;
  const size_t slash = url.find('/', 7), colon = url.find(':', 7);
  if (slash == std::string::npos || colon == std::string::npos || colon > slash) return false;
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1)));
  *path = url.substr(slash);
  return inet_pton(AF_INET, url.substr(7, colon - 7).c_str(), &sa->sin_addr) == 1;
}

// The player: one GET of the proxy's URL, the body received into place.
// Content-Length or until close; a chunked answer is not expected here.
Result play(const std::string& url, std::vector<uint8_t>* got, double limit) {
  Result r;
  sockaddr_in sa;
  std::string path;
  if (!parsePrefix(url, &sa, &path)) {
    r.note = "bad proxy URL " + url;
    return r;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Cpu c0 = cpuNow();
  const double t0 = wallNow();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) close(fd);
    r.note = "cannot connect to the proxy";
    return r;
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    r.note = "cannot send the request";
    return r;
  }
  std::string head;
  uint64_t expect = got->size();
  bool inBody = false;
  char buf[16384];
  while (wallNow() - t0 < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (!inBody) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      int status = 0;
      std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &status);
      if (status != 200) {
        r.note = "status " + std::to_string(status);
        break;
      }
      const char* cl = strcasestr(head.c_str(), "\r\nContent-Length:");
      if (cl && cl < head.c_str() + end) expect = std::strtoull(cl + 17, nullptr, 10);
      if (strcasestr(head.c_str(), "\r\nTransfer-Encoding: chunked")) r.note = "chunked answer";
      const size_t body = head.size() - end - 4;
      std::memcpy(got->data(), head.data() + end + 4, std::min<size_t>(body, got->size()));
      r.bytes = body;
      inBody = true;
    } else {
      // Past the expected size only to see the close (or excess bytes).
      size_t room = r.bytes < got->size() ? got->size() - r.bytes : 0;
      ssize_t n = room ? recv(fd, got->data() + r.bytes, std::min<size_t>(room, 262144), 0)
                       : recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      r.bytes += static_cast<uint64_t>(n);
    }
    if (inBody && r.bytes >= expect) break;
  }
  r.seconds = wallNow() - t0;
  const Cpu c1 = cpuNow();
  r.cpu.user = c1.user - c0.user;
  r.cpu.sys = c1.sys - c0.sys;
  close(fd);
  if (!inBody && r.note.empty()) r.note = "no answer head";
  if (inBody && expect != got->size()) r.note = "Content-Length " + std::to_string(expect);
  return r;
}

void printThreads(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                  uint64_t bytes) {
  struct Row {
    double cpu;
    unsigned long long wakes;
    std::string name;
  };
  std::vector<Row> rows;
  for (const auto& e : after) {
    auto b = before.find(e.first);
    const ThreadUse zero;
    const ThreadUse& was = b == before.end() ? zero : b->second;
    const double d = e.second.cpu - was.cpu;
    if (d > 0) rows.push_back({d, e.second.wakes - was.wakes, e.first});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  const double mb = bytes / kMB;
  for (const Row& row : rows)
    std::printf("  thread %-16s %7.2f ms/MB  %7.0f wake-ups/MB\n", row.name.c_str(), row.cpu * 1000 / mb,
                row.wakes / mb);
}


// The run of median CPU per MB; `exact` only when every run was.
Result median(std::vector<Result> runs) {
  if (runs.empty()) return Result();
  bool all = true;
  for (const Result& r : runs) all = all && r.exact;
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.msPerMB() < b.msPerMB(); });
  Result m = runs[runs.size() / 2];
  m.exact = all;
  for (const Result& r : runs)
    if (!r.note.empty() && m.note.empty()) m.note = r.note;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  int runs = 3;
  double limit = 120;
  bool threads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc)
      mib = static_cast<size_t>(std::atof(argv[++i]));
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--limit" && i + 1 < argc)
      limit = std::atof(argv[++i]);
    else if (a == "--threads")
      threads = true;
    else if (a == "--log")
      gLog = true;
    else {
      std::fprintf(stderr, "usage: %s [--mib N] [--runs N] [--limit SECONDS] [--threads] [--log]\n", argv[0]);
      return 2;
    }
  }
  if (mib == 0) mib = 1;
  signal(SIGPIPE, SIG_IGN);
  const size_t size = mib << 20;
  const double start = wallNow();

  // The device and its file first: the floor sends the same bytes.
  testpeer::StunServer stun;
  testpeer::StunServer::Options so;
  so.relay = true;
  if (!stun.start(so)) {
    std::printf("stream_road: the STUN server did not start\n");
    return 1;
  }
  TalvoDevice device;
  TalvoDevice::Options dopt;
  dopt.server = stun.primary();
  dopt.streamBytes = size;
  dopt.lan = false;
  if (!device.start(dopt)) {
    std::printf("stream_road: the device printed no information line\n%s", device.log().c_str());
    return 1;
  }
  const std::string& served = device.stream();

  // Before the library starts its threads: the floor forks its sender.
  std::vector<Result> floors, apps;
  for (int i = 0; i < runs; ++i) {
    floors.push_back(floorRun(served, limit));
  }
  double decAppMs = 0, decFloorMs = 0;
  const bool decExact = decipherRun(served, &decAppMs, &decFloorMs);

  setUserCallbackToPlom(nullptr, onMessage, nullptr);
  setLogEnable(gLog, false);
  char id[64];
  std::snprintf(id, sizeof(id), "%s", getUserID());
  app_config_t config{};
  config.server = "127.0.0.1";
  config.ip = "127.0.0.1";
  config.port = stun.port1();
  std::string failure;
  int mode = 0;
  std::map<std::string, ThreadUse> t0, t1;
  uint64_t appBytes = 0;
  if (startService(id, dopt.product.c_str(), dopt.device.c_str(), config) != 0) {
    failure = "startService refused";
  } else {
    setDevicePlomInfo(id, device.info().c_str());
    if (!waitReady(20)) {
      failure = gFailed ? "the library failed (1005)" : "no ready message in 20 s";
    } else {
      const char* prefix = delegateHttpFlv(id);
      std::string url = prefix ? std::string(prefix) + "ipc.flv" : std::string();
      std::vector<uint8_t> got(size);
      t0 = threadCpu();
      for (int i = 0; i < runs && wallNow() - start < limit; ++i) {
        std::memset(got.data(), 0, got.size());
        Result r = play(url, &got, limit - (wallNow() - start));
        r.exact = r.bytes == size && std::memcmp(got.data(), served.data(), size) == 0;
        appBytes += r.bytes;
        apps.push_back(r);
        if (!r.exact) break;
      }
      t1 = threadCpu();
      mode = getStreamLinkMode(id);
    }
    stopService(id);
  }
  device.stop();
  stun.stop();

  const Result app = median(apps), floor = median(floors);
  std::printf("stream_road: %zu MiB enciphered, device -> library (wovp, link mode %d) -> proxy -> player; "
              "median of %zu runs\n",
              mib, mode, apps.size());
  if (!failure.empty()) std::printf("app failed: %s\n", failure.c_str());
  auto row = [](const char* what, const Result& r) {
    std::printf("%-6s goodput %8.1f MB/s  CPU %7.2f ms/MB (user %.2f, sys %.2f)  bytes %llu %s%s%s\n", what,
                r.goodput(), r.msPerMB(), r.cpu.user * 1000 / std::max(1.0, r.bytes / kMB),
                r.cpu.sys * 1000 / std::max(1.0, r.bytes / kMB), static_cast<unsigned long long>(r.bytes),
                r.exact ? "exact" : "NOT EXACT", r.note.empty() ? "" : " - ", r.note.c_str());
  };
  if (!apps.empty()) row("app", app);
  row("floor", floor);
  std::printf("decipher alone: proxy %.2f ms/MB, floor (mbedtls CTR) %.2f ms/MB, %s; ratio %.2f\n", decAppMs,
              decFloorMs, decExact ? "exact" : "NOT EXACT", decAppMs / std::max(1e-9, decFloorMs));
  if (threads && !t1.empty()) printThreads(t0, t1, appBytes);
  const bool ratio = !apps.empty() && app.bytes && floor.msPerMB() > 0;
  if (ratio)
    std::printf("ratio app / floor = %.2f (CPU per MB), %.2f (goodput)\n", app.msPerMB() / floor.msPerMB(),
                app.goodput() / std::max(1e-9, floor.goodput()));
  return failure.empty() && ratio && app.exact && floor.exact && decExact ? 0 : 1;
}
