// The sweeps' path: ERR, GRAD and CURV through spotcost's own sweeps, for any grid.
#include "region.h"

#include "clustered.h"
#include "fit_state.h"
#include "sweeps.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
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

// The points' values added in storage order onto total, as one walk adds them: each its
// contribution, squared under "mse" (the value is the residual).
double orderedTotal(int32_t method, const double* e, int64_t count, double total = 0.0) {
    if (method == MSE)
        for (int64_t i = 0; i < count; ++i)
            total = total + e[i] * e[i];
    else
        for (int64_t i = 0; i < count; ++i)
            total = total + e[i];
    return total;
}

// spotcost's exact ERR, the grid's lines shared out among threads: every point's value is
// worked out on some thread exactly as one walk does it, and the values are added in
// storage order, as the walk adds them, chunk by chunk as soon as the chunks before are in
// (by whichever thread finds the sum free), so the adding overlaps the working out.
// model, when present, receives the model values. values holds the points' values
// (numPoints doubles once used).
double linesError(const RegionData& region, int32_t method, const SweepInput& whole, double* model,
                  std::vector<double>& values) {
    values.resize(size_t(region.numPoints));
    const int64_t numLines = int64_t(region.sizes[1]) * region.sizes[2];
    const int64_t lineLength = region.sizes[0];
    const int32_t chunks = int32_t(std::min<int64_t>(numLines, 32 * int64_t(region.threads)));
    const auto firstLine = [&](int32_t c) { return numLines * c / chunks; };
    std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[size_t(chunks)]);
    for (int32_t c = 0; c < chunks; ++c)
        done[c] = false;
    std::mutex summing;
    std::atomic<int32_t> summed(0); // chunks added so far; written with summing held
    double total = 0.0;
    // A point's contribution is its value, squared under "mse" (the value is the residual).
    const auto addChunk = [&](int32_t c) {
        const int64_t first = firstLine(c) * lineLength;
        total = orderedTotal(method, values.data() + first, firstLine(c + 1) * lineLength - first,
                             total);
    };
    const auto addReady = [&]() {
        for (int32_t c = summed; c < chunks && done[c]; c = summed) {
            addChunk(c);
            summed = c + 1;
        }
    };
    runTasks(region.threads, chunks, [&](int32_t c, int32_t) {
        SweepInput in = whole;
        in.lineFirst = firstLine(c);
        in.lineCount = firstLine(c + 1) - in.lineFirst;
        const SweepOutput out{model, values.data(), nullptr, nullptr, {nullptr, nullptr, false}};
        runSweep(method, in, out);
        done[c] = true;
        // A chunk marked while another thread held the sum is picked up by it or below.
        // summed is read once a round: another thread may move it to chunks in between.
        for (int32_t next = summed; next < chunks && done[next]; next = summed) {
            std::unique_lock<std::mutex> lock(summing, std::try_to_lock);
            if (!lock.owns_lock())
                break;
            addReady();
        }
    });
    addReady(); // every worker has stopped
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

// The derivatives of a large frame are summed in bands of whole lines, added in band order
// (see DerivativeBands). The cut depends on the grid and the spot pairs only, never on the
// thread count, so every thread count gives the same doubles. A band holds at least
// bandPoints points, and there are at most maxBands.
const int64_t bandPoints = int64_t(1) << 17;
const int32_t maxBands = 16;
// The bands' own sums together stay below this many doubles.
const int64_t bandValueLimit = int64_t(1) << 24;
// A dense curvature is kept from a trial up to this many parameters (a second n x n copy).
const int32_t speculateDenseUpTo = 1000;

class FramePath : public ErrorPath {
  public:
    explicit FramePath(const RegionData& region)
        : region_(region), peakCount_((region.numParams - 2) / (region.fitDims + 1)),
          peakTable_(size_t(std::max(region.numParams - 2, 1))),
          scratchValues_(
              size_t(derivativeScratchValues(peakCount_, region.numParams, region.fitDims + 1))),
          scratchIndices_(size_t(std::max<int64_t>(derivativeScratchIndices(peakCount_), 1))) {
        amplitudeStride_ = region.fitDims + 1;
        blocks_ = usesBlockCurvature(region);
    }

    // A trial after an accepted step is usually accepted too, and its derivatives are then
    // asked for: such a trial sums them in the same walk as ERR and keeps them. After a
    // rejected trial the next one sweeps ERR alone.
    double trial(const double* p, bool& valid) override {
        // The start is checked, then fitted: the same point twice in a row is swept once.
        if (haveLast_ &&
            std::memcmp(lastParams_.data(), p, size_t(region_.numParams) * sizeof(double)) == 0) {
            valid = lastValid_;
            return lastErr_;
        }
        const bool speculate = acceptedLast_ && !mayReachZero(p) && region_.numPoints > 0 &&
                               (blocks_ || region_.numParams <= speculateDenseUpTo);
        acceptedLast_ = false;
        havePending_ = false;
        double err = 0.0;
        if (speculate) {
            // Memory for the derivatives is not the trial's concern: without it, ERR alone.
            try {
                pendingGrad_.resize(size_t(region_.numParams));
                if (blocks_) {
                    err = sparseWalk(p, pendingGrad_.data(), pendingBlocks_, true);
                } else {
                    pendingDense_.resize(size_t(region_.numParams) * size_t(region_.numParams));
                    err = denseWalk(p, pendingGrad_.data(), pendingDense_.data(), true);
                }
                havePending_ = true;
            } catch (const std::bad_alloc&) {
                pendingBlocks_ = FrameCurvature();
            }
        }
        if (havePending_)
            valid = std::isfinite(err);
        else
            err = sweepTrial(p, valid);
        lastParams_.assign(p, p + region_.numParams);
        lastErr_ = err;
        lastValid_ = valid;
        haveLast_ = true;
        return err;
    }

    // Whether the model may reach 0 or below at p under a Poisson measure.
    bool mayReachZero(const double* p) const {
        if (region_.method == MSE)
            return false;
        bool may = !(p[0] > 0.0);
        for (int32_t k = 0; k < peakCount_ && !may; ++k)
            may = !(p[2 + k * amplitudeStride_] >= 0.0);
        return may;
    }

    // Whether the last trial was at p and summed its derivatives.
    bool pendingAt(const double* p) const {
        return havePending_ &&
               std::memcmp(lastParams_.data(), p, size_t(region_.numParams) * sizeof(double)) == 0;
    }

    double sweepTrial(const double* p, bool& valid) {
        const bool judgeModel = mayReachZero(p);
        if (judgeModel)
            model_.resize(size_t(region_.numPoints));
        fillPeakTable(p);
        const double err = frameError(region_, region_.method, input(p),
                                      judgeModel ? model_.data() : nullptr, values_);
        valid = std::isfinite(err);
        if (judgeModel)
            for (int64_t i = 0; i < region_.numPoints && valid; ++i)
                valid = model_[size_t(i)] > 0.0;
        return err;
    }

    void derivatives(const double* p, double* grad, double* curv) override {
        acceptedLast_ = true;
        if (pendingAt(p)) {
            havePending_ = false;
            std::copy(pendingGrad_.begin(), pendingGrad_.end(), grad);
            std::copy(pendingDense_.begin(), pendingDense_.end(), curv);
            return;
        }
        denseWalk(p, grad, curv, false);
    }

    void sparseDerivatives(const double* p, double* grad, FrameCurvature& curv) override {
        acceptedLast_ = true;
        if (pendingAt(p)) {
            havePending_ = false;
            std::copy(pendingGrad_.begin(), pendingGrad_.end(), grad);
            std::swap(curv, pendingBlocks_);
            return;
        }
        sparseWalk(p, grad, curv, false);
    }

    // GRAD and the dense CURV at p; with withErr also spotcost's exact ERR, else 0.
    double denseWalk(const double* p, double* grad, double* curv, bool withErr) {
        const int64_t n = region_.numParams;
        std::fill(grad, grad + n, 0.0);
        std::fill(curv, curv + n * n, 0.0);
        fillPeakTable(p);
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.curvOut = curv;
        out.scratch = DerivativeScratch{scratchValues_.data(), scratchIndices_.data(), false};
        out.bands = cutBands(n * n + n);
        return walk(input(p), out, withErr);
    }

    // GRAD and CURV as blocks at p; with withErr also spotcost's exact ERR, else 0.
    double sparseWalk(const double* p, double* grad, FrameCurvature& curv, bool withErr) {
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
        curv.view = SparseCurvature{curv.globalRows.data(),
                                    curv.spotBlocks.data(),
                                    curv.pairSpots.data(),
                                    curv.pairBlocks.data(),
                                    pairs,
                                    0};
        // Couplings the clustered solve drops are not summed.
        curv.view.negligibleCoupling = negligibleCoupling;
        SweepOutput out = emptyOutput();
        out.gradOut = grad;
        out.sparseCurv = &curv.view;
        out.scratch = DerivativeScratch{scratchValues_.data(), scratchIndices_.data(), false};
        out.bands =
            cutBands(3 * int64_t(n) + int64_t(curv.spotBlocks.size() + curv.pairBlocks.size()));
        return walk(in, out, withErr);
    }

    // Runs the derivative sweep; with withErr returns spotcost's exact ERR: the walk's own
    // total, or, where the walk is cut into bands, the points' values added in storage order.
    double walk(const SweepInput& in, SweepOutput& out, bool withErr) {
        if (region_.numPoints == 0)
            return 0.0;
        if (withErr && out.bands) {
            values_.resize(size_t(region_.numPoints));
            out.elementOut = values_.data();
        }
        const double total = run(in, out);
        if (!withErr)
            return 0.0;
        return out.bands ? orderedTotal(region_.method, values_.data(), region_.numPoints) : total;
    }

    bool exactTrials() const override { return true; }

    void retarget(const double* data, const double* background) override {
        region_.data = data;
        region_.background = background;
        haveLast_ = false;
        havePending_ = false;
        acceptedLast_ = true;
    }

  private:
    static SweepOutput emptyOutput() {
        return SweepOutput{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    }

    void fillPeakTable(const double* p) { ::fillPeakTable(region_, p, peakTable_.data()); }

    // The bands for derivative sums taking `values` doubles a band, or null for one walk.
    const DerivativeBands* cutBands(int64_t values) {
        const int64_t lines = int64_t(region_.sizes[1]) * region_.sizes[2];
        int64_t count = std::min<int64_t>(region_.numPoints / bandPoints, maxBands);
        count = std::min<int64_t>(count, lines);
        values += int64_t(scratchValues_.size()); // each band's copy of the scratch
        count = std::min<int64_t>(count, bandValueLimit / values);
        if (count < 2)
            return nullptr;
        firstLines_.resize(size_t(count) + 1);
        for (int64_t b = 0; b <= count; ++b)
            firstLines_[size_t(b)] = lines * b / count;
        const int32_t threads = region_.threads;
        bands_ = DerivativeBands{
            int32_t(count), firstLines_.data(), threads,
            [threads](int32_t tasks, const std::function<void(int32_t, int32_t)>& job) {
                runTasks(threads, tasks, job);
            }};
        return &bands_;
    }

    SweepInput input(const double* p) const {
        SweepInput in{region_.data,        region_.sizes, peakTable_.data(),
                      region_.fitDims + 1, peakCount_,    p,
                      region_.numParams};
        in.background = region_.background;
        return in;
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
    std::vector<int64_t> firstLines_;
    DerivativeBands bands_{0, nullptr, 1, nullptr};
    bool blocks_ = false;
    bool haveLast_ = false;
    bool havePending_ = false; // the last trial's derivatives are kept
    bool acceptedLast_ = true; // the last trial's derivatives were asked for
    std::vector<double> pendingGrad_, pendingDense_;
    FrameCurvature pendingBlocks_;
    bool lastValid_ = false;
    double lastErr_ = 0.0;
};

} // namespace

double sweepError(const RegionData& region, int32_t method, const double* p, double* peakTable) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    fillPeakTable(region, p, peakTable);
    SweepInput in{region.data, region.sizes, peakTable, stride, peakCount, p, region.numParams};
    in.background = region.background;
    std::vector<double> values;
    return frameError(region, method, in, nullptr, values);
}

ErrorPath* newFramePath(const RegionData& region) {
    return new FramePath(region);
}
