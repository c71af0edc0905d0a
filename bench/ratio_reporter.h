// A console reporter that also keeps each repetition's real time by
// benchmark function, so that a benchmark can print, at the end, the ratio
// of our median to a reference's median measured in the same run.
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

  static void print_heading() { std::printf("\nratios (ours / reference, medians of the real times):\n"); }

  // One line "ours / theirs  ratio", when both ran.
  void print_ratio(const std::string& ours, const std::string& theirs, int ours_width = 22, int theirs_width = 26) const {
    const double a = median(ours);
    const double b = median(theirs);
    if (a > 0 && b > 0) std::printf("  %-*s / %-*s %.2f\n", ours_width, ours.c_str(), theirs_width, theirs.c_str(), a / b);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench
