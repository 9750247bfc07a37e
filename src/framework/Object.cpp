/*
 * Gives objects their default state and hands out positive ids from a counter kept per thread.
 */
#include "framework/Object.h"

#include <climits>

#include "framework/logger.h"

namespace p2p {

thread_local uint32_t Object::incNo_ = 0;

Object::Object() { Object::init(); }
Object::~Object() { Object::destroy(); }

int Object::init() {
  typeName_ = "";
  return 0;
}

int Object::destroy() {
  id_ = -1;
  return 0;
}

int Object::incId() { return nextId(incNo_); }

int Object::nextId(uint32_t& counter) {
  // Deferred deletion refuses negative ids, so never hand one out.
  if (counter >= static_cast<uint32_t>(INT_MAX)) counter = 0;
  // A counter at 2147483646 yields 2147483647; the next call resets it and yields 1, so ids can
  // repeat after a wrap.
  return static_cast<int>(++counter);
}

void logInitFailure(const char* cls) { P2P_ERROR("Failed to create object %s!", cls); }

}  // namespace p2p
