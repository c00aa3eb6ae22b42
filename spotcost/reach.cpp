#include "reach.h"

#include "model.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Two bounds, each proved where it is worked out.
//
// The underflow bound needs no sign. exp(q) is exactly +0 once q is below about -745.13
// (half the smallest subnormal); at q < -750 every exp we build with returns +0. A finite
// amplitude times +0 is +0 or -0, and x + (+-0) is x for every x except -0 (-0 + +0 is +0).
// A running sum is -0 only when it started at -0 and every term so far was -0: in
// round-to-nearest a sum of two doubles is -0 only when both are -0 (an exact zero of
// opposite signs is +0, and a nonzero sum that small is exact). So from any offset but -0
// the +-0 terms can be left out. From -0, if some amplitude has its sign bit clear, that
// peak's term is +0 or positive, never -0, so the plain sum leaves -0 at that term at the
// latest, and from there on it equals the sum started at +0 (-0 + t and +0 + t are both t
// when t is not -0): the walk starts at +0 instead. If every amplitude has its sign bit
// set, every left-out term is -0, and x + -0 is x for every x.
//
// The quarter-gap bound. Take sigma = sign(offset) and look at sigma * m (negation is exact
// and rounding is symmetric). If every running sum of sigma * m stays at or above a floor
// F > 0, the gap from any such sum to its neighbours on either side is at least
// u = F - nextafter(F, 0) (only the gap above, nextafter(F, inf) - F, when no term is
// negative), and a term t with |t| < u / 4 rounds away: the sum is unchanged. |t| is at
// most maxAmplitude * exp(q), below u / 4 once q < log(u / (4 maxAmplitude)); one unit of
// margin in q covers the rounding of exp, of the product and of the squared distance.
// Where no amplitude has the sign opposite to the offset, each term is +-0 or has the
// offset's sign, so the sums never drop below F = |offset|. Otherwise F is worked out per
// tile (see tileRadius).
//
// Both radii come from a cutoff c < 0 on q: q = -(s / w) < c once s > -c * w, and the
// factors 1 + 1e-9 on the squared radius and on its root exceed the rounding of s, of
// s / w and of the per-line remainder of the squared radius by far.

namespace {

const double zeroExponent = 750.0;

ReachRadius radiusFor(double cutoff, double width) {
    ReachRadius reach{false, 0.0, 0.0};
    if (cutoff >= 0.0) {
        reach.noneReach = true; // exp(q) <= 1, so no term reaches u / 4 anywhere
        return reach;
    }
    reach.radius2 = -cutoff * width * (1.0 + 1e-9);
    reach.radius = std::sqrt(reach.radius2) * (1.0 + 1e-9) + 1e-9;
    return reach;
}

// Where terms of magnitude maxAmplitude * exp(q) fall below gap / 4; never wider than
// where exp(q) is +0, which leaves a nonzero sum as it is in any case.
ReachRadius quarterGapRadius(double gap, double maxAmplitude, double width) {
    double cutoff = std::log(gap / (4.0 * maxAmplitude)) - 1.0; // +inf when every amplitude is 0
    if (cutoff < -zeroExponent)
        cutoff = -zeroExponent;
    return radiusFor(cutoff, width);
}

} // namespace

PeakReach peakReach(const double* peakTable, int32_t peakStride, int32_t peakCount,
                    const double* params) {
    PeakReach reach{};
    const int32_t numCoords = peakStride - 1;
    if (peakCount <= 0 || numCoords == 0) {
        // modelAt reads neither a coordinate nor, with no peak, the width.
        reach.walk = walkConstant;
        reach.start = modelAt(peakTable, peakStride, peakCount, params, GridPoint{0, 0, 0});
        return reach;
    }
    reach.walk = walkPlain;
    const double offset = params[0];
    const double width = params[1];
    if (numCoords > 3 || !std::isfinite(offset) || !(width > 0.0 && std::isfinite(width)))
        return reach;
    double maxAmplitude = 0.0;
    bool anyPositive = false, anyNegative = false, anySignClear = false;
    for (int64_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + k * peakStride;
        const double amplitude = peak[0];
        if (!std::isfinite(amplitude))
            return reach;
        for (int32_t d = 0; d < numCoords; ++d)
            if (!std::isfinite(peak[1 + d]))
                return reach;
        maxAmplitude = std::fmax(maxAmplitude, std::fabs(amplitude));
        anyPositive = anyPositive || amplitude > 0.0;
        anyNegative = anyNegative || amplitude < 0.0;
        anySignClear = anySignClear || !std::signbit(amplitude);
    }
    reach.walk = walkBounded;
    reach.start = offset == 0.0 && anySignClear ? 0.0 : offset;
    reach.zero = radiusFor(-zeroExponent, width);
    reach.whole = reach.zero;
    if (offset == 0.0)
        return reach;
    const double magnitude = std::fabs(offset);
    if (offset > 0.0 ? !anyNegative : !anyPositive) {
        double gap = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
        if (!std::isfinite(gap)) // the largest double: the sum overflows past half its own gap
            gap = magnitude - std::nextafter(magnitude, 0.0);
        reach.whole = quarterGapRadius(gap, maxAmplitude, width);
        return reach;
    }
    reach.perTile = true;
    reach.sign = offset > 0.0 ? 1.0 : -1.0;
    reach.magnitude = magnitude;
    reach.maxAmplitude = maxAmplitude;
    reach.atOffset =
        quarterGapRadius(magnitude - std::nextafter(magnitude, 0.0), maxAmplitude, width);
    return reach;
}

// The floor of a tile. Over the tile's points, each opposing peak k (amplitude of the sign
// opposite to the offset's) has a squared distance of at least s_k, worked out like the
// points' own (the gap from the centre to the tile's nearest end stands for the x
// difference; rounding is monotonic, so every point's rounded s is at least s_k). Its exp
// is then at most E_k = exp(-(s_k / w)) (1 + 1e-12) + 1e-300, a margin over any exp
// within a few units of the exact value. In table order the running sums of sigma * m
// satisfy S_k >= B_k, with B_0 = |offset| and B_k = B_(k-1) - |a_k| E_k rounded as
// written: a term of the offset's sign (or +-0) does not lower the sum, an opposing term
// is at least -|a_k| E_k, and rounding is monotonic. B only decreases, so its last value
// is the floor F. Peaks beyond the underflow radius add -0 and are passed over.
ReachRadius tileRadius(const PeakReach& reach, const double* peakTable, int32_t peakStride,
                       int32_t peakCount, double width, int32_t x0, int32_t length, int32_t y,
                       int32_t z, TileRadiusCache& cache) {
    const int32_t numCoords = peakStride - 1;
    const double first = x0;
    const double last = double(x0) + double(length - 1);
    double floor = reach.magnitude;
    for (int64_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + k * peakStride;
        const double amplitude = peak[0];
        if (!(reach.sign * amplitude < 0.0))
            continue;
        const double cx = peak[1];
        if (cx + reach.zero.radius < first || cx - reach.zero.radius > last)
            continue;
        double nearestX = 0.0;
        if (cx < first)
            nearestX = first - cx;
        else if (cx > last)
            nearestX = cx - last;
        double s = nearestX * nearestX;
        if (numCoords >= 2) {
            const double dy = double(y) - peak[2];
            s = s + dy * dy;
        }
        if (numCoords >= 3) {
            const double dz = double(z) - peak[3];
            s = s + dz * dz;
        }
        if (s > reach.zero.radius2)
            continue;
        const double largestExp = std::exp(-(s / width)) * (1.0 + 1e-12) + 1e-300;
        floor = floor - std::fabs(amplitude) * largestExp;
        if (!(floor > 0.0))
            return reach.zero;
    }
    if (floor == reach.magnitude)
        return reach.atOffset;
    const double gap = floor - std::nextafter(floor, 0.0);
    if (gap != cache.gap) {
        cache.gap = gap;
        cache.radius = quarterGapRadius(gap, reach.maxAmplitude, width);
    }
    return cache.radius;
}
