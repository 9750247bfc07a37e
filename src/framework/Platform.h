#pragma once
// The few OS services the framework needs, behind one small interface.

namespace p2p {
namespace platform {

// Names the calling thread; Linux keeps at most 15 characters.
void setThreadName(const char* name);

// Libevent writes with writev and Linux has no SO_NOSIGPIPE: a peer that
// resets a TCP stream must not kill the process. Only a default handler is
// replaced, never one the app installed.
void ignoreSigPipe();

// Per-thread stand-in for rand()/srand(): glibc's generator is process-wide,
// so threads would draw from one shared sequence. Values lie in [0, RAND_MAX],
// so `random() % n` formulas keep their meaning. An unseeded thread starts
// from a seed of its own.
void seedRandom(unsigned int seed);
int random();

}  // namespace platform
}  // namespace p2p
