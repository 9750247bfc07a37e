#pragma once
// Chained hash table keyed by one byte, with prime bucket counts that follow
// the load both ways. It owns its elements, never the values.

#include <cstddef>
#include <cstdint>

#include "framework/Object.h"

namespace p2p {

namespace hashtable {
constexpr int kPrimeCount = 54;
extern const uint8_t kPrimes[kPrimeCount];
}  // namespace hashtable

template <class T>
class HashTable : public Object {
 public:
  struct Element {
    uint8_t key;
    T* value;
    Element* next;
  };

  static HashTable* create() { return Object::make<HashTable>("HashTable"); }

  HashTable() { HashTable::init(); }
  ~HashTable() override { HashTable::destroy(); }

  int init() override {
    index_ = 0;
    setCapacity(0);
    size_ = 0;
    elements_ = new Element*[capacity_]();
    return 0;
  }
  int destroy() override {
    freeAll();
    capacity_ = 0;
    return 0;
  }

  // Same key: the element is replaced in place (its old value is not freed).
  void insert(uint8_t key, T* value) {
    Element** link = &elements_[bucketOf(key)];
    while (*link) {
      if ((*link)->key == key) {
        Element* old = *link;
        *link = new Element{key, value, old->next};
        delete old;
        rehash();
        return;
      }
      link = &(*link)->next;
    }
    *link = new Element{key, value, nullptr};
    ++size_;
    rehash();
  }

  int erase(uint8_t key) {
    for (Element** link = &elements_[bucketOf(key)]; *link; link = &(*link)->next) {
      if ((*link)->key == key) {
        Element* e = *link;
        *link = e->next;
        delete e;
        --size_;
        rehash();
        return 1;
      }
    }
    return 0;
  }

  T* find(uint8_t key) const {
    for (Element* e = elements_[bucketOf(key)]; e; e = e->next)
      if (e->key == key) return e->value;
    return nullptr;
  }

  // Back to the first capacity rather than 0, so the next insert has buckets.
  void clear() {
    freeAll();
    setCapacity(0);
    elements_ = new Element*[capacity_]();
  }

  void rehash() {
    double load = static_cast<double>(size_) / capacity_;
    if (load >= 0.5 && load <= 0.75) return;
    int next = load > 0.75 ? index_ + 1 : index_ - 1;
    if (next < 0 || next >= hashtable::kPrimeCount) return;
    Element** old = elements_;
    uint8_t oldCap = capacity_;
    setCapacity(next);
    elements_ = new Element*[capacity_]();
    for (uint8_t b = 0; b < oldCap; ++b) {
      for (Element* e = old[b]; e;) {
        Element* n = e->next;
        e->next = nullptr;
        Element** link = &elements_[bucketOf(e->key)];
        while (*link) link = &(*link)->next;
        *link = e;
        e = n;
      }
    }
    delete[] old;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  Element** elements() const { return elements_; }

 private:
  // key mod capacity without a division on the routing path: for 8-bit keys
  // and divisors, (key * ceil(2^16 / d)) >> 16 is exactly key / d.
  unsigned bucketOf(uint8_t key) const {
    unsigned q = (key * magic_) >> 16;
    return key - q * capacity_;
  }
  void setCapacity(int index) {
    index_ = static_cast<uint8_t>(index);
    capacity_ = hashtable::kPrimes[index_];
    magic_ = (65536u + capacity_ - 1) / capacity_;
  }

  void freeAll() {
    if (!elements_) return;
    for (uint8_t b = 0; b < capacity_; ++b) {
      for (Element* e = elements_[b]; e;) {
        Element* n = e->next;
        delete e;
        e = n;
      }
    }
    delete[] elements_;
    elements_ = nullptr;
    size_ = 0;
  }

  uint8_t index_ = 0;
  uint8_t capacity_ = 0;
  // 16 bits: 256 distinct one-byte keys would wrap an 8-bit count to 0.
  uint16_t size_ = 0;
  Element** elements_ = nullptr;
  uint32_t magic_ = 0;
};

}  // namespace p2p
