#include "clip_detection.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "sample_bits.h"

namespace restore {

void ClipDetector::Extremes(const double* samples, size_t count, size_t stride) {
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        if (!std::isfinite(x)) {
            ++nonFinite_;
            continue;
        }
        highest_ = seen_ ? std::max(highest_, x) : x;
        lowest_ = seen_ ? std::min(lowest_, x) : x;
        seen_ = true;
        if (x != 0) {
            const int bit = LowestBit(x);
            finest_ = anyBits_ ? std::min(finest_, bit) : bit;
            anyBits_ = true;
        }
    }
}

void ClipDetector::MergeExtremes(const ClipDetector& other) {
    nonFinite_ += other.nonFinite_;
    if (other.anyBits_) {
        finest_ = anyBits_ ? std::min(finest_, other.finest_) : other.finest_;
        anyBits_ = true;
    }
    if (!other.seen_) return;
    highest_ = seen_ ? std::max(highest_, other.highest_) : other.highest_;
    lowest_ = seen_ ? std::min(lowest_, other.lowest_) : other.lowest_;
    seen_ = true;
}

void ClipDetector::UseExtremesOf(const ClipDetector& whole) {
    highest_ = whole.highest_;
    lowest_ = whole.lowest_;
    seen_ = whole.seen_;
    finest_ = whole.finest_;
    anyBits_ = whole.anyBits_;
    nonFinite_ = whole.nonFinite_;
}

double ClipDetector::Resolution() const { return anyBits_ ? std::max(step_, std::ldexp(1.0, finest_)) : step_; }

void ClipDetector::LeadIn(size_t count) { leadIn_ = count; }

void ClipDetector::Plateaus(const double* samples, size_t count, size_t stride) {
    if (!started_) {
        started_ = true;
        // A side with nothing beyond zero has no plateau to find.
        const double resolution = Resolution();
        if (seen_ && highest_ > 0) positive_.Set(highest_, resolution), positivePile_.Set(highest_, PileWidth(resolution));
        if (seen_ && lowest_ < 0) negative_.Set(-lowest_, resolution), negativePile_.Set(-lowest_, PileWidth(resolution));
        if (leadIn_ == 0) {
            positive_.StartSegment();
            negative_.StartSegment();
        }
    }
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        positive_.Feed(x);
        negative_.Feed(-x);
        // The lead-in's samples are the segment before's, counted there.
        if (leadIn_ == 0) {
            positivePile_.Feed(x);
            negativePile_.Feed(-x);
        }
        if (leadIn_ > 0 && --leadIn_ == 0) {
            positive_.StartSegment();
            negative_.StartSegment();
        }
    }
}

void ClipDetector::MergePlateausOfNext(const ClipDetector& next) {
    positive_.Join(next.positive_);
    negative_.Join(next.negative_);
    positivePile_.Add(next.positivePile_);
    negativePile_.Add(next.negativePile_);
}

ClipLevels ClipDetector::Levels() const {
    if (!seen_) return {-1, 1};
    const double resolution = Resolution();
    // Beyond every sample: as far again, or 1 past it, whichever is further.
    auto past = [](double extreme) { return std::min(DBL_MAX, extreme + std::max(1.0, std::fabs(extreme))); };
    return {NegativeClipped() ? lowest_ + resolution : -past(-lowest_),
            PositiveClipped() ? highest_ - resolution : past(highest_)};
}

ClipDetector DetectClipping(const double* samples, size_t count, size_t stride, double step) {
    ClipDetector detector(step);
    detector.Extremes(samples, count, stride);
    detector.Plateaus(samples, count, stride);
    return detector;
}

}  // namespace restore
