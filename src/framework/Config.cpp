/*
 * Parses the built-in JSON into a tree and, on destroy, writes the tree to path_ if one was set.
 */
#include "framework/Config.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>

namespace p2p {

namespace {
constexpr char kDefaultText[] = R"(
{
    "ombo": {
        "live": {
            "pconf": {
                "reporterserver": "https://logreport.talvo.invalid/p2p/report"
            }
        }
    }
}
)";
// sizeof also counts the closing zero, so 170 - 1 gives 169; editing the text means updating this
// number.
static_assert(sizeof kDefaultText - 1 == 169, "the built-in configuration is 169 bytes");
}  // namespace

const char* const kDefaultConfig = kDefaultText;

Config::Config() { P2P_OBJECT_INIT(Config); }
Config::~Config() { Config::destroy(); }

int Config::init() {
  // cJSON writes "/" unescaped, which is what a saved tree must look like.
  root_ = cJSON_Parse(kDefaultConfig);
  return root_ ? 0 : -1;
}

int Config::destroy() {
  if (!root_) return 0;
  if (!path_.empty()) {
    if (char* text = cJSON_PrintUnformatted(root_)) {
      if (FILE* f = std::fopen(path_.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
      }
      cJSON_free(text);
    }
  }
  cJSON_Delete(root_);
  // Lets the destructor call destroy again after an explicit call without saving or freeing twice.
  root_ = nullptr;
  return 0;
}

}  // namespace p2p
