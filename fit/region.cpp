// One region's fit: damped Gauss-Newton steps with Marquardt-More scaling, projected onto
// the bounds, judged by the undamped Gauss-Newton step; then error bars and fit quality.
#include "region.h"

#include "clustered.h"
#include "covariance.h"
#include "engine.h"
#include "fit_state.h"
#include "linear_solve.h"
#include "quality.h"
#include "small_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const int32_t notDone = 99; // no exitflag yet
// Frames with more parameters than this keep their curvature as blocks.
const int32_t blockCurvatureFrom = 100;
// Block curvature: after a step that changed ERR by less than this fraction, clusters
// still predicting a decrease are refitted on windows: at most maxRefitted clusters a
// time, maxRefinements times a fit.
const double refineBelow = 1e-4;
const size_t maxRefitted = 64;
const int32_t maxRefinements = 4;
// A frame with sparse clusters refits a few spots at a time, as they are found: more often.
const int32_t maxSparseRefinements = 20;
// In a sparse cluster (a dense frame) the spots refitted are those whose share of the
// decrease the Gauss-Newton step predicts passes the limit, each with the spots coupled to
// it above this fraction of the geometric mean of their diagonals (within about 4 px at
// sigma 1.3 px): the ones it trades off with.
const double strongCoupling = 0.1;

double lowerOf(const RegionSettings& settings, int32_t i) {
    return settings.lower ? settings.lower[i] : -inf;
}
double upperOf(const RegionSettings& settings, int32_t i) {
    return settings.upper ? settings.upper[i] : inf;
}
bool isFree(const RegionSettings& settings, int32_t i) {
    return !(settings.fixed && settings.fixed[i]);
}

// The loop's state over the free parameters that are not held at a bound (the "moving" ones).
// With block curvature (frames with many spots) CURV is kept as blocks and the moving part
// of it as clusters of spots (clustered.h), never as a dense matrix: curv, H and work stay
// empty, and memory grows linearly with the spot count.
struct Loop {
    const RegionSettings* settings = nullptr;
    int32_t n;
    bool blocks;
    int32_t peakStride;
    std::vector<double> p, trial, grad, curv, scale, lower, upper;
    std::vector<int32_t> freeList, moving;
    std::vector<char> active;
    std::vector<double> g, H, step, gnStep, damping, work, taken;
    bool gnSolved = false; // gnStep holds the Gauss-Newton step at p
    double err = 0.0;
    // The size of the data's values as the rounding of ERR sees them: for the Poisson
    // measures the sum of the data (with its logarithm for "fidiv"), for "mse" the sum of
    // their squares. Set for each region before its fit.
    int32_t method = MSE;
    double numPoints = 0.0;
    double dataSize = 0.0;
    // How ERR's own rounding grows: a path that sums ERR whole over N points rounds its
    // running sum N times (sqrt(N) |ERR| eps at random); one that adds a trial's difference
    // to the accepted ERR rounds once.
    double sumRounding = 1.0;
    // Block curvature: CURV as blocks, its moving part by clusters, and that part's order.
    FrameCurvature frameCurv;
    ClusteredMatrix clustered;
    ClusteredFactor factor;
    std::vector<int32_t> order;
    std::vector<double> permuted, solved;

    explicit Loop(const RegionData& shape)
        : n(shape.numParams), blocks(usesBlockCurvature(shape)), peakStride(shape.fitDims + 1),
          p(size_t(n)), trial(size_t(n)), grad(size_t(n)), curv(blocks ? 0 : size_t(n) * size_t(n)),
          scale(size_t(n)), lower(size_t(n)), upper(size_t(n)), active(size_t(n)), g(size_t(n)),
          H(blocks ? 0 : size_t(n) * size_t(n)), step(size_t(n)), gnStep(size_t(n)),
          damping(size_t(n)), work(blocks ? 0 : size_t(n) * size_t(n)), taken(size_t(n)) {
        freeList.reserve(size_t(n));
        moving.reserve(size_t(n));
    }

    void derive(ErrorPath& path) {
        if (blocks)
            path.sparseDerivatives(p.data(), grad.data(), frameCurv);
        else
            path.derivatives(p.data(), grad.data(), curv.data());
    }

    // CURV(i, i).
    double diagonal(int32_t i) const {
        if (!blocks)
            return curv[size_t(i) + size_t(i) * size_t(n)];
        if (i < 2)
            return frameCurv.globalRows[size_t(i) + 2 * size_t(i)];
        const int32_t k = (i - 2) / peakStride, a = (i - 2) % peakStride;
        return frameCurv
            .spotBlocks[size_t(k) * size_t(peakStride * peakStride) + size_t(a + a * peakStride)];
    }

    // Ready for a new region's fit under s.
    void reset(const RegionSettings& s) {
        settings = &s;
        freeList.clear();
        moving.clear();
        err = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            lower[size_t(i)] = lowerOf(s, i);
            upper[size_t(i)] = upperOf(s, i);
            scale[size_t(i)] = 0.0;
            active[size_t(i)] = 0;
            if (isFree(s, i))
                freeList.push_back(i);
        }
    }
    // A free parameter is held while it sits on a bound and the gradient pushes it out.
    void gather() {
        moving.clear();
        for (int32_t i : freeList) {
            const bool held = (p[size_t(i)] <= lower[size_t(i)] && grad[size_t(i)] > 0.0) ||
                              (p[size_t(i)] >= upper[size_t(i)] && grad[size_t(i)] < 0.0);
            active[size_t(i)] = held;
            if (!held)
                moving.push_back(i);
        }
        const size_t m = moving.size();
        if (blocks) {
            for (size_t b = 0; b < m; ++b)
                g[b] = grad[size_t(moving[b])];
            clusterCurvature(frameCurv.view, n, peakStride, moving, clustered, order);
            permuted.resize(m);
            solved.resize(m);
            return;
        }
        for (size_t b = 0; b < m; ++b) {
            g[b] = grad[size_t(moving[b])];
            for (size_t a = 0; a < m; ++a)
                H[a + b * m] = curv[size_t(moving[a]) + size_t(moving[b]) * size_t(n)];
        }
    }

    void addScale() {
        for (int32_t i : freeList) {
            const double h = diagonal(i);
            if (h > scale[size_t(i)])
                scale[size_t(i)] = h;
        }
    }

    // The damped solve by clusters: (H + diag(damping)) s = -g in the clusters' order.
    bool clusteredStep(double* s) {
        const size_t m = moving.size();
        if (frameCurv.view.unlistedNotFinite)
            return false; // NaN or Inf reach entries the blocks do not hold
        for (size_t i = 0; i < m; ++i)
            permuted[i] = damping[size_t(order[i])];
        if (!factorClustered(clustered, permuted.data(), factor))
            return false;
        for (size_t i = 0; i < m; ++i)
            permuted[i] = -g[size_t(order[i])];
        solveClustered(factor, permuted.data(), solved.data());
        for (size_t i = 0; i < m; ++i) {
            if (!std::isfinite(solved[i]))
                return false;
            s[order[i]] = solved[i];
        }
        return true;
    }

    // (H + lambda * diag(max(scale, smallest))) * s = -g.
    bool dampedStep(double lambda, double* s) {
        const int32_t m = int32_t(moving.size());
        double largest = 0.0;
        for (int32_t a = 0; a < m; ++a)
            largest = std::max(largest, scale[size_t(moving[size_t(a)])]);
        const double smallest = std::max(largest * DBL_EPSILON, DBL_MIN);
        for (int32_t a = 0; a < m; ++a)
            damping[size_t(a)] = lambda * std::max(scale[size_t(moving[size_t(a)])], smallest);
        if (blocks)
            return clusteredStep(s);
        return dampedSolve(H.data(), m, damping.data(), g.data(), s, work.data());
    }

    // -(g' s + s' H s / 2): the decrease of ERR the quadratic model predicts for step s.
    double predicted(const double* s) {
        const size_t m = moving.size();
        double gs = 0.0;
        for (size_t a = 0; a < m; ++a)
            gs += g[a] * s[a];
        double sHs = 0.0;
        if (blocks) {
            // permuted and solved are the clustered solve's arrays, free between solves.
            for (size_t i = 0; i < m; ++i)
                permuted[i] = s[order[i]];
            multiplyClustered(clustered, permuted.data(), solved.data());
            for (size_t i = 0; i < m; ++i)
                sHs += permuted[i] * solved[i];
            return -(gs + 0.5 * sHs);
        }
        for (size_t b = 0; b < m; ++b) {
            double column = 0.0;
            for (size_t a = 0; a < m; ++a)
                column += H[a + b * m] * s[a];
            sHs += s[b] * column;
        }
        return -(gs + 0.5 * sHs);
    }

    // Block curvature: the spots of each cluster whose own Gauss-Newton step, the globals
    // and every other cluster held, predicts a decrease of ERR above limit.
    // Returns how many of the groups found are whole dense clusters (they come first).
    size_t stalledClusters(double limit, std::vector<std::vector<int32_t>>& found) {
        found.clear();
        const ClusteredMatrix& h = clustered;
        std::vector<double> gc, sc;
        for (int32_t c = 0; c < numClusters(h); ++c) {
            if (isSparseCluster(h, c))
                continue; // refitted by parts below: a window over it would be most of the frame
            const int32_t first = h.clusterStart[size_t(c)];
            const int32_t size = h.clusterStart[size_t(c) + 1] - first;
            gc.resize(size_t(size));
            sc.resize(size_t(size));
            for (int32_t a = 0; a < size; ++a)
                gc[size_t(a)] = g[size_t(order[size_t(h.numGlobal + first + a)])];
            double decrease = 0.0;
            if (!clusterStep(h, c, 1e-12, gc.data(), sc.data(), decrease))
                continue;
            if (!(decrease > limit))
                continue;
            std::vector<int32_t> spots;
            for (int32_t a = 0; a < size; ++a) {
                const int32_t k =
                    (moving[size_t(order[size_t(h.numGlobal + first + a)])] - 2) / peakStride;
                if (std::find(spots.begin(), spots.end(), k) == spots.end())
                    spots.push_back(k);
            }
            std::sort(spots.begin(), spots.end());
            found.push_back(spots);
        }
        const size_t denseGroups = found.size();
        if (gnSolved)
            stalledInSparseClusters(limit, found);
        return denseGroups;
    }

    // The largest entry of CURV's block between spots k and l (a listed pair) over their
    // moving parameters, against the geometric mean of the two spots' largest diagonal ones.
    double relativeCoupling(int64_t pair) const {
        const SparseCurvature& v = frameCurv.view;
        const int32_t k = v.pairSpots[2 * pair], l = v.pairSpots[2 * pair + 1];
        const int32_t bs = peakStride * peakStride;
        double largest = 0.0, dk = 0.0, dl = 0.0;
        for (int32_t a = 0; a < peakStride; ++a) {
            if (active[size_t(2 + k * peakStride + a)] ||
                !isFree(*settings, 2 + k * peakStride + a))
                continue;
            dk = std::max(dk, std::fabs(v.spotBlocks[k * bs + a + a * peakStride]));
            for (int32_t b = 0; b < peakStride; ++b)
                if (!active[size_t(2 + l * peakStride + b)] &&
                    isFree(*settings, 2 + l * peakStride + b))
                    largest =
                        std::max(largest, std::fabs(v.pairBlocks[pair * bs + a + b * peakStride]));
        }
        for (int32_t b = 0; b < peakStride; ++b)
            if (!active[size_t(2 + l * peakStride + b)] &&
                isFree(*settings, 2 + l * peakStride + b))
                dl = std::max(dl, std::fabs(v.spotBlocks[l * bs + b + b * peakStride]));
        return dk > 0.0 && dl > 0.0 ? largest / std::sqrt(dk * dl) : 0.0;
    }

    // The spots of the sparse clusters to refit (see strongCoupling), as groups of spots
    // appended to found, the groups whose shares add up to the most first. The shares come
    // from the Gauss-Newton step gnStep at p: -g_i s_i / 2 summed over a spot's parameters.
    void stalledInSparseClusters(double limit, std::vector<std::vector<int32_t>>& found) {
        const ClusteredMatrix& h = clustered;
        if (h.sparse.empty())
            return;
        const int32_t peakCount = (n - 2) / peakStride;
        std::vector<double> share(size_t(peakCount), 0.0);
        std::vector<uint8_t> inSparse(size_t(peakCount), 0);
        for (int32_t c = 0; c < numClusters(h); ++c) {
            if (!isSparseCluster(h, c))
                continue;
            for (int32_t i = h.clusterStart[size_t(c)]; i < h.clusterStart[size_t(c) + 1]; ++i) {
                const int32_t a = order[size_t(h.numGlobal + i)];
                const int32_t k = (moving[size_t(a)] - 2) / peakStride;
                inSparse[size_t(k)] = 1;
                share[size_t(k)] += -0.5 * g[size_t(a)] * gnStep[size_t(a)];
            }
        }
        std::vector<int32_t> parent(static_cast<size_t>(peakCount));
        for (int32_t k = 0; k < peakCount; ++k)
            parent[size_t(k)] = k;
        const auto root = [&](int32_t k) {
            while (parent[size_t(k)] != k)
                k = parent[size_t(k)] = parent[size_t(parent[size_t(k)])];
            return k;
        };
        // The spots whose share passes limit, and those that carry a tenth of the decrease
        // or more while it is still above what the frame's convergence test accepts.
        double total = 0.0;
        for (int32_t k = 0; k < peakCount; ++k)
            total += inSparse[size_t(k)] ? share[size_t(k)] : 0.0;
        const double perErr = likelihoodPerErr();
        const double accepted =
            std::max(perErr > 0.0 ? settings->functionTolerance / perErr : 0.0, resolution());
        const double least = std::max(0.1 * total, 0.25 * accepted);
        std::vector<uint8_t> chosen(size_t(peakCount), 0);
        for (int32_t k = 0; k < peakCount; ++k)
            chosen[size_t(k)] =
                inSparse[size_t(k)] && (share[size_t(k)] > limit || share[size_t(k)] > least);
        // A chosen spot brings its strongly coupled partners; groups sharing a spot join.
        std::vector<uint8_t> member(chosen);
        const SparseCurvature& v = frameCurv.view;
        for (int64_t pair = 0; pair < v.pairCount; ++pair) {
            const int32_t k = v.pairSpots[2 * pair], l = v.pairSpots[2 * pair + 1];
            if (!inSparse[size_t(k)] || !inSparse[size_t(l)] ||
                !(chosen[size_t(k)] || chosen[size_t(l)]) ||
                !(relativeCoupling(pair) > strongCoupling))
                continue;
            member[size_t(k)] = member[size_t(l)] = 1;
            parent[size_t(root(k))] = root(l);
        }
        std::map<int32_t, std::vector<int32_t>> groups; // by root, spots increasing
        for (int32_t k = 0; k < peakCount; ++k)
            if (member[size_t(k)])
                groups[root(k)].push_back(k);
        std::vector<std::pair<double, std::vector<int32_t>>> ranked;
        for (auto& group : groups) {
            double total = 0.0;
            for (int32_t k : group.second)
                total += chosen[size_t(k)] ? share[size_t(k)] : 0.0;
            ranked.emplace_back(total, std::move(group.second));
        }
        // Largest total first; equal totals by their first spot, so the choice is fixed.
        std::stable_sort(
            ranked.begin(), ranked.end(),
            [](const std::pair<double, std::vector<int32_t>>& x,
               const std::pair<double, std::vector<int32_t>>& y) { return x.first > y.first; });
        for (auto& group : ranked)
            found.push_back(std::move(group.second));
    }

    // The undamped Gauss-Newton step (lightly regularised where CURV is singular) and the
    // decrease it predicts; Inf when no factorisation succeeds.
    bool gaussNewton(double& decrease) {
        double lambda = 1e-12;
        bool solved = dampedStep(lambda, gnStep.data());
        while (!solved && lambda < 1.0) {
            lambda = lambda * 1e3;
            solved = dampedStep(lambda, gnStep.data());
        }
        decrease = solved ? predicted(gnStep.data()) : inf;
        gnSolved = solved;
        return solved;
    }

    // Log-likelihood units per unit of ERR: 1 for the Poisson measures (ERR is the negative
    // log-likelihood up to a constant); for "mse" 1 / (2 s2), s2 = ERR / dof the residual
    // variance, as the error bars take it; 0 where that is unknown (dof <= 0, ERR 0).
    double likelihoodPerErr() const {
        if (method != MSE)
            return 1.0;
        const double dof = numPoints - double(moving.size());
        return dof > 0.0 && err > 0.0 && std::isfinite(err) ? dof / (2.0 * err) : 0.0;
    }

    // The smallest change of ERR that rounding lets the loop see: a bound on the error of one
    // evaluation, from the size of the values it sums (8 units in the last place of each
    // point's terms). A predicted decrease below it cannot be checked by a trial.
    double resolution() const {
        const double unit = 8.0 * DBL_EPSILON;
        if (method == MSE) // r = v - m off by about 4 eps |v|: r^2 off by 8 eps |r v|
            return unit * (std::sqrt(std::fabs(err) * dataSize) + sumRounding * std::fabs(err)) +
                   unit * DBL_EPSILON * dataSize;
        return unit * (dataSize + sumRounding * std::fabs(err));
    }

    // Convergence is judged by the undamped Gauss-Newton step from p (a step made small by
    // heavy damping does not count, nor a failed factorisation), in units that do not depend
    // on the data's scale: the decrease it predicts in log-likelihood units (the Newton
    // decrement), or below what rounding lets ERR show; and its size against each moving
    // parameter's standard error, taken as 1/sqrt of the parameter's own curvature (its
    // error with the others held, never above the error bar: the test errs on the safe side).
    int32_t converged() {
        double decrease;
        const bool solved = gaussNewton(decrease);
        if (reachedFunctionTolerance(decrease))
            return exitFunctionTolerance;
        if (!solved)
            return notDone;
        const double perErr = likelihoodPerErr();
        if (!(perErr > 0.0))
            return notDone;
        const double tol = settings->stepTolerance;
        for (size_t a = 0; a < moving.size(); ++a) {
            // The parameter's own Newton step g_i / CURV(i, i) too, as for the decrease.
            const double s = gnStep[a], h = diagonal(moving[a]), slope = g[a];
            const double alone = slope == 0.0 ? 0.0 : h > 0.0 ? slope * slope / h : inf;
            if (!(std::max(s * s * h, alone) * perErr <= tol * tol))
                return notDone;
        }
        return exitStepTolerance;
    }

    // The decrease is also taken as at least what each moving parameter alone would give,
    // g_i^2 / (2 CURV(i, i)): never more than the whole step's in exact arithmetic, it keeps
    // the light regularisation of a curvature spanning hundreds of decades (an amplitude
    // of 1e300 beside its centre) from hiding the gradient of a parameter.
    bool reachedFunctionTolerance(double decrease) const {
        for (size_t a = 0; a < moving.size(); ++a) {
            const double h = diagonal(moving[a]), slope = g[a];
            if (slope != 0.0)
                decrease = std::max(decrease, h > 0.0 ? slope * slope / (2.0 * h) : inf);
        }
        const double perErr = likelihoodPerErr();
        return (perErr > 0.0 && decrease * perErr <= settings->functionTolerance) ||
               decrease <= resolution();
    }

    int32_t stalled() {
        double decrease;
        gaussNewton(decrease);
        return reachedFunctionTolerance(decrease) ? exitFunctionTolerance : exitNoDecrease;
    }
};

void printRow(const RegionSettings& settings, const char* line) {
    if (settings.printLine)
        settings.printLine(settings.printContext, line);
}

// A spot whose centre lies more than 2 * sqrt(width) (about 2.8 standard deviations of the
// spot) before the first or past the last grid index, in any fitted dimension, is off the
// data. Only spots with a free amplitude or centre count: one the caller held entirely is
// the caller's choice.
bool spotOffData(const RegionData& region, const RegionSettings& settings, const double* p) {
    if (region.fitDims == 0 || !(p[1] > 0.0))
        return false;
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    const double reach = 2.0 * std::sqrt(p[1]);
    for (int32_t k = 0; k < peakCount; ++k) {
        const int32_t b = 2 + k * stride;
        bool moved = false;
        for (int32_t j = 0; j < stride; ++j)
            moved = moved || isFree(settings, b + j);
        if (!moved)
            continue;
        for (int32_t d = 0; d < region.fitDims; ++d) {
            const double centre = std::floor(double(region.sizes[d]) / 2.0) + p[b + 1 + d];
            if (!(centre >= -reach && centre <= double(region.sizes[d] - 1) + reach))
                return true;
        }
    }
    return false;
}

// Whether p needs spotcost's own arithmetic to tell its validity: a path whose trials are
// not exact may see a model a few units in the last place above 0 where spotcost's is <= 0.
// With a positive offset and no negative amplitude every model value is at least the
// offset in any order of summation, so only other points are checked.
bool needsExactCheck(const RegionData& region, const ErrorPath& path, const double* p) {
    if (region.method == MSE || path.exactTrials())
        return false;
    if (!(p[0] > 0.0))
        return true;
    const int32_t stride = region.fitDims + 1;
    for (int32_t b = 2; b < region.numParams; b += stride)
        if (p[b] < 0.0)
            return true;
    return false;
}

// Whether p is valid by spotcost's exact arithmetic under a Poisson measure: "fidiv"'s
// ERR is finite exactly where every model value is finite and > 0 (m - log(m) * v is NaN
// for m < 0, NaN for m = 0 and v = 0, Inf for m = 0 and v > 0).
bool exactlyValid(const RegionData& region, const double* p, double* peakTable) {
    return std::isfinite(sweepError(region, FIDIV, p, peakTable));
}

// The kernels take a region's points in chunks of at most this many.
constexpr int64_t kernelChunk = int64_t(1) << 20;

// The size of the data's values as the rounding of ERR sees them (Loop::dataSize).
double dataSizeOf(const RegionData& region) {
    const SmallKernels& kernels = smallKernels();
    double sum = 0.0;
    for (int64_t i = 0; i < region.numPoints; i += kernelChunk) {
        const int32_t count = int32_t(std::min(region.numPoints - i, kernelChunk));
        sum += region.method == MSE ? kernels.dot(region.data + i, region.data + i, count)
                                    : kernels.sum(region.data + i, count);
    }
    if (region.method == MSE)
        return sum;
    if (region.method == FIDIV && sum > 0.0) // m - v log(m): the logarithms' size too
        sum *= 1.0 + std::fabs(std::log(sum / double(region.numPoints)));
    return 2.0 * sum;
}

// The model's derivatives at one grid point over the moving parameters (moving[a] indexes p).
void modelGradientAt(const RegionData& region, const double* p, const int32_t point[3],
                     const std::vector<int32_t>& moving, std::vector<double>& full,
                     double* out) {
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    const double width = p[1];
    std::fill(full.begin(), full.end(), 0.0);
    full[0] = 1.0;
    for (int32_t k = 0; k < peakCount; ++k) {
        const int32_t b = 2 + k * stride;
        double squared = 0.0;
        for (int32_t d = 0; d < region.fitDims; ++d) {
            const double diff =
                double(point[d]) - (std::floor(double(region.sizes[d]) / 2.0) + p[b + 1 + d]);
            squared += diff * diff;
        }
        const double e = std::exp(-squared / width);
        full[size_t(b)] = e;
        full[1] += p[b] * e * squared / (width * width);
        for (int32_t d = 0; d < region.fitDims; ++d) {
            const double diff =
                double(point[d]) - (std::floor(double(region.sizes[d]) / 2.0) + p[b + 1 + d]);
            full[size_t(b + 1 + d)] = p[b] * e * 2.0 * diff / width;
        }
    }
    for (size_t a = 0; a < moving.size(); ++a)
        out[a] = full[size_t(moving[a])];
}

// The model at every point of the region (background included), as spotcost computes it;
// peakTable takes spotcost's peak records (absolute centres).
std::vector<double> modelAt(const RegionData& region, const double* p, double* peakTable) {
    std::vector<double> model(static_cast<size_t>(region.numPoints));
    const int32_t stride = region.fitDims + 1;
    const int32_t peakCount = (region.numParams - 2) / stride;
    for (int32_t k = 0; k < peakCount; ++k) {
        const int32_t b = k * stride;
        peakTable[b] = p[2 + b];
        for (int32_t d = 0; d < region.fitDims; ++d)
            peakTable[b + 1 + d] = std::floor(double(region.sizes[d]) / 2.0) + p[2 + b + 1 + d];
    }
    SweepInput in{region.data, region.sizes, peakTable, stride, peakCount, p,
                  region.numParams};
    in.background = region.background;
    sweepMse(in, SweepOutput{model.data(), nullptr, nullptr, nullptr, {nullptr, nullptr, false}});
    return model;
}

// The model at p: the path's own where it keeps one (the small-region path, at most 4096
// points), else spotcost's, held here.
struct ModelAtP {
    std::vector<double> swept;
    const double* values;
    bool fromPath;
    ModelAtP(const RegionData& region, const double* p, double* peakTable, ErrorPath& path)
        : values(path.modelValues(p)), fromPath(values != nullptr) {
        if (!fromPath) {
            swept = modelAt(region, p, peakTable);
            values = swept.data();
        }
    }
};

// P(deviance or more) under the model at p: the law of the deviance from each point's
// exact moments at its model value (devianceTail), the model ModelAtP's. The
// moments are read at the fitted model, which follows the data: the sum of the means falls
// short by about sum E''(m_i) Var(m_i) / 2 on average, and is raised by it; Var(m_i) the
// fitted model's variance at point i (its leverage), from the covariance when it is dense
// (cov over the moving parameters; null for block curvature and large regions, which go
// without the correction). It matters at a few counts a point, where E'' is -2/m: about
// one unit for a free offset at 0.1 photons.
double devianceTailAt(const RegionData& region, const double* p, double* peakTable,
                      double deviance, double numMoving, const std::vector<int32_t>& moving,
                      const double* cov, ErrorPath& path) {
    // The path's own model where it keeps one, and the shortfall from its derivatives:
    // sum_i w_i J_i' cov J_i = sum_ab cov_ab (sum_i w_i J_i J_i')_ab, w_i the points'
    // shortfall weights; else spotcost's model and each point's derivatives one by one.
    const ModelAtP at(region, p, peakTable, path);
    const double* model = at.values;
    const int64_t N = region.numPoints;
    const size_t numMovingParams = moving.size();
    if (at.fromPath) {
        std::vector<double> weights(static_cast<size_t>(N));
        double sums[3];
        devianceMomentSums(model, int32_t(N), sums, weights.data());
        const size_t n = size_t(region.numParams);
        std::vector<double> weighted(cov ? n * n : 0);
        if (cov && path.weightedCurvature(p, weights.data(), weighted.data())) {
            double shortfall = 0.0;
            for (size_t b = 0; b < numMovingParams; ++b)
                for (size_t a = 0; a < numMovingParams; ++a)
                    shortfall += cov[a + b * numMovingParams] *
                                 weighted[size_t(moving[a]) + size_t(moving[b]) * n];
            // Not finite where cov holds an undetermined parameter's Inf or NaN: left out.
            if (std::isfinite(shortfall))
                sums[0] -= shortfall;
        }
        return devianceTail(deviance, sums, numMoving);
    }
    // The sums of the points' moments (scalars: kept in registers through the loop).
    double mean = 0.0, spread = 0.0, skew = 0.0;
    std::vector<double> full(static_cast<size_t>(region.numParams)), slope(numMovingParams);
    int32_t point[3] = {0, 0, 0};
    for (int64_t i = 0; i < N; ++i) {
        const double m = model[size_t(i)];
        double moments[4];
        devianceMoments(m, moments);
        mean += moments[0];
        spread += moments[1];
        skew += moments[2];
        if (cov && m > 0.0 && std::fabs(moments[3] / m) > 1e-2) {
            const double curvature = moments[3] / (m * m);
            modelGradientAt(region, p, point, moving, full, slope.data());
            double variance = 0.0;
            for (size_t b = 0; b < numMovingParams; ++b)
                for (size_t a = 0; a < numMovingParams; ++a)
                    variance += slope[a] * cov[a + b * numMovingParams] * slope[b];
            const double shortfall = 0.5 * curvature * variance;
            if (std::isfinite(shortfall)) // a model of 1e-300 somewhere: left out
                mean -= shortfall;
        }
        if (++point[0] == region.sizes[0]) {
            point[0] = 0;
            if (++point[1] == region.sizes[1]) {
                point[1] = 0;
                ++point[2];
            }
        }
    }
    const double sums[3] = {mean, spread, skew};
    return devianceTail(deviance, sums, numMoving);
}

// Regions with more than this many values of numPoints x moving^2 keep the "mse" error
// bars of one noise variance, and their p-values go without the means' shortfall (the
// sums of J_i' cov J_i over the points would outweigh the fit).
const double largestSandwich = 5e7;

// "mse": the covariance that holds where the noise variance follows the intensity, as on
// a camera (photon noise m times a gain, plus read noise): the sandwich
// inv(J'J) (sum v_i J_i J_i') inv(J'J), J the model's derivatives over the moving
// parameters, inv(J'J) = 2 inv(CURV) (the pseudo-inverse of covariance()), and v_i the
// noise variance at point i as the affine law a + b m_i fitted to the squared residuals
// (b >= 0, a >= 0; constant noise gives b = 0 and the usual s2 inv(CURV / 2)). Each
// point's own squared residual in place of v_i would hold too, but its error bars scatter
// (a few pixels carry a spot's position). Written over cov's entries between determined
// parameters; the others (Inf and NaN) are left as cov holds them.
void sandwichCovariance(const RegionData& region, const double* p, double* peakTable,
                        const std::vector<int32_t>& moving, const double* H,
                        double* cov, ErrorPath& path) {
    const size_t m = moving.size();
    std::vector<double> bread(m * m);
    covariance(H, int32_t(m), 2.0, bread.data());
    std::vector<size_t> known;
    for (size_t a = 0; a < m; ++a)
        if (std::isfinite(bread[a + a * m]))
            known.push_back(a);
    const size_t k = known.size();
    // The path's own model and derivatives where it keeps them (every point at once below),
    // else spotcost's model and each point's derivatives one by one.
    const ModelAtP at(region, p, peakTable, path);
    const double* model = at.values;
    const double* J = at.fromPath ? path.modelDerivatives(p) : nullptr;
    const int64_t N = region.numPoints;
    // The affine law of the squared residuals in the model, each residual's square over
    // 1 - h_i (h_i = J_i' inv(J'J) J_i, its leverage: the fit takes that share of the
    // point's variance off its residual, most at a spot's pixels); least squares, then the
    // nearest law with both coefficients >= 0.
    std::vector<double> full(static_cast<size_t>(region.numParams)), slope(m), meat(k * k, 0.0);
    double s1 = 0.0, s2 = 0.0, t0 = 0.0, t1 = 0.0;
    const double s0 = double(region.numPoints);
    int32_t point[3] = {0, 0, 0};
    // With the path's derivatives (at most 4096 points), every point at once.
    const SmallKernels& kernels = smallKernels();
    const int32_t count = int32_t(J ? N : 0);
    const size_t points = static_cast<size_t>(count);
    std::vector<double> squares(points), weighted(points);
    const double* rows[32];
    if (J) {
        std::vector<double> knownBread(k * k);
        for (size_t b = 0; b < k; ++b) {
            rows[b] = J + int64_t(moving[known[b]]) * N;
            for (size_t a = 0; a < k; ++a)
                knownBread[a + b * k] = bread[known[a] + known[b] * m];
        }
        kernels.quadraticForms(rows, int32_t(k), knownBread.data(), count, squares.data());
        for (int32_t i = 0; i < count; ++i) {
            const double leverage = squares[size_t(i)], r = region.data[i] - model[i];
            squares[size_t(i)] = leverage < 1.0 ? r * r / (1.0 - leverage) : r * r;
        }
        s1 = kernels.sum(model, count);
        s2 = kernels.dot(model, model, count);
        t0 = kernels.sum(squares.data(), count);
        t1 = kernels.dot(model, squares.data(), count);
    }
    for (int64_t i = 0; i < (J ? 0 : region.numPoints); ++i) {
        const double mi = model[size_t(i)], r = region.data[i] - mi;
        modelGradientAt(region, p, point, moving, full, slope.data());
        double leverage = 0.0;
        for (size_t b = 0; b < k; ++b)
            for (size_t a = 0; a < k; ++a)
                leverage += slope[known[a]] * bread[known[a] + known[b] * m] * slope[known[b]];
        const double squared = leverage < 1.0 ? r * r / (1.0 - leverage) : r * r;
        s1 += mi;
        s2 += mi * mi;
        t0 += squared;
        t1 += mi * squared;
        if (++point[0] == region.sizes[0]) {
            point[0] = 0;
            if (++point[1] == region.sizes[1]) {
                point[1] = 0;
                ++point[2];
            }
        }
    }
    const double det = s0 * s2 - s1 * s1;
    double base = det > 0.0 ? (s2 * t0 - s1 * t1) / det : t0 / s0;
    double rise = det > 0.0 ? (s0 * t1 - s1 * t0) / det : 0.0;
    if (!(rise >= 0.0)) {
        rise = 0.0;
        base = t0 / s0;
    } else if (!(base >= 0.0)) {
        base = 0.0;
        rise = s2 > 0.0 ? t1 / s2 : 0.0;
    }
    point[0] = point[1] = point[2] = 0;
    if (J)
        for (size_t b = 0; b < k; ++b) {
            for (int32_t i = 0; i < count; ++i)
                weighted[size_t(i)] = std::max(base + rise * model[i], 0.0) * rows[b][i];
            for (size_t a = 0; a <= b; ++a)
                meat[a + b * k] = meat[b + a * k] = kernels.dot(rows[a], weighted.data(), count);
        }
    for (int64_t i = 0; i < (J ? 0 : region.numPoints); ++i) {
        const double variance = std::max(base + rise * model[size_t(i)], 0.0);
        modelGradientAt(region, p, point, moving, full, slope.data());
        for (size_t b = 0; b < k; ++b)
            for (size_t a = 0; a < k; ++a)
                meat[a + b * k] += variance * slope[known[a]] * slope[known[b]];
        if (++point[0] == region.sizes[0]) {
            point[0] = 0;
            if (++point[1] == region.sizes[1]) {
                point[1] = 0;
                ++point[2];
            }
        }
    }
    std::vector<double> half(k * k, 0.0); // bread * meat over the determined parameters
    for (size_t b = 0; b < k; ++b)
        for (size_t c = 0; c < k; ++c)
            for (size_t a = 0; a < k; ++a)
                half[a + b * k] += bread[known[a] + known[c] * m] * meat[c + b * k];
    for (size_t b = 0; b < k; ++b)
        for (size_t a = 0; a < k; ++a) {
            double sum = 0.0;
            for (size_t c = 0; c < k; ++c)
                sum += half[a + c * k] * bread[known[c] + known[b] * m];
            cov[known[a] + known[b] * m] = sum;
        }
}

// cov holds an m x m matrix over the clusters' order (its index i is moving parameter
// order[i]); rewritten in place as the numFree x numFree matrix over the free parameters,
// moving parameter a at place[a] (increasing) and zeros in the rows and columns of the free
// parameters not moving. A frame's covariance can take gigabytes: this moves its values
// with scratch of m doubles, never a second copy.
void placeCovariance(double* cov, int32_t m, const std::vector<int32_t>& order, int32_t numFree,
                     const std::vector<int32_t>& place) {
    const size_t sm = size_t(m);
    std::vector<double> buffer(sm);
    // Rows: within each column, entry i goes to row order[i].
    for (size_t j = 0; j < sm; ++j) {
        double* column = cov + j * sm;
        std::copy(column, column + sm, buffer.begin());
        for (size_t i = 0; i < sm; ++i)
            column[order[i]] = buffer[i];
    }
    // Columns: column j goes to column order[j], one cycle of the permutation at a time.
    std::vector<char> done(sm, 0);
    for (size_t first = 0; first < sm; ++first) {
        if (done[first])
            continue;
        std::copy(cov + first * sm, cov + (first + 1) * sm, buffer.begin());
        size_t j = first;
        do {
            const size_t target = size_t(order[j]);
            std::swap_ranges(buffer.begin(), buffer.end(), cov + target * sm);
            done[target] = 1;
            j = target;
        } while (j != first);
    }
    if (numFree == m)
        return; // place is the identity
    // The m x m block spread to its places, from the last entry back: each entry moves to
    // an index at or past its own, and past every entry still to move.
    const size_t sf = size_t(numFree);
    for (size_t b = sm; b-- > 0;)
        for (size_t a = sm; a-- > 0;)
            cov[size_t(place[a]) + size_t(place[b]) * sf] = cov[a + b * sm];
    std::vector<char> moving(sf, 0);
    for (size_t a = 0; a < sm; ++a)
        moving[size_t(place[a])] = 1;
    for (size_t f = 0; f < sf; ++f)
        if (!moving[f])
            for (size_t g = 0; g < sf; ++g)
                cov[f + g * sf] = cov[g + f * sf] = 0.0;
}

int32_t countFree(const RegionData& region, const RegionSettings& settings) {
    int32_t count = 0;
    for (int32_t i = 0; i < region.numParams; ++i)
        count += isFree(settings, i);
    return count;
}

} // namespace

void clampStart(const RegionData& region, const RegionSettings& settings, const double* start,
                double* p) {
    for (int32_t i = 0; i < region.numParams; ++i) {
        double v = start[i];
        if (isFree(settings, i)) {
            v = std::max(v, lowerOf(settings, i));
            v = std::min(v, upperOf(settings, i));
        }
        p[i] = v;
    }
}

bool usesBlockCurvature(const RegionData& shape) {
    return !smallPathFits(shape.sizes, shape.numParams) && shape.fitDims > 0 &&
           shape.numParams > blockCurvatureFrom;
}

ErrorPath* newErrorPath(const RegionData& region) {
    return smallPathFits(region.sizes, region.numParams) ? newSmallPath(region)
                                                         : newFramePath(region);
}

int32_t checkRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                    ErrorPath& path, double* p) {
    int32_t faults = 0;
    for (int64_t i = 0; i < region.numPoints; i += kernelChunk)
        faults |= smallKernels().dataFaults(
            region.data + i, int32_t(std::min(region.numPoints - i, kernelChunk)));
    if (faults & 1)
        return exitDataNotFinite;
    if (region.method != MSE && (faults & 2))
        return exitDataNegative;
    clampStart(region, settings, start, p);
    for (int32_t i = 0; i < region.numParams; ++i)
        if (!std::isfinite(p[i]))
            return exitStartInvalid;
    if (!(p[1] > 0.0))
        return exitStartInvalid;
    bool valid = false;
    path.trial(p, valid);
    if (valid && needsExactCheck(region, path, p)) {
        std::vector<double> peakTable(size_t(std::max(region.numParams - 2, 1)));
        valid = exactlyValid(region, p, peakTable.data());
    }
    return valid ? 0 : exitStartInvalid;
}

void faultRegion(const RegionData& region, const RegionSettings& settings, const double* start,
                 int32_t fault, const RegionSlots& slots) {
    const int32_t n = region.numParams;
    const int32_t numFree = countFree(region, settings);
    if (slots.params)
        std::copy(start, start + n, slots.params);
    if (slots.stderrs)
        for (int32_t i = 0; i < n; ++i)
            slots.stderrs[i] = isFree(settings, i) ? notANumber : 0.0;
    if (slots.cov)
        std::fill(slots.cov, slots.cov + int64_t(numFree) * numFree, notANumber);
    if (slots.iterations)
        *slots.iterations = 0;
    if (slots.evaluations)
        *slots.evaluations = 0;
    if (slots.exitflag)
        *slots.exitflag = fault;
    if (slots.err)
        *slots.err = notANumber;
    if (slots.deviance)
        *slots.deviance = notANumber;
    if (slots.dof)
        *slots.dof = double(region.numPoints) - double(numFree);
    if (slots.pValue)
        *slots.pValue = notANumber;
    if (slots.residualVariance)
        *slots.residualVariance = notANumber;
}

struct FitScratch {
    std::unique_ptr<ErrorPath> path;
    Loop loop;
    std::vector<double> peakTable, movingCov;
    std::vector<int32_t> place;
    explicit FitScratch(const RegionData& shape)
        : path(newErrorPath(shape)), loop(shape),
          peakTable(size_t(std::max(shape.numParams - 2, 1))), place(size_t(shape.numParams)) {}
};

FitScratch* newFitScratch(const RegionData& shape) {
    return new FitScratch(shape);
}
void deleteFitScratch(FitScratch* scratch) {
    delete scratch;
}
ErrorPath& scratchPath(FitScratch& scratch, const RegionData& region) {
    scratch.path->retarget(region.data, region.background);
    return *scratch.path;
}
double* scratchParams(FitScratch& scratch) {
    return scratch.loop.p.data();
}

void fitRegion(const RegionData& region, const RegionSettings& settings, const double* start,
               FitScratch& scratch, const RegionSlots& slots) {
    // The dense curvature and its factors take numParams^2 values several times over; past
    // 2^27 values (1 GB) each, the fit is refused as out of memory rather than let the
    // system thrash or end the process.
    if (!usesBlockCurvature(region) &&
        int64_t(region.numParams) * region.numParams > (int64_t(1) << 27))
        throw std::bad_alloc();
    Loop& loop = scratch.loop;
    loop.reset(settings);
    const int32_t n = region.numParams;
    clampStart(region, settings, start, loop.p.data());
    loop.method = region.method;
    loop.numPoints = double(region.numPoints);
    loop.dataSize = dataSizeOf(region);
    ErrorPath* path = scratch.path.get();
    loop.sumRounding = path->exactTrials() ? std::sqrt(double(region.numPoints)) : 1.0;
    bool valid = false;
    loop.err = path->trial(loop.p.data(), valid);
    int32_t evaluations = 1;
    int32_t iterations = 0;
    loop.derive(*path);
    loop.addScale();
    loop.gather();
    double lambda = 1e-3;
    double growth = 2.0;
    int32_t exitflag = loop.converged();
    char line[160];
    const bool show = settings.printLine != nullptr;
    if (show) {
        std::snprintf(line, sizeof line, "%10s %12s %20s %12s %10s", "iteration", "evaluations",
                      "error", "rel. change", "damping");
        printRow(settings, line);
        std::snprintf(line, sizeof line, "%10d %12d %20.12g %12s %10.3g", iterations, evaluations,
                      loop.err, "", lambda);
        printRow(settings, line);
    }

    // An accepted trial (in loop.trial) becomes P: the derivatives there, the row shown;
    // returns the relative change of ERR.
    const auto accept = [&](double trialErr) {
        const double relChange =
            (loop.err - trialErr) / std::max(std::fabs(loop.err), std::fabs(trialErr));
        loop.p.swap(loop.trial);
        loop.err = trialErr;
        ++iterations;
        loop.derive(*path);
        ++evaluations;
        loop.addScale();
        loop.gather();
        if (show) {
            std::snprintf(line, sizeof line, "%10d %12d %20.12g %12.3g %10.3g", iterations,
                          evaluations, loop.err, relChange, lambda);
            printRow(settings, line);
        }
        return relChange;
    };
    int32_t refinements = 0;
    std::vector<std::vector<int32_t>> stalled;

    double* step = loop.step.data();
    while (exitflag == notDone) {
        if (settings.interrupted && settings.interrupted(settings.interruptContext))
            throw FitInterrupted();
        if (iterations >= settings.maxIterations) {
            exitflag = exitIterationLimit;
            break;
        }
        const size_t m = loop.moving.size();
        const bool solved = loop.dampedStep(lambda, step);
        loop.trial = loop.p;
        bool clamped = false;
        bool same = true;
        if (solved)
            for (size_t a = 0; a < m; ++a) {
                const size_t i = size_t(loop.moving[a]);
                double v = loop.p[i] + step[a];
                if (v < loop.lower[i] || v > loop.upper[i]) {
                    v = std::min(std::max(v, loop.lower[i]), loop.upper[i]);
                    clamped = true;
                }
                loop.trial[i] = v;
                same = same && v == loop.p[i];
            }
        if (solved && same) {
            exitflag = loop.stalled(); // no representable step left
            break;
        }
        bool accepted = false;
        double trialErr = 0.0;
        bool finite = solved;
        for (size_t a = 0; a < m && finite; ++a)
            finite = std::isfinite(loop.trial[size_t(loop.moving[a])]);
        if (finite && loop.trial[1] > 0.0) {
            trialErr = path->trial(loop.trial.data(), valid);
            ++evaluations;
            if (valid && needsExactCheck(region, *path, loop.trial.data()))
                valid = exactlyValid(region, loop.trial.data(), scratch.peakTable.data());
            accepted = valid && trialErr < loop.err;
        }
        if (!accepted) {
            lambda = lambda * growth;
            growth = 2.0 * growth;
            if (lambda > 1e20)
                exitflag = loop.stalled();
            continue;
        }
        const double* taken = step;
        if (clamped) {
            for (size_t a = 0; a < m; ++a)
                loop.taken[a] = loop.trial[size_t(loop.moving[a])] - loop.p[size_t(loop.moving[a])];
            taken = loop.taken.data();
        }
        const double predicted = loop.predicted(taken);
        const double ratio = (loop.err - trialErr) / predicted;
        const double r = 2.0 * ratio - 1.0;
        lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - r * r * r), 1e-12);
        growth = 2.0;
        const double relChange = accept(trialErr);
        exitflag = loop.converged();
        // Once the frame as a whole has settled, the clusters of spots that still predict
        // a decrease are refitted on windows around them (a flat valley of two spots a pixel
        // apart crawls there, at a window's cost), and the frame takes their values as a
        // step when its ERR falls.
        if (exitflag == notDone && loop.blocks && relChange < refineBelow &&
            refinements < (loop.clustered.sparse.empty() ? maxRefinements : maxSparseRefinements) &&
            iterations < settings.maxIterations) {
            ++refinements;
            loop.trial = loop.p;
            bool moved = false;
            try {
                const size_t denseGroups = loop.stalledClusters(
                    0.25 * settings.functionTolerance * std::fabs(loop.err), stalled);
                for (size_t c = 0; c < stalled.size() && c < maxRefitted; ++c)
                    moved = refitWindow(region, settings, stalled[c], loop.trial.data(),
                                        c >= denseGroups) ||
                            moved;
            } catch (const std::bad_alloc&) {
                moved = false; // the frame's own steps go on without the windows
            }
            if (moved) {
                const double refinedErr = path->trial(loop.trial.data(), valid);
                ++evaluations;
                if (valid && refinedErr < loop.err) {
                    accept(refinedErr);
                    exitflag = loop.converged();
                }
            }
        }
    }

    // The results: spotcost's exact ERR, error bars over the moving parameters.
    double* peakTable = scratch.peakTable.data();
    // The accepted trial's ERR where the path's trials are exact, else a sweep.
    // Where allowed, from the path's model when its likely distance from spotcost's ERR is
    // below 1e-13 of it (not where ERR is what rounding leaves of far larger terms, as on a
    // model that matches the data to its last bits, or near overflow), else from the sweep.
    const bool fromModel = settings.modelError && path->modelValues(loop.p.data()) != nullptr;
    const auto errorUnder = [&](int32_t method) {
        if (fromModel) {
            double bound = 0.0;
            const double fast = path->errorOfModel(loop.p.data(), method, bound);
            if (std::fabs(fast) <= 1e300 && bound <= 1e-13 * std::fabs(fast))
                return fast;
        }
        return sweepError(region, method, loop.p.data(), peakTable);
    };
    const double err = path->exactTrials() ? loop.err : errorUnder(region.method);
    // Every accepted point was valid; should spotcost's own ERR still not be finite there
    // (overflow within its last bits), the fit is not called converged.
    if (exitflag > 0 && !std::isfinite(err))
        exitflag = exitNoDecrease;
    if (spotOffData(region, settings, loop.p.data()))
        exitflag = exitSpotOffData;
    const int32_t m = int32_t(loop.moving.size());
    const double numPoints = double(region.numPoints);
    const double dof = numPoints - double(m);
    double factor = 1.0; // Poisson: the inverse Fisher information
    if (region.method == MSE)
        factor = numPoints > double(m) ? 2.0 * err / dof : notANumber; // s2 * inv(CURV / 2)
    std::vector<double>& movingCov = scratch.movingCov;
    std::vector<double> movingVariance(static_cast<size_t>(m));
    if (loop.blocks) {
        // The clusters' order back to the moving parameters' order. The whole covariance,
        // only when the caller asked for it, goes straight into the caller's slot (numFree^2
        // >= m^2 values) in the clusters' order, and is put in place there below.
        std::vector<double> variance(static_cast<size_t>(m));
        if (loop.frameCurv.view.unlistedNotFinite ||
            !clusteredCovariance(loop.clustered, factor, variance.data(), slots.cov)) {
            std::fill(variance.begin(), variance.end(), notANumber);
            if (slots.cov)
                std::fill(slots.cov, slots.cov + int64_t(m) * m, notANumber);
        }
        for (int32_t i = 0; i < m; ++i)
            movingVariance[size_t(loop.order[size_t(i)])] = variance[size_t(i)];
    } else {
        movingCov.resize(size_t(m) * size_t(m));
        covariance(loop.H.data(), m, factor, movingCov.data());
        if (region.method == MSE && dof > 0.0 &&
            numPoints * double(m) * double(m) <= largestSandwich)
            sandwichCovariance(region, loop.p.data(), peakTable, loop.moving, loop.H.data(),
                               movingCov.data(), *path);
        for (int32_t a = 0; a < m; ++a)
            movingVariance[size_t(a)] = movingCov[size_t(a) + size_t(a) * size_t(m)];
    }

    const int32_t numFree = int32_t(loop.freeList.size());
    if (slots.params)
        std::copy(loop.p.begin(), loop.p.end(), slots.params);
    if (slots.stderrs || slots.cov) {
        // Where each moving parameter sits among the free ones.
        std::vector<int32_t>& place = scratch.place;
        for (int32_t a = 0, f = 0; a < m; ++a) {
            while (loop.freeList[size_t(f)] != loop.moving[size_t(a)])
                ++f;
            place[size_t(a)] = f;
        }
        if (slots.cov && loop.blocks) {
            placeCovariance(slots.cov, m, loop.order, numFree, place);
        } else if (slots.cov) {
            std::fill(slots.cov, slots.cov + int64_t(numFree) * numFree, 0.0);
            for (int32_t b = 0; b < m; ++b)
                for (int32_t a = 0; a < m; ++a)
                    slots.cov[place[size_t(a)] + int64_t(place[size_t(b)]) * numFree] =
                        movingCov[size_t(a) + size_t(b) * size_t(m)];
        }
        if (slots.stderrs) {
            std::fill(slots.stderrs, slots.stderrs + n, 0.0);
            for (int32_t a = 0; a < m; ++a)
                slots.stderrs[loop.moving[size_t(a)]] = std::sqrt(movingVariance[size_t(a)]);
        }
    }
    if (slots.iterations)
        *slots.iterations = iterations;
    if (slots.evaluations)
        *slots.evaluations = evaluations;
    if (slots.exitflag)
        *slots.exitflag = exitflag;
    if (slots.err)
        *slots.err = err;
    double deviance = notANumber;
    if (region.method == IDIV)
        deviance = 2.0 * err;
    else if (region.method == FIDIV)
        deviance = 2.0 * errorUnder(IDIV);
    if (slots.deviance)
        *slots.deviance = deviance;
    if (slots.dof)
        *slots.dof = dof;
    if (slots.pValue)
        *slots.pValue = region.method != MSE && dof > 0.0
                            ? devianceTailAt(region, loop.p.data(), peakTable, deviance, double(m),
                                             loop.moving,
                                             loop.blocks || numPoints * double(m) * double(m) >
                                                                largestSandwich
                                                 ? nullptr
                                                 : movingCov.data(),
                                             *path)
                            : notANumber;
    if (slots.residualVariance)
        *slots.residualVariance = region.method == MSE && dof > 0.0 ? err / dof : notANumber;
}
