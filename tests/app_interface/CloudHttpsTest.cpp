// The default cloud sender against a local TLS server: the signed POST
// arrives whole, the reply comes back, and a server that cannot be
// verified gets nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildPeer.h"
#include "LogCapture.h"
#include "app_interface/req_cloudAPI.h"
#include "framework/CaCertsStore.h"
#include "http/Resolver.h"

namespace {

// Accepts connections one after another: reads a request with its
// Content-Length body, stores it in the record file, answers with the
// answer file's bytes and closes.
const char kServer[] = R"PY(
import socket, ssl, sys, time
cert, key, record, answer = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", 0))
ls.listen(4)
print("PORT %d" % ls.getsockname()[1], flush=True)
while True:
    raw, _ = ls.accept()
    raw.settimeout(10)
    try:
        c = ctx.wrap_socket(raw, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        head = data.split(b"\r\n\r\n")[0].decode()
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(data) - len(head) - 4 < length:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        open(record, "wb").write(data)
        reply = open(answer, "rb").read()
        if not reply:
            time.sleep(4)  # silent: the client gives up first
        c.sendall(reply)
        c.close()
    except (OSError, ssl.SSLError):
        raw.close()
)PY";

// A file that is missing or cannot be opened gives an empty string. The tests rely on this: no
// record file reads the same as nothing received.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True only if the command exits with status 0. Its error output is dropped.
bool sh(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

class Server : public ChildPeer {
 public:
  Server(const std::string& dir, const std::string& cert, const std::string& answer)
      : ChildPeer(prepare(dir, cert, answer)), record_(dir + "/record-" + cert) {}
  std::string received() const { return slurp(record_); }

 private:
  static std::vector<std::string> prepare(const std::string& dir, const std::string& cert,
                                          const std::string& answer) {
    // The temporary stream is closed at the end of the statement, which flushes the script before
    // the child opens it.
    std::ofstream(dir + "/server.py") << kServer;
    std::ofstream(dir + "/answer-" + cert, std::ios::binary) << answer;
    // Several tests use the same certificate name, hence the same record path. Removing the old
    // record keeps an earlier test's request from passing for a new one.
    std::remove((dir + "/record-" + cert).c_str());
    return {"python3", dir + "/server.py", dir + "/" + cert + ".crt", dir + "/" + cert + ".key",
            dir + "/record-" + cert, dir + "/answer-" + cert};
  }
  std::string record_;
};

class CloudHttps : public ::testing::Test {
 protected:
  // Runs once for the suite, so keys and certificates are shared by all its tests. The results of
  // the openssl commands are not looked at here; SetUp checks for a certificate instead.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/talvo-cloud-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Leaves name 127.0.0.1 in their CN only: this mbedtls matches names
    // against DNS entries or the CN, not IP entries.
    for (const char* root : {"root", "stranger"})
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
         std::string(root) + " -keyout " + dir_ + "/" + root + ".key -out " + dir_ + "/" + root + ".crt");
    sh("printf 'basicConstraints=CA:FALSE\\n' > " + dir_ + "/leaf.ext");
    for (const char* leaf : {"good", "bad", "named"}) {
      // The first letter picks the signer: "bad" is signed by the stranger root, "good" and
      // "named" by the trusted one.
      std::string p = dir_ + "/" + leaf, root = dir_ + "/" + (leaf[0] == 'b' ? "stranger" : "root");
      // Only "named" carries a host name. The other two carry the address the tests connect to, so
      // "bad" can fail on its issuer alone and not on its name.
      std::string cn = leaf[0] == 'n' ? "localhost" : "127.0.0.1";
      sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " + p +
         ".key -out " + p + ".csr");
      sh("openssl x509 -req -days 2 -in " + p + ".csr -CA " + root + ".crt -CAkey " + root +
         ".key -CAcreateserial -extfile " + dir_ + "/leaf.ext -out " + p + ".crt");
    }
    // The stranger root is deliberately left out, which is what makes the "bad" server
    // unverifiable.
    p2p::CaCertsStore::instance()->addTrusted(slurp(dir_ + "/root.crt"));
  }
  // The error_code overload does not throw, so a failed clean-up cannot break the run.
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(slurp(dir_ + "/good.crt").empty()) << "openssl could not make the test certificates";
    // An empty sender selects the built-in HTTPS transfer, in case another test installed its own.
    setCloudSender(CloudSender());
    ASSERT_EQ(setSkarroApiCred("AKIDexample123", "s3cr3t/Key+abc"), 0);
  }
  // URL and credentials are set through free functions and outlive the fixture, so they are
  // cleared for the next test.
  void TearDown() override {
    setCloudApiUrl("");
    setSkarroApiCred("", "");
  }

  static std::string dir_;
  LogCapture capture_;
};
std::string CloudHttps::dir_;

// Content-Length is computed from the body, so the client can tell when the reply is complete.
std::string answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(CloudHttps, SignedPostReachesAVerifiedServer) {
  Server server(dir_, "good",
                answer("200 OK", R"({"Response":{"Data":"{\"_sys_plom_info\":{\"Value\":\"PLOMabc%2.4.1\"}}"}})"));
  ASSERT_GT(server.port(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  setCloudApiUrl(url);
  plomInstallLogSinks();  // the HTTP layer's lines reach the app log too
  char out[64];
  ASSERT_EQ(requestPLOMInfo("cam", "PRODX1", "cam-0001", "_sys_plom_info", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "PLOMabc%2.4.1");

  std::string got = server.received();
  EXPECT_EQ(got.compare(0, 7, "POST / "), 0) << got;
  size_t split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(got.substr(split + 4), R"({"ProductId":"PRODX1","DeviceName":"cam-0001"})");
  // Two characters past the split keep the line break of the last header, so a search ending in a
  // line break matches whichever header comes last.
  std::string head = got.substr(0, split + 2);
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << head;
  size_t stamp = head.find("X-KX3-Timestamp: ");
  ASSERT_NE(stamp, std::string::npos) << head;
  // 17 is the length of the header name with its colon and space. The signature is recomputed from
  // the time that was sent, because the clock may have moved on since.
  long ts = std::atol(head.c_str() + stamp + 17);
  char want[512];
  _calc_skarro_api_auth(want, sizeof(want), "AKIDexample123", "s3cr3t/Key+abc", ts, url.c_str(),
                        R"({"ProductId":"PRODX1","DeviceName":"cam-0001"})", "fleetdesk");
  EXPECT_NE(head.find(std::string("Authorization: ") + want + "\r\n"), std::string::npos) << head;

  // The authorization text ends with the signature, 64 hex digits.
  std::string signature = std::string(want).substr(std::strlen(want) - 64);
  bool httpLines = false;
  // At least one line from the HTTP layer is required, or the checks for leaked secrets could pass
  // just because that layer logged nothing.
  for (auto& l : LogCapture::lines()) {
    httpLines = httpLines || l.find("[HTTP]") != std::string::npos;
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find(signature), std::string::npos) << l;
  }
  EXPECT_TRUE(httpLines);
}

TEST_F(CloudHttps, RefusalsAndUnverifiedServers) {
  plomInstallLogSinks();
  {
    Server server(dir_, "good", answer("403 Forbidden", R"({"Response":{"Error":{"Code":"AuthFailure"}}})"));
    ASSERT_GT(server.port(), 0);
    setCloudApiUrl("https://127.0.0.1:" + std::to_string(server.port()));
    char out[64];
    // The server did answer, so the code is the one for a reply without usable data, not the one
    // for no response.
    EXPECT_EQ(requestPLOMInfo("cam", "PRODX1", "cam-0001", "_sys_plom_info", out, sizeof(out)), -1018);
    EXPECT_NE(server.received().find("POST / "), std::string::npos);
  }
  {
    Server server(dir_, "bad", answer("200 OK", R"({"Response":{"Data":"{\"k\":{\"Value\":\"x\"}}"}})"));
    ASSERT_GT(server.port(), 0);
    setCloudApiUrl("https://127.0.0.1:" + std::to_string(server.port()));
    // Cleared so that the handshake line looked for below can only come from this connection.
    LogCapture::clear();
    char out[64];
    EXPECT_EQ(requestPLOMInfo("cam", "PRODX1", "cam-0001", "_sys_plom_info", out, sizeof(out)), -1017);
    EXPECT_EQ(server.received(), "");  // nothing was sent to it
    // It was reached, and the handshake refused its certificate.
    bool refused = false;
    for (auto& l : LogCapture::lines()) refused = refused || l.find("tls with 127.0.0.1 failed") != std::string::npos;
    EXPECT_TRUE(refused);
  }
}

TEST_F(CloudHttps, ASilentServerTimesOut) {
  // The empty answer makes the server hold the connection for 4 seconds, well beyond the 1 second
  // timeout set below.
  Server server(dir_, "good", "");
  ASSERT_GT(server.port(), 0);
  setCloudApiUrl("https://127.0.0.1:" + std::to_string(server.port()));
  setCloudTimeout(1);
  char out[64];
  EXPECT_EQ(requestPLOMInfo("cam", "PRODX1", "cam-0001", "_sys_plom_info", out, sizeof(out)), -1017);
  // The request had arrived in full, so the time ran out while waiting for the reply and not while
  // connecting.
  EXPECT_NE(server.received().find("POST / "), std::string::npos);
  // TearDown does not touch the timeout, so it is reset here.
  setCloudTimeout(0);
}

TEST_F(CloudHttps, AHostNameIsLookedUpThroughTheHttpDns) {
  std::ofstream(dir_ + "/rules") << "localhost\tanswer\t127.0.0.1,60\n";
  ChildPeer dns({"python3", TEST_SOURCE_DIR "/tests/http/dns_server.py", "k3y5-des", "7", dir_ + "/rules"});
  ASSERT_GT(dns.port(), 0);
  p2p::http::Resolver::configure({"127.0.0.1:" + std::to_string(dns.port()), "7", "k3y5-des"});
  Server server(dir_, "named", answer("200 OK", R"({"Response":{"Data":"{\"_sys_plom_info\":{\"Value\":\"PLOMn\"}}"}})"));
  ASSERT_GT(server.port(), 0);
  setCloudApiUrl("https://localhost:" + std::to_string(server.port()));
  char out[64];
  EXPECT_EQ(requestPLOMInfo("cam", "PRODX1", "cam-0001", "_sys_plom_info", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "PLOMn");
  EXPECT_NE(server.received().find("Host: localhost:"), std::string::npos) << server.received();
  p2p::http::Resolver::configure({});
}

}  // namespace
