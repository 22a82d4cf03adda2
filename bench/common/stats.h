// Samples of one measurement and the figures a benchmark prints of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace bench {

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  // The p-quantile (0..1) by nearest rank; 0 with no samples.
  double q(double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<size_t>(std::lround(
                                                    p * static_cast<double>(v.size() - 1))))];
  }
  // One line: count, median, p95, min, max; with a target, it too.
  void print(const char* name, const char* unit, double target = 0, const char* tname = "") {
    std::printf("  %-44s n=%-3zu median %8.2f %s  p95 %8.2f %s  min %8.2f  max %8.2f", name,
                v.size(), q(0.5), unit, q(0.95), unit, q(0), q(1));
    if (target > 0) std::printf("  (target %s %.0f %s)", tname, target, unit);
    std::printf("\n");
  }
};

}  // namespace bench
