// The signed cloud request and its reply, with a fake sender in place of
// the HTTPS transfer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "app_interface/req_cloudAPI.h"

namespace {

// Checks the request signature against fixed vectors, then drives requestPLOMInfo with a fake
// sender that records each post and returns a prepared reply and code. A request passes through
// input checks, signing, sending and parsing, and the return code tells where it stopped: -1000
// for missing inputs, -1017 when no response was obtained and -1018 for a reply without a usable
// value. URL, credentials and sender are process-wide, so the fixture sets them before each test
// and clears them afterwards. Log lines are captured as well, both to confirm the reported reason
// and to show that no credentials appear.
constexpr const char kUrl[] = "https://iot.example-cloud.test";
constexpr const char kSecretId[] = "AKIDexample123";
constexpr const char kSecretKey[] = "s3cr3t/Key+abc";
// Must equal byte for byte what cloudRequestPayload builds, because the signature is computed over
// this text. Another test below pins that equality.
constexpr const char kPayload[] = R"({"ProductId":"PRODX1","DeviceName":"cam-0001"})";

// Vectors computed independently (python3 hashlib/hmac) from the canonical
// request, string to sign and key chain.
TEST(CloudSignature, MatchesIndependentVectors) {
  struct {
    const char *id, *key;
    long ts;
    const char *url, *payload, *want;
  } table[] = {
      {kSecretId, kSecretKey, 1700000000, kUrl, kPayload,
       "KX3-HMAC-SHA256 Credential=AKIDexample123/2023-11-14/fleetdesk/kx3_request, SignedHeaders=content-type;host, "
       "Signature=5bed6a8ec0c1ae0afb0bac54695190ca5da9a51db367d5a5e621256334697c96"},
      // credentials never set: empty texts
      {"", "", 86399, "https://h", R"({"ProductId":"P","DeviceName":"D"})",
       "KX3-HMAC-SHA256 Credential=/1970-01-01/fleetdesk/kx3_request, SignedHeaders=content-type;host, "
       "Signature=6209bdfbc892138ab327db6e8d0958f3710fe4d1029db71bf727b339e3753eda"},
      // a 200-character secret key is used whole
      {"AKIDlong", nullptr, 1766102400, "https://api.cloud.test", kPayload,
       "KX3-HMAC-SHA256 Credential=AKIDlong/2025-12-19/fleetdesk/kx3_request, SignedHeaders=content-type;host, "
       "Signature=f6d0099f77e5a4d276c5287fc2312d8fe0fbbe158669e505299d68c0381d2806"},
  };
  std::string longKey(200, 'K');
  for (auto& t : table) {
    char out[512];
    // A null key in the table stands for the 200-character key, which is built at run time.
    int n = _calc_skarro_api_auth(out, sizeof(out), t.id, t.key ? t.key : longKey.c_str(), t.ts, t.url, t.payload,
                                  "fleetdesk");
    EXPECT_STREQ(out, t.want);
    // On success the return value is the text's length without the terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(t.want)));
  }
}

TEST(CloudSignature, OutputBoundsAndMissingInputs) {
  char small[40];
  int n = _calc_skarro_api_auth(small, sizeof(small), kSecretId, kSecretKey, 1700000000, kUrl, kPayload, "fleetdesk");
  // The fixed parts take 169 characters and the secret id 14, which makes 183 although the buffer
  // holds only 40 bytes. A caller can detect a cut text by comparing this value with its buffer
  // size.
  EXPECT_EQ(n, 183);  // the whole text's length, as snprintf tells it
  // The text on the right has 41 characters and is cut to 38. A 40-byte buffer thus keeps 38
  // characters before the terminator, one fewer than snprintf would keep.
  EXPECT_EQ(std::string(small), std::string("KX3-HMAC-SHA256 Credential=AKIDexample123").substr(0, 38));

  // Filled beforehand to show that a refused call empties the buffer and leaves no old text
  // behind.
  char out[512] = "stale";
  // The URL has a single slash, so no host can be taken from it to sign.
  EXPECT_EQ(_calc_skarro_api_auth(out, sizeof(out), kSecretId, kSecretKey, 0, "https:/", kPayload, "fleetdesk"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(_calc_skarro_api_auth(out, sizeof(out), kSecretId, kSecretKey, 0, kUrl, nullptr, "fleetdesk"), -1);
  EXPECT_EQ(_calc_skarro_api_auth(out, sizeof(out), nullptr, kSecretKey, 0, kUrl, kPayload, "fleetdesk"), -1);
  EXPECT_EQ(_calc_skarro_api_auth(out, 0, kSecretId, kSecretKey, 0, kUrl, kPayload, "fleetdesk"), -1);
  // With room for one byte, the terminator is all that may be written.
  char one[1] = {'x'};
  _calc_skarro_api_auth(one, 1, kSecretId, kSecretKey, 0, kUrl, kPayload, "fleetdesk");
  EXPECT_EQ(one[0], '\0');
}

TEST(CloudSignature, PayloadNamesAreJsonStrings) {
  EXPECT_EQ(cloudRequestPayload("PRODX1", "cam-0001"), kPayload);
  EXPECT_EQ(cloudRequestPayload("PR\"OD\\1", "cam\n"), R"({"ProductId":"PR\"OD\\1","DeviceName":"cam\u000a"})");
}

// The line "[TAG]id##[func][N]:text\n" after the stamp.
bool hasLine(const std::vector<std::string>& lines, const std::string& head, const std::string& text) {
  // The number between head and text is matched as any number, so expectations do not depend on
  // where in the source a line is logged.
  for (auto& l : lines)
    if (matchesWithNumber(afterStamp(l), head, "]:" + text + "\n")) return true;
  return false;
}

// Data is itself JSON carried inside a JSON string. The argument is inserted unchanged, so callers
// must pass it with its quotes already escaped.
std::string reply(const std::string& data) { return R"({"Response":{"Data":")" + data + R"(","RequestId":"r-1"}})"; }

class CloudRequest : public ::testing::Test {
 protected:
  // What the fake sender was given in its latest call, copied so that it can be examined after the
  // request has returned. Only calls adds up over a test.
  struct Seen {
    int calls = 0;
    std::string url, host, contentType, authorization, payload, id;
    long timestamp = 0;
  };

  void SetUp() override {
    setCloudApiUrl(kUrl);
    ASSERT_EQ(setSkarroApiCred(kSecretId, kSecretKey), 0);
    // The sender captures pointers to the fixture's members, not their values, so a test can
    // change the code or reply text after SetUp and the next request picks it up.
    Seen* seen = &seen_;
    const int* rc = &senderRc_;
    const std::string* text = &replyText_;
    setCloudSender(CloudSender([seen, rc, text](const CloudPost& p, char* out, int len) {
      ++seen->calls;
      seen->id = p.id;
      seen->url = p.url;
      seen->host = p.host;
      seen->contentType = p.contentType;
      seen->authorization = p.authorization;
      seen->payload = p.payload;
      seen->timestamp = p.timestamp;
      // Bounded by the buffer's length and always terminated, so a long reply text would be cut
      // rather than overrun.
      std::snprintf(out, static_cast<size_t>(len), "%s", text->c_str());
      return *rc;
    }));
  }
  // The sender goes first: it holds pointers into this fixture and must not stay installed once
  // the fixture is destroyed.
  void TearDown() override {
    setCloudSender(CloudSender());
    setCloudApiUrl("");
    setSkarroApiCred("", "");
  }

  int request(char* out, int outLen, const char* key = "_sys_plom_info") {
    return requestPLOMInfo("cam", "PRODX1", "cam-0001", key, out, outLen);
  }

  LogCapture capture_;
  Seen seen_;
  int senderRc_ = 0;
  std::string replyText_;
};

TEST_F(CloudRequest, ReplyShapesGiveTheirCodes) {
  const std::string value100(100, 'V');
  struct {
    const char* name;
    // Only a failure code stops the request. The row with 7 still succeeds, while the row with -1
    // is refused although its reply text is valid.
    int senderRc;
    std::string text;
    int want;
    const char* head;  // expected line, "[TAG]cam##[function]["
    // The success line shows just the first four characters of the value and its length, here 13,
    // not the value itself.
    const char* line;
    // Blanks inside a value are dropped, so "PLOM x y" arrives as "PLOMxy".
    const char* out;
  } table[] = {
      {"good", 0, reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMabc%2.4.1\",\"LastUpdate\":1700000000}})"), 0,
       "[DBG]cam##[requestPLOMInfo][", "got plom_info PLOM...(13 chars)", "PLOMabc%2.4.1"},
      {"escaped layout", 7, reply(R"({\n\t\"_sys_plom_info\" : {\"Value\" : \"PLOM x y\"}})"), 0,
       "[INF]cam##[parsePLOMInfo][", "memset end. buf_len=64", "PLOMxy"},
      {"long value", 0, reply(R"({\"_sys_plom_info\":{\"Value\":\")" + value100 + R"(\"}})"), 0,
       "[INF]cam##[parsePLOMInfo][", "memset start. buf_len=64", ""},
      {"no Response", 0, R"({"Result":{"Data":"x"}})", -1018, "[ERR]cam##[parsePLOMInfo][", "no data on response",
       ""},
      {"cloud error", 0, R"({"Response":{"Error":{"Code":"AuthFailure"},"RequestId":"r"}})", -1018,
       "[ERR]cam##[parsePLOMInfo][", "no data on response", ""},
      {"empty Data", 0, reply(""), -1018, "[ERR]cam##[parsePLOMInfo][", "no data on response", ""},
      {"other attribute", 0, reply(R"({\"_sys_other\":{\"Value\":\"PLOMx\"}})"), -1018,
       "[ERR]cam##[parsePLOMInfo][", "invalid response of plom attributes", ""},
      {"attribute not an object", 0, reply(R"({\"_sys_plom_info\":\"PLOMx\"})"), -1018,
       "[ERR]cam##[parsePLOMInfo][", "invalid plom info response", ""},
      {"no Value", 0, reply(R"({\"_sys_plom_info\":{\"Val\":\"PLOMx\"}})"), -1018, "[ERR]cam##[parsePLOMInfo][",
       "invalid plom info response", ""},
      {"sender failed", -1, reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMx\"}})"), -1017,
       "[ERR]cam##[requestPLOMInfo][", "no response from skarro", ""},
      {"empty reply", 0, "", -1017, "[ERR]cam##[requestPLOMInfo][", "no response from skarro", ""},
  };
  for (auto& t : table) {
    senderRc_ = t.senderRc;
    replyText_ = t.text;
    LogCapture::clear();
    char out[64];
    // Filled with a marker so that a missing terminator is noticed. That check is an assertion,
    // since the string comparisons after it would otherwise read past the array.
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(request(out, sizeof(out)), t.want) << t.name;
    auto lines = LogCapture::lines();
    EXPECT_TRUE(hasLine(lines, t.head, t.line)) << t.name;
    ASSERT_NE(std::memchr(out, '\0', sizeof(out)), nullptr) << t.name;
    // A value too long for the caller's buffer still counts as success: of 100 characters the
    // first 63 are kept and the last byte holds the terminator.
    if (std::string(t.name) == "long value")
      EXPECT_EQ(std::string(out), value100.substr(0, 63));
    else
      EXPECT_STREQ(out, t.out) << t.name;
  }
  // One call for each of the 11 rows, so neither a failed send nor a bad reply is retried.
  EXPECT_EQ(seen_.calls, 11);
}

TEST_F(CloudRequest, SenderGetsTheSignedPost) {
  replyText_ = reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMx\"}})");
  // The time is taken before and after the request, because the clock may tick in between; the
  // signed timestamp must lie within these bounds.
  long before = static_cast<long>(std::time(nullptr));
  char out[64];
  ASSERT_EQ(request(out, sizeof(out)), 0);
  long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.id, "cam");
  EXPECT_EQ(seen_.url, kUrl);
  // The host is the URL without its scheme.
  EXPECT_EQ(seen_.host, "iot.example-cloud.test");
  EXPECT_EQ(seen_.contentType, "application/json");
  EXPECT_EQ(seen_.payload, kPayload);
  EXPECT_GE(seen_.timestamp, before);
  EXPECT_LE(seen_.timestamp, after);
  char want[512];
  _calc_skarro_api_auth(want, sizeof(want), kSecretId, kSecretKey, seen_.timestamp, kUrl, kPayload, "fleetdesk");
  EXPECT_EQ(seen_.authorization, want);
  char date[20];
  utils_utc_date(seen_.timestamp, date);
  // The header is also checked piece by piece against the date of the timestamp, so this part does
  // not rest on the signing function alone.
  std::string head = std::string("KX3-HMAC-SHA256 Credential=AKIDexample123/") + date +
                     "/fleetdesk/kx3_request, SignedHeaders=content-type;host, Signature=";
  ASSERT_EQ(seen_.authorization.size(), head.size() + 64);
  EXPECT_EQ(seen_.authorization.compare(0, head.size(), head), 0);
  // Searching from the end of the head covers exactly the 64 signature characters, which must be
  // lowercase hex.
  EXPECT_EQ(seen_.authorization.find_first_not_of("0123456789abcdef", head.size()), std::string::npos);
}

// Covers three outcomes, since each logs different lines: a good reply, a failing sender, and the
// built-in sender with nothing listening.
TEST_F(CloudRequest, CredentialsNeverReachTheLog) {
  replyText_ = reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMx\"}})");
  char out[64];
  request(out, sizeof(out));
  senderRc_ = -1;
  request(out, sizeof(out));
  setCloudSender(CloudSender());
  setCloudApiUrl("https://127.0.0.1:1");
  request(out, sizeof(out));
  // This is the signature of the last post the fake sender saw. The third request bypasses that
  // sender, so for its lines the search for "Credential" is what would reveal a logged header.
  std::string signature = seen_.authorization.substr(seen_.authorization.size() - 64);
  auto lines = LogCapture::lines();
  // Without any captured lines the loop below would pass while checking nothing.
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) {
    EXPECT_EQ(l.find(kSecretKey), std::string::npos) << l;
    EXPECT_EQ(l.find(signature), std::string::npos) << l;
    EXPECT_EQ(l.find("Credential"), std::string::npos) << l;
  }
}

TEST_F(CloudRequest, MissingInputsAreRefusedBeforeSending) {
  char out[64];
  // Each row spoils one argument and keeps the rest valid, so each check is exercised alone. Empty
  // texts are treated like null ones.
  struct {
    const char *product, *device, *key;
    char* out;
    int outLen;
  } table[] = {
      {"PRODX1", "cam-0001", "", out, 64},       {"PRODX1", "cam-0001", nullptr, out, 64},
      {"", "cam-0001", "_sys_plom_info", out, 64}, {nullptr, "cam-0001", "_sys_plom_info", out, 64},
      {"PRODX1", "", "_sys_plom_info", out, 64},   {"PRODX1", nullptr, "_sys_plom_info", out, 64},
      {"PRODX1", "cam-0001", "_sys_plom_info", nullptr, 64}, {"PRODX1", "cam-0001", "_sys_plom_info", out, 0},
  };
  for (auto& t : table) {
    LogCapture::clear();
    EXPECT_EQ(requestPLOMInfo("cam", t.product, t.device, t.key, t.out, t.outLen), -1000);
    EXPECT_TRUE(hasLine(LogCapture::lines(), "[ERR]cam##[requestPLOMInfo][",
                        "please set device info and plom attr before call this func"));
  }
  // The refusals come before the sender is reached, so nothing was posted.
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(CloudRequest, OnlyHttpsUrlsAreUsed) {
  replyText_ = reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMx\"}})");
  // These lack a scheme, use another one, name no host or have a single slash. Each ends as "no
  // response", the same code as a failed transfer.
  for (const char* url : {"", "http://iot.example-cloud.test", "https://", "ftp://iot.example-cloud.test", "https:/x"}) {
    setCloudApiUrl(url);
    LogCapture::clear();
    char out[64];
    EXPECT_EQ(request(out, sizeof(out)), -1017) << url;
    auto lines = LogCapture::lines();
    EXPECT_TRUE(hasLine(lines, "[ERR]cam##[requestPLOMInfo][", "no response from skarro")) << url;
  }
  EXPECT_EQ(seen_.calls, 0);
  // The scheme is compared without regard to case.
  setCloudApiUrl("HTTPS://iot.example-cloud.test");
  char out[64];
  EXPECT_EQ(request(out, sizeof(out)), 0);
  EXPECT_EQ(seen_.calls, 1);
}

TEST_F(CloudRequest, AnAuthorizationThatWouldBeCutIsNotSent) {
  // With 400 characters of id the whole text would be 569 long. Being static, it stays alive until
  // TearDown has replaced the credentials, whether or not the setter copies it.
  static const std::string longId(400, 'I');  // the header would lose its signature
  ASSERT_EQ(setSkarroApiCred(longId.c_str(), kSecretKey), 0);
  char out[64];
  EXPECT_EQ(request(out, sizeof(out)), -1017);
  // The reason is logged by the inner function, while the caller sees only the general code for no
  // response.
  EXPECT_TRUE(hasLine(LogCapture::lines(), "[ERR]cam##[requestIoTAPI][", "cannot sign the cloud request"));
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(CloudRequest, DefaultSenderWithoutAServerGivesNoAnswer) {
  setCloudSender(CloudSender());
  setCloudApiUrl("https://127.0.0.1:1");  // nothing listens there
  char out[64];
  EXPECT_EQ(request(out, sizeof(out)), -1017);
  EXPECT_TRUE(hasLine(LogCapture::lines(), "[ERR]cam##[requestPLOMInfo][", "no response from skarro"));
}

TEST_F(CloudRequest, UnterminatedReplyStaysInItsBuffer) {
  setCloudSender(CloudSender([](const CloudPost&, char* out, int len) {
    // Fills the whole buffer and leaves no terminator, so the code that called the sender has to
    // add one before the reply is parsed.
    std::memset(out, '{', static_cast<size_t>(len));
    return 0;
  }));
  char out[64];
  // The send itself succeeded, so the text is parsed and fails there for lack of data.
  EXPECT_EQ(request(out, sizeof(out)), -1018);
  char buf[8];
  std::memset(buf, 'x', sizeof(buf));
  char auth[] = "a";
  char payload[] = "{}";
  EXPECT_EQ(getRequestByCurl("cam", buf, 0, auth, payload, sizeof(buf)), 0);
  // Of the 8 bytes the sender filled, the last is overwritten by the terminator and 7 braces
  // remain.
  EXPECT_EQ(std::string(buf), "{{{{{{{");
}

TEST_F(CloudRequest, NullCredentialsChangeNothing) {
  static const char otherId[] = "AKIDother";
  static const char otherKey[] = "other-key";
  struct {
    // A pair with one null half is refused whole: the valid half must not be stored, or later
    // requests would be signed with a mixed pair.
    const char *id, *key;
  } table[] = {{nullptr, otherKey}, {otherId, nullptr}, {nullptr, nullptr}};
  for (auto& t : table) {
    // The refusal is printed to standard output rather than logged, so it is captured there.
    testing::internal::CaptureStdout();
    EXPECT_EQ(setSkarroApiCred(t.id, t.key), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid secret id or key\n");
  }
  replyText_ = reply(R"({\"_sys_plom_info\":{\"Value\":\"PLOMx\"}})");
  char out[64];
  ASSERT_EQ(request(out, sizeof(out)), 0);
  char want[512];
  _calc_skarro_api_auth(want, sizeof(want), kSecretId, kSecretKey, seen_.timestamp, kUrl, kPayload, "fleetdesk");
  // After three refused calls the request is still signed with the pair from SetUp.
  EXPECT_EQ(seen_.authorization, want);

  // A complete pair replaces both halves at once, and the very next request is signed with it.
  EXPECT_EQ(setSkarroApiCred(otherId, otherKey), 0);
  ASSERT_EQ(request(out, sizeof(out)), 0);
  _calc_skarro_api_auth(want, sizeof(want), otherId, otherKey, seen_.timestamp, kUrl, kPayload, "fleetdesk");
  EXPECT_EQ(seen_.authorization, want);
}

}  // namespace
