/*
 * Drives the logging functions and macros with awkward input and compares the text that comes out,
 * either through the registered message callback or on standard output. LogCapture collects what
 * the callback gets, and its `lines()` hands over the pending lines and empties the store, so
 * successive checks count only new ones. Callback, sinks and enable flags are shared by the whole
 * process; tests that change the sinks therefore clear them again at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "framework/logger.h"

namespace {

TEST(LogFunnel, LineReachesCallbackAsMessage1001) {
  LogCapture capture;
  RKLogMessageFunc("[INF]%s##[%s][%d]:%s\n", "cam1", "fn", 7, "hello %d");
  // A null format must yield no message at all, which the count of exactly one below proves.
  RKLogMessageFunc(nullptr);
  std::vector<Received> got = LogCapture::take();
  ASSERT_EQ(got.size(), 1u);
  // The id stays empty although the text names cam1: at this level that is only part of the line.
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[0].type, 1001);
  EXPECT_TRUE(hasStamp(got[0].text)) << got[0].text;
  EXPECT_EQ(afterStamp(got[0].text), "[INF]cam1##[fn][7]:hello %d\n");
}

TEST(LogFunnel, LongLineIsCutTo4095) {
  LogCapture capture;
  std::string big(5000, 'x');
  RKLogMessageFunc("%s", big.c_str());
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  // The bound includes the time stamp, so fewer than 4095 of the 5000 x's survive, and nothing is
  // appended after the cut.
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_TRUE(hasStamp(lines[0]));
  EXPECT_EQ(lines[0].back(), 'x');
}

TEST(LogFunnel, StdoutWithoutCallback) {
  // With no handler stored, the line falls back to standard output behind a fixed hint, and gains
  // a second line end there.
  sg_msg_handle.store(nullptr);
  testing::internal::CaptureStdout();
  RKLogMessageFunc("[WRN]%s\n", "no sink");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string prefix = "建议配置setUserCallbackToPlom--";
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  std::string line = out.substr(prefix.size());
  EXPECT_TRUE(hasStamp(line)) << line;
  EXPECT_EQ(afterStamp(line), "[WRN]no sink\n\n");
}

TEST(LogFunnel, OutsideTextIsNeverAFormat) {
  LogCapture capture;
  plom_i("50% %s %n %d");
  plom_e("%x");
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterStamp(lines[0]), "[INF]50% %s %n %d\n");
  EXPECT_EQ(afterStamp(lines[1]), "[ERR]%x\n");
}

// Bytes from the network or a wrong key reach the app's log only as text.
TEST(LogFunnel, BytesThatAreNotTextAreEscaped) {
  // The literal before "ab" is split because a hex escape takes in every hex digit that follows:
  // "\x01ab" would be read as one escape.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"tab\there", "tab\there"},
      {"\x9c\x01" "ab\xff", "\\x9c\\x01ab\\xff"},
      {"esc \x1b[2J cr\r del\x7f", "esc \\x1b[2J cr\\x0d del\\x7f"},
      {"utf-8 \xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80",
       "utf-8 \xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80"},
      // Overlong, surrogate, cut short, beyond U+10FFFF: not text.
      {"\xc0\xaf \xed\xa0\x80 \xe4\xb8 \xf4\x90\x80\x80",
       "\\xc0\\xaf \\xed\\xa0\\x80 \\xe4\\xb8 \\xf4\\x90\\x80\\x80"},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    RKLogMessageFunc("%s", c.in.c_str());
    std::vector<std::string> lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(afterStamp(lines[0]), c.out) << c.in;
  }
  // Escaping never makes a line longer than its bound.
  RKLogMessageFunc("%s", std::string(3000, '\x01').c_str());
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), 4095u);
  // Each \x01 byte grows to four characters, so 3000 of them would need 12000. The cut must fall
  // between escapes, never inside one.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "\\x01");
}

TEST(LogFunnel, AppLayerPrefixes) {
  LogCapture capture;
  std::string id = "dev-9";
  PLOM_ERR(id, "p2p service is not running with id:%s, please run it first", id.c_str());
  // A null id prints as nothing before the "##", whereas the NOID form omits the "##" too.
  PLOM_DBG(nullptr, "x");
  PLOM_ERR_NOID("invalid params");
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 3u);
  // The source line number is matched as any number, but TestBody is the function gtest generates,
  // so moving these calls into a helper or lambda changes the expected text.
  EXPECT_TRUE(matchesWithNumber(afterStamp(lines[0]), "[ERR]dev-9##[TestBody][",
                                "]:p2p service is not running with id:dev-9, please run it first\n"))
      << lines[0];
  EXPECT_TRUE(matchesWithNumber(afterStamp(lines[1]), "[DBG]##[TestBody][", "]:x\n")) << lines[1];
  EXPECT_TRUE(matchesWithNumber(afterStamp(lines[2]), "[ERR][TestBody][", "]:invalid params\n")) << lines[2];
}

TEST(LogFunnel, SinksInstalledOnlyWithConsoleLogging) {
  LogCapture capture;
  // Start without sinks, so that the silence checked below cannot depend on what ran earlier.
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  setLogEnable(false, true);
  plomInstallLogSinks();
  P2P_INFO("quiet %d", 1);
  EXPECT_TRUE(LogCapture::lines().empty());

  setLogEnable(true, true);
  plomInstallLogSinks();
  EXPECT_TRUE(p2p::logger::canLog("net"));
  EXPECT_TRUE(p2p::logger::canLog("object"));
  P2P_INFO("loud %d", 2);
  P2P_TRACE("trace has no sink");
  P2P_ERROR("%s", "bad");
  std::vector<std::string> lines = LogCapture::lines();
  // Two, not three: the trace call adds no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(matchesWithNumber(afterStamp(lines[0]), "[INF][LogFunnelTest.cpp:", ":TestBody]loud 2\n"))
      << lines[0];
  EXPECT_TRUE(matchesWithNumber(afterStamp(lines[1]), "[ERR][LogFunnelTest.cpp:", ":TestBody]bad\n")) << lines[1];

  // A later start with console logging off leaves the earlier sinks.
  setLogEnable(false, false);
  plomInstallLogSinks();
  P2P_WARN("still here");
  EXPECT_EQ(LogCapture::lines().size(), 1u);
  setLogEnable(true, true);
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(LogFunnel, SinksReplacedWhileOthersLog) {
  LogCapture capture;
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    for (int i = 0; i < 300; ++i) {
      plomInstallLogSinks();
      // Registers the same callback again each round, so both the sinks and the handler are
      // replaced while the writers use them.
      setUserCallbackToPlom(nullptr, &LogCapture::onMessage, nullptr);
    }
    stop = true;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      int n = 0;
      // Each writer goes on for as long as the installer runs, and reaches at least 50 even if the
      // installer finishes first.
      while (!stop || n < 50) {
        P2P_INFO("writer %d line %d", w, n++);
        // Keeps the capture from growing without limit; it also drops the other writers' lines.
        if (n % 64 == 0) LogCapture::clear();
      }
    });
  installer.join();
  for (auto& t : writers) t.join();
  // Logged after all threads have joined, so no clear can remove it and the capture cannot be
  // empty.
  P2P_INFO("last");
  std::vector<std::string> lines = LogCapture::lines();
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) EXPECT_EQ(afterStamp(l).compare(0, 6, "[INF]["), 0) << l;
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
