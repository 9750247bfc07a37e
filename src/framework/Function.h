#pragma once
// Copyable type-erased callable: every copy clones its holder, so copies never
// share state (a lambda's captures are copied with it).

#include <cstddef>
#include <utility>

namespace p2p {

template <class Sig>
class function;

template <class R, class... Args>
class function<R(Args...)> {
  struct __callbase {
    virtual R operator()(Args... args) = 0;
    virtual ~__callbase() = default;
    virtual __callbase* clone() const = 0;
  };

  template <class F>
  struct __callable final : __callbase {
    explicit __callable(const F& f) : f_(f) {}
    R operator()(Args... args) override { return f_(std::forward<Args>(args)...); }
    __callbase* clone() const override { return new __callable(f_); }
    F f_;
  };

  struct __callfptr final : __callbase {
    explicit __callfptr(R (*f)(Args...)) : f_(f) {}
    R operator()(Args... args) override { return f_(std::forward<Args>(args)...); }
    __callbase* clone() const override { return new __callfptr(f_); }
    R (*f_)(Args...);
  };

 public:
  function() = default;
  function(std::nullptr_t) {}
  function(R (*f)(Args...)) : ptr_(f ? new __callfptr(f) : nullptr) {}
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, function>::value &&
                                              !std::is_pointer<std::decay_t<F>>::value>>
  function(const F& f) : ptr_(new __callable<F>(f)) {}
  function(const function& other) : ptr_(other.ptr_ ? other.ptr_->clone() : nullptr) {}
  ~function() { clear(); }

  // Clone before releasing the old holder: the source may be owned by it
  // (self-assignment, or a function stored inside the old callable's captures).
  function& operator=(const function& other) {
    __callbase* fresh = other.ptr_ ? other.ptr_->clone() : nullptr;
    std::swap(ptr_, fresh);
    delete fresh;
    return *this;
  }
  function& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    __callbase* old = ptr_;
    ptr_ = nullptr;
    delete old;
  }
  // Exchanges the holders: neither callable is copied or destroyed.
  void swap(function& other) noexcept { std::swap(ptr_, other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }
  R operator()(Args... args) const { return (*ptr_)(std::forward<Args>(args)...); }

 private:
  __callbase* ptr_ = nullptr;
};

}  // namespace p2p
