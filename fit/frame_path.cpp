// The sweeps' path: ERR, GRAD and CURV through spotcost's own sweeps, for any grid.
#include "region.h"

#include "fit_state.h"
#include "sweeps.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

class FramePath : public ErrorPath {
public:
    explicit FramePath(const RegionData& region)
        : region_(region), peakCount_((region.numParams - 2) / (region.fitDims + 1)),
          peakTable_(size_t(std::max(region.numParams - 2, 1))),
          candidates_(size_t(std::max(peakCount_, 1)) * 3), entryIndex_(size_t(region.numParams)),
          entrySpot_(size_t(region.numParams)), entryValue_(size_t(region.numParams)),
          bounds_(3 * size_t(region.numParams) + 2) {
        amplitudeStride_ = region.fitDims + 1;
    }

    double trial(const double* p, bool& valid) override {
        const bool poisson = region_.method != MSE;
        bool mayReachZero = false;
        if (poisson) {
            mayReachZero = !(p[0] > 0.0);
            for (int32_t k = 0; k < peakCount_ && !mayReachZero; ++k)
                mayReachZero = !(p[2 + k * amplitudeStride_] >= 0.0);
        }
        SweepOutput out = emptyOutput();
        if (mayReachZero) {
            model_.resize(size_t(region_.numPoints));
            out.modelOut = model_.data();
        }
        const double err = sweep(p, out);
        valid = std::isfinite(err);
        if (mayReachZero)
            for (int64_t i = 0; i < region_.numPoints && valid; ++i)
                valid = model_[size_t(i)] > 0.0;
        return err;
    }

    void derivatives(const double* p, double* grad, double* curv) override {
        const int64_t n = region_.numParams;
        std::fill(grad, grad + n, 0.0);
        std::fill(curv, curv + n * n, 0.0);
        std::fill(bounds_.begin(), bounds_.end(), 0.0);
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.curvOut = curv;
        out.scratch = DerivativeScratch{candidates_.data(), entryIndex_.data(), entrySpot_.data(),
                                        entryValue_.data(), bounds_.data()};
        sweep(p, out);
    }

private:
    static SweepOutput emptyOutput() {
        return SweepOutput{nullptr, nullptr, nullptr, nullptr,
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};
    }

    // Centres are relative to floor(size / 2) of each grid dimension, as spotcost unpacks them.
    double sweep(const double* p, const SweepOutput& out) {
        const int32_t stride = region_.fitDims + 1;
        for (int32_t k = 0; k < peakCount_; ++k) {
            const int32_t b = k * stride;
            peakTable_[size_t(b)] = p[2 + b];
            for (int32_t d = 0; d < region_.fitDims; ++d)
                peakTable_[size_t(b + 1 + d)] =
                    std::floor(double(region_.sizes[d]) / 2.0) + p[2 + b + 1 + d];
        }
        if (region_.numPoints == 0)
            return 0.0;
        const SweepInput in{region_.data, region_.sizes, peakTable_.data(), stride,
                            peakCount_,   p,             region_.numParams};
        switch (region_.method) {
        case IDIV:
            return sweepIdiv(in, out);
        case FIDIV:
            return sweepFidiv(in, out);
        default:
            return sweepMse(in, out);
        }
    }

    RegionData region_;
    int32_t peakCount_;
    int32_t amplitudeStride_;
    std::vector<double> peakTable_;
    std::vector<int32_t> candidates_, entryIndex_, entrySpot_;
    std::vector<double> entryValue_, bounds_, model_;
};

} // namespace

double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    for (int32_t k = 0; k < peakCount; ++k) {
        const int32_t b = k * stride;
        peakTable[b] = p[2 + b];
        for (int32_t d = 0; d < region.fitDims; ++d)
            peakTable[b + 1 + d] = std::floor(double(region.sizes[d]) / 2.0) + p[2 + b + 1 + d];
    }
    if (region.numPoints == 0)
        return 0.0;
    const SweepInput in{region.data, region.sizes, peakTable, stride, peakCount, p, region.numParams};
    const SweepOutput out{nullptr, nullptr, nullptr, nullptr,
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};
    switch (method) {
    case IDIV:
        return sweepIdiv(in, out);
    case FIDIV:
        return sweepFidiv(in, out);
    default:
        return sweepMse(in, out);
    }
}

ErrorPath* newFramePath(const RegionData& region) { return new FramePath(region); }
