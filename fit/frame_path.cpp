// The sweeps' path: ERR, GRAD and CURV through spotcost's own sweeps, for any grid.
#include "region.h"

#include "fit_state.h"
#include "sweeps.h"
#include "workers.h"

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

// Below this many points a frame's evaluation stays on one thread: starting workers would
// cost more than they save.
const int64_t threadedFrom = int64_t(1) << 16;

// spotcost's exact ERR, the grid's lines shared out among threads: every point's value is
// worked out on some thread exactly as one walk does it, then the values are added in
// storage order, as the walk adds them. model, when present, receives the model values.
// values holds the points' values (numPoints doubles once used).
double linesError(const RegionData& region, int32_t method, const SweepInput& whole,
                  double* model, std::vector<double>& values) {
    values.resize(size_t(region.numPoints));
    const int64_t numLines = int64_t(region.sizes[1]) * region.sizes[2];
    const int32_t tasks = int32_t(std::min<int64_t>(numLines, 8 * int64_t(region.threads)));
    runTasks(region.threads, tasks, [&](int32_t t, int32_t) {
        SweepInput in = whole;
        in.lineFirst = numLines * t / tasks;
        in.lineCount = numLines * (t + 1) / tasks - in.lineFirst;
        const SweepOutput out{model, values.data(), nullptr, nullptr, {nullptr, nullptr, false}};
        runSweep(method, in, out);
    });
    // A point's contribution is its value, squared under "mse" (the value is the residual).
    double total = 0.0;
    const double* e = values.data();
    if (method == MSE)
        for (int64_t i = 0; i < region.numPoints; ++i)
            total = total + e[i] * e[i];
    else
        for (int64_t i = 0; i < region.numPoints; ++i)
            total = total + e[i];
    return total;
}

// spotcost's exact ERR, on the region's threads when the frame is large enough.
double frameError(const RegionData& region, int32_t method, const SweepInput& in, double* model,
                  std::vector<double>& values) {
    if (region.numPoints == 0)
        return 0.0;
    if (region.threads > 1 && region.numPoints >= threadedFrom)
        return linesError(region, method, in, model, values);
    const SweepOutput out{model, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    return runSweep(method, in, out);
}

// The derivatives of a large frame are summed band by band: the grid cut into bands of
// whole lines along its last dimension of more than one point, each band swept as a grid
// of its own (its peaks' centres moved by the band's start), the bands' sums then added in
// band order. The cut depends on the grid and the spot pairs only, never on the thread
// count, so every thread count gives the same doubles. A band holds at least bandPoints
// points, and there are at most maxBands.
const int64_t bandPoints = int64_t(1) << 17;
const int32_t maxBands = 16;
// The bands' sums together stay below this many doubles.
const int64_t bandValueLimit = int64_t(1) << 24;

// One band's grid and its sums.
struct Band {
    int32_t first = 0, count = 0; // lines along the cut dimension
    std::vector<double> grad, curv, globalRows, spotBlocks, pairBlocks, peakTable;
    SparseCurvature view{nullptr, nullptr, nullptr, nullptr, 0, 0};
};

// Each worker's scratch for the derivative sums.
struct WorkerScratch {
    std::vector<double> values;
    std::vector<int32_t> indices;
};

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
        if (mayReachZero)
            model_.resize(size_t(region_.numPoints));
        fillPeakTable(p);
        const double err =
            frameError(region_, region_.method, input(p), mayReachZero ? model_.data() : nullptr,
                       values_);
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
        fillPeakTable(p);
        const SweepInput in = input(p);
        const int32_t bands = bandCount(n * n + n);
        if (bands > 1) {
            cutBands(bands);
            for (Band& band : bands_) {
                band.grad.assign(size_t(n), 0.0);
                band.curv.assign(size_t(n * n), 0.0);
            }
            sweepBands(in, p, [&](Band& band, SweepOutput& out) {
                out.gradOut = band.grad.data();
                out.curvOut = band.curv.data();
            });
            for (const Band& band : bands_) {
                addInto(grad, band.grad);
                addInto(curv, band.curv);
            }
            return;
        }
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.curvOut = curv;
        out.scratch = DerivativeScratch{scratchValues_.data(), scratchIndices_.data(), false};
        if (region_.numPoints > 0)
            run(in, out);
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
        const int32_t bands =
            bandCount(int64_t(n) + 2 * n + int64_t(curv.spotBlocks.size() + curv.pairBlocks.size()));
        if (bands > 1) {
            cutBands(bands);
            for (Band& band : bands_) {
                band.grad.assign(size_t(n), 0.0);
                band.globalRows.assign(curv.globalRows.size(), 0.0);
                band.spotBlocks.assign(curv.spotBlocks.size(), 0.0);
                band.pairBlocks.assign(curv.pairBlocks.size(), 0.0);
                band.view = SparseCurvature{band.globalRows.data(), band.spotBlocks.data(),
                                            curv.pairSpots.data(), band.pairBlocks.data(), pairs, 0};
            }
            sweepBands(in, p, [&](Band& band, SweepOutput& out) {
                out.gradOut = band.grad.data();
                out.sparseCurv = &band.view;
            });
            for (const Band& band : bands_) {
                addInto(grad, band.grad);
                addInto(curv.globalRows.data(), band.globalRows);
                addInto(curv.spotBlocks.data(), band.spotBlocks);
                addInto(curv.pairBlocks.data(), band.pairBlocks);
                curv.view.unlistedNotFinite |= band.view.unlistedNotFinite;
            }
            return;
        }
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

    // The dimension the bands cut (-1: none), and how many bands a frame whose sums take
    // `values` doubles is cut into.
    int32_t bandDim() const {
        return region_.sizes[2] > 1 ? 2 : region_.sizes[1] > 1 ? 1 : -1;
    }
    int32_t bandCount(int64_t values) const {
        const int32_t dim = bandDim();
        if (dim < 0)
            return 1;
        int64_t bands = std::min<int64_t>(region_.numPoints / bandPoints, maxBands);
        bands = std::min<int64_t>(bands, region_.sizes[dim]);
        bands = std::min<int64_t>(bands, bandValueLimit / std::max<int64_t>(values, 1));
        return int32_t(std::max<int64_t>(bands, 1));
    }

    void cutBands(int32_t bands) {
        const int64_t lines = region_.sizes[bandDim()];
        bands_.resize(size_t(bands));
        for (int32_t b = 0; b < bands; ++b) {
            bands_[size_t(b)].first = int32_t(lines * b / bands);
            bands_[size_t(b)].count = int32_t(lines * (b + 1) / bands - lines * b / bands);
        }
        const size_t workers = size_t(std::min(region_.threads, bands));
        if (workers_.size() < workers)
            workers_.resize(workers);
        for (size_t w = 1; w < workers; ++w) {
            workers_[w].values.resize(scratchValues_.size());
            workers_[w].indices.resize(scratchIndices_.size());
        }
    }

    // Sweeps every band as a grid of its own into the destinations `target` names.
    template <class Target> void sweepBands(const SweepInput& whole, const double* p, Target target) {
        const int32_t dim = bandDim();
        const int32_t stride = region_.fitDims + 1;
        const int64_t lineLength = dim == 2 ? int64_t(region_.sizes[0]) * region_.sizes[1]
                                            : int64_t(region_.sizes[0]);
        runTasks(region_.threads, int32_t(bands_.size()), [&](int32_t b, int32_t worker) {
            Band& band = bands_[size_t(b)];
            band.peakTable.assign(peakTable_.begin(), peakTable_.end());
            if (dim < region_.fitDims)
                for (int32_t k = 0; k < peakCount_; ++k)
                    band.peakTable[size_t(k * stride + 1 + dim)] -= double(band.first);
            int32_t sizes[3] = {region_.sizes[0], region_.sizes[1], region_.sizes[2]};
            sizes[dim] = band.count;
            const SweepInput in{whole.data + band.first * lineLength, sizes, band.peakTable.data(),
                                stride, peakCount_, p, region_.numParams};
            SweepOutput out = emptyOutput();
            out.scratch = worker == 0 ? DerivativeScratch{scratchValues_.data(),
                                                          scratchIndices_.data(), false}
                                      : DerivativeScratch{workers_[size_t(worker)].values.data(),
                                                          workers_[size_t(worker)].indices.data(),
                                                          false};
            target(band, out);
            run(in, out);
        });
    }

    // The bands' sums are added in band order.
    static void addInto(double* total, const std::vector<double>& part) {
        for (size_t i = 0; i < part.size(); ++i)
            total[i] = total[i] + part[i];
    }

    SweepInput input(const double* p) const {
        return SweepInput{region_.data, region_.sizes, peakTable_.data(), region_.fitDims + 1,
                          peakCount_,   p,             region_.numParams};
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
    std::vector<double> model_, lastParams_, values_;
    std::vector<Band> bands_;
    std::vector<WorkerScratch> workers_;
    bool haveLast_ = false;
    bool lastValid_ = false;
    double lastErr_ = 0.0;
};

} // namespace

double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    fillPeakTable(region, p, peakTable);
    const SweepInput in{region.data, region.sizes, peakTable, stride, peakCount, p, region.numParams};
    std::vector<double> values;
    return frameError(region, method, in, nullptr, values);
}

ErrorPath* newFramePath(const RegionData& region) { return new FramePath(region); }
