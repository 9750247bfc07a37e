#pragma once
#include <cstdint>

namespace p2p {

// Root of the object model: a per-thread id and a static type name.
class Object {
 public:
  Object();
  virtual ~Object();
  virtual int init();
  virtual int destroy();

  // Next id of the calling thread; wraps back to 1 so ids stay positive.
  static int incId();
  // The step behind incId, on any counter.
  static int nextId(uint32_t& counter);

  int id() const { return id_; }
  void setId(int id) { id_ = id; }
  const char* typeName() const { return typeName_; }
  void setTypeName(const char* name) { typeName_ = name; }

  // Allocates an X and gives it the next id and its type name.
  template <class X, class... A>
  static X* make(const char* type, A&&... args) {
    X* o = new X(static_cast<A&&>(args)...);
    o->setId(incId());
    o->setTypeName(type);
    return o;
  }

 private:
  int id_ = 0;
  const char* typeName_ = "";
  static thread_local uint32_t incNo_;
};

// Runs class X's own init() at the end of its constructor, logging a failure.
void logInitFailure(const char* cls);
#define P2P_OBJECT_INIT(X)                       \
  do {                                           \
    if (X::init() != 0) ::p2p::logInitFailure(#X); \
  } while (0)

// `static X* create()` with the class's own name as its type name.
#define P2P_CREATE(X) \
  static X* create() { return ::p2p::Object::make<X>(#X); }

}  // namespace p2p
