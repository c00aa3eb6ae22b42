#include "derivatives.h"

#include "reach.h"

#include <algorithm>
#include <cmath>

// Two ways to leave terms out.
//
// Exact: a peak's terms at a point are exp(q), a exp(q) 2 (p_d - c_d) / w and
// a exp(q) s / w^2, with q = -(s / w). Where exp(q) is +0 each of them is a zero, provided
// that a and s are finite and w * w is finite and not 0 (else a * 0 * s / (w * w) could be
// NaN). A zero times a finite slope or a finite weighted entry is a zero, and adding a zero
// to a running sum that started at +0 leaves it as it is (such a sum is never -0: x + y is
// -0 only when both are). So these terms are left out without changing a bit, wherever the
// point's slope, weight and weighted entries are finite; any other point takes every peak.
//
// Culled: terms with q < -C (C = 50) are left out too. A left-out term of entry j at point
// p is then delta_j(p), where the peak sits at Q = s / w >= C, so exp(q) <= exp(-Q) <= E
// with E = exp(-C), and
//   amplitude: delta = exp(q) <= E;
//   centre d:  |a exp(q) 2 (p_d - c_d) / w| <= 2 |a| sqrt(s) / w exp(-Q)
//              = 2 |a| sqrt(Q / w) exp(-Q) <= 2 |a| sqrt(C / w) E, as sqrt(Q) exp(-Q) falls
//              for Q > 1/2;
//   width:     the left-out part of sum_k a_k exp(q_k) s_k / w^2 is at most
//              sum_k |a_k| Q exp(-Q) / w <= (C E / w) sum_k |a_k|, as Q exp(-Q) falls for Q > 1;
//   offset:    nothing is left out: T = 0.
// Call these bounds T_j. The gradient entry j leaves out at most T_j sum_p |slope(p)|. A
// curvature entry (i, j) summed point by point leaves out
//   sum_p w(p) (g_i g_j - h_i h_j)  with g = h + delta, h the entries taken,
// at most T_i W_j + T_j W_i + T_i T_j W_0, where W_j = sum_p |w(p) h_j(p)| (and W_0 =
// sum_p |w(p)|). Each bound must stay below 1e-13 of the absolute sum of the terms taken
// (so below 1e-13 of the absolute sum of all the entry's terms); one percent on top covers
// the rounding of exp and of this arithmetic. The curvature between two different peaks is
// not summed point by point: its terms are products of two peaks' tails and matter only
// around the point between them, so addPairTerms sums them there (bound next to it).
// When a bound fails, the walk is run again with the exact reach.

namespace {

// exp(q) is exactly +0 once q is below about -745.13 (half the smallest subnormal);
// at -750 every exp we build with returns +0.
const double zeroExponent = 750.0;
const double culledCutoff = 50.0;
const double culledShare = 1e-13;
// A pair of peaks is summed where S = (s_k + s_l) / w is within this of its least value.
const double pairCutoff = 60.0;
// Centres up to this size keep every squared distance finite.
const double largestCentre = 1e150;
// A product whose true value lies below 2^-1076 rounds to zero; 2^-1090 leaves room for
// the rounding of subnormal factors.
const double logZeroProduct = -1090.0 * 0.69314718055994530942;

// The sums the culled bounds need, laid out in DerivativeScratch::bounds.
struct BoundSums {
    double* gradAbs;   // per gradient entry: sum of |slope * g_j| over the terms taken
    double* slopeSum;  // sum_p |slope(p)|; NaN once a point took every peak
    double* maxWeight; // max_p |w(p)|; NaN once a point took every peak
    double* diagAbs;   // per diagonal curvature entry: sum of |w g_j g_j|
    double* weighted;  // W_j = sum_p |w(p) g_j(p)|
};

BoundSums boundSums(double* bounds, int64_t numParams) {
    if (!bounds)
        return BoundSums{nullptr, nullptr, nullptr, nullptr, nullptr};
    return BoundSums{bounds, bounds + numParams, bounds + numParams + 1, bounds + numParams + 2,
                     bounds + 2 * numParams + 2};
}

// Squared distance from the point to the peak's centre, in coordinate order, with the
// differences kept.
inline double squaredDistance(const double* peak, int32_t numCoords, const double coord[3],
                              double diff[3]) {
    double s = 0.0;
    for (int32_t d = 0; d < numCoords; ++d) {
        diff[d] = coord[d] - peak[1 + d];
        s = s + diff[d] * diff[d];
    }
    return s;
}

// A peak's entries at a point: value[0] = exp(q), value[1 + d] = a exp(q) 2 (p_d - c_d) / w.
// Returns a exp(q) s / w^2, its part of the width entry.
inline double peakTerms(const double* peak, int32_t numCoords, double width, double s,
                        const double diff[3], double* value) {
    const double e = std::exp(-(s / width));
    const double ae = peak[0] * e;
    value[0] = e;
    for (int32_t d = 0; d < numCoords; ++d)
        value[1 + d] = ae * 2.0 * diff[d] / width;
    return ae * s / (width * width);
}

// Lists the point's derivative entries in increasing parameter order: the offset, the
// width, then amplitude and centres of each peak taken, with the peak of each (-1 for
// the offset and the width). With `all` every peak is taken, as in the plain sum;
// otherwise only the candidates of the tile within the reach. Returns the number of entries.
int32_t listEntries(const SweepInput& in, const DerivativeScratch& scratch,
                    const DerivativeReach& reach, bool all, int32_t numCandidates,
                    const double coord[3]) {
    int32_t* index = scratch.entryIndex;
    int32_t* spot = scratch.entrySpot;
    double* value = scratch.entryValue;
    index[0] = 0; // d m / d offset = 1
    spot[0] = -1;
    value[0] = 1.0;
    // Without centre coordinates every spot is a constant: the width takes no part, and
    // its entry is left out rather than taken as a zero (which a NaN slope would spoil).
    const int32_t numCoords = std::min(in.peakStride - 1, 3);
    if (in.numParams < 2)
        return 1;
    int32_t count = 1;
    if (numCoords > 0) {
        index[1] = 1; // d m / d width, filled in below
        spot[1] = -1;
        count = 2;
    }
    const double width = in.params[1];
    const int32_t x = int32_t(coord[0]);
    double widthTerm = 0.0;
    const int32_t n = all ? in.peakCount : numCandidates;
    for (int32_t c = 0; c < n; ++c) {
        int32_t k = c;
        if (!all) {
            const int32_t* candidate = scratch.candidates + 3 * int64_t(c);
            if (x < candidate[1] || x > candidate[2])
                continue;
            k = candidate[0];
        }
        const double* peak = in.peakTable + int64_t(k) * in.peakStride;
        double diff[3];
        const double s = squaredDistance(peak, numCoords, coord, diff);
        if (!all && s > reach.radius2)
            continue;
        widthTerm = widthTerm + peakTerms(peak, numCoords, width, s, diff, value + count);
        for (int32_t d = 0; d <= numCoords; ++d) {
            index[count + d] = 2 + k * in.peakStride + d;
            spot[count + d] = k;
        }
        count += numCoords + 1;
    }
    if (numCoords > 0)
        value[1] = widthTerm;
    if (!all && count == 2)
        return 1; // no peak reaches: the width entry is an exact zero
    return count;
}

// Whether leaving out the zero terms of this point changes nothing: the slope, the weight
// and every weighted entry finite, so that each left-out product is a zero, not a NaN.
bool zerosVanish(double slope, double weight, const double* value, int32_t count) {
    if (!std::isfinite(slope) || !std::isfinite(weight))
        return false;
    for (int32_t t = 0; t < count; ++t)
        if (!std::isfinite(value[t]) || !std::isfinite(weight * value[t]))
            return false;
    return true;
}

// The peaks whose terms can be taken somewhere on the tile, with the x range where.
int32_t tileCandidates(const SweepInput& in, const DerivativeReach& reach, int32_t* candidates,
                       int32_t x0, int32_t length, int32_t y, int32_t z) {
    const int32_t numCoords = in.peakStride - 1;
    const double first = x0;
    const double last = double(x0) + double(length - 1);
    int32_t count = 0;
    for (int32_t k = 0; k < in.peakCount; ++k) {
        const double* peak = in.peakTable + int64_t(k) * in.peakStride;
        const double cx = peak[1];
        if (cx + reach.radius < first || cx - reach.radius > last)
            continue;
        double dyy, dzz;
        int32_t from, to;
        if (!lineReach(peak, numCoords, y, z, reach.radius2, first, last, dyy, dzz, from, to))
            continue;
        candidates[3 * int64_t(count)] = k;
        candidates[3 * int64_t(count) + 1] = from;
        candidates[3 * int64_t(count) + 2] = to;
        ++count;
    }
    return count;
}

// Whether every peak's terms can be told apart by distance: 1 to 3 centre coordinates, a
// width with a finite nonzero square, finite amplitudes and centres small enough that
// every squared distance is finite.
bool peaksAreLocal(const SweepInput& in) {
    const int32_t numCoords = in.peakStride - 1;
    if (in.peakCount <= 0 || numCoords < 1 || numCoords > 3)
        return false;
    const double width = in.params[1];
    const double width2 = width * width;
    if (!(width > 0.0 && std::isfinite(width) && width2 > 0.0 && std::isfinite(width2)))
        return false;
    for (int64_t k = 0; k < in.peakCount; ++k) {
        const double* peak = in.peakTable + k * in.peakStride;
        if (!std::isfinite(peak[0]))
            return false;
        for (int32_t d = 0; d < numCoords; ++d)
            if (!(std::fabs(peak[1 + d]) <= largestCentre))
                return false;
    }
    return true;
}

DerivativeReach reachBeyond(const SweepInput& in, double cutoff, bool culled) {
    DerivativeReach reach{false, false, 0.0, 0.0, cutoff};
    if (!peaksAreLocal(in))
        return reach;
    reach.sparse = true;
    reach.culled = culled;
    // s > radius2 makes s / w > cutoff after rounding, so q < -cutoff.
    reach.radius2 = cutoff * in.params[1] * (1.0 + 1e-9);
    reach.radius = std::sqrt(reach.radius2) * (1.0 + 1e-9) + 1e-9;
    return reach;
}

// T_j of the culled bound (see the top of this file); E carries the one percent.
double tailOf(const SweepInput& in, int32_t j, double cutoff, double amplitudeSum) {
    const double e = std::exp(-cutoff) * 1.01;
    const double width = in.params[1];
    if (j == 0)
        return 0.0;
    if (j == 1)
        return e * cutoff / width * amplitudeSum;
    const int32_t k = (j - 2) / in.peakStride;
    if ((j - 2) % in.peakStride == 0)
        return e;
    return e * 2.0 * std::fabs(in.peakTable[int64_t(k) * in.peakStride]) *
           std::sqrt(cutoff / width);
}

// Points no candidate covers, from j on, while their slope and weight are finite: each
// takes the offset's entry alone (g = 1), added in visiting order as every other point's.
// Returns the first point it did not take.
int32_t addOffsetRun(const SweepOutput& out, const BoundSums& sums, const bool* covered,
                     const double* slope, const double* weight, int32_t j, int32_t length) {
    double grad = out.gradOut ? out.gradOut[0] : 0.0;
    double curv = out.curvOut ? out.curvOut[0] : 0.0;
    const bool culled = sums.gradAbs != nullptr;
    double gradAbs = culled ? sums.gradAbs[0] : 0.0;
    double slopeSum = culled ? *sums.slopeSum : 0.0;
    double maxWeight = culled ? *sums.maxWeight : 0.0;
    double diagAbs = culled ? sums.diagAbs[0] : 0.0;
    double weighted = culled ? sums.weighted[0] : 0.0;
    for (; j < length && !covered[j]; ++j) {
        const double h = slope[j];
        const double w = weight[j];
        if (!std::isfinite(h) || !std::isfinite(w))
            break;
        grad = grad + h * 1.0;
        curv = curv + w * 1.0 * 1.0;
        if (culled) {
            gradAbs += std::fabs(h);
            slopeSum += std::fabs(h);
            maxWeight = std::max(maxWeight, std::fabs(w));
            diagAbs += std::fabs(w);
            weighted += std::fabs(w);
        }
    }
    if (out.gradOut)
        out.gradOut[0] = grad;
    if (out.curvOut)
        out.curvOut[0] = curv;
    if (culled) {
        sums.gradAbs[0] = gradAbs;
        *sums.slopeSum = slopeSum;
        *sums.maxWeight = maxWeight;
        sums.diagAbs[0] = diagAbs;
        sums.weighted[0] = weighted;
    }
    return j;
}

} // namespace

DerivativeReach exactDerivativeReach(const SweepInput& in) {
    return reachBeyond(in, zeroExponent, false);
}

DerivativeReach culledDerivativeReach(const SweepInput& in) {
    return reachBeyond(in, culledCutoff, true);
}

void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z) {
    const DerivativeScratch& scratch = out.scratch;
    const int32_t numCandidates =
        reach.sparse ? tileCandidates(in, reach, scratch.candidates, x0, length, y, z) : 0;
    const int64_t numParams = in.numParams;
    const int32_t* index = scratch.entryIndex;
    const int32_t* spot = scratch.entrySpot;
    const double* value = scratch.entryValue;
    double* grad = out.gradOut;
    double* curv = out.curvOut;
    const bool culled = reach.culled;
    const BoundSums sums = boundSums(culled ? scratch.bounds : nullptr, numParams);
    // The points no candidate covers take the offset's entry alone.
    bool covered[tileLength];
    if (reach.sparse) {
        std::fill(covered, covered + length, false);
        for (int32_t c = 0; c < numCandidates; ++c) {
            const int32_t* candidate = scratch.candidates + 3 * int64_t(c);
            std::fill(covered + (candidate[1] - x0), covered + (candidate[2] - x0 + 1), true);
        }
    }
    for (int32_t j = 0; j < length; ++j) {
        if (reach.sparse && !covered[j]) {
            j = addOffsetRun(out, sums, covered, slope, weight, j, length);
            if (j == length)
                break;
        }
        const double h = slope[j];
        const double w = weight[j];
        const double coord[3] = {double(x0 + j), double(y), double(z)};
        int32_t count = listEntries(in, scratch, reach, !reach.sparse, numCandidates, coord);
        if (reach.sparse && !zerosVanish(h, w, value, count)) {
            count = listEntries(in, scratch, reach, true, 0, coord);
            if (culled) // the bounds cannot vouch for such a point: the exact walk will
                *sums.slopeSum = *sums.maxWeight = std::nan("");
        }
        if (grad)
            for (int32_t t = 0; t < count; ++t)
                grad[index[t]] = grad[index[t]] + h * value[t];
        if (culled) {
            for (int32_t t = 0; t < count; ++t)
                sums.gradAbs[index[t]] += std::fabs(h * value[t]);
            *sums.slopeSum += std::fabs(h);
            *sums.maxWeight = std::max(*sums.maxWeight, std::fabs(w));
        }
        if (!curv)
            continue;
        for (int32_t a = 0; a < count; ++a) {
            const double wa = w * value[a];
            const int64_t row = index[a];
            if (culled)
                sums.weighted[row] += std::fabs(wa);
            for (int32_t b = a; b < count; ++b) {
                if (culled && spot[a] >= 0 && spot[b] != spot[a])
                    continue; // between two peaks: summed by addPairTerms
                const double term = wa * value[b];
                const int64_t column = index[b];
                curv[row + column * numParams] = curv[row + column * numParams] + term;
                if (culled) {
                    if (a == b)
                        sums.diagAbs[row] += std::fabs(term);
                    else // the lower triangle holds the absolute sums until the mirror
                        curv[column + row * numParams] += std::fabs(term);
                }
            }
        }
    }
}

bool derivativesWithinBound(const SweepInput& in, const SweepOutput& out,
                            const DerivativeReach& reach) {
    if (!reach.culled)
        return true;
    const int32_t numParams = in.numParams;
    const BoundSums sums = boundSums(out.scratch.bounds, numParams);
    if (!std::isfinite(*sums.slopeSum) || !std::isfinite(*sums.maxWeight))
        return false;
    double amplitudeSum = 0.0;
    for (int64_t k = 0; k < in.peakCount; ++k)
        amplitudeSum += std::fabs(in.peakTable[k * in.peakStride]);
    // The walk is over: the entry list's scratch holds each entry's T_j.
    double* tails = out.scratch.entryValue;
    for (int32_t j = 0; j < numParams; ++j)
        tails[j] = tailOf(in, j, reach.cutoff, amplitudeSum);
    // Every sum finite, so that no overflow hides in a left-out term.
    if (out.gradOut)
        for (int32_t j = 0; j < numParams; ++j)
            if (!(tails[j] * *sums.slopeSum <= culledShare * sums.gradAbs[j]) ||
                !std::isfinite(sums.gradAbs[j]))
                return false;
    if (!out.curvOut)
        return true;
    const double* weighted = sums.weighted;
    const auto withinBound = [&](int32_t i, int32_t j) {
        const double bound =
            tails[i] * weighted[j] + tails[j] * weighted[i] + tails[i] * tails[j] * weighted[0];
        const double absSum = i == j ? sums.diagAbs[i] : out.curvOut[j + int64_t(i) * numParams];
        return bound <= culledShare * absSum && std::isfinite(absSum);
    };
    // Entry (i, j), i <= j, with i the offset, the width or an entry of j's own peak; the
    // entries between two peaks are addPairTerms' to check.
    for (int32_t j = 0; j < numParams; ++j) {
        for (int32_t i = 0; i <= std::min(j, 1); ++i)
            if (!withinBound(i, j))
                return false;
        const int32_t firstOfPeak = j < 2 ? j + 1 : 2 + (j - 2) / in.peakStride * in.peakStride;
        for (int32_t i = firstOfPeak; i <= j; ++i)
            if (!withinBound(i, j))
                return false;
    }
    return true;
}

// The curvature between peaks k < l: terms w(p) g_a(p) g_b(p), a an entry of k, b of l.
// With S = (s_k + s_l) / w = (2 |p - mid|^2 + d^2 / 2) / w (mid the point halfway between
// the centres, d their distance), exp(q_k) exp(q_l) = exp(-S), and by the bounds at the
// top of this file, with |dx_k| |dx_l| <= (s_k + s_l) / 2,
//   |g_a g_b| <= F_ab(S) exp(-S) =: P_ab(S), with F_ab 1 for two amplitudes,
//   2 |a| sqrt(S / w) for an amplitude and a centre (a the centre's peak), and
//   2 |a_k a_l| S / w for two centres; each P_ab falls with S for S >= 1. Over the grid S >= Smin
//   (from the distance of mid to the
// grid's box). The terms are summed over every point with S <= S0 = max(Smin, 1) + 60 (the
// box around that ball); each point left out has a term of at most maxWeight P_ab(S0), and
// all of them together must stay below 1e-13 of the absolute sum of the terms taken, or
// below 2^-1090 each so that they are exact zeros. A pair whose every term is below that
// is skipped: each of its terms is an exact zero. A factor 16 covers the rounding of
// subnormal exponentials and of this arithmetic.
namespace {

// The factor in front of exp(-S) in the bound of |g_a g_b|, entry a of peak k and b of
// peak l (0 the amplitude, else a centre), with sOverWidth = S / w.
double pairFactor(int32_t a, int32_t b, double ak, double al, double sOverWidth) {
    if (a == 0 && b == 0)
        return 1.0; // exp(q_k) exp(q_l)
    if (a == 0)
        return 2.0 * al * std::sqrt(sOverWidth); // exp(q_k) 2 |a_l| |dx_l| / w exp(q_l)
    if (b == 0)
        return 2.0 * ak * std::sqrt(sOverWidth);
    return 2.0 * ak * al * sOverWidth; // 4 |a_k a_l| |dx_k| |dx_l| / w^2, |dx_k dx_l| <= S w / 2
}

} // namespace

bool addPairTerms(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                  RowWeights weights, const void* context) {
    if (!reach.culled || !out.curvOut || in.peakCount < 2)
        return true;
    const int64_t numParams = in.numParams;
    const int32_t numCoords = in.peakStride - 1;
    const double width = in.params[1];
    const BoundSums sums = boundSums(out.scratch.bounds, numParams);
    const double maxWeight = *sums.maxWeight;
    if (!std::isfinite(maxWeight))
        return false;
    const double logWeight = std::log(maxWeight) + std::log(16.0);
    const int32_t* dimSizes = in.dimSizes;
    const double numPoints = double(dimSizes[0]) * double(dimSizes[1]) * double(dimSizes[2]);
    double rowWeight[tileLength];
    for (int32_t k = 0; k + 1 < in.peakCount; ++k) {
        const double* peakK = in.peakTable + int64_t(k) * in.peakStride;
        for (int32_t l = k + 1; l < in.peakCount; ++l) {
            const double* peakL = in.peakTable + int64_t(l) * in.peakStride;
            double mid[3] = {0.0, 0.0, 0.0};
            double apart2 = 0.0;
            double outside2 = 0.0;
            for (int32_t d = 0; d < numCoords; ++d) {
                const double gap = peakK[1 + d] - peakL[1 + d];
                apart2 += gap * gap;
                mid[d] = 0.5 * (peakK[1 + d] + peakL[1 + d]);
                const double nearest = std::min(std::max(mid[d], 0.0), double(dimSizes[d] - 1));
                outside2 += (mid[d] - nearest) * (mid[d] - nearest);
            }
            const double minimum =
                std::max((2.0 * outside2 + 0.5 * apart2) / width, 1.0) * (1.0 - 1e-9);
            const double ak = std::fabs(peakK[0]);
            const double al = std::fabs(peakL[0]);
            double largestFactor = 0.0;
            for (int32_t a = 0; a <= 1; ++a)
                for (int32_t b = 0; b <= 1; ++b)
                    largestFactor =
                        std::max(largestFactor, pairFactor(a, b, ak, al, minimum / width));
            if (logWeight + std::log(largestFactor) - minimum < logZeroProduct)
                continue; // every term of the pair is an exact zero
            const double s0 = minimum + pairCutoff;
            const double ball = std::sqrt((s0 * width - 0.5 * apart2) / 2.0) * (1.0 + 1e-9) + 1e-9;
            int32_t lo[3] = {0, 0, 0};
            int32_t hi[3] = {dimSizes[0] - 1, dimSizes[1] - 1, dimSizes[2] - 1};
            bool empty = false;
            for (int32_t d = 0; d < numCoords; ++d) {
                const double from = std::max(std::ceil(mid[d] - ball), 0.0);
                const double to = std::min(std::floor(mid[d] + ball), double(dimSizes[d] - 1));
                if (!(from <= to))
                    empty = true;
                else {
                    lo[d] = int32_t(from);
                    hi[d] = int32_t(to);
                }
            }
            double absSum[16] = {};
            double taken = 0.0;
            const int64_t baseK = 2 + int64_t(k) * in.peakStride;
            const int64_t baseL = 2 + int64_t(l) * in.peakStride;
            for (int32_t z = lo[2]; !empty && z <= hi[2]; ++z)
                for (int32_t y = lo[1]; y <= hi[1]; ++y)
                    for (int32_t x0 = lo[0]; x0 <= hi[0]; x0 += tileLength) {
                        const int32_t length = std::min<int32_t>(tileLength, hi[0] - x0 + 1);
                        weights(context, x0, length, y, z, rowWeight);
                        for (int32_t j = 0; j < length; ++j) {
                            const double coord[3] = {double(x0 + j), double(y), double(z)};
                            double diff[3];
                            double termsK[4];
                            double termsL[4];
                            peakTerms(peakK, numCoords, width,
                                      squaredDistance(peakK, numCoords, coord, diff), diff, termsK);
                            peakTerms(peakL, numCoords, width,
                                      squaredDistance(peakL, numCoords, coord, diff), diff, termsL);
                            const double w = rowWeight[j];
                            for (int32_t a = 0; a <= numCoords; ++a) {
                                const double wa = w * termsK[a];
                                for (int32_t b = 0; b <= numCoords; ++b) {
                                    const double term = wa * termsL[b];
                                    if (!std::isfinite(term))
                                        return false;
                                    double& entry =
                                        out.curvOut[baseK + a + (baseL + b) * numParams];
                                    entry = entry + term;
                                    absSum[4 * a + b] += std::fabs(term);
                                }
                            }
                        }
                        taken += length;
                    }
            const double left = numPoints - taken;
            if (!(left > 0.0))
                continue;
            for (int32_t a = 0; a <= numCoords; ++a)
                for (int32_t b = 0; b <= numCoords; ++b) {
                    const double logBound = std::log(left) + logWeight - s0 +
                                            std::log(pairFactor(a, b, ak, al, s0 / width));
                    if (!std::isfinite(absSum[4 * a + b]) ||
                        (logBound >= logZeroProduct &&
                         !(std::exp(logBound) <= culledShare * absSum[4 * a + b])))
                        return false;
                }
        }
    }
    return true;
}

void mirrorCurvature(double* curv, int32_t numParams) {
    const int64_t n = numParams;
    for (int64_t column = 0; column < n; ++column)
        for (int64_t row = column + 1; row < n; ++row)
            curv[row + column * n] = curv[column + row * n];
}
