// The median of a benchmark's samples (of an even count, the upper middle one), for every benchmark program.
#pragma once

#include <algorithm>
#include <vector>

namespace kiv::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kiv::bench
