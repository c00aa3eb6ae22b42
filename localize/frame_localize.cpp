#include "frame_localize.h"

#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

namespace {

constexpr int32_t maxSpotsPerRegion = 5; // fitted in a region: its own and the nearest others
constexpr int32_t maxHeldPerRegion = 16;  // held at their own fits in a region's model
constexpr int32_t maxResidualRounds = 3;
constexpr double minSpotWidth = 0.25; // a fitted width below: sigma < 0.35 px, not a spot
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A spot as the fits start from it: zero-based position in the frame and amplitude.
struct Spot {
    double position[3];
    double amplitude;
};

// A region to fit: its box lies around centre; its own spot (when the call has them)
// starts at spot; pool entry exclude (-1: none) stays out of it.
struct Box {
    double centre[3];
    Spot spot;
    int64_t exclude;
};

struct RegionFits {
    std::vector<double> err;
    std::vector<double> dof; // points less free parameters
    std::vector<uint8_t> valid;
    std::vector<Spot> main;       // each region's own spot as fitted
    std::vector<double> nearest;  // from the own spot to the nearest other one, as fitted
    std::vector<uint8_t> held;    // whether the region's model held other spots
    std::vector<Localization> result;
};

struct Frame {
    const FrameGeometry& geometry;
    const LocalizeOptions& options;
    const double* photons;
    const double* readVariance; // the fits' known background (Poisson, read noise); or null
    int64_t frame;
    double background; // where the fits start their offset
};

// Zeroed blocks for the detection, from the pool's spares when one of the size is there.
void* poolAllocate(void* context, size_t bytes) {
    BlockPool& pool = *static_cast<BlockPool*>(context);
    void* block = nullptr;
    for (size_t i = 0; i < pool.spare.size() && !block; ++i)
        if (pool.spare[i].second == bytes) {
            block = pool.spare[i].first;
            pool.spare[i] = pool.spare.back();
            pool.spare.pop_back();
            std::memset(block, 0, bytes);
        }
    if (!block)
        block = std::calloc(bytes, 1);
    if (!block)
        return nullptr;
    try {
        pool.live.emplace_back(block, bytes);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void poolRelease(void* context, void* block) {
    BlockPool& pool = *static_cast<BlockPool*>(context);
    for (size_t i = 0; i < pool.live.size(); ++i)
        if (pool.live[i].first == block) {
            const std::pair<void*, size_t> taken = pool.live[i];
            pool.live[i] = pool.live.back();
            pool.live.pop_back();
            // The detection takes a handful of blocks a frame, of sizes that repeat.
            if (pool.spare.size() < 16 && pool.spare.size() < pool.spare.capacity()) {
                pool.spare.push_back(taken);
                return;
            }
            if (pool.spare.size() < 16) {
                try {
                    pool.spare.reserve(16);
                    pool.spare.push_back(taken);
                    return;
                } catch (...) {
                }
            }
            std::free(block);
            return;
        }
}

// Candidates of a frame: zero-based positions and amplitudes, brightest first. Returns the
// detection's status: detectOk, or detectOutOfMemory, or detectDataNotFinite for data that
// are not finite (a residual less fitted spots of absurd amplitude).
int32_t detect(const FrameGeometry& g, const LocalizeOptions& options, const double* data,
            const double* variance, std::vector<Spot>& found, double& background,
            BlockPool& pool) {
    DetectProblem problem{};
    problem.data = data;
    problem.dataType = valueDouble;
    problem.dims = g.dims;
    for (int d = 0; d < 3; ++d)
        problem.frameSizes[d] = g.frameSizes[d];
    problem.numFrames = 1;
    problem.width = options.width;
    problem.threshold = options.threshold;
    problem.minDistance = options.minDistance;
    problem.maxSpots = -1;
    problem.variance = variance;
    problem.varianceType = valueDouble;
    problem.varianceScalar = false;
    double scatter = 0.0;
    DetectResults results{};
    results.background = &background;
    results.scatter = &scatter;
    const DetectMemory memory{poolAllocate, poolRelease, &pool};
    const int32_t status = detectSpots(problem, memory, results);
    if (status != detectOk)
        return status;
    found.clear();
    try {
        found.reserve(size_t(results.count));
    } catch (...) {
        poolRelease(&pool, results.spots);
        throw;
    }
    for (int64_t i = 0; i < results.count; ++i) {
        // Counts beyond single precision (the detection filters in it) can leave a
        // candidate without a finite centre: no spot to fit there.
        bool finite = std::isfinite(results.spots[i].amplitude);
        for (int d = 0; d < g.dims; ++d)
            finite = finite && std::isfinite(results.spots[i].centre[d]);
        if (!finite)
            continue;
        Spot s{};
        // 1-based pixel positions and back, as spotfind reports them
        for (int d = 0; d < g.dims; ++d)
            s.position[d] = (results.spots[i].centre[d] + 1.0) - 1.0;
        s.amplitude = results.spots[i].amplitude;
        found.push_back(s);
    }
    poolRelease(&pool, results.spots);
    return detectOk;
}

// A region's first point along each dimension: around centre, moved inward at the edges.
void regionStart(const FrameGeometry& g, const double* centre, int64_t* start) {
    for (int d = 0; d < g.dims; ++d) {
        const int64_t s = int64_t(std::round(centre[d])) - g.radius;
        start[d] = std::max<int64_t>(0, std::min(s, g.frameSizes[d] - g.regionSizes[d]));
    }
}

bool pixelInRegion(const FrameGeometry& g, const double* position, const int64_t* start) {
    for (int d = 0; d < g.dims; ++d) {
        const double pixel = std::round(position[d]);
        if (!(pixel >= double(start[d]) && pixel < double(start[d] + g.regionSizes[d])))
            return false;
    }
    return true;
}

// Pool spots whose pixel lies in the region, nearest the centre first (ties by first
// coordinate, then pool order), at most room of them; exclude stays out.
void regionMembers(const FrameGeometry& g, const double* centre, const int64_t* start,
                   const std::vector<Spot>& pool, int64_t exclude, int32_t room,
                   std::vector<int64_t>& members, std::vector<double>& gaps) {
    members.clear();
    for (int64_t i = 0; i < int64_t(pool.size()); ++i)
        if (pixelInRegion(g, pool[size_t(i)].position, start))
            members.push_back(i);
    std::stable_sort(members.begin(), members.end(), [&](int64_t a, int64_t b) {
        return std::round(pool[size_t(a)].position[0]) < std::round(pool[size_t(b)].position[0]);
    });
    members.erase(std::remove(members.begin(), members.end(), exclude), members.end());
    gaps.resize(size_t(pool.size()));
    for (int64_t i : members) {
        double sum = 0.0;
        for (int d = 0; d < g.dims; ++d) {
            const double r = pool[size_t(i)].position[d] - centre[d];
            sum += r * r;
        }
        gaps[size_t(i)] = sum;
    }
    std::stable_sort(members.begin(), members.end(),
                     [&](int64_t a, int64_t b) { return gaps[size_t(a)] < gaps[size_t(b)]; });
    if (int64_t(members.size()) > room)
        members.resize(size_t(room));
}

// Squared distance from a position to the region's nearest pixel centre.
double squaredGapToRegion(const FrameGeometry& g, const double* position, const int64_t* start) {
    double sum = 0.0;
    for (int d = 0; d < g.dims; ++d) {
        const double low = double(start[d]) - position[d];
        const double high = position[d] - double(start[d] + g.regionSizes[d] - 1);
        const double gap = low > 0.0 ? low : high > 0.0 ? high : 0.0;
        sum += gap * gap;
    }
    return sum;
}

// Pool spots not fitted in the region whose light reaches it: held there at their own
// values, so that a neighbour just outside (or one more than the region fits) does not
// pull the region's spots. Nearest the region first, at most maxHeldPerRegion.
void heldNeighbours(const FrameGeometry& g, const int64_t* start, const std::vector<Spot>& pool,
                    int64_t exclude, const std::vector<int64_t>& fitted,
                    std::vector<int64_t>& held, std::vector<double>& gaps) {
    held.clear();
    const double reach = g.holdReach * g.holdReach;
    gaps.resize(pool.size());
    for (int64_t i = 0; i < int64_t(pool.size()); ++i) {
        if (i == exclude || std::find(fitted.begin(), fitted.end(), i) != fitted.end())
            continue;
        const double gap = squaredGapToRegion(g, pool[size_t(i)].position, start);
        if (gap <= reach) {
            gaps[size_t(i)] = gap;
            held.push_back(i);
        }
    }
    std::stable_sort(held.begin(), held.end(),
                     [&](int64_t a, int64_t b) { return gaps[size_t(a)] < gaps[size_t(b)]; });
    if (held.size() > size_t(maxHeldPerRegion))
        held.resize(size_t(maxHeldPerRegion));
}

// A point's share of the deviance: Poisson, twice the I-divergence of count v from mean m;
// "mse", the squared residual.
double pointDeviance(bool poisson, double v, double m) {
    if (!poisson)
        return (v - m) * (v - m);
    return 2.0 * (v > 0.0 ? v * std::log(v / m) - (v - m) : m);
}

// Whether a fitted spot is better told as one pixel that is not a spot: a hot pixel, a
// cosmic-ray spike. Two models of the region are compared at their maximum likelihood:
//   spot:    offset + known + every fitted spot (the one on trial of the PSF's width): the
//            fit's own deviance (its squared residuals for "mse"), spotDeviance;
//   outlier: offset' + known + the other spots, with one pixel c taking any value (its own:
//            it adds nothing to the deviance), c the pixel of the 3^D around the spot's
//            centre that stands highest above the other spots, offset' refitted.
// The spot goes when the outlier model's deviance is lower. The outlier model has fewer
// free parameters (one value and a pixel, against an amplitude and D coordinates), so a
// tie counts for the spot. A real spot puts most of its light outside its brightest pixel
// (about 90 % at sigma 1.3 px), which the outlier model leaves unexplained; a single bright
// pixel leaves a spot of the PSF's width short at the centre and over it around.
bool outlierBeatsSpot(const FrameGeometry& g, bool poisson, const double* data, const double* known,
                      const double* P, int32_t numSpots, double spotDeviance, const int64_t* centre,
                      std::vector<double>& others) {
    const int32_t dims = g.dims;
    const int64_t points = g.regionPoints;
    const double width = P[1];
    const int64_t n1 = g.regionSizes[0], n2 = g.regionSizes[1], n3 = g.regionSizes[2];
    others.assign(size_t(points), 0.0);
    // The other spots (and the known background) at every point.
    int64_t at = 0;
    for (int64_t z = 0; z < n3; ++z)
        for (int64_t y = 0; y < n2; ++y)
            for (int64_t x = 0; x < n1; ++x, ++at) {
                const double coord[3] = {double(x), double(y), double(z)};
                double rest = known ? known[at] : 0.0;
                for (int32_t k = 1; k < numSpots; ++k) {
                    const double* q = P + 2 + k * (dims + 1);
                    double s = 0.0;
                    for (int d = 0; d < dims; ++d) {
                        const double r = coord[d] - (double(centre[d]) + q[1 + d]);
                        s += r * r;
                    }
                    rest += q[0] * std::exp(-s / width);
                }
                others[size_t(at)] = rest;
            }
    // The outlying pixel: of the 3^D around the spot's centre, the highest above the rest.
    int64_t nearest[3] = {0, 0, 0};
    for (int d = 0; d < dims; ++d)
        nearest[d] = int64_t(std::round(double(centre[d]) + P[3 + d]));
    const int64_t span[3] = {1, dims > 1 ? 1 : 0, dims > 2 ? 1 : 0};
    int64_t c = -1;
    double highest = -inf;
    for (int64_t dz = -span[2]; dz <= span[2]; ++dz)
        for (int64_t dy = -span[1]; dy <= span[1]; ++dy)
            for (int64_t dx = -span[0]; dx <= span[0]; ++dx) {
                const int64_t cx = nearest[0] + dx, cy = nearest[1] + dy, cz = nearest[2] + dz;
                if (cx < 0 || cx >= n1 || cy < 0 || cy >= n2 || cz < 0 || cz >= n3)
                    continue;
                const int64_t i = cx + n1 * (cy + n2 * cz);
                if (data[i] - others[size_t(i)] > highest) {
                    highest = data[i] - others[size_t(i)];
                    c = i;
                }
            }
    if (c < 0)
        return false;
    // offset': the mean residual ("mse"), or Newton steps on the Poisson likelihood.
    double offset = P[0];
    if (!poisson) {
        double sum = 0.0;
        for (int64_t i = 0; i < points; ++i)
            if (i != c)
                sum += data[i] - others[size_t(i)];
        offset = sum / double(points - 1);
    } else {
        double floor = inf;
        for (int64_t i = 0; i < points; ++i)
            if (i != c)
                floor = std::min(floor, others[size_t(i)]);
        for (int iteration = 0; iteration < 20; ++iteration) {
            double slope = 0.0, curvature = 0.0;
            for (int64_t i = 0; i < points; ++i) {
                if (i == c)
                    continue;
                const double w = 1.0 / (offset + others[size_t(i)]);
                slope += 1.0 - data[i] * w;
                curvature += data[i] * w * w;
            }
            if (!(curvature > 0.0))
                break;
            double next = offset - slope / curvature;
            // the model stays positive: at most halfway to where it would not be
            if (!(next + floor > 0.0))
                next = 0.5 * (offset - floor);
            const bool settled = std::fabs(next - offset) <= 1e-6 * std::fabs(offset);
            offset = next;
            if (settled)
                break;
        }
    }
    double outlierDeviance = 0.0;
    for (int64_t i = 0; i < points && outlierDeviance < spotDeviance; ++i)
        if (i != c)
            outlierDeviance += pointDeviance(poisson, data[i], offset + others[size_t(i)]);
    return outlierDeviance < spotDeviance;
}

// Fits one region per box: its own spot (hasMain) and the pool's spots inside it, the
// nearest first, at most maxSpotsPerRegion in all; the other pool spots whose light
// reaches the region are held at their values. Regions with the same numbers of fitted
// and held spots go to the engine together (each region's fit is its own).
RegionFits fitBoxes(const Frame& f, const std::vector<Box>& boxes, bool hasMain,
                    const std::vector<Spot>& pool) {
    const FrameGeometry& g = f.geometry;
    const LocalizeOptions& o = f.options;
    const int32_t dims = g.dims;
    const size_t numBoxes = boxes.size();
    const int32_t room = maxSpotsPerRegion - (hasMain ? 1 : 0);

    std::vector<int64_t> starts(numBoxes * 3, 0);
    std::vector<std::vector<int64_t>> members(numBoxes);
    std::vector<std::vector<int64_t>> held(numBoxes);
    std::vector<double> gaps;
    for (size_t b = 0; b < numBoxes; ++b) {
        regionStart(g, boxes[b].centre, &starts[b * 3]);
        regionMembers(g, boxes[b].centre, &starts[b * 3], pool, boxes[b].exclude, room,
                      members[b], gaps);
        heldNeighbours(g, &starts[b * 3], pool, boxes[b].exclude, members[b], held[b], gaps);
    }

    RegionFits fits;
    fits.err.assign(numBoxes, nan);
    fits.dof.assign(numBoxes, nan);
    fits.valid.assign(numBoxes, 0);
    fits.held.assign(numBoxes, 0);
    for (size_t b = 0; b < numBoxes; ++b)
        fits.held[b] = !held[b].empty();
    if (hasMain) {
        fits.main.resize(numBoxes);
        fits.nearest.assign(numBoxes, inf);
        fits.result.resize(numBoxes);
    }

    int64_t centre[3] = {0, 0, 0};
    for (int d = 0; d < dims; ++d)
        centre[d] = g.regionSizes[d] / 2;
    // Linear offsets of a region's points from its first point.
    std::vector<int64_t> offsets(size_t(g.regionPoints));
    {
        size_t at = 0;
        const int64_t n1 = g.regionSizes[0], n2 = dims > 1 ? g.regionSizes[1] : 1,
                      n3 = dims > 2 ? g.regionSizes[2] : 1;
        for (int64_t k = 0; k < n3; ++k)
            for (int64_t j = 0; j < n2; ++j)
                for (int64_t i = 0; i < n1; ++i)
                    offsets[at++] = i * g.strides[0] + j * g.strides[1] + k * g.strides[2];
    }

    std::vector<int32_t> counts(numBoxes), heldCounts(numBoxes);
    int32_t most = 0, mostHeld = 0;
    for (size_t b = 0; b < numBoxes; ++b) {
        counts[b] = int32_t(members[b].size()) + (hasMain ? 1 : 0);
        heldCounts[b] = int32_t(held[b].size());
        most = std::max(most, counts[b]);
        mostHeld = std::max(mostHeld, heldCounts[b]);
    }

    std::vector<size_t> group;
    std::vector<double> data, known, start, params, stderrs, cov, err, deviance, dof, pValue;
    std::vector<double> others;
    std::vector<int32_t> exitflag;
    std::vector<uint8_t> fixed;
    std::vector<double> lower;
    for (int32_t n = 0; n <= most; ++n)
      for (int32_t h = 0; h <= mostHeld; ++h) {
        group.clear();
        for (size_t b = 0; b < numBoxes; ++b)
            if (counts[b] == n && heldCounts[b] == h)
                group.push_back(b);
        if (group.empty())
            continue;
        const int32_t K = int32_t(group.size());
        const int32_t numParams = 2 + (n + h) * (dims + 1);
        data.resize(size_t(g.regionPoints) * size_t(K));
        start.assign(size_t(numParams) * size_t(K), 0.0);
        for (int32_t k = 0; k < K; ++k) {
            const size_t b = group[size_t(k)];
            const int64_t* s = &starts[b * 3];
            int64_t base = 0;
            for (int d = 0; d < dims; ++d)
                base += s[d] * g.strides[d];
            double* region = &data[size_t(k) * size_t(g.regionPoints)];
            for (int64_t p = 0; p < g.regionPoints; ++p)
                region[p] = f.photons[base + offsets[size_t(p)]];
            if (f.readVariance) {
                known.resize(data.size());
                double* v = &known[size_t(k) * size_t(g.regionPoints)];
                for (int64_t p = 0; p < g.regionPoints; ++p)
                    v[p] = f.readVariance[base + offsets[size_t(p)]];
            }
            double* p0 = &start[size_t(k) * size_t(numParams)];
            p0[0] = std::max(f.background, 1e-3);
            p0[1] = o.width;
            int32_t slot = 0;
            auto place = [&](const Spot& spot, bool fitted) {
                double* record = p0 + 2 + slot * (dims + 1);
                record[0] = fitted ? std::max(spot.amplitude, 1.0) : spot.amplitude;
                for (int d = 0; d < dims; ++d)
                    record[1 + d] = (spot.position[d] - double(s[d])) - double(centre[d]);
                ++slot;
            };
            if (hasMain)
                place(boxes[b].spot, true);
            for (int64_t i : members[b])
                place(pool[size_t(i)], true);
            for (int64_t i : held[b])
                place(pool[size_t(i)], false);
        }
        fixed.assign(size_t(numParams), 0);
        fixed[1] = o.fitWidth ? 0 : 1;
        for (int32_t i = 2 + n * (dims + 1); i < numParams; ++i)
            fixed[size_t(i)] = 1;
        lower.assign(size_t(numParams), -inf);
        for (int32_t i = 2; i < numParams; i += dims + 1)
            lower[size_t(i)] = 0.0;
        const int32_t numFree = numParams - (o.fitWidth ? 0 : 1) - h * (dims + 1);
        const bool wantCov = o.fitWidth && hasMain;

        FitProblem problem;
        problem.data = data.data();
        for (int d = 0; d < 3; ++d)
            problem.gridSizes[d] = d < dims ? int32_t(g.regionSizes[d]) : 1;
        problem.regionStride = g.regionPoints;
        problem.method = o.method;
        problem.fitDims = dims;
        problem.numParams = numParams;
        problem.numRegions = K;
        problem.start = start.data();
        problem.background = f.readVariance ? known.data() : nullptr;
        FitOptions options;
        options.maxIterations = o.maxIterations;
        options.threads = 1;
        options.modelError = true; // a batch of regions, as spotfit's batch form
        options.fixed = fixed.data();
        options.lower = lower.data();
        params.resize(size_t(numParams) * size_t(K));
        stderrs.resize(size_t(numParams) * size_t(K));
        cov.resize(wantCov ? size_t(numFree) * size_t(numFree) * size_t(K) : 0);
        err.resize(size_t(K));
        deviance.resize(size_t(K));
        dof.resize(size_t(K));
        pValue.resize(size_t(K));
        exitflag.resize(size_t(K));
        FitResults results{};
        results.params = params.data();
        results.stderrs = stderrs.data();
        results.cov = wantCov ? cov.data() : nullptr;
        results.exitflag = exitflag.data();
        results.err = err.data();
        results.deviance = deviance.data();
        results.dof = dof.data();
        results.pValue = pValue.data();
        if (!fitRegions(problem, options, results))
            throw std::bad_alloc();

        for (int32_t k = 0; k < K; ++k) {
            const size_t b = group[size_t(k)];
            const double* P = &params[size_t(k) * size_t(numParams)];
            const double* E = &stderrs[size_t(k) * size_t(numParams)];
            fits.err[b] = err[size_t(k)];
            fits.dof[b] = double(g.regionPoints - numFree);
            if (!hasMain) {
                fits.valid[b] = exitflag[size_t(k)] >= 0;
                continue;
            }
            const int64_t* s = &starts[b * 3];
            double nearest = inf;
            for (int32_t other = 1; other < n + h; ++other) {
                const double* q = P + 2 + other * (dims + 1);
                double sum = 0.0;
                for (int d = 0; d < dims; ++d) {
                    const double r = q[1 + d] - P[3 + d];
                    sum += r * r;
                }
                nearest = std::min(nearest, std::sqrt(sum));
            }
            fits.nearest[b] = nearest;
            Localization& r = fits.result[b];
            r = Localization{};
            r.frame = f.frame;
            bool inside = true;
            for (int d = 0; d < dims; ++d) {
                r.position[d] = (P[3 + d] + double(s[d])) + double(centre[d]);
                r.positionStderr[d] = E[3 + d];
                // a region at the frame's edge lets its spot end a little outside
                const double low = double(s[d]) - 0.5 - (s[d] == 0 ? g.edgeMargin : 0.0);
                const double high = double(s[d] + g.regionSizes[d]) - 0.5 +
                                    (s[d] + g.regionSizes[d] == g.frameSizes[d] ? g.edgeMargin : 0.0);
                inside = inside && r.position[d] >= low && r.position[d] <= high;
            }
            r.amplitude = P[2];
            r.amplitudeStderr = E[2];
            r.offset = P[0];
            r.offsetStderr = E[0];
            r.width = P[1];
            r.widthStderr = E[1];
            r.covWidthAmplitude = wantCov ? cov[size_t(k) * size_t(numFree) * size_t(numFree) +
                                                1 + 2 * size_t(numFree)]
                                          : 0.0;
            r.deviance = deviance[size_t(k)];
            r.dof = dof[size_t(k)];
            r.pValue = pValue[size_t(k)];
            r.exitflag = exitflag[size_t(k)];
            Spot& m = fits.main[b];
            for (int d = 0; d < dims; ++d)
                m.position[d] = r.position[d];
            m.amplitude = P[2];
            fits.valid[b] = exitflag[size_t(k)] >= 0 && inside && P[2] > 0.0;
            // A spot of a fitted width under a quarter of WIDTH (sigma under half the PSF's)
            // or under 0.25 (sigma 0.35 px: over 85 % of its light in one pixel), or one
            // better told as one outlying pixel, is no spot.
            if (fits.valid[b] && o.outlierTest && o.fitWidth &&
                !(P[1] >= std::max(minSpotWidth, 0.25 * o.width)))
                fits.valid[b] = 0;
            if (fits.valid[b] && o.outlierTest &&
                outlierBeatsSpot(
                    g, o.method != 0, &data[size_t(k) * size_t(g.regionPoints)],
                    f.readVariance ? &known[size_t(k) * size_t(g.regionPoints)] : nullptr, P, n + h,
                    o.method != 0 ? deviance[size_t(k)] : err[size_t(k)], centre, others))
                fits.valid[b] = 0;
        }
      }
    return fits;
}

// Boxes around each spot of list, holding that spot; exclude: its own pool entry.
std::vector<Box> boxesAround(const FrameGeometry& g, const std::vector<Spot>& list,
                             const std::vector<int64_t>& poolIndex) {
    std::vector<Box> boxes(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        for (int d = 0; d < g.dims; ++d)
            boxes[i].centre[d] = list[i].position[d];
        boxes[i].spot = list[i];
        boxes[i].exclude = poolIndex.empty() ? -1 : poolIndex[i];
    }
    return boxes;
}

// The fitted spots alone (no offset) over the frame, each within 4 sigma: contributions
// added tap by tap (the first dimension fastest), spot by spot within a tap.
void renderSpots(const FrameGeometry& g, double width, const std::vector<Spot>& spots,
                 std::vector<double>& image) {
    image.assign(size_t(g.perFrame), 0.0);
    // taps beyond the frame add nothing: the reach is capped at the frame's largest size
    int64_t largest = 1;
    for (int d = 0; d < g.dims; ++d)
        largest = std::max(largest, g.frameSizes[d]);
    const int64_t reach =
        int64_t(std::min(std::ceil(4.0 * std::sqrt(width / 2.0)), double(largest)));
    const int64_t taps = 2 * reach + 1;
    const int64_t n2 = g.dims > 1 ? taps : 1, n3 = g.dims > 2 ? taps : 1;
    for (int64_t t3 = 0; t3 < n3; ++t3)
        for (int64_t t2 = 0; t2 < n2; ++t2)
            for (int64_t t1 = 0; t1 < taps; ++t1) {
                const int64_t tap[3] = {t1, t2, t3};
                for (const Spot& s : spots) {
                    double value = s.amplitude;
                    int64_t index = 0;
                    bool inside = true;
                    for (int d = 0; d < g.dims; ++d) {
                        const int64_t at = int64_t(std::round(s.position[d])) - reach + tap[d];
                        const double r = double(at) - s.position[d];
                        value = value * std::exp(-(r * r) / width);
                        index += at * g.strides[d];
                        inside = inside && at >= 0 && at < g.frameSizes[d];
                    }
                    if (inside)
                        image[size_t(index)] += value;
                }
            }
}

bool withinReach(const FrameGeometry& g, const double* a, const double* b, double reach) {
    for (int d = 0; d < g.dims; ++d)
        if (!(std::fabs(a[d] - b[d]) <= reach))
            return false;
    return true;
}

// Which old spots have an added one in the model of the region around them.
std::vector<uint8_t> touches(const FrameGeometry& g, const std::vector<Spot>& old,
                             const std::vector<Spot>& added) {
    std::vector<uint8_t> touched(old.size(), 0);
    int64_t start[3] = {0, 0, 0};
    for (size_t i = 0; i < old.size(); ++i) {
        regionStart(g, old[i].position, start);
        for (const Spot& a : added)
            if (squaredGapToRegion(g, a.position, start) <= g.holdReach * g.holdReach) {
                touched[i] = 1;
                break;
            }
    }
    return touched;
}

// Of two localisations closer than minDistance, the less precise is a spot fitted twice:
// taken from the most precise down, a spot already marked marks nothing.
std::vector<uint8_t> duplicates(const FrameGeometry& g, const std::vector<Localization>& results,
                                double minDistance) {
    const size_t n = results.size();
    std::vector<uint8_t> twice(n, 0);
    std::vector<double> worst(n);
    for (size_t i = 0; i < n; ++i) {
        double w = nan;
        for (int d = 0; d < g.dims; ++d) {
            const double e = results[i].positionStderr[d];
            if (!std::isnan(e) && (std::isnan(w) || e > w))
                w = e;
        }
        worst[i] = std::isnan(w) ? inf : w;
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return worst[a] < worst[b]; });
    std::vector<size_t> rank(n);
    for (size_t r = 0; r < n; ++r)
        rank[order[r]] = r;
    // Each spot, from the most precise down, against the more precise ones before it.
    for (size_t r = 0; r < n; ++r) {
        const size_t worse = order[r];
        for (size_t q = 0; q < r && !twice[worse]; ++q) {
            const size_t better = order[q];
            if (twice[better] || !withinReach(g, results[better].position,
                                                results[worse].position, minDistance))
                continue;
            double sum = 0.0;
            for (int d = 0; d < g.dims; ++d) {
                const double e = results[better].position[d] - results[worse].position[d];
                sum += e * e;
            }
            if (std::sqrt(sum) < minDistance)
                twice[worse] = 1;
        }
    }
    return twice;
}

template <class T> void keepWhere(std::vector<T>& values, const std::vector<uint8_t>& keep) {
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (keep[i])
            values[at++] = values[i];
    values.resize(at);
}

std::vector<uint8_t> negate(const std::vector<uint8_t>& flags) {
    std::vector<uint8_t> result(flags.size());
    for (size_t i = 0; i < flags.size(); ++i)
        result[i] = !flags[i];
    return result;
}

// The spots at redo fitted again with the others; a refit that fails keeps the earlier.
void refit(const Frame& f, std::vector<Spot>& spots, std::vector<Localization>& results,
           const std::vector<int64_t>& redo, bool updateSpots, LocalizeCounts& counts) {
    if (redo.empty())
        return;
    std::vector<Spot> list;
    list.reserve(redo.size());
    for (int64_t i : redo)
        list.push_back(spots[size_t(i)]);
    const RegionFits again = fitBoxes(f, boxesAround(f.geometry, list, redo), true, spots);
    counts.regions += int64_t(redo.size());
    for (size_t k = 0; k < redo.size(); ++k)
        if (again.valid[k]) {
            results[size_t(redo[k])] = again.result[k];
            if (updateSpots)
                spots[size_t(redo[k])] = again.main[k];
        }
}

// The spot's photons, amplitude * (pi * width)^(D/2), and their standard error; with a
// fitted width, first-order propagation through amplitude and width with their covariance.
void integrate(int32_t dims, bool fitWidth, Localization& r) {
    const double base = 3.141592653589793 * r.width;
    const double scale = dims == 2 ? base : std::pow(base, double(dims) / 2.0);
    r.photons = r.amplitude * scale;
    if (!fitWidth) {
        r.photonsStderr = r.amplitudeStderr * scale;
        return;
    }
    const double dA = scale;
    const double dW = r.amplitude * scale * (double(dims) / 2.0) / r.width;
    const double variance = dA * dA * (r.amplitudeStderr * r.amplitudeStderr) +
                            dW * dW * (r.widthStderr * r.widthStderr) +
                            2.0 * dA * dW * r.covWidthAmplitude;
    r.photonsStderr = std::sqrt(std::max(0.0, variance));
}

} // namespace

FrameGeometry frameGeometry(const LocalizeMovie& movie, const LocalizeOptions& options) {
    FrameGeometry g{};
    g.dims = movie.dims;
    g.perFrame = 1;
    const double sigma = std::sqrt(options.width / 2.0);
    // A region never reaches past the frame, whatever the width: the radius is capped there.
    int64_t largest = 1;
    for (int d = 0; d < movie.dims; ++d)
        largest = std::max(largest, movie.frameSizes[d]);
    g.radius = int64_t(std::min(std::ceil(3.0 * sigma) + 1.0, double(largest)));
    g.holdReach = 4.0 * sigma;
    g.edgeMargin = std::min(2.0 * sigma, double(largest));
    g.regionPoints = 1;
    for (int d = 0; d < 3; ++d) {
        g.frameSizes[d] = d < movie.dims ? movie.frameSizes[d] : 1;
        g.strides[d] = g.perFrame;
        g.perFrame *= g.frameSizes[d];
        g.regionSizes[d] = d < movie.dims ? std::min(2 * g.radius + 1, g.frameSizes[d]) : 1;
        g.regionPoints *= g.regionSizes[d];
    }
    return g;
}

BlockPool::~BlockPool() {
    for (const auto& b : spare)
        std::free(b.first);
    for (const auto& b : live)
        std::free(b.first);
}

bool localizeFrame(const FrameGeometry& g, const LocalizeOptions& o, const double* photons,
                   const double* readVariance, int64_t frame, std::vector<Localization>& table,
                   LocalizeCounts& counts, BlockPool& pool) {
    const bool poisson = o.method != 0;
    Frame f{g, o, photons, poisson ? readVariance : nullptr, frame, 0.0};

    // Under read noise the detection searches the photons (less v, where the fits' data
    // hold it) with photons + v as their variance; else the photons with their own.
    const double* searched = photons;
    const double* searchVariance = nullptr;
    if (readVariance) {
        pool.detectData.resize(size_t(g.perFrame));
        pool.detectVariance.resize(size_t(g.perFrame));
        for (int64_t i = 0; i < g.perFrame; ++i) {
            const double v = readVariance[i];
            pool.detectData[size_t(i)] = poisson ? photons[i] - v : photons[i];
            pool.detectVariance[size_t(i)] = poisson ? photons[i] : std::max(photons[i], 0.0) + v;
        }
        searched = pool.detectData.data();
        searchVariance = pool.detectVariance.data();
    }

    // First pass: candidates, each fitted in its region with its neighbours.
    std::vector<Spot> found;
    if (detect(g, o, searched, searchVariance, found, f.background, pool) != detectOk)
        return false; // the photons are finite and WIDTH was checked: only memory can fail
    counts.candidates += int64_t(found.size());
    std::vector<int64_t> own(found.size());
    std::iota(own.begin(), own.end(), int64_t(0));
    RegionFits fits = fitBoxes(f, boxesAround(g, found, own), true, found);
    counts.regions += int64_t(found.size());
    std::vector<Spot> spots = fits.main;
    std::vector<Localization> results = fits.result;
    std::vector<uint8_t> heldFirst = fits.held;
    keepWhere(spots, fits.valid);
    keepWhere(results, fits.valid);
    keepWhere(heldFirst, fits.valid);
    counts.rejected += int64_t(found.size() - spots.size());

    // Regions whose model held other spots are fitted again with those held at their
    // fits (the first fits held the candidates as found), as are regions that a fitted
    // spot outside them now reaches.
    {
        std::vector<int64_t> redo, members, held;
        std::vector<double> gaps;
        int64_t start[3] = {0, 0, 0};
        for (size_t i = 0; i < spots.size(); ++i) {
            regionStart(g, spots[i].position, start);
            regionMembers(g, spots[i].position, start, spots, int64_t(i),
                          maxSpotsPerRegion - 1, members, gaps);
            heldNeighbours(g, start, spots, int64_t(i), members, held, gaps);
            if (heldFirst[i] || !held.empty())
                redo.push_back(int64_t(i));
        }
        refit(f, spots, results, redo, true, counts);
    }

    // Rounds of the residual pass: spots a neighbour hid, found in the photons less the
    // fitted spots (the noise taken from the photons). A frame with no fitted spot has
    // nothing to subtract, and a round that adds nothing ends the search.
    std::vector<double> residual;
    std::vector<Spot> hidden;
    double unused = 0.0;
    for (int32_t round = 0; o.residualPass && round < maxResidualRounds && !spots.empty();
         ++round) {
        renderSpots(g, o.width, spots, residual);
        for (int64_t i = 0; i < g.perFrame; ++i)
            residual[size_t(i)] = searched[i] - residual[size_t(i)];
        // Fitted spots of absurd amplitude leave a residual that is not finite: nothing to
        // search there.
        const int32_t status = detect(g, o, residual.data(),
                                      searchVariance ? searchVariance : photons, hidden, unused,
                                      pool);
        if (status == detectOutOfMemory)
            return false;
        if (status != detectOk)
            break;
        counts.residualCandidates += int64_t(hidden.size());
        if (hidden.empty())
            break;
        // Each new candidate: its region fitted with the spots already there, with and
        // without it; of candidates sharing a region only the best is taken this round.
        const std::vector<int64_t> none;
        const std::vector<Box> boxes = boxesAround(g, hidden, none);
        const RegionFits without = fitBoxes(f, boxes, false, spots);
        const RegionFits with = fitBoxes(f, boxes, true, spots);
        counts.regions += 2 * int64_t(hidden.size());
        const size_t numHidden = hidden.size();
        std::vector<double> gain(numHidden);
        std::vector<uint8_t> keep(numHidden);
        for (size_t i = 0; i < numHidden; ++i) {
            gain[i] = poisson ? 2.0 * (without.err[i] - with.err[i])
                              : (without.err[i] - with.err[i]) /
                                    (with.err[i] / std::max(with.dof[i], 1.0));
            keep[i] = with.valid[i] && gain[i] > o.likelihoodRatio &&
                      with.nearest[i] >= o.minDistance;
        }
        // Of two kept spots whose regions would share one, the higher gain stays (equal
        // gains: the first).
        std::vector<uint8_t> beaten(numHidden, 0);
        for (size_t a = 0; a < numHidden; ++a)
            for (size_t b = a + 1; b < numHidden; ++b)
                if (keep[a] && keep[b] &&
                    withinReach(g, with.main[a].position, with.main[b].position, double(g.radius)))
                    beaten[gain[a] >= gain[b] ? b : a] = 1;
        std::vector<Spot> added;
        std::vector<Localization> addedResults;
        for (size_t i = 0; i < numHidden; ++i)
            if (keep[i] && !beaten[i]) {
                added.push_back(with.main[i]);
                addedResults.push_back(with.result[i]);
            }
        if (added.empty())
            break;
        counts.added += int64_t(added.size());
        // The new spots, and every spot whose region holds one, fitted again with all.
        const std::vector<uint8_t> touched = touches(g, spots, added);
        const size_t numOld = spots.size();
        spots.insert(spots.end(), added.begin(), added.end());
        results.insert(results.end(), addedResults.begin(), addedResults.end());
        std::vector<int64_t> redo;
        for (size_t i = 0; i < numOld; ++i)
            if (touched[i])
                redo.push_back(int64_t(i));
        for (size_t i = numOld; i < spots.size(); ++i)
            redo.push_back(int64_t(i));
        refit(f, spots, results, redo, true, counts);
    }

    // Two spots closer than minDistance are one spot fitted twice: the less precise goes
    // and the spots whose region held it are fitted again without it.
    const std::vector<uint8_t> twice = duplicates(g, results, o.minDistance);
    std::vector<Spot> gone;
    for (size_t i = 0; i < twice.size(); ++i)
        if (twice[i])
            gone.push_back(spots[i]);
    if (!gone.empty()) {
        const std::vector<uint8_t> stay = negate(twice);
        keepWhere(spots, stay);
        keepWhere(results, stay);
        const std::vector<uint8_t> touched = touches(g, spots, gone);
        std::vector<int64_t> redo;
        for (size_t i = 0; i < spots.size(); ++i)
            if (touched[i])
                redo.push_back(int64_t(i));
        refit(f, spots, results, redo, false, counts);
        counts.rejected += int64_t(gone.size());
    }

    // A position less precise than the spot's own sigma is no localisation; a spot
    // centred outside the frame was fitted for its light on the spots inside, and is not
    // reported.
    const double sigma = std::sqrt(o.width / 2.0);
    std::vector<uint8_t> keep(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        bool precise = true, inFrame = true;
        for (int d = 0; d < g.dims; ++d) {
            const double p = results[i].position[d];
            precise = precise && results[i].positionStderr[d] <= sigma;
            inFrame = inFrame && p >= -0.5 && p <= double(g.frameSizes[d]) - 0.5;
        }
        counts.rejected += !precise;
        counts.outside += precise && !inFrame;
        keep[i] = precise && inFrame;
    }
    keepWhere(results, keep);

    // Brightest first (equal amplitudes: in the order found).
    std::stable_sort(results.begin(), results.end(),
                     [](const Localization& a, const Localization& b) {
                         return -a.amplitude < -b.amplitude;
                     });
    for (Localization& r : results)
        integrate(g.dims, o.fitWidth, r);
    table.insert(table.end(), results.begin(), results.end());
    return true;
}
