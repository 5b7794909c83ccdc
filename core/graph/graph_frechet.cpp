#include "graph/graph_frechet.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::graph_frechet {

std::vector<double> frechet_panels(double m) {
  if (!(m > kFrechetPanelReach) || !std::isfinite(m)) return {0.0, 1.0};
  // Left half: 0, h0, h0 + 1.5 h0, ... up to 1/2; the right half mirrors it.
  std::vector<double> left{0.0};
  double a = 0.0, h = kFrechetPanelReach / m;
  while (a + h < 0.5) {
    a += h;
    left.push_back(a);
    h *= kFrechetPanelGrowth;
  }
  std::vector<double> b = left;
  b.push_back(0.5);
  for (std::size_t i = left.size(); i-- > 0;) b.push_back(1.0 - left[i]);
  return b;
}

}  // namespace quorvane::graph_frechet
