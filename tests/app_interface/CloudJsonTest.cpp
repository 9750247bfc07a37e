// The reply's value finder on well-formed, quirky, truncated and hostile texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_interface/utils_json.h"

namespace {

// Runs the finder on a heap copy of exactly the text's size, so that any
// read past the terminating zero trips the address sanitizer.
std::unique_ptr<std::string> find(const char* path, const std::string& json) {
  char* exact = static_cast<char*>(std::malloc(json.size() + 1));
  std::memcpy(exact, json.c_str(), json.size() + 1);
  char* got = utils_get_json_value(path, exact);
  std::free(exact);
  if (!got) return nullptr;
  std::unique_ptr<std::string> out(new std::string(got));
  std::free(got);
  return out;
}

constexpr const char* kNull = nullptr;

TEST(CloudJson, FindsValuesAsWritten) {
  struct {
    const char* path;
    const char* json;
    const char* want;  // null: not found
  } table[] = {
      {"a.b", R"({"a":{"b":12}})", "12"},
      {"a.b", R"({"a":{"b":""}})", kNull},  // empty string values are never found
      {"a.c", R"({"a":{"b":12}})", kNull},
      {"s", R"({"s":"he said \"hi\""})", R"(he said \"hi\")"},
      {"s", R"({"s":"line\nnext\u0041"})", R"(line\nnext\u0041)"},
      {"p", R"({"p":"C:\\","q":"r"})", R"(C:\\)"},  // an escaped backslash before the closing quote
      {"q", R"({"p":"C:\\","q":"r"})", "r"},
      {"a", R"({"a":[1,[2,3]],"b":true})", "[1,[2,3]]"},
      {"b", R"({"a":[1,[2,3]],"b":true})", "true"},
      {"o", R"({"o":{"s":"}{]"},"n":1})", R"({"s":"}{]"})"},  // brackets inside strings do not count
      {"n", R"({"o":{"s":"}{]"},"n":1})", "1"},
      {"x", R"({"x":FALSE,"y":null,"z":NULL,"w":TRUE})", "FALSE"},
      {"y", R"({"x":FALSE,"y":null,"z":NULL,"w":TRUE})", "null"},
      {"z", R"({"x":FALSE,"y":null,"z":NULL,"w":TRUE})", "NULL"},
      {"w", R"({"x":FALSE,"y":null,"z":NULL,"w":TRUE})", "TRUE"},
      {"f", R"({"f":-12.5e3})", "-12.5"},  // a number runs over digits and dots only
      {"k", " \r\n\t{ \"k\" :   \"v\" }", "v"},
      {"k", R"([{"k":"v"}])", kNull},  // the text must be an object
      {"K", R"({"k":"v"})", kNull},    // keys are case-sensitive
      {"ke", R"({"key":"v"})", kNull},
      {"a", R"({"x":{"a":1},"a":2})", "2"},  // keys inside a skipped value are not members
      {"a.b", R"({"a":{"x":1},"b":2})", "2"},  // later steps search on to the end of the text
      {"", R"({"":"v"})", kNull},
      {"k", R"({"":"v","k":"w"})", "w"},
      {"a..b", R"({"a":{"":{"b":1}}})", kNull},
      {"Response.Data", R"({"Response":{"RequestId":"r1","Data":"{\"k\":{\"Value\":\"x\"}}"}})",
       R"({\"k\":{\"Value\":\"x\"}})"},
  };
  for (auto& t : table) {
    auto got = find(t.path, t.json);
    if (t.want)
      EXPECT_TRUE(got && *got == t.want) << t.path << " in " << t.json << " gave " << (got ? *got : "(null)");
    else
      EXPECT_FALSE(got) << t.path << " in " << t.json << " gave " << *got;
  }
}

TEST(CloudJson, TruncatedAndHostileTextsGiveNull) {
  const char* table[] = {
      "",          "{",          R"({")",           R"({"a)",       R"({"a")",       R"({"a":)",
      R"({"a": )", R"({"a":"x)", R"({"a":"x\)",     R"({"a":"x\")", R"({"a":{"b":1)", R"({"a":[[[1]])",
      R"({"a":tr)", R"({"a":fal)", R"({"a":N)",     R"({"a":}})",   "{\"a\":\"\"}",    "null",
      "\"a\":1",   R"({"b":1,"a)", R"({"a":{"s":"}")",
  };
  for (const char* json : table) EXPECT_FALSE(find("a", json)) << json;
  EXPECT_EQ(utils_get_json_value(nullptr, "{\"a\":1}"), nullptr);
  EXPECT_EQ(utils_get_json_value("a", nullptr), nullptr);
}

TEST(CloudJson, DeepNestingNeedsNoStack) {
  const size_t depth = 200000;
  std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":7}";
  auto a = find("a", deep);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2 * depth);
  auto b = find("b", deep);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "7");
  std::string open = "{\"a\":" + std::string(depth, '{');
  EXPECT_FALSE(find("a", open));
}

}  // namespace
