#include "lossy_detection.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kBins = 400;       // over [0, peak]
constexpr size_t kSmooth = 2;       // bins either side
// The bump over the histogram a tenth of the peak below it: MP3 at 192 kb/s
// piles up five times over, Opus at 128 kb/s, with wider ripple, about one
// and a half; unclipped music falls away towards its peak.
constexpr double kPileUp = 1.4;
constexpr double kWidest = 0.15;  // the band reaches at most this share of the mode below it
constexpr double kTopShare = 0.25;  // the bump lies in the top quarter of the range

}  // namespace

LossyLevel FindLossyLevel(const std::vector<double>& samples, int sign) {
    double peak = 0;
    for (double v : samples)
        if (sign * v > 0) peak = std::max(peak, sign * v);
    LossyLevel found;
    if (!(peak > 0)) return found;
    std::vector<double> count(kBins, 0.0), smooth(kBins, 0.0);
    for (double v : samples) {
        const double m = sign * v;
        if (m <= 0) continue;
        count[std::min(kBins - 1, static_cast<size_t>(m / peak * kBins))] += 1;
    }
    for (size_t b = 0; b < kBins; ++b) {
        const size_t lo = b >= kSmooth ? b - kSmooth : 0, hi = std::min(kBins - 1, b + kSmooth);
        for (size_t k = lo; k <= hi; ++k) smooth[b] += count[k];
        smooth[b] /= static_cast<double>(hi - lo + 1);
    }
    const auto top = static_cast<size_t>((1.0 - kTopShare) * kBins);
    size_t mode = top;
    for (size_t b = top; b < kBins; ++b)
        if (smooth[b] > smooth[mode]) mode = b;
    const size_t below = mode - kBins / 10;
    if (!(smooth[mode] >= kPileUp * std::max(1.0, smooth[below]))) return found;
    size_t edge = mode;
    while (edge > below && smooth[edge - 1] >= 0.5 * smooth[mode]) --edge;
    const double width = static_cast<double>(mode - edge);
    found.found = true;
    found.mode = (static_cast<double>(mode) + 0.5) / kBins * peak;

    found.edge = std::max((1.0 - kWidest) * found.mode, (static_cast<double>(edge) - width) / kBins * peak);
    return found;
}
