#pragma once
// Runs the registered benchmarks and prints, from the same run, the time ratio
// of each (ours, reference) pair: the figures that matter on a noisy machine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Pairs = std::vector<std::pair<const char*, const char*>>;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(Pairs pairs) : pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) ++errors_;
      // With repetitions the mean stands for the case.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& p : pairs_)
      if (times_.count(p.first) && times_.count(p.second) && times_[p.second] > 0)
        std::printf("ratio %s / %s = %.2f (time)\n", p.first, p.second, times_[p.first] / times_[p.second]);
  }
  int errors() const { return errors_; }

 private:
  Pairs pairs_;
  std::map<std::string, double> times_;
  int errors_ = 0;
};

inline int runWithRatios(int argc, char** argv, Pairs pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A case that failed its own check fails the run, so a smoke run means something.
  return reporter.errors() > 0 ? 1 : 0;
}

}  // namespace bench
