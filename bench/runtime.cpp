// Loop hooks against bare libevent: queued immediates (one per pass, in
// order) against zero-delay one-shot events all run in one pass and against
// a hand-chained event that keeps the same one-per-pass order; timer set-up
// and cancel through a routine against a raw event.
#include <benchmark/benchmark.h>

#include "Ratios.h"
#include <event2/event.h>

#include <cstdio>
#include <map>
#include <string>

#include "framework/Application.h"
#include "framework/Util.h"

namespace {

constexpr int kBatch = 1000;

void Immediates(benchmark::State& state) {
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  for (auto _ : state) {
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i) app->immediate([&left](p2p::Object*) { --left; });
    while (left > 0) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  delete app;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void RawOnce(benchmark::State& state) {
  event_base* base = event_base_new();
  const timeval zero{0, 0};
  for (auto _ : state) {
    int left = kBatch;
    for (int i = 0; i < kBatch; ++i)
      event_base_once(base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* n) { --*static_cast<int*>(n); },
                      &left, &zero);
    while (left > 0) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  event_base_free(base);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same one-per-pass order by hand: each callback arms the next event.
void RawChained(benchmark::State& state) {
  event_base* base = event_base_new();
  struct Chain {
    event* ev;
    int left;
  } chain{nullptr, 0};
  chain.ev = event_new(base, -1, 0,
                       [](evutil_socket_t, short, void* arg) {
                         auto* c = static_cast<Chain*>(arg);
                         const timeval zero{0, 0};
                         if (--c->left > 0) event_add(c->ev, &zero);
                       },
                       &chain);
  const timeval zero{0, 0};
  for (auto _ : state) {
    chain.left = kBatch;
    event_add(chain.ev, &zero);
    while (chain.left > 0) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  event_free(chain.ev);
  event_base_free(base);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void TimeoutCancel(benchmark::State& state) {
  p2p::SyncApplication* app = p2p::SyncApplication::create();
  for (auto _ : state) {
    p2p::Routine* r = app->onTimeout(p2p::operator""_s(30), [](p2p::Object*) {});
    delete r;
  }
  delete app;
}

void RawTimeoutCancel(benchmark::State& state) {
  event_base* base = event_base_new();
  const timeval delay{30, 0};
  for (auto _ : state) {
    event* ev = event_new(base, -1, 0, [](evutil_socket_t, short, void*) {}, nullptr);
    event_add(ev, &delay);
    event_free(ev);
  }
  event_base_free(base);
}

BENCHMARK(Immediates);
BENCHMARK(RawOnce);
BENCHMARK(RawChained);
BENCHMARK(TimeoutCancel);
BENCHMARK(RawTimeoutCancel);

}  // namespace

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {{"Immediates", "RawOnce"}, {"Immediates", "RawChained"}, {"TimeoutCancel", "RawTimeoutCancel"}}); }
