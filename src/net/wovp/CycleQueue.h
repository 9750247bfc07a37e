#pragma once
// Growable ring buffer: doubles up to a maximum capacity, then overwrites the
// oldest (push_back) or newest (push_front) element. Holds capacity - 1 items.

#include <cassert>
#include <cstddef>

#include "framework/Object.h"

namespace p2p {

template <class T, size_t initial, size_t maximum>
class CycleQueue : public Object {
  static_assert(initial >= 2 && initial <= maximum, "capacity bounds");

 public:
  CycleQueue() {
    setTypeName("CycleQueue");
    capacity_ = initial;
    buffer_ = new T[capacity_]();
    P2P_OBJECT_INIT(CycleQueue);
  }
  ~CycleQueue() override {
    CycleQueue::destroy();
    delete[] buffer_;
  }

  // Same result as n push_back calls, in at most one pass over the slots:
  // a run longer than the largest queue only leaves its last capacity - 1.
  virtual void append(size_t n, T value) {
    if (n == 0) return;
    const size_t s = size();
    while (capacity_ < volume_ && s + n > capacity_ - 1) resize(capacity_ * 2);
    const size_t room = capacity_ - 1;
    if (s + n > room) {
      // Full at the largest size: the oldest elements give way.
      if (n >= room) {
        head_ = tail_ = 0;
        n = room;
      } else {
        head_ = wrap(head_ + (s + n - room));
      }
    }
    for (size_t i = 0; i < n; ++i) {
      buffer_[tail_] = value;
      tail_ = wrap(tail_ + 1);
    }
  }
  // Same result as n pop_front calls, in constant time.
  virtual void remove(size_t n) {
    const size_t s = size();
    if (n > s) n = s;
    head_ = wrap(head_ + n);
  }
  virtual void push_back(T value) {
    if (full()) {
      if (capacity_ >= volume_)
        head_ = wrap(head_ + 1);
      else
        resize(capacity_ * 2);
    }
    buffer_[tail_] = value;
    tail_ = wrap(tail_ + 1);
  }
  virtual void push_front(T value) {
    if (full()) {
      if (capacity_ >= volume_)
        tail_ = tail_ == 0 ? capacity_ - 1 : tail_ - 1;
      else
        resize(capacity_ * 2);
    }
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    buffer_[head_] = value;
  }
  virtual void pop_back() {
    if (empty()) return;
    tail_ = tail_ == 0 ? capacity_ - 1 : tail_ - 1;
  }
  virtual void pop_front() {
    if (empty()) return;
    head_ = wrap(head_ + 1);
  }
  virtual bool empty() { return head_ == tail_; }
  virtual bool full() { return wrap(tail_ + 1) == head_; }
  virtual size_t size() { return tail_ >= head_ ? tail_ - head_ : tail_ + capacity_ - head_; }
  // Only grows; elements keep their order.
  virtual void resize(size_t n) {
    if (n <= capacity_) return;
    if (n > volume_) n = volume_;
    if (n <= capacity_) return;
    T* fresh = new T[n]();
    if (head_ > tail_) {
      const size_t s = size();
      size_t k = 0;
      for (size_t i = head_; i < capacity_; ++i) fresh[k++] = buffer_[i];
      for (size_t i = 0; i < tail_; ++i) fresh[k++] = buffer_[i];
      head_ = 0;
      tail_ = s;
    } else {
      for (size_t i = 0; i < capacity_; ++i) fresh[i] = buffer_[i];
    }
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = n;
  }
  virtual void reset() {
    // Only the live range: slots outside it are never read (pop_front leaves
    // them as they are too), and a grown queue would otherwise be swept whole
    // at every reset.
    for (size_t i = head_; i != tail_; i = wrap(i + 1)) buffer_[i] = T();
    head_ = tail_ = 0;
  }

  size_t capacity() const { return capacity_; }
  size_t volume() const { return volume_; }
  T& first() { return buffer_[head_]; }
  T& operator[](size_t i) {
    assert(i < size() && "index < size");
    return buffer_[wrap(head_ + i)];
  }

 private:
  size_t wrap(size_t i) const { return i >= capacity_ ? i - capacity_ : i; }

  T* buffer_ = nullptr;
  size_t capacity_ = initial;
  size_t volume_ = maximum;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace p2p
