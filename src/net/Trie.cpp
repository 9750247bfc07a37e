/*
 * Finds the bus for a packet by its leading bytes, in a trie whose nodes carry runs of bytes.
 * Children sit in a table under the first byte of their label. insert() splits a label where a new
 * one diverges, and erase() joins a node to its sole child again. destroy() deletes the child
 * nodes but not their buses, and init() must have made the table before a node is used.
 */
#include "net/Trie.h"

#include <cstring>

#include "net/Bus.h"
#include "net/module.h"

namespace p2p {
namespace net {

Trie::Trie() { P2P_OBJECT_INIT(Trie); }

Trie::~Trie() { Trie::destroy(); }

int Trie::init() {
  table_ = HashTable<Trie>::create();
  return 0;
}

int Trie::destroy() {
  if (table_) {
    auto** buckets = table_->elements();
    for (size_t b = 0; b < table_->capacity(); ++b)
      for (auto* e = buckets[b]; e; e = e->next) delete e->value;
    delete table_;
    table_ = nullptr;
  }
  delete[] feat_;
  feat_ = nullptr;
  featlen_ = 0;
  bus_ = nullptr;
  return 0;
}

void Trie::setFeat(const uint8_t* feat, size_t len) {
  uint8_t* copy = len ? new uint8_t[len] : nullptr;
  if (len) std::memcpy(copy, feat, len);
  // The old label goes last because feat may point into it, as when insert() cuts a child down to
  // its own tail.
  delete[] feat_;
  feat_ = copy;
  featlen_ = len;
}

size_t Trie::prefixLen(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

Trie* Trie::prefix(const uint8_t* data, size_t len, bool full, size_t* matched) const {
  *matched = 0;
  if (len == 0) return nullptr;
  // Keys are unique first bytes, so the bucket holds at most one candidate.
  Trie* child = table_->find(data[0]);
  if (!child) return nullptr;
  size_t m = prefixLen(data, child->feat_, len < child->featlen_ ? len : child->featlen_);
  if (full && m != child->featlen_) return nullptr;
  if (m == 0) return nullptr;
  *matched = m;
  return child;
}

// Descends only through labels that match whole and remembers the last bus passed. With buses on
// "ab" and "abcd", the data "abce" fails at the child "cd" and yields the bus of "ab".
Bus* Trie::search(const uint8_t* data, size_t len) const {
  const Trie* node = this;
  Bus* best = bus_;
  while (len > 0) {
    size_t m = 0;
    Trie* child = node->prefix(data, len, true, &m);
    if (!child) break;
    node = child;
    data += m;
    len -= m;
    if (node->bus_) best = node->bus_;
  }
  return best;
}

void Trie::insert(const uint8_t* feat, size_t len, Bus* bus) {
  Trie* node = this;
  while (len > 0) {
    size_t m = 0;
    Trie* child = node->prefix(feat, len, false, &m);
    if (!child) {
      child = Trie::create();
      child->setFeat(feat, len);
      node->table_->insert(feat[0], child);
      node = child;
      break;
    }
    // The new label leaves this one midway: with "abcd" stored, "abxy" gives m = 2 and a node "ab"
    // over "cd", and the next round adds "xy".
    if (m < child->featlen_) {
      Trie* split = Trie::create();
      split->setFeat(feat, m);
      node->table_->insert(feat[0], split);
      child->setFeat(child->feat_ + m, child->featlen_ - m);
      split->table_->insert(child->feat_[0], child);
      child = split;
    }
    node = child;
    feat += m;
    len -= m;
  }
  Bus* old = node->bus_;
  // The new bus is in place before a retired wait bus goes: its destructor
  // unregisters its features and must neither find itself here nor prune
  // the node we stand on.
  node->bus_ = bus;
  if (old && old != bus && kWaitBuses && kWaitBuses->erase(old)) delete old;
}

bool Trie::erase(const uint8_t* feat, size_t len) {
  if (len == 0) {
    bus_ = nullptr;
    return table_->size() <= 1;
  }
  size_t m = 0;
  Trie* child = prefix(feat, len, true, &m);
  if (child && child->erase(feat + m, len - m)) {
    uint8_t key = child->feat_[0];
    table_->erase(key);
    Trie* only = nullptr;
    auto** buckets = child->table_->elements();
    for (size_t b = 0; b < child->table_->capacity() && !only; ++b)
      if (buckets[b]) only = buckets[b]->value;
    // A prunable child has at most one child itself, which takes its place under the joined label:
    // "ab" over "cd" becomes "abcd".
    if (only) {
      size_t merged = child->featlen_ + only->featlen_;
      uint8_t* label = new uint8_t[merged];
      std::memcpy(label, child->feat_, child->featlen_);
      std::memcpy(label + child->featlen_, only->feat_, only->featlen_);
      delete[] only->feat_;
      only->feat_ = label;
      only->featlen_ = merged;
      // Emptied first, since deleting child would otherwise delete only with it.
      child->table_->clear();
      table_->insert(key, only);
    }
    delete child;
  }
  return bus_ == nullptr && table_->size() <= 1;
}

}  // namespace net
}  // namespace p2p
