// Small helpers shared by the benchmark programs: sample percentiles and
// timing one call.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace rix_bench {

// The `percent` percentile of the samples (50: the median).
inline double At(std::vector<double> samples, int percent) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}

// Wall time of one call of `fn`, in microseconds.
template <typename Fn>
double Micros(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace rix_bench
