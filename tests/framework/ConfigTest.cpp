/*
 * Checks the built-in configuration tree and the file it is saved to. Saving happens when a Config
 * with a path is deleted; without a path nothing is written.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/Config.h"

using namespace p2p;
namespace fs = std::filesystem;

namespace {

TEST(Config, BuiltInTreeHasTheReporterServer) {
  EXPECT_EQ(std::strlen(kDefaultConfig), 169u);
  EXPECT_EQ(kDefaultConfig[0], '\n');
  // Index 168 is the last of the 169 characters, so the text both begins and ends with a newline.
  EXPECT_EQ(kDefaultConfig[168], '\n');
  Config* c = Config::create();
  ASSERT_NE(c->root(), nullptr);
  const cJSON* node = c->root();
  for (const char* key : {"ombo", "live", "pconf"}) {
    node = cJSON_GetObjectItemCaseSensitive(node, key);
    // cJSON_IsObject is false for null, so a missing key stops the walk here before node is used
    // again.
    ASSERT_TRUE(cJSON_IsObject(node)) << key;
    EXPECT_EQ(cJSON_GetArraySize(node), 1);
  }
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(node, "reporterserver");
  ASSERT_TRUE(cJSON_IsString(url));
  EXPECT_EQ(std::strncmp(url->valuestring, "http", 4), 0);
  delete c;  // no path: nothing written; LeakSanitizer checks the tree is freed
}

TEST(Config, SavedCompactWithSlashesUnescaped) {
  const fs::path file = fs::temp_directory_path() / ("talvo-config-" + std::to_string(getpid()) + ".json");
  Config* c = Config::create();
  c->setPath(file.string());
  // The delete does the writing, so the file can be read only after it.
  delete c;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::remove(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"ombo\":{\"live\":{\"pconf\":{\"reporterserver\":\"https://", 0), 0u) << text;
}

}  // namespace
