#include "checks.h"

#include "engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const int64_t maxScatterFrames = 16;
const int32_t maxWidthSpots = 40;
const int32_t leastWidthSpots = 5;
const int64_t leastPairs = 200;

double medianOf(std::vector<double> values) {
    if (values.empty())
        return notANumber;
    const size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(half), values.end());
    return values[half];
}

double distance(const Localization& a, const Localization& b) {
    return std::hypot(std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1]),
                      a.position[2] - b.position[2]);
}

} // namespace

// Photon counts of mean m have variance m (plus the read noise's v): for two neighbours of
// one mean, E[(x1 - x2)^2] = E[x1 + x2 + v1 + v2], at any level, so the ratio of the sums
// is the factor by which the data scatter more (or less) than photons would. Spots would
// add their slopes: pixels above median + 6 robust sd, and every pixel within a region's
// reach of them, are left out.
void measureScatter(const LocalizeMovie& movie, const FrameGeometry& g,
                    const conversion::Conversion& c, const std::vector<double>& variance,
                    LocalizeChecks& checks) {
    checks.scatter = notANumber;
    checks.medianPhotons = notANumber;
    checks.belowOffset = false;
    checks.scatterPairs = 0;
    const int64_t numFrames = movie.numFrames, perFrame = g.perFrame;
    const int64_t n1 = g.frameSizes[0];
    if (numFrames <= 0 || n1 < 2)
        return;
    const int64_t sampled = std::min(numFrames, maxScatterFrames);
    const size_t count = static_cast<size_t>(perFrame);
    std::vector<double> photons(count), spread(count), medians;
    std::vector<uint8_t> masked(count);
    double squares = 0.0, sums = 0.0;
    int64_t pairs = 0;
    const int64_t reach = g.radius + 1;
    for (int64_t k = 0; k < sampled; ++k) {
        const int64_t f = k * numFrames / sampled;
        conversion::convertFrame(movie, conversion::layoutOf(movie), f, c, photons.data());
        const double median = medianOf(photons);
        medians.push_back(median);
        for (int64_t i = 0; i < perFrame; ++i)
            spread[size_t(i)] = std::fabs(photons[size_t(i)] - median);
        const double sd = 1.4826 * medianOf(spread);
        // Counts below a few photons leave the median deviation 0: their Poisson sd then.
        const double bright = median + 6.0 * (sd > 0.0 ? sd : std::sqrt(std::max(median, 1.0)));
        std::fill(masked.begin(), masked.end(), 0);
        for (int64_t i = 0; i < perFrame; ++i) {
            if (!(photons[size_t(i)] > bright))
                continue;
            int64_t at[3] = {i % g.strides[1], (i / g.strides[1]) % g.frameSizes[1],
                             i / g.strides[2]};
            int64_t lo[3], hi[3];
            for (int d = 0; d < 3; ++d) {
                const int64_t r = d < g.dims ? reach : 0;
                lo[d] = std::max<int64_t>(0, at[d] - r);
                hi[d] = std::min(g.frameSizes[d] - 1, at[d] + r);
            }
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t x = lo[0]; x <= hi[0]; ++x)
                        masked[size_t(x + y * g.strides[1] + z * g.strides[2])] = 1;
        }
        for (int64_t i = 0; i + 1 < perFrame; ++i) {
            if (i % n1 == n1 - 1 || masked[size_t(i)] || masked[size_t(i + 1)])
                continue;
            const double a = photons[size_t(i)], b = photons[size_t(i + 1)];
            squares += (a - b) * (a - b);
            sums += a + b;
            if (!variance.empty())
                sums += variance[size_t(i)] + variance[size_t(i + 1)];
            ++pairs;
        }
    }
    checks.medianPhotons = medianOf(medians);
    // A dark movie's median lies near 0, within the read noise.
    const double noise = variance.empty() ? 0.0 : std::sqrt(medianOf(variance));
    checks.belowOffset = checks.medianPhotons < -(1.0 + 3.0 * noise);
    checks.scatterPairs = pairs;
    if (pairs >= leastPairs && (sums > 0.0 || squares > 0.0)) // all zero: nothing to judge
        checks.scatter = sums > 0.0 ? squares / sums : std::numeric_limits<double>::infinity();
}

// The brightest rows with no other row of their frame within two regions' reach and a
// whole region inside the frame, fitted again alone in a region around them (offset,
// width, amplitude and centre free, the amplitude >= 0), all in one batch.
void measureWidth(const LocalizeMovie& movie, const FrameGeometry& g, const LocalizeOptions& o,
                  const conversion::Conversion& c, const std::vector<Localization>& table,
                  LocalizeChecks& checks) {
    checks.fittedWidth = notANumber;
    checks.widthSpots = 0;
    const int32_t dims = g.dims;
    // Wide enough for spots twice as wide as WIDTH says, and for sigma 1.5 px at least.
    const double sigma = std::sqrt(o.width / 2.0);
    const int64_t r = int64_t(std::ceil(3.0 * std::max(2.0 * sigma, 1.5))) + 1;
    const double merge = std::max(2.0, 2.0 * sigma);
    int64_t sizes[3] = {1, 1, 1}, points = 1;
    for (int d = 0; d < dims; ++d) {
        sizes[d] = 2 * r + 1;
        if (sizes[d] > g.frameSizes[d])
            return;
        points *= sizes[d];
    }
    std::vector<size_t> order(table.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return table[a].amplitude > table[b].amplitude; });
    std::vector<size_t> chosen;
    for (size_t i : order) {
        if (int32_t(chosen.size()) >= maxWidthSpots)
            break;
        const Localization& l = table[i];
        bool inside = true;
        for (int d = 0; d < dims; ++d) {
            const double p = std::round(l.position[d]);
            inside = inside && p - double(r) >= 0.0 && p + double(r) <= double(g.frameSizes[d] - 1);
        }
        if (!inside)
            continue;
        // Rows closer than the merge distance are taken as one spot split in two (a WIDTH
        // far too small splits spots); brighter such rows stand for it.
        bool alone = true;
        for (size_t j = i; j-- > 0 && table[j].frame == l.frame && alone;) {
            const double gap = distance(table[j], l);
            alone = gap > 2.0 * double(r) || (gap <= merge && table[j].amplitude <= l.amplitude);
        }
        for (size_t j = i + 1; j < table.size() && table[j].frame == l.frame && alone; ++j) {
            const double gap = distance(table[j], l);
            alone = gap > 2.0 * double(r) || (gap <= merge && table[j].amplitude <= l.amplitude);
        }
        if (alone)
            chosen.push_back(i);
    }
    const int32_t K = int32_t(chosen.size());
    if (K < leastWidthSpots)
        return;
    const int32_t numParams = 2 + (dims + 1);
    const size_t perFrame = static_cast<size_t>(g.perFrame);
    std::vector<double> frame(perFrame), data(static_cast<size_t>(points * K)),
        known(c.readVariance ? data.size() : 0), start(static_cast<size_t>(numParams * K)),
        params(start.size());
    std::vector<int32_t> exitflag(static_cast<size_t>(K));
    for (int32_t k = 0; k < K; ++k) {
        const Localization& l = table[chosen[size_t(k)]];
        conversion::convertFrame(movie, conversion::layoutOf(movie), l.frame, c, frame.data());
        int64_t first[3] = {0, 0, 0};
        for (int d = 0; d < dims; ++d)
            first[d] = int64_t(std::round(l.position[d])) - r;
        int64_t at = 0;
        for (int64_t z = 0; z < sizes[2]; ++z)
            for (int64_t y = 0; y < sizes[1]; ++y)
                for (int64_t x = 0; x < sizes[0]; ++x, ++at) {
                    const int64_t p = (first[0] + x) + (first[1] + y) * g.strides[1] +
                                      (first[2] + z) * g.strides[2];
                    data[size_t(k * points + at)] = frame[size_t(p)];
                    if (c.readVariance)
                        known[size_t(k * points + at)] = c.readVariance[p];
                }
        double* p0 = &start[size_t(k * numParams)];
        p0[0] = std::max(l.offset, 1e-3);
        p0[1] = o.width;
        p0[2] = std::max(l.amplitude, 1.0);
        for (int d = 0; d < dims; ++d)
            p0[3 + d] = l.position[d] - double(first[d]) - double(r);
    }
    FitProblem problem;
    problem.data = data.data();
    for (int d = 0; d < 3; ++d)
        problem.gridSizes[d] = int32_t(sizes[d]);
    problem.regionStride = points;
    problem.method = o.method;
    problem.fitDims = dims;
    problem.numParams = numParams;
    problem.numRegions = K;
    problem.start = start.data();
    problem.background = c.readVariance ? known.data() : nullptr;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lower(static_cast<size_t>(numParams), -inf);
    lower[2] = 0.0;
    FitOptions options;
    options.maxIterations = 50;
    options.threads = std::max(1, o.threads);
    options.lower = lower.data();
    FitResults results{};
    results.params = params.data();
    results.exitflag = exitflag.data();
    if (!fitRegions(problem, options, results))
        return;
    std::vector<double> widths;
    for (int32_t k = 0; k < K; ++k)
        if (exitflag[size_t(k)] > 0 && params[size_t(k * numParams + 1)] > 0.0)
            widths.push_back(params[size_t(k * numParams + 1)]);
    if (int32_t(widths.size()) < leastWidthSpots)
        return;
    checks.fittedWidth = medianOf(widths);
    checks.widthSpots = int32_t(widths.size());
}
