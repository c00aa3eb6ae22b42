// The sweeps' path: ERR, GRAD and CURV through spotcost's own sweeps, for any grid.
#include "region.h"

#include "fit_state.h"
#include "sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

const int64_t blockLimit = int64_t(1) << 27;

// The peaks of p with their centres moved from the middle of each grid dimension
// (floor(size / 2)) to grid positions, as spotcost unpacks them.
void fillPeakTable(const RegionData& region, const double* p, double* table) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    for (int32_t k = 0; k < peakCount; ++k) {
        const int32_t b = k * stride;
        table[b] = p[2 + b];
        for (int32_t d = 0; d < region.fitDims; ++d)
            table[b + 1 + d] = std::floor(double(region.sizes[d]) / 2.0) + p[2 + b + 1 + d];
    }
}

double runSweep(int32_t method, const SweepInput& in, const SweepOutput& out) {
    switch (method) {
    case IDIV:
        return sweepIdiv(in, out);
    case FIDIV:
        return sweepFidiv(in, out);
    default:
        return sweepMse(in, out);
    }
}

class FramePath : public ErrorPath {
public:
    explicit FramePath(const RegionData& region)
        : region_(region), peakCount_((region.numParams - 2) / (region.fitDims + 1)),
          peakTable_(size_t(std::max(region.numParams - 2, 1))),
          scratchValues_(size_t(derivativeScratchValues(peakCount_, region.numParams,
                                                        region.fitDims + 1))),
          scratchIndices_(size_t(std::max<int64_t>(derivativeScratchIndices(peakCount_), 1))) {
        amplitudeStride_ = region.fitDims + 1;
    }

    double trial(const double* p, bool& valid) override {
        // The start is checked, then fitted: the same point twice in a row is swept once.
        if (haveLast_ && std::memcmp(lastParams_.data(), p,
                                     size_t(region_.numParams) * sizeof(double)) == 0) {
            valid = lastValid_;
            return lastErr_;
        }
        const double err = sweepTrial(p, valid);
        lastParams_.assign(p, p + region_.numParams);
        lastErr_ = err;
        lastValid_ = valid;
        haveLast_ = true;
        return err;
    }

    double sweepTrial(const double* p, bool& valid) {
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
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.curvOut = curv;
        out.scratch = DerivativeScratch{scratchValues_.data(), scratchIndices_.data(), false};
        sweep(p, out);
    }

    void sparseDerivatives(const double* p, double* grad, FrameCurvature& curv) override {
        const int32_t n = region_.numParams;
        const int32_t stride = region_.fitDims + 1;
        const int64_t blockSize = int64_t(stride) * stride;
        std::fill(grad, grad + n, 0.0);
        fillPeakTable(p);
        const SweepInput in = input(p);
        const int64_t pairs = region_.numPoints > 0 ? listCurvaturePairs(in, nullptr, 0) : 0;
        // Past 2^27 values (1 GB) the blocks are refused as out of memory, as a dense
        // curvature of that size is, rather than let the system hand out what it has not got.
        if (pairs > blockLimit / blockSize)
            throw std::bad_alloc();
        curv.pairSpots.resize(size_t(2 * pairs));
        if (pairs > 0)
            listCurvaturePairs(in, curv.pairSpots.data(), pairs);
        curv.globalRows.assign(2 * size_t(n), 0.0);
        curv.spotBlocks.assign(size_t(peakCount_ > 0 ? peakCount_ : 0) * size_t(blockSize), 0.0);
        curv.pairBlocks.assign(size_t(pairs * blockSize), 0.0);
        curv.view = SparseCurvature{curv.globalRows.data(), curv.spotBlocks.data(),
                                    curv.pairSpots.data(), curv.pairBlocks.data(), pairs, 0};
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.sparseCurv = &curv.view;
        out.scratch = DerivativeScratch{scratchValues_.data(), scratchIndices_.data(), false};
        if (region_.numPoints > 0)
            run(in, out);
    }

    void retarget(const double* data) override {
        region_.data = data;
        haveLast_ = false;
    }

private:
    static SweepOutput emptyOutput() {
        return SweepOutput{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    }

    void fillPeakTable(const double* p) { ::fillPeakTable(region_, p, peakTable_.data()); }

    SweepInput input(const double* p) const {
        return SweepInput{region_.data, region_.sizes, peakTable_.data(), region_.fitDims + 1,
                          peakCount_,   p,             region_.numParams};
    }

    double sweep(const double* p, const SweepOutput& out) {
        fillPeakTable(p);
        if (region_.numPoints == 0)
            return 0.0;
        return run(input(p), out);
    }

    double run(const SweepInput& in, const SweepOutput& out) const {
        return runSweep(region_.method, in, out);
    }

    RegionData region_;
    int32_t peakCount_;
    int32_t amplitudeStride_;
    std::vector<double> peakTable_;
    std::vector<double> scratchValues_;
    std::vector<int32_t> scratchIndices_;
    std::vector<double> model_, lastParams_;
    bool haveLast_ = false;
    bool lastValid_ = false;
    double lastErr_ = 0.0;
};

} // namespace

double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    fillPeakTable(region, p, peakTable);
    if (region.numPoints == 0)
        return 0.0;
    const SweepInput in{region.data, region.sizes, peakTable, stride, peakCount, p, region.numParams};
    const SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    return runSweep(method, in, out);
}

ErrorPath* newFramePath(const RegionData& region) { return new FramePath(region); }
