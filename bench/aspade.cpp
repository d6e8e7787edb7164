#include "aspade.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>

namespace {

constexpr double kPi = 3.14159265358979323846;

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& PlannerLock() {
    static std::mutex lock;
    return lock;
}

// The oversampled DFT of one frame and its adjoint, scaled so that
// Adjoint(Forward(x)) = x: bins 0 .. length/2 of a real signal.
class TightDft {
public:
    TightDft(size_t frame, size_t length)
        : frame_(frame), length_(length), scale_(1.0 / std::sqrt(static_cast<double>(length))) {
        time_ = static_cast<double*>(fftw_malloc(sizeof(double) * length));
        bins_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (length / 2 + 1)));
        std::lock_guard<std::mutex> hold(PlannerLock());
        const int n = static_cast<int>(length);
        forward_ = fftw_plan_dft_r2c_1d(n, time_, bins_, FFTW_ESTIMATE);
        backward_ = fftw_plan_dft_c2r_1d(n, bins_, time_, FFTW_ESTIMATE);
    }
    ~TightDft() {
        std::lock_guard<std::mutex> hold(PlannerLock());
        fftw_destroy_plan(forward_);
        fftw_destroy_plan(backward_);
        fftw_free(time_);
        fftw_free(bins_);
    }
    TightDft(const TightDft&) = delete;
    TightDft& operator=(const TightDft&) = delete;

    size_t Bins() const { return length_ / 2 + 1; }

    void Forward(const double* x, std::complex<double>* out) {
        std::copy(x, x + frame_, time_);
        std::fill(time_ + frame_, time_ + length_, 0.0);
        fftw_execute(forward_);
        for (size_t b = 0; b < Bins(); ++b) out[b] = std::complex<double>(bins_[b][0], bins_[b][1]) * scale_;
    }
    void Adjoint(const std::complex<double>* in, double* x) {
        for (size_t b = 0; b < Bins(); ++b) {
            bins_[b][0] = in[b].real();
            bins_[b][1] = in[b].imag();
        }
        // A real signal's spectrum: the imaginary parts at 0 and at half the
        // rate carry nothing.
        bins_[0][1] = 0;
        bins_[length_ / 2][1] = 0;
        fftw_execute(backward_);
        for (size_t n = 0; n < frame_; ++n) x[n] = time_[n] * scale_;
    }

    // Energy of a half spectrum as the whole one holds it.
    double Energy(const std::complex<double>* c) const {
        double e = std::norm(c[0]) + std::norm(c[length_ / 2]);
        for (size_t b = 1; b < length_ / 2; ++b) e += 2.0 * std::norm(c[b]);
        return e;
    }

private:
    size_t frame_, length_;
    double scale_;
    double* time_;
    fftw_complex* bins_;
    fftw_plan forward_, backward_;
};

}  // namespace

std::vector<double> AspadeDeclip(const std::vector<double>& y, double negative, double positive,
                                 const AspadeOptions& options) {
    const size_t n = options.window, hop = n / 4, length = y.size();
    TightDft dft(n, options.redundancy * n);
    const size_t bins = dft.Bins();
    const size_t maxIterations = options.maxIterations ? options.maxIterations : bins * options.every / options.step + 1;

    std::vector<double> window(n);
    for (size_t i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
    std::vector<double> sum(length, 0.0), weight(length, 0.0);
    std::vector<double> yw(n), lower(n), upper(n), x(n), v(n);
    std::vector<std::complex<double>> ax(bins), z(bins), u(bins), c(bins);
    std::vector<size_t> order(bins);

    const auto pad = static_cast<long long>(n - hop);
    for (long long start = -pad; start < static_cast<long long>(length); start += static_cast<long long>(hop)) {
        bool anyClipped = false;
        for (size_t i = 0; i < n; ++i) {
            const long long at = start + static_cast<long long>(i);
            const double s = at >= 0 && at < static_cast<long long>(length) ? y[static_cast<size_t>(at)] : 0.0;
            yw[i] = window[i] * s;
            lower[i] = upper[i] = yw[i];
            if (s >= positive) {
                lower[i] = window[i] * positive;
                upper[i] = HUGE_VAL;
                anyClipped = anyClipped || window[i] > 0;
            } else if (s <= negative) {
                lower[i] = -HUGE_VAL;
                upper[i] = window[i] * negative;
                anyClipped = anyClipped || window[i] > 0;
            }
        }
        x = yw;
        if (anyClipped) {
            std::fill(u.begin(), u.end(), 0.0);
            dft.Forward(x.data(), ax.data());
            size_t k = options.step;
            for (size_t it = 1; it <= maxIterations; ++it) {
                for (size_t b = 0; b < bins; ++b) c[b] = ax[b] + u[b];
                // Keep the k largest; ties by bin, so the choice is the same every run.
                for (size_t b = 0; b < bins; ++b) order[b] = b;
                const size_t keep = std::min(k, bins);
                std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep - 1), order.end(),
                                 [&](size_t a, size_t b) {
                                     const double na = std::norm(c[a]), nb = std::norm(c[b]);
                                     return na != nb ? na > nb : a < b;
                                 });
                std::fill(z.begin(), z.end(), 0.0);
                for (size_t j = 0; j < keep; ++j) z[order[j]] = c[order[j]];
                for (size_t b = 0; b < bins; ++b) c[b] = z[b] - u[b];
                dft.Adjoint(c.data(), v.data());
                for (size_t i = 0; i < n; ++i) x[i] = std::min(upper[i], std::max(lower[i], v[i]));
                dft.Forward(x.data(), ax.data());
                for (size_t b = 0; b < bins; ++b) c[b] = ax[b] - z[b];
                if (std::sqrt(dft.Energy(c.data())) <= options.epsilon) break;
                for (size_t b = 0; b < bins; ++b) u[b] += c[b];
                if (it % options.every == 0) k += options.step;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const long long at = start + static_cast<long long>(i);
            if (at < 0 || at >= static_cast<long long>(length)) continue;
            sum[static_cast<size_t>(at)] += x[i];
            weight[static_cast<size_t>(at)] += window[i];
        }
    }
    std::vector<double> out(y);
    for (size_t i = 0; i < length; ++i) {
        if (y[i] >= positive) {
            out[i] = std::max(positive, weight[i] > 0 ? sum[i] / weight[i] : positive);
        } else if (y[i] <= negative) {
            out[i] = std::min(negative, weight[i] > 0 ? sum[i] / weight[i] : negative);
        }
    }
    return out;
}
