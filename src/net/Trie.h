#pragma once
// One node of the radix trie of byte prefixes that routes packets to buses.

#include <cstddef>
#include <cstdint>

#include "framework/Object.h"
#include "net/HashTable.h"

namespace p2p {
namespace net {

class Bus;

class Trie : public Object {
 public:
  P2P_CREATE(Trie)
  Trie();
  ~Trie() override;
  int init() override;
  int destroy() override;

  void insert(const uint8_t* feat, size_t len, Bus* bus);
  // The bus of the longest registered label that prefixes data.
  Bus* search(const uint8_t* data, size_t len) const;
  // True when this node may be pruned by its parent.
  bool erase(const uint8_t* feat, size_t len);

  // The child under data[0] and how many label bytes data matches; with
  // `full`, only a child whose whole label prefixes data counts.
  Trie* prefix(const uint8_t* data, size_t len, bool full, size_t* matched) const;
  static size_t prefixLen(const uint8_t* a, const uint8_t* b, size_t n);

  const uint8_t* feat() const { return feat_; }
  size_t featlen() const { return featlen_; }
  HashTable<Trie>* table() const { return table_; }
  Bus* bus() const { return bus_; }

 private:
  void setFeat(const uint8_t* feat, size_t len);

  Bus* bus_ = nullptr;
  uint8_t* feat_ = nullptr;
  size_t featlen_ = 0;
  HashTable<Trie>* table_ = nullptr;
};

}  // namespace net
}  // namespace p2p
