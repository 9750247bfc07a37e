#pragma once
// The configuration tree of one application thread, parsed from the built-in
// defaults; saved to `path` on destruction when one is set.

#include <map>
#include <string>

#include "framework/Object.h"

struct cJSON;

namespace p2p {

extern const char* const kDefaultConfig;

class Config : public Object {
 public:
  P2P_CREATE(Config)
  Config();
  ~Config() override;
  int init() override;
  int destroy() override;

  cJSON* root() const { return root_; }
  const std::string& path() const { return path_; }
  Config* setPath(const std::string& path) {
    path_ = path;
    return this;
  }

 private:
  std::string path_;
  cJSON* root_ = nullptr;
  // Variables bound to keys, per type; nothing binds any yet.
  std::map<std::string, double*> doubles_;
  std::map<std::string, int*> ints_;
  std::map<std::string, long*> longs_;
  std::map<std::string, long long*> longLongs_;
  std::map<std::string, unsigned int*> uints_;
  std::map<std::string, unsigned long*> ulongs_;
  std::map<std::string, unsigned long long*> ulongLongs_;
  std::map<std::string, bool*> bools_;
  std::map<std::string, std::string*> strings_;
};

}  // namespace p2p
