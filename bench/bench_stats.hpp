// Small statistics shared by the benchmarks that print their own ratios.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvim::bench {

// The upper median of `v` (its middle element once sorted); 0 when empty.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace orvim::bench
