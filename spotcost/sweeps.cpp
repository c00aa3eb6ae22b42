#include "sweeps.h"

#include "derivatives.h"
#include "measures.h"
#include "model.h"
#include "reach.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// One visited point: writes the model value and the point's value where requested and
// adds the point's contribution to the running total.
template <class Step>
inline void visitPoint(Step& step, double v, double m, int64_t i, double* modelOut,
                       double* elementOut, double& total) {
    if (modelOut)
        modelOut[i] = m;
    double e;
    const double contribution = step.apply(v, m, e);
    if (elementOut)
        elementOut[i] = e;
    total = total + contribution;
}

// Adds, in table order, the terms of the peaks that reach the points x0 .. x0 + length - 1
// of line (y, z) onto the model values of those points. Each point sees its terms in the
// same order and with the same arithmetic as modelAt; the terms left out are those that
// provably leave the running sum unchanged.
void addReachingPeaks(double* model, int32_t x0, int32_t length, int32_t y, int32_t z,
                      const double* peakTable, int32_t peakStride, int32_t peakCount, double width,
                      const ReachRadius& reach) {
    const int32_t numCoords = peakStride - 1;
    const double first = x0;
    const double last = double(x0) + double(length - 1);
    for (int64_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + k * peakStride;
        const double cx = peak[1];
        if (cx + reach.radius < first || cx - reach.radius > last)
            continue; // the peak's whole box misses this tile
        const double amplitude = peak[0];
        double dyy, dzz;
        int32_t from, to;
        if (!lineReach(peak, numCoords, y, z, reach.radius2, first, last, dyy, dzz, from, to))
            continue;
        for (int32_t x = from; x <= to; ++x) {
            const double dx = double(x) - cx;
            double s = dx * dx;
            if (numCoords >= 2)
                s = s + dyy;
            if (numCoords >= 3)
                s = s + dzz;
            const double q = -(s / width);
            double& m = model[x - x0];
            m = m + amplitude * std::exp(q);
        }
    }
}

// Fills the model values of the points x0 .. x0 + length - 1 of line (y, z): peak by peak
// where a bound holds, else every peak at every point.
void tileModel(const SweepInput& in, const PeakReach& reach, TileRadiusCache& radiusCache,
               double* model, int32_t x0, int32_t length, int32_t y, int32_t z) {
    if (reach.walk == walkPlain) {
        for (int32_t j = 0; j < length; ++j)
            model[j] = modelAt(in.peakTable, in.peakStride, in.peakCount, in.params,
                               GridPoint{x0 + j, y, z});
        return;
    }
    std::fill(model, model + length, reach.start);
    if (reach.walk == walkConstant)
        return;
    const double width = in.params[1];
    const ReachRadius radius = reach.perTile
                                   ? tileRadius(reach, in.peakTable, in.peakStride, in.peakCount,
                                                width, x0, length, y, z, radiusCache)
                                   : reach.whole;
    if (!radius.noneReach)
        addReachingPeaks(model, x0, length, y, z, in.peakTable, in.peakStride, in.peakCount, width,
                         radius);
}

// The walk: z outermost, x innermost, in tiles along x. Each tile's model is built first,
// then the measure runs over it in visiting order, then its derivative terms are added.
// weightCache, when present, receives every point's curvature weight.
template <class Step>
double walk(const SweepInput& in, const SweepOutput& out, const PeakReach& reach,
            const DerivativePlan& plan, double* weightCache) {
    TileRadiusCache radiusCache;
    const bool derivatives = out.gradOut || out.curvOut || out.sparseCurv;
    const bool curvature = out.curvOut || out.sparseCurv;
    const bool culled = plan.mode == derivativesCulled;
    const OffsetSums offset = derivatives ? offsetSums(in, out, plan)
                                          : OffsetSums{nullptr, nullptr, nullptr, nullptr, nullptr};
    double model[tileLength];
    double slope[tileLength];
    double weight[tileLength];
    Step step;
    double total = 0.0;
    const int32_t* dimSizes = in.dimSizes;
    // Lines lineFirst .. end - 1 as (y, z): from (y0, z0) up to, not including, (y1, z1).
    const int64_t numLines = int64_t(dimSizes[1]) * dimSizes[2];
    const int64_t firstLine = in.lineCount < 0 ? 0 : in.lineFirst;
    const int64_t endLine = in.lineCount < 0 ? numLines : in.lineFirst + in.lineCount;
    const int32_t rows = std::max(dimSizes[1], 1);
    const int32_t y0 = int32_t(firstLine % rows), z0 = int32_t(firstLine / rows);
    const int32_t y1 = int32_t(endLine % rows), z1 = int32_t(endLine / rows);
    int64_t i = firstLine * dimSizes[0];
    for (int32_t z = z0; z <= z1 && z < dimSizes[2]; ++z)
        for (int32_t y = z == z0 ? y0 : 0; y < (z == z1 ? y1 : dimSizes[1]); ++y) {
            for (int32_t x0 = 0; x0 < dimSizes[0]; x0 += tileLength) {
                const int32_t length = std::min<int32_t>(tileLength, dimSizes[0] - x0);
                tileModel(in, reach, radiusCache, model, x0, length, y, z);
                if (in.background)
                    for (int32_t j = 0; j < length; ++j)
                        model[j] = model[j] + in.background[i + j];
                step.startTile(length);
                if (!derivatives) {
                    for (int32_t j = 0; j < length; ++j)
                        visitPoint(step, in.data[i + j], model[j], i + j, out.modelOut,
                                   out.elementOut, total);
                } else {
                    // The offset's entries, every point's, in the same pass.
                    double g0 = offset.grad ? *offset.grad : 0.0;
                    double c0 = offset.curv ? *offset.curv : 0.0;
                    double absSlope = 0.0, absWeight = 0.0, maxWeight = 0.0;
                    for (int32_t j = 0; j < length; ++j) {
                        const double v = in.data[i + j];
                        const double m = model[j];
                        visitPoint(step, v, m, i + j, out.modelOut, out.elementOut, total);
                        const double h = Step::slope(v, m);
                        const double w = curvature ? Step::weight(m) : 0.0;
                        slope[j] = h;
                        weight[j] = w;
                        g0 = g0 + h * 1.0;
                        c0 = c0 + w * 1.0 * 1.0;
                        if (culled) {
                            absSlope += std::fabs(h);
                            absWeight += std::fabs(w);
                            maxWeight = std::max(maxWeight, std::fabs(w));
                        }
                    }
                    if (offset.grad)
                        *offset.grad = g0;
                    if (offset.curv)
                        *offset.curv = c0;
                    if (culled) {
                        *offset.absSlope += absSlope;
                        *offset.absWeight += absWeight;
                        *offset.maxWeight = std::max(*offset.maxWeight, maxWeight);
                    }
                    if (weightCache)
                        std::copy(weight, weight + length, weightCache + i);
                    addTileDerivatives(in, out, plan, slope, weight, x0, length, y, z);
                }
                i += length;
            }
        }
    return total;
}

// The walk with its derivatives summed band by band (see DerivativeBands): each band walks
// its lines into zeroed destinations of its own with a copy of the scratch as the plan
// left it, then the bands are added onto out's destinations and scratch in band order.
template <class Step>
double walkBands(const SweepInput& in, const SweepOutput& out, const PeakReach& reach,
                 const DerivativePlan& plan, double* weightCache) {
    const DerivativeBands& bands = *out.bands;
    const int64_t n = in.numParams;
    const int32_t peaks = std::max(in.peakCount, 0);
    const int64_t s = in.peakStride;
    const size_t numValues = size_t(derivativeScratchValues(peaks, in.numParams, in.peakStride));
    const size_t numIndices = size_t(derivativeScratchIndices(peaks));
    struct Band {
        std::vector<double> grad, curv, globalRows, spotBlocks, pairBlocks, values;
        std::vector<int32_t> indices;
        SparseCurvature sparse;
        SweepOutput out;
        double total;
    };
    std::vector<Band> parts(size_t(bands.count));
    bands.run(bands.count, [&](int32_t b, int32_t) {
        Band& part = parts[size_t(b)];
        part.out = out;
        part.out.bands = nullptr;
        part.values.assign(out.scratch.values, out.scratch.values + numValues);
        part.indices.assign(out.scratch.indices, out.scratch.indices + numIndices);
        part.out.scratch.values = part.values.data();
        part.out.scratch.indices = part.indices.data();
        if (out.gradOut) {
            part.grad.assign(size_t(n), 0.0);
            part.out.gradOut = part.grad.data();
        }
        if (out.curvOut) {
            part.curv.assign(size_t(n * n), 0.0);
            part.out.curvOut = part.curv.data();
        } else if (out.sparseCurv) {
            part.globalRows.assign(size_t(2 * n), 0.0);
            part.spotBlocks.assign(size_t(peaks * s * s), 0.0);
            part.pairBlocks.assign(size_t(out.sparseCurv->pairCount * s * s), 0.0);
            part.sparse = SparseCurvature{part.globalRows.data(),    part.spotBlocks.data(),
                                          out.sparseCurv->pairSpots, part.pairBlocks.data(),
                                          out.sparseCurv->pairCount, 0};
            part.out.sparseCurv = &part.sparse;
        }
        SweepInput lines = in;
        lines.lineFirst = bands.firstLines[b];
        lines.lineCount = bands.firstLines[b + 1] - bands.firstLines[b];
        part.total = walk<Step>(lines, part.out, reach, plan, weightCache);
    });
    double total = 0.0;
    for (const Band& part : parts) {
        addBand(in, out, part.out, plan);
        total = total + part.total;
    }
    return total;
}

// The curvature weights of a line piece, from the walk's own model values.
struct RowSource {
    const SweepInput* in;
    const PeakReach* reach;
};

template <class Step>
void rowWeights(const void* context, int32_t x0, int32_t length, int32_t y, int32_t z,
                double* weight) {
    const RowSource& source = *static_cast<const RowSource*>(context);
    double model[tileLength];
    TileRadiusCache radiusCache;
    tileModel(*source.in, *source.reach, radiusCache, model, x0, length, y, z);
    if (const double* background = source.in->background) {
        const int32_t* sizes = source.in->dimSizes;
        background += x0 + int64_t(sizes[0]) * (y + int64_t(sizes[1]) * z);
        for (int32_t j = 0; j < length; ++j)
            model[j] = model[j] + background[j];
    }
    for (int32_t j = 0; j < length; ++j)
        weight[j] = Step::weight(model[j]);
}

// The derivatives are first summed culled, where the bounds can vouch for what is left
// out; should one not, they are summed again with every term that is not exactly zero.
// With an exact scratch, only the latter. Under a measure whose weight depends on the
// model, the culled curvature keeps every point's weight for the pairs of peaks summed
// after the walk (8 bytes a point; without room, they are worked out again).
template <class Step> double sweep(const SweepInput& in, const SweepOutput& out) {
    const PeakReach reach = peakReach(in.peakTable, in.peakStride, in.peakCount, in.params);
    const bool derivatives = out.gradOut || out.curvOut || out.sparseCurv;
    const bool curvature = out.curvOut || out.sparseCurv;
    DerivativePlan plan{derivativesPlain, 0.0, 0.0, 0.0, false};
    if (derivatives)
        plan = startDerivatives(in, out);
    const bool constantWeight = Step::weight(1.0) == Step::weight(3.0);
    const int64_t numPoints =
        int64_t(in.dimSizes[0]) * int64_t(in.dimSizes[1]) * int64_t(in.dimSizes[2]);
    // Freed however the sweep ends (a banded walk may run out of memory).
    std::unique_ptr<double, void (*)(void*)> cache(nullptr, std::free);
    if (plan.mode == derivativesCulled && curvature && !constantWeight && in.peakCount >= 2)
        cache.reset(static_cast<double*>(std::malloc(sizeof(double) * size_t(numPoints))));
    double* weightCache = cache.get();
    const bool banded = derivatives && out.bands && out.bands->count > 1;
    const auto walkAll = [&](const SweepOutput& to, const DerivativePlan& how, double* cache) {
        return banded ? walkBands<Step>(in, to, reach, how, cache)
                      : walk<Step>(in, to, reach, how, cache);
    };
    const double total = walkAll(out, plan, weightCache);
    if (plan.mode == derivativesCulled) {
        const RowSource source{&in, &reach};
        const WeightSource weights{constantWeight ? Step::weight(1.0) : 0.0, weightCache,
                                   Step::weight(in.params[0]), rowWeights<Step>, &source};
        if (!finishCulled(in, out, plan, weights)) {
            clearDerivatives(in, out);
            SweepOutput again = out;
            again.modelOut = nullptr;
            again.elementOut = nullptr;
            walkAll(again, exactDerivatives(in, out), nullptr);
        }
    }
    if (curvature)
        mirrorCurvature(in, out);
    return total;
}

} // namespace

double sweepMse(const SweepInput& in, const SweepOutput& out) {
    return sweep<MseStep>(in, out);
}

double sweepIdiv(const SweepInput& in, const SweepOutput& out) {
    return sweep<IdivStep>(in, out);
}

double sweepFidiv(const SweepInput& in, const SweepOutput& out) {
    return sweep<FidivStep>(in, out);
}
