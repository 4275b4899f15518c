// Rounds of a benchmark where our code and the reference ran back to back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kb::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What earlier runs wrote goes to disk before the next timed run, so that no run pays for the
// write-back of its predecessor's output (or of the benchmark's source, made just before).
inline void settle() { ::sync(); }

inline double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The ratio is taken inside each round, then the median of those: a slow spell of the machine
// (here a virtual processor can run at half speed for seconds) mostly meets both runs of one
// round, where a ratio of two medians would set one round's slow run against another's fast one.
struct Paired {
  std::vector<double> ours;
  std::vector<double> reference;

  double median_ratio() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
      if (reference[i] > 0) ratios.push_back(ours[i] / reference[i]);
    }
    return median(ratios);
  }
  double fastest_ratio() const {
    const double r = fastest(reference);
    return r > 0 ? fastest(ours) / r : 0;
  }
};

}  // namespace kb::bench
