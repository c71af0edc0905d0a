// A console reporter that also keeps each repetition's real time by
// benchmark function, so that a benchmark can print, at the end, the ratios
// of our median and minimum to a reference's, measured in the same run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The functions that ran, each with its repetitions' real times.
  const std::map<std::string, std::vector<double>>& times() const { return times_; }

  // The median real time of a function, 0 when it did not run.
  double median(const std::string& function) const {
    auto it = times_.find(function);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }

  // The fastest repetition of a function, 0 when it did not run.
  double min(const std::string& function) const {
    auto it = times_.find(function);
    if (it == times_.end() || it->second.empty()) return 0;
    return *std::min_element(it->second.begin(), it->second.end());
  }

  static void print_heading() {
    std::printf("\nratios (ours / reference, real times in the benchmarks' units, repetitions interleaved):\n");
  }

  // One line per pair, when both ran: the ratio of the medians and of the
  // minimums, with both sides' figures, and the goal for the median's ratio
  // when there is one (`at_most` above 0).
  void print_ratio(const std::string& ours, const std::string& theirs, int ours_width = 22, int theirs_width = 26,
                   double at_most = 0) const {
    const double a = median(ours);
    const double b = median(theirs);
    const double a_min = min(ours);
    const double b_min = min(theirs);
    if (a > 0 && b > 0) {
      std::printf("  %-*s / %-*s median %.2f (%.1f / %.1f)  min %.2f (%.1f / %.1f)", ours_width, ours.c_str(),
                  theirs_width, theirs.c_str(), a / b, a, b, a_min / b_min, a_min, b_min);
      if (at_most > 0) std::printf("  goal at most %.2f: %s", at_most, a / b <= at_most ? "met" : "MISSED");
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench
