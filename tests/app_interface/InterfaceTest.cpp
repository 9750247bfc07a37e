/*
 * Checks the C interface of the library from outside and from within. Two cases run external tools
 * through one shell helper: the C compiler parses a generated source that includes the public
 * header, and nm lists the built shared library's symbols for comparison with the linker map. The
 * other cases work in-process on record layout, callback setters and message texts. The callback
 * handles are process-wide globals, so the setter case puts them back to null before it ends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "LogCapture.h"
#include "app_interface/app_common.h"

namespace {

// Standard error is folded into the returned text, so a failing tool's diagnostics can be shown by
// the assertion. `status` gets the raw pclose value, which is 0 only after a normal exit with code
// 0, or -1 if the pipe cannot be opened.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(AppInterface, HeaderCompilesAsC11) {
  std::string src = std::string(testing::TempDir()) + "app_p2p_c11_check.c";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the compiler reads it.
  std::ofstream(src) << "#include \"app_interface/app_p2p.h\"\n"
                        "static const char* text(const char* id, int type, const char* t) {\n"
                        "  (void)id; (void)type; return t; }\n"
                        "int main(void) {\n"
                        "  app_config_t config = {0};\n"
                        "  setUserCallbackToPlom(0, text, 0);\n"
                        "  return (int)config.type + (int)sizeof(data_report_t) - 96;\n"
                        "}\n";
  int status = 0;
  // With -fsyntax-only nothing is linked or run: the main above only has to type-check. -Werror
  // turns the pedantic warnings into a non-zero status.
  std::string out = run("cc -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only -I" TEST_SOURCE_DIR "/src " + src,
                        &status);
  EXPECT_EQ(status, 0) << out;
  std::remove(src.c_str());
}

// An unreadable map or a missing marker gives an empty set, which the caller's size check turns
// into a failure. Words are taken as they stand, so a comment between the markers would count as
// names.
std::set<std::string> mapNames() {
  std::ifstream in(TEST_SOURCE_DIR "/src/app_interface/talvop2p.map");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t from = text.find("global:"), to = text.find("local:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  // 7 is the length of "global:". From "global: a; b; local:" this leaves " a; b; ", which ends up
  // as the names a and b.
  std::string body = text.substr(from + 7, to - from - 7);
  for (char& c : body)
    if (c == ';') c = ' ';
  std::istringstream words(body);
  for (std::string w; words >> w;) names.insert(w);
  return names;
}

TEST(AppInterface, SharedLibraryExportsOnlyTheCInterface) {
  std::string lib = std::string(TEST_TOOLS_DIR) + "/../libtalvop2p.so";
  int status = 0;
  std::string out = run("nm -D --defined-only " + lib, &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> allowed = mapNames();
  // A change to the number of exports in the map has to be made here too.
  ASSERT_EQ(allowed.size(), 26u);
  std::set<std::string> exported;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    // A defined symbol is printed as address, type and name; a line with fewer fields fails the
    // extraction and is skipped.
    if (fields >> addr >> type >> name) exported.insert(name);
  }
  // Only leaks are checked in full. A map name that the library does not define goes unnoticed,
  // apart from the three looked up below.
  for (const std::string& name : exported) EXPECT_TRUE(allowed.count(name)) << "leaked symbol " << name;
  for (const char* name : {"setUserCallbackToPlom", "setContentDetail", "setLogEnable"})
    EXPECT_TRUE(exported.count(name)) << "missing " << name;
}

TEST(AppInterface, RecordLayout) {
  // The offsets assume 8-byte pointers. A mismatch breaks the build, not the test run.
  static_assert(sizeof(app_config_t) == 32, "");
  static_assert(offsetof(app_config_t, server) == 0 && offsetof(app_config_t, ip) == 8 &&
                    offsetof(app_config_t, port) == 16 && offsetof(app_config_t, type) == 24,
                "");
  static_assert(sizeof(data_report_t) == 96 && offsetof(data_report_t, err_code) == 88, "");
  app_config_t zero{};
  EXPECT_EQ(zero.server, nullptr);
  EXPECT_EQ(zero.port, 0);
}

void recvA(const char*, uint8_t*, size_t) {}
void recvB(const char*, uint8_t*, size_t) {}
const char* msgA(const char*, int, const char*) { return "1yes"; }
char* devA(const char*, uint8_t*, size_t) { return nullptr; }
void reportA(const char*, data_report_t*) {}

TEST(AppInterface, SettersKeepOldOnNull) {
  setUserCallbackToPlom(recvA, msgA, devA);
  setContentDetail(nullptr, nullptr, reportA);
  // A null argument means "keep what is set": only the receive handler changes here.
  setUserCallbackToPlom(recvB, nullptr, nullptr);
  setContentDetail("x", "y", nullptr);
  EXPECT_EQ(sg_recv_handle.load(), &recvB);
  EXPECT_EQ(sg_msg_handle.load(), &msgA);
  EXPECT_EQ(sg_device_data_handle.load(), &devA);
  EXPECT_EQ(sg_reportdata_handle.load(), &reportA);

  std::string answer;
  EXPECT_TRUE(plomSendMessage("cam", PLOM_MSG_RECORD_ASK, "", &answer));
  EXPECT_EQ(answer, "1yes");

  setLogEnable(false, false);
  EXPECT_FALSE(consoleLogEnable.load());
  EXPECT_FALSE(logFileEnable.load());
  setLogEnable(true, true);
  // The setters ignore null, so clearing has to go straight to the handles.
  sg_recv_handle.store(nullptr);
  sg_msg_handle.store(nullptr);
  sg_device_data_handle.store(nullptr);
  sg_reportdata_handle.store(nullptr);
  // `answer` still holds "1yes" here, so the empty text below shows that it is reset even with
  // nobody to ask.
  EXPECT_FALSE(plomSendMessage("cam", PLOM_MSG_RECORD_ASK, "", &answer));
  EXPECT_EQ(answer, "");
}

TEST(AppInterface, MessagePayloadsAndEvents) {
  EXPECT_EQ(serviceEndPayload(false, kAudioServiceCode), "{\"errormsg\":\"terminated\", \"errorcode\":2000}");
  EXPECT_EQ(serviceEndPayload(true, kVideoServiceCode), "{\"errormsg\":\"complete\", \"errorcode\":2001}");
  EXPECT_EQ(modePayload(kEventReady), "{\"mode\":\"ready\"}");
  std::string cut = modePayload(std::string(100, 'm').c_str());
  // Uncut, the text would have 9 + 100 + 2 = 111 characters; at 63, the head leaves room for 54
  // more.
  EXPECT_EQ(cut.size(), 63u);
  EXPECT_EQ(cut.compare(0, 9, "{\"mode\":\""), 0);
  // -1 and -2 share a message; -7 and 1, just outside the known range, give 0.
  struct {
    int event;
    int message;
  } table[] = {{0, 1004}, {-1, 1005}, {-2, 1005}, {-3, 1003}, {-4, 1007}, {-5, 1008}, {-6, 1010}, {-7, 0}, {1, 0}};
  for (auto& e : table) EXPECT_EQ(plomEventMessage(e.event), e.message) << e.event;
  EXPECT_STREQ(kEventNoReturn, "custom cmd no return");
  EXPECT_STREQ(kEventEndStream, "device end stream");
  EXPECT_STREQ(kEventRefuse, "device refuse");
  EXPECT_STREQ(kEventUploadFailed, "POST");
  EXPECT_STREQ(kDownloadFinishText, "download_finish");
}

}  // namespace
