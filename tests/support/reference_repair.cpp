#include "reference_repair.h"

namespace reference {
namespace {

constexpr int32_t kDetect = 32700;
constexpr int32_t kConfirm = 32730;
constexpr double kPeak = 32766.0;
constexpr int32_t kBlend = 10900;

// Pinned before truncation so that the conversion is always defined; any value
// that far out saturates (or wraps) the same way as the unpinned one would.
int32_t Truncate(double v) {
    if (v > 1073741824.0) v = 1073741824.0;
    if (v < -1073741824.0) v = -1073741824.0;
    return static_cast<int32_t>(v);
}

int16_t ToSample(int32_t v, Store store) {
    if (store == Store::Wrap) {
        uint32_t low = static_cast<uint32_t>(v) & 0xFFFFu;
        return static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000 : static_cast<int32_t>(low));
    }
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

bool Clipped(int16_t s, bool positive) {
    return positive ? s >= kDetect : s <= -kDetect;
}

bool BeyondBlend(int16_t s, bool positive) {
    return positive ? s > kBlend : s < -kBlend;
}

struct Arc {
    double a, b, c;
};

Arc Coefficients(double y, double anchor, double m, double peak) {
    Arc arc;
    arc.a = ((y - peak) / (m - anchor)) / (m - anchor);
    arc.b = -2.0 * (arc.a * m);
    arc.c = (arc.a * m) * m + peak;
    return arc;
}

int32_t ArcValue(const Arc& arc, uint32_t index, bool positive) {
    double x = static_cast<double>(index);
    double v = (x * arc.a + arc.b) * x + arc.c;
    if (positive && v > kPeak) v = kPeak;
    if (!positive && v < -kPeak) v = -kPeak;
    return Truncate(v);
}

void Blend(int16_t* samples, uint32_t index, const Arc& arc, bool positive, Store store) {
    int16_t old = samples[index];
    if (!BeyondBlend(old, positive)) return;
    int32_t t = ArcValue(arc, index, positive);
    samples[index] = ToSample((t + 2 * static_cast<int32_t>(old) + 1) / 3, store);
}

void Rebuild(int16_t* samples, uint32_t n, uint32_t i, uint32_t f, uint32_t g, bool positive, Store store) {
    uint32_t L = i - g;
    uint32_t R = f + g;
    uint32_t mid = (i + f) >> 1;
    double m = (static_cast<double>(L) + static_cast<double>(R)) * 0.5;
    double peak = positive ? kPeak : -kPeak;
    double yL = static_cast<double>(samples[L]);
    double yR = static_cast<double>(samples[R]);

    Arc left = Coefficients(yL, static_cast<double>(L), m, peak);
    for (uint32_t x = L; x <= mid; ++x) samples[x] = ToSample(ArcValue(left, x, positive), store);
    if (L > 0) Blend(samples, L - 1, left, positive, store);

    Arc right = Coefficients(yR, static_cast<double>(R), m, peak);
    for (uint32_t x = R; x > mid; --x) samples[x] = ToSample(ArcValue(right, x, positive), store);
    if (R < n - 1) Blend(samples, R + 1, right, positive, store);
}

}  // namespace

bool HitsLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level) {
    if (first > last) return false;
    for (uint32_t k = first;; ++k) {
        if (level > 0 ? samples[k] >= level : samples[k] <= level) return true;
        if (k == last) return false;
    }
}

Result Repair(int16_t* samples, uint32_t n, const Options& options) {
    Result result;
    if (n <= 2) return result;
    uint32_t i = 2;
    while (i < n) {
        int16_t s = samples[i];
        uint32_t p;
        if (s > -kDetect && s < kDetect) {
            p = i;
        } else {
            bool positive = s >= kDetect;
            uint32_t f = i + 1;
            while (f < n && Clipped(samples[f], positive)) ++f;
            uint32_t r = f - i;
            uint32_t g = r < 3 ? 2 : r < 6 ? 3 : 4;
            if (f >= n - g) f = n - g - 1;
            if (i < g) i = g;
            int16_t level = static_cast<int16_t>(positive ? kConfirm : -kConfirm);
            if (f > i && HitsLevel(samples, i, f, level)) Rebuild(samples, n, i, f, g, positive, options.store);
            p = f + g + 1;
        }
        if ((p & 15u) == 0) {
            result.positions.push_back(p);
            bool stop = (options.cancelAtCall != 0 && result.positions.size() == options.cancelAtCall) ||
                        (options.cancelFromPosition != 0 && p >= options.cancelFromPosition);
            if (stop) {
                result.cancelled = true;
                return result;
            }
        }
        i = p + 1;
    }
    return result;
}

Result Repair(std::vector<int16_t>& samples, const Options& options) {
    return Repair(samples.data(), static_cast<uint32_t>(samples.size()), options);
}

}  // namespace reference
