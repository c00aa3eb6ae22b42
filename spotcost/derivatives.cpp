#include "derivatives.h"

#include "reach.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

// Three ways to take the terms.
//
// Plain: every peak at every point, as the plain sum.
//
// Exact: a peak's terms at a point are exp(q), a exp(q) 2 (p_d - c_d) / w and
// a exp(q) s / w^2, with q = -(s / w). Where exp(q) is +0 each of them is a zero, provided
// that a and s are finite and w * w is finite and not 0 (else a * 0 * s / (w * w) could be
// NaN). A zero times a finite slope or a finite weighted entry is a zero, and adding a zero
// to a running sum that started at +0 leaves it as it is (such a sum is never -0: x + y is
// -0 only when both are). So these terms are left out without changing a bit, wherever the
// point's slope, weight and weighted entries are finite; any other point takes every peak.
// Each entry still adds its terms in storage order of the points, so the sums are the plain
// ones bit for bit.
//
// Culled: terms with q < -C (C = 50) are left out too, and exp(q) along a line comes from
// the Gaussian recurrence exp(-(x+1-c)^2/w) = exp(-(x-c)^2/w) exp(-(2(x-c)+1)/w), worked out
// afresh every 32 points (a relative error of at most 32^2 units in the last place, about
// 1e-13, per term, inside the 1e-12 the entries promise). A left-out term of entry j at point p is
// then delta_j(p), where the peak sits at Q = s / w >= C, so exp(q) <= exp(-Q) <= E with E =
// exp(-C), and
//   amplitude: delta = exp(q) <= E;
//   centre d:  |a exp(q) 2 (p_d - c_d) / w| <= 2 |a| sqrt(s) / w exp(-Q)
//              = 2 |a| sqrt(Q / w) exp(-Q) <= 2 |a| sqrt(C / w) E, as sqrt(Q) exp(-Q) falls
//              for Q > 1/2;
//   width:     the left-out part of sum_k a_k exp(q_k) s_k / w^2 is at most
//              sum_k |a_k| Q exp(-Q) / w <= (C E / w) sum_k |a_k|, as Q exp(-Q) falls for Q > 1;
//   offset:    nothing is left out: T = 0;
// and a peak whose reach covers the whole grid leaves nothing out: T = 0 for its entries.
// Call these bounds T_j. The gradient entry j leaves out at most T_j sum_p |slope(p)|. A
// curvature entry (i, j) summed point by point leaves out
//   sum_p w(p) (g_i g_j - h_i h_j)  with g = h + delta, h the entries taken,
// at most T_i W_j + T_j W_i + T_i T_j W_0, where W_j = sum_p |w(p) h_j(p)| (and W_0 =
// sum_p |w(p)|). Each bound must stay below 1e-13 of the absolute sum of the terms taken
// (so below 1e-13 of the absolute sum of all the entry's terms); one percent on top covers
// the rounding of exp and of this arithmetic. The curvature between two different peaks is
// summed point by point only when both reach the whole grid (nothing is left out); any
// other pair's terms are products of two peaks' tails and matter only around the point
// between them, so finishCulled sums them there (bound next to it).
// When a bound fails, the walk is run again in the exact way.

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
// Points between fresh exponentials in the recurrence.
const int32_t recurrenceRun = 32;

inline int32_t numCoordsOf(const SweepInput& in) {
    return std::min(in.peakStride - 1, 3);
}
inline int32_t peakCountOf(const SweepInput& in) {
    return std::max(in.peakCount, 0);
}

// The scratch, carved.
struct Scratch {
    double* gradAbs;        // per entry: sum of |slope * g_j| over the terms taken
    double* weighted;       // W_j = sum_p |w(p) g_j(p)|
    double* diagAbs;        // the offset's and the width's diagonal: sum of |w g_j g_j|
    double* tails;          // T_j
    double* slopeSum;       // sum_p |slope(p)|
    double* maxWeight;      // max_p |w(p)|
    double* abs01;          // offset against width: sum of |w g_width|
    double* spotAbs;        // per peak: offset column S, width column S, own block S x S
    double* state;          // per candidate: exp of the y and z part, exp along x, its ratio, run
    double* values;         // per reaching peak at a point: S entries, then its width term
    double* weightedValues; // per peak taking part in the pairs at a point: w times its entries
    int32_t* order;         // peaks sorted by their last centre coordinate
    int32_t* whole;         // per peak: 1 when its reach covers the whole grid (culled)
    int32_t* candK;         // per candidate of a tile: the peak, and the x range it reaches
    int32_t* candFrom;
    int32_t* candTo;
    int32_t* active;    // candidates reaching the current point
    int32_t* pairStart; // sparse curvature: the first listed pair of each peak
    int32_t* taking;    // the reaching peaks that take part in the pairs at a point
};

Scratch carve(const SweepInput& in, const DerivativeScratch& scratch) {
    const int64_t n = in.numParams;
    const int64_t p = peakCountOf(in);
    const int64_t s = in.peakStride;
    Scratch c;
    double* v = scratch.values;
    c.gradAbs = v;
    c.weighted = v + n;
    c.diagAbs = v + 2 * n;
    c.tails = v + 3 * n;
    c.slopeSum = v + 4 * n;
    c.maxWeight = v + 4 * n + 1;
    c.abs01 = v + 4 * n + 2;
    c.spotAbs = v + 4 * n + 3;
    c.state = c.spotAbs + p * (2 * s + s * s);
    c.values = c.state + 4 * p;
    c.weightedValues = c.values + p * (s + 1);
    int32_t* i = scratch.indices;
    c.order = i;
    c.whole = i + p;
    c.candK = i + 2 * p;
    c.candFrom = i + 3 * p;
    c.candTo = i + 4 * p;
    c.active = i + 5 * p;
    c.pairStart = i + 6 * p;
    c.taking = i + 7 * p + 1;
    return c;
}

// Where the curvature's entries are added: the dense matrix or the sparse blocks.
struct Target {
    double* dense;
    SparseCurvature* sparse;
    int64_t n;
    int64_t s;
    // Entry (r, j) for r = 0 (offset) or 1 (width); consecutive j are globalStride apart.
    double* global(int64_t r, int64_t j) const {
        return dense ? dense + r + j * n : sparse->globalRows + r + 2 * j;
    }
    int64_t globalStride() const { return dense ? n : 2; }
    // The block of peak k among its own entries; columns are blockStride apart.
    double* spotBlock(int64_t k) const {
        const int64_t base = 2 + k * s;
        return dense ? dense + base + base * n : sparse->spotBlocks + k * s * s;
    }
    int64_t blockStride() const { return dense ? n : s; }
    // The block of peaks k < l, the listed pair `slot` in the sparse case.
    double* pairBlock(int64_t k, int64_t l, int64_t slot) const {
        return dense ? dense + (2 + k * s) + (2 + l * s) * n : sparse->pairBlocks + slot * s * s;
    }
};

Target targetOf(const SweepInput& in, const SweepOutput& out) {
    return Target{out.curvOut, out.curvOut ? nullptr : out.sparseCurv, in.numParams, in.peakStride};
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

double radius2Of(const SweepInput& in, double cutoff) {
    // s > radius2 makes s / w > cutoff after rounding, so q < -cutoff.
    return cutoff * in.params[1] * (1.0 + 1e-9);
}

// Squared centre distance of two peaks up to which a term between them can be nonzero:
// twice the reach where exp(q) is not exactly 0, with room to spare.
double pairRadius2Of(const SweepInput& in) {
    return 4.0 * radius2Of(in, zeroExponent) * (1.0 + 1e-6);
}

inline double keyOf(const SweepInput& in, int32_t k) {
    return in.peakTable[int64_t(k) * in.peakStride + numCoordsOf(in)];
}

void sortPeaks(const SweepInput& in, int32_t* order) {
    const int32_t p = peakCountOf(in);
    for (int32_t k = 0; k < p; ++k)
        order[k] = k;
    std::sort(order, order + p, [&](int32_t a, int32_t b) {
        const double ka = keyOf(in, a), kb = keyOf(in, b);
        return ka < kb || (ka == kb && a < b);
    });
}

inline double distance2(const SweepInput& in, int32_t k, int32_t l) {
    const double* a = in.peakTable + int64_t(k) * in.peakStride;
    const double* b = in.peakTable + int64_t(l) * in.peakStride;
    double d2 = 0.0;
    for (int32_t d = 0; d < numCoordsOf(in); ++d)
        d2 += (a[1 + d] - b[1 + d]) * (a[1 + d] - b[1 + d]);
    return d2;
}

// Calls visit(k, l), k < l, for every pair of peaks within pairRadius2 of each other,
// from peaks sorted by their last coordinate.
template <class Visit>
void forEachClosePair(const SweepInput& in, const int32_t* order, Visit visit) {
    const int32_t p = peakCountOf(in);
    const double limit2 = pairRadius2Of(in);
    const double limit = std::sqrt(limit2) * (1.0 + 1e-9);
    for (int32_t i = 0; i < p; ++i) {
        const double key = keyOf(in, order[i]);
        for (int32_t j = i + 1; j < p && keyOf(in, order[j]) - key <= limit; ++j) {
            const int32_t k = std::min(order[i], order[j]);
            const int32_t l = std::max(order[i], order[j]);
            if (distance2(in, k, l) <= limit2)
                visit(k, l);
        }
    }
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

// A peak's entries at a point from e = exp(q): value[0] = e, value[1 + d] = a e 2 (p_d -
// c_d) / w; value[S] = a e s / w^2, its part of the width entry (the plain sum's order).
inline void peakTerms(const double* peak, int32_t numCoords, double width, double e, double s,
                      const double diff[3], double* value) {
    const double ae = peak[0] * e;
    value[0] = e;
    for (int32_t d = 0; d < numCoords; ++d)
        value[1 + d] = ae * 2.0 * diff[d] / width;
    value[numCoords + 1] = ae * s / (width * width);
}

// The same entries where a few units in the last place do not matter (culled): products
// in place of the divisions.
inline void peakTermsCulled(const double* peak, int32_t numCoords, double twoOverWidth,
                            double overWidth2, double e, double s, const double diff[3],
                            double* value) {
    const double ae = peak[0] * e;
    value[0] = e;
    for (int32_t d = 0; d < numCoords; ++d)
        value[1 + d] = ae * diff[d] * twoOverWidth;
    value[numCoords + 1] = ae * s * overWidth2;
}

// Whether leaving out the zero terms of this point changes nothing: the slope, the weight
// and every weighted entry finite, so that each left-out product is a zero, not a NaN.
bool zerosVanish(double slope, double weight, const double* value, int32_t count, int32_t stride) {
    if (!std::isfinite(slope) || !std::isfinite(weight))
        return false;
    for (int32_t t = 0; t < count; ++t)
        for (int32_t a = 0; a < stride; ++a) {
            const double v = value[t * (stride + 1) + a];
            if (!std::isfinite(v) || !std::isfinite(weight * v))
                return false;
        }
    return true;
}

// Whether the width's entry, and its weighted entry, are finite at a point, so that the
// terms it makes with left-out zeros are zeros too.
bool widthTermFinite(double weight, const double* value, int32_t count, int32_t stride) {
    double wt = 0.0;
    for (int32_t t = 0; t < count; ++t)
        wt = wt + value[t * (stride + 1) + stride];
    return std::isfinite(wt) && std::isfinite(weight * wt);
}

// The sums of one point: slope h, weight w, `count` peaks (in table order) with their
// entries in values (S + 1 each). Every entry's term is added to its sum in the plain
// sum's arithmetic; with `bounds`, the absolute sums too.
struct PointSums {
    const SweepInput& in;
    const SweepOutput& out;
    const Scratch& scratch;
    Target target;
    bool culled;
    bool widthListed;
};

void addPoint(const PointSums& p, double h, double w, int32_t count, const int32_t* spots,
              const double* values) {
    const SweepInput& in = p.in;
    const int64_t s = in.peakStride;
    const int64_t stride = s + 1;
    double* grad = p.out.gradOut;
    const bool curv = p.out.curvOut || p.out.sparseCurv;
    const Scratch& sc = p.scratch;
    double wt = 0.0;
    if (p.widthListed)
        for (int32_t t = 0; t < count; ++t)
            wt = wt + values[t * stride + s];
    // The width (the offset's entries are the walk's: every point has them).
    if (grad && p.widthListed)
        grad[1] = grad[1] + h * wt;
    if (p.culled && p.widthListed)
        sc.gradAbs[1] += std::fabs(h * wt);
    const double ww = w * wt;
    if (curv) {
        if (p.widthListed) {
            double* c01 = p.target.global(0, 1);
            double* c11 = p.target.global(1, 1);
            *c01 = *c01 + w * 1.0 * wt;
            *c11 = *c11 + ww * wt;
        }
        if (p.culled) {
            if (p.widthListed) {
                *sc.abs01 += std::fabs(w * wt);
                sc.diagAbs[1] += std::fabs(ww * wt);
                sc.weighted[1] += std::fabs(ww);
            }
        }
    }
    const int64_t gs = p.target.globalStride();
    const int64_t bs = p.target.blockStride();
    for (int32_t t = 0; t < count; ++t) {
        const int64_t k = spots[t];
        const int64_t base = 2 + k * s;
        const double* g = values + t * stride;
        if (grad)
            for (int64_t a = 0; a < s; ++a)
                grad[base + a] = grad[base + a] + h * g[a];
        if (p.culled)
            for (int64_t a = 0; a < s; ++a)
                sc.gradAbs[base + a] += std::fabs(h * g[a]);
        if (!curv)
            continue;
        double* col0 = p.target.global(0, base);
        double* col1 = p.target.global(1, base);
        double* block = p.target.spotBlock(k);
        for (int64_t a = 0; a < s; ++a) {
            col0[a * gs] = col0[a * gs] + w * 1.0 * g[a];
            if (p.widthListed)
                col1[a * gs] = col1[a * gs] + ww * g[a];
            const double wa = w * g[a];
            for (int64_t b = a; b < s; ++b)
                block[a + b * bs] = block[a + b * bs] + wa * g[b];
        }
        if (p.culled) {
            double* abs = sc.spotAbs + k * (2 * s + s * s);
            for (int64_t a = 0; a < s; ++a) {
                const double wa = w * g[a];
                abs[a] += std::fabs(wa);
                abs[s + a] += std::fabs(ww * g[a]);
                sc.weighted[base + a] += std::fabs(wa);
                for (int64_t b = a; b < s; ++b)
                    abs[2 * s + a + b * s] += std::fabs(wa * g[b]);
            }
        }
    }
    if (!curv)
        return;
    // Between peaks: every pair in the exact and plain ways; culled, only the pairs of
    // peaks that reach the whole grid (the others are finishCulled's).
    const SparseCurvature* sparse = p.target.dense ? nullptr : p.target.sparse;
    if (!sparse) {
        // Dense: column by column, the rows of every earlier peak one after the other, as the
        // plain sum walks the upper triangle.
        int32_t numTaking = 0;
        for (int32_t t = 0; t < count; ++t) {
            if (p.culled && !sc.whole[spots[t]])
                continue;
            const double* g = values + t * stride;
            for (int64_t a = 0; a < s; ++a)
                sc.weightedValues[numTaking * s + a] = w * g[a];
            sc.taking[numTaking++] = t;
        }
        double* dense = p.target.dense;
        const int64_t n = in.numParams;
        for (int32_t v = 1; v < numTaking; ++v) {
            const int32_t u = sc.taking[v];
            const double* gl = values + u * stride;
            for (int64_t b = 0; b < s; ++b) {
                double* column = dense + (2 + spots[u] * s + b) * n;
                const double glb = gl[b];
                for (int32_t r = 0; r < v; ++r) {
                    double* entry = column + 2 + spots[sc.taking[r]] * s;
                    const double* wg = sc.weightedValues + r * s;
                    for (int64_t a = 0; a < s; ++a)
                        entry[a] = entry[a] + wg[a] * glb;
                }
            }
        }
        return;
    }
    for (int32_t t = 0; t < count; ++t) {
        const int32_t k = spots[t];
        if (p.culled && !sc.whole[k])
            continue;
        const double* gk = values + t * stride;
        int64_t slot = sparse ? sc.pairStart[k] : 0;
        const int64_t slotEnd = sparse ? sc.pairStart[k + 1] : 0;
        for (int32_t u = t + 1; u < count; ++u) {
            const int32_t l = spots[u];
            if (p.culled && !sc.whole[l])
                continue;
            if (sparse) {
                while (slot < slotEnd && sparse->pairSpots[2 * slot + 1] < l)
                    ++slot;
                if (slot == slotEnd || sparse->pairSpots[2 * slot + 1] != l) {
                    // Not listed: its terms are zeros, unless a NaN or Inf spreads them.
                    const double* gl = values + u * stride;
                    for (int64_t b = 0; b < s; ++b)
                        for (int64_t a = 0; a < s; ++a)
                            if (!std::isfinite((w * gk[a]) * gl[b]))
                                p.target.sparse->unlistedNotFinite = 1;
                    continue;
                }
            }
            const double* gl = values + u * stride;
            double* block = p.target.pairBlock(k, l, slot);
            for (int64_t b = 0; b < s; ++b)
                for (int64_t a = 0; a < s; ++a)
                    block[a + b * bs] = block[a + b * bs] + (w * gk[a]) * gl[b];
        }
    }
}

// Every peak at one point, from its own exponentials.
int32_t allPeaks(const SweepInput& in, const Scratch& sc, const double coord[3]) {
    const int32_t numCoords = numCoordsOf(in);
    const double width = in.numParams > 1 ? in.params[1] : 0.0;
    const int32_t p = peakCountOf(in);
    const int64_t stride = in.peakStride + 1;
    for (int32_t k = 0; k < p; ++k) {
        const double* peak = in.peakTable + int64_t(k) * in.peakStride;
        double diff[3];
        const double s = squaredDistance(peak, numCoords, coord, diff);
        peakTerms(peak, numCoords, width, std::exp(-(s / width)), s, diff, sc.values + k * stride);
        sc.active[k] = k;
    }
    return p;
}

// The peaks whose terms are taken somewhere on the tile, with the x range where, in
// table order.
int32_t tileCandidates(const SweepInput& in, const DerivativePlan& plan, const Scratch& sc,
                       int32_t x0, int32_t length, int32_t y, int32_t z) {
    const int32_t numCoords = numCoordsOf(in);
    const int32_t p = peakCountOf(in);
    const double first = x0;
    const double last = double(x0) + double(length - 1);
    int32_t count = 0;
    if (plan.mode == derivativesPlain) {
        for (int32_t k = 0; k < p; ++k) {
            sc.candK[k] = k;
            sc.candFrom[k] = x0;
            sc.candTo[k] = x0 + length - 1;
        }
        return p;
    }
    // The window of the sorted peaks whose last coordinate is within the radius.
    const double at = numCoords == 1 ? first : numCoords == 2 ? double(y) : double(z);
    const double lo = at - plan.radius;
    const double hi = (numCoords == 1 ? last : at) + plan.radius;
    const int32_t* begin = std::lower_bound(
        sc.order, sc.order + p, lo, [&](int32_t k, double value) { return keyOf(in, k) < value; });
    for (const int32_t* it = begin; it < sc.order + p && keyOf(in, *it) <= hi; ++it) {
        const int32_t k = *it;
        const double* peak = in.peakTable + int64_t(k) * in.peakStride;
        double dyy, dzz;
        int32_t from, to;
        if (!lineReach(peak, numCoords, y, z, plan.radius2, first, last, dyy, dzz, from, to))
            continue;
        // Insert in table order.
        int32_t at2 = count;
        while (at2 > 0 && sc.candK[at2 - 1] > k) {
            sc.candK[at2] = sc.candK[at2 - 1];
            sc.candFrom[at2] = sc.candFrom[at2 - 1];
            sc.candTo[at2] = sc.candTo[at2 - 1];
            --at2;
        }
        sc.candK[at2] = k;
        sc.candFrom[at2] = from;
        sc.candTo[at2] = to;
        ++count;
    }
    return count;
}

DerivativePlan makePlan(const SweepInput& in, const SweepOutput& out, bool exact) {
    DerivativePlan plan{derivativesPlain, 0.0, 0.0, 0.0, false};
    const Scratch sc = carve(in, out.scratch);
    const int64_t n = in.numParams;
    const int64_t p = peakCountOf(in);
    const int64_t s = in.peakStride;
    std::fill(out.scratch.values, out.scratch.values + 4 * n + 3 + p * (2 * s + s * s), 0.0);
    if (out.sparseCurv && !out.curvOut) {
        // Where each peak's listed pairs start.
        const SparseCurvature& sparse = *out.sparseCurv;
        int64_t slot = 0;
        for (int32_t k = 0; k <= p; ++k) {
            while (slot < sparse.pairCount && sparse.pairSpots[2 * slot] < k)
                ++slot;
            sc.pairStart[k] = int32_t(std::min<int64_t>(slot, INT32_MAX));
        }
    }
    if (!peaksAreLocal(in))
        return plan;
    // Culled entries are bounded by |a| 2 radius / w and |a| radius^2 / w^2; where that could
    // come near overflow, where NaN and Inf arise depends on the order of operations, so
    // the exact way, in the plain sum's order, is taken.
    if (!exact) {
        const double radius = std::sqrt(radius2Of(in, culledCutoff)) + 2.0;
        const double width = in.params[1];
        // Likewise near the subnormal numbers, where the rounding of each operation counts:
        // an amplitude below 1e-250 max(1, w^2) (but not 0) takes the exact way.
        const double smallest = 1e-250 * std::max(1.0, width * width);
        for (int64_t k = 0; k < p && !exact; ++k) {
            const double amplitude = std::fabs(in.peakTable[k * s]);
            exact = !(amplitude * 2.0 * radius / width <= 1e300) ||
                    !(amplitude * (radius * radius / width) / width <= 1e300) ||
                    (amplitude != 0.0 && !(amplitude >= smallest));
        }
    }
    const double cutoff = exact ? zeroExponent : culledCutoff;
    plan.mode = exact ? derivativesExact : derivativesCulled;
    plan.cutoff = cutoff;
    plan.radius2 = radius2Of(in, cutoff);
    plan.radius = std::sqrt(plan.radius2) * (1.0 + 1e-9) + 1e-9;
    const double width = in.params[1];
    plan.recurrence = !exact && width >= 0.5;
    sortPeaks(in, sc.order);
    const int32_t numCoords = numCoordsOf(in);
    for (int32_t k = 0; k < p; ++k) {
        const double* peak = in.peakTable + int64_t(k) * s;
        double far2 = 0.0;
        for (int32_t d = 0; d < numCoords; ++d) {
            const double toFar = std::max(std::fabs(peak[1 + d]),
                                          std::fabs(double(in.dimSizes[d] - 1) - peak[1 + d]));
            far2 += toFar * toFar;
        }
        sc.whole[k] = !exact && far2 * (1.0 + 1e-9) < plan.radius2 * (1.0 - 1e-9);
    }
    return plan;
}

// T_j of the culled bound (see the top of this file); E carries the one percent.
void fillTails(const SweepInput& in, const Scratch& sc, double cutoff) {
    const double e = std::exp(-cutoff) * 1.01;
    const double width = in.params[1];
    double amplitudeSum = 0.0;
    for (int64_t k = 0; k < in.peakCount; ++k)
        if (!sc.whole[k])
            amplitudeSum += std::fabs(in.peakTable[k * in.peakStride]);
    sc.tails[0] = 0.0;
    if (in.numParams > 1)
        sc.tails[1] = e * cutoff / width * amplitudeSum;
    for (int32_t j = 2; j < in.numParams; ++j) {
        const int32_t k = (j - 2) / in.peakStride;
        const double amplitude = std::fabs(in.peakTable[int64_t(k) * in.peakStride]);
        sc.tails[j] = sc.whole[k] ? 0.0
                      : (j - 2) % in.peakStride == 0
                          ? e
                          : e * 2.0 * amplitude * std::sqrt(cutoff / width);
    }
}

// After a culled walk: whether every gradient entry and every curvature entry it summed
// point by point is within its bound.
bool withinBound(const SweepInput& in, const SweepOutput& out, const Scratch& sc) {
    const int32_t numParams = in.numParams;
    // The walk summed |slope| and |weight| over every point into the offset's entries.
    *sc.slopeSum = sc.gradAbs[0];
    sc.weighted[0] = sc.diagAbs[0];
    if (!std::isfinite(*sc.slopeSum) || !std::isfinite(*sc.maxWeight) ||
        !std::isfinite(sc.diagAbs[0]))
        return false;
    const double* tails = sc.tails;
    // A sum of absolute values below 1e-280 (but not 0) may hold subnormal terms, rounded
    // otherwise than in the plain sum by more than 1e-12 of it: the exact way takes it.
    const auto nearSubnormal = [](double absSum) { return absSum != 0.0 && !(absSum >= 1e-280); };
    if (out.gradOut)
        for (int32_t j = 0; j < numParams; ++j)
            if (!(tails[j] * *sc.slopeSum <= culledShare * sc.gradAbs[j]) ||
                !std::isfinite(sc.gradAbs[j]) || nearSubnormal(sc.gradAbs[j]))
                return false;
    if (!out.curvOut && !out.sparseCurv)
        return true;
    const double* weighted = sc.weighted;
    const auto fits = [&](int32_t i, int32_t j, double absSum) {
        const double bound =
            tails[i] * weighted[j] + tails[j] * weighted[i] + tails[i] * tails[j] * weighted[0];
        return bound <= culledShare * absSum && std::isfinite(absSum) && !nearSubnormal(absSum);
    };
    if (!fits(0, 0, sc.diagAbs[0]) || !fits(0, 1, *sc.abs01) || !fits(1, 1, sc.diagAbs[1]))
        return false;
    const int64_t s = in.peakStride;
    for (int64_t k = 0; k < in.peakCount; ++k) {
        const double* abs = sc.spotAbs + k * (2 * s + s * s);
        const int32_t base = int32_t(2 + k * s);
        for (int32_t a = 0; a < s; ++a) {
            if (!fits(0, base + a, abs[a]) || !fits(1, base + a, abs[s + a]))
                return false;
            for (int32_t b = a; b < s; ++b)
                if (!fits(base + a, base + b, abs[2 * s + a + b * s]))
                    return false;
        }
    }
    return true;
}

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

// exp(-(p_d - c_d)^2 / w) along each of the numCoords dimensions over lo .. hi.
void axisExponentials(const double* peak, int32_t numCoords, double width, const int32_t* lo,
                      const int32_t* hi, double* const table[3]) {
    for (int32_t d = 0; d < numCoords; ++d)
        for (int32_t x = lo[d]; x <= hi[d]; ++x) {
            const double diff = double(x) - peak[1 + d];
            table[d][x - lo[d]] = std::exp(-(diff * diff / width));
        }
}

// Both peaks' axis exponentials over the box, carved from tables (2 (sum of the box's sides)
// doubles): tableK[d], then tableL[d], a dimension after the other.
void pairExponentials(const double* peakK, const double* peakL, int32_t numCoords, double width,
                      const int32_t* lo, const int32_t* hi, double* tables, double* tableK[3],
                      double* tableL[3]) {
    int64_t at = 0;
    for (int32_t d = 0; d < 3; ++d)
        tableK[d] = tableL[d] = nullptr;
    for (int32_t d = 0; d < numCoords; ++d) {
        tableK[d] = tables + at;
        at += hi[d] - lo[d] + 1;
        tableL[d] = tables + at;
        at += hi[d] - lo[d] + 1;
    }
    axisExponentials(peakK, numCoords, width, lo, hi, tableK);
    axisExponentials(peakL, numCoords, width, lo, hi, tableL);
}

// The weights of length points of row (y, z) from x0: the cached ones in place, else in buffer.
const double* rowWeights(const WeightSource& weights, const int32_t* dimSizes, int32_t x0,
                         int32_t length, int32_t y, int32_t z, double* buffer) {
    if (weights.constant != 0.0) {
        std::fill(buffer, buffer + length, weights.constant);
        return buffer;
    }
    if (weights.cached)
        return weights.cached + x0 + int64_t(dimSizes[0]) * (y + int64_t(dimSizes[1]) * z);
    weights.row(weights.context, x0, length, y, z, buffer);
    return buffer;
}

// The curvature between two peaks (the sparse target) by rows: E_k E_l is a product of one
// factor a dimension, exp(-(p_d - c_kd)^2 / w) exp(-(p_d - c_ld)^2 / w), and each entry's
// other factors (a 2 (p_d - c_d) / w per centre) are one a dimension, so along a row of x
// the sums of w G, w G dk_x, w G dl_x and w G dk_x dl_x (G the x factor, dk_x = x - c_kx)
// and their absolute values give every entry's part of the row, times the row's own
// factors. Each term is the point-by-point one within a few units in the last place, the
// sums in another order: each entry within some 1e-15 of its absolute sum (the tests hold it
// to 1e-13 of sqrt(CURV(a, a) CURV(b, b)), which bounds that sum). Taken only where every
// entry's absolute sum is finite and far above what the subnormal numbers can change (past
// 1e-250); else the caller sums point by point. Returns whether value and absSum hold the
// pair's entries and taken the points summed.
bool pairByRows(const SweepInput& in, const WeightSource& weights, const double* peakK,
                const double* peakL, const int32_t lo[3], const int32_t hi[3], double* tables,
                double value[16], double absSum[16], double& taken) {
    const int32_t numCoords = numCoordsOf(in);
    const double width = in.params[1];
    if (!tables || numCoords < 1)
        return false;
    double *tableK[3], *tableL[3];
    pairExponentials(peakK, peakL, numCoords, width, lo, hi, tables, tableK, tableL);
    // The row sums: signed (w G, w G dk, w G dl, w G dk dl), then absolute.
    double entry[16] = {}, entryAbs[16] = {};
    double points = 0.0;
    double rowWeight[tileLength];
    const double ckx = peakK[1], clx = peakL[1];
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            // The row's factor and its offsets from the centres in y and z.
            double rowFactor = 1.0, offK[3] = {0.0, 0.0, 0.0}, offL[3] = {0.0, 0.0, 0.0};
            const int32_t coord[3] = {0, y, z};
            for (int32_t d = 1; d < numCoords; ++d) {
                rowFactor = rowFactor * (tableK[d][coord[d] - lo[d]] * tableL[d][coord[d] - lo[d]]);
                offK[d] = double(coord[d]) - peakK[1 + d];
                offL[d] = double(coord[d]) - peakL[1 + d];
            }
            double r[4] = {0.0, 0.0, 0.0, 0.0}, ra[4] = {0.0, 0.0, 0.0, 0.0};
            for (int32_t x0 = lo[0]; x0 <= hi[0]; x0 += tileLength) {
                const int32_t length = std::min<int32_t>(tileLength, hi[0] - x0 + 1);
                const double* w = rowWeights(weights, in.dimSizes, x0, length, y, z, rowWeight);
                const double* gk = tableK[0] + (x0 - lo[0]);
                const double* gl = tableL[0] + (x0 - lo[0]);
                for (int32_t j = 0; j < length; ++j) {
                    const double g = gk[j] * gl[j];
                    const double wg = w[j] * g, awg = std::fabs(w[j]) * g;
                    const double dk = double(x0 + j) - ckx, dl = double(x0 + j) - clx;
                    r[0] += wg;
                    r[1] += wg * dk;
                    r[2] += wg * dl;
                    r[3] += wg * dk * dl;
                    ra[0] += awg;
                    ra[1] += awg * std::fabs(dk);
                    ra[2] += awg * std::fabs(dl);
                    ra[3] += awg * std::fabs(dk * dl);
                }
                points += double(length);
            }
            // Entry (a, b): a 0 the amplitude of k, 1 + d its centre d; b the same of l.
            for (int32_t a = 0; a <= numCoords; ++a)
                for (int32_t b = 0; b <= numCoords; ++b) {
                    const int32_t t = (a == 1 ? 1 : 0) + (b == 1 ? 2 : 0);
                    const double fk = a >= 2 ? offK[a - 1] : 1.0, fl = b >= 2 ? offL[b - 1] : 1.0;
                    entry[4 * a + b] += rowFactor * (r[t] * fk * fl);
                    entryAbs[4 * a + b] += rowFactor * (ra[t] * std::fabs(fk * fl));
                }
        }
    const double twoOverWidth = 2.0 / width;
    const double amplitudeK = peakK[0] * twoOverWidth, amplitudeL = peakL[0] * twoOverWidth;
    for (int32_t a = 0; a <= numCoords; ++a)
        for (int32_t b = 0; b <= numCoords; ++b) {
            const double factor = (a > 0 ? amplitudeK : 1.0) * (b > 0 ? amplitudeL : 1.0);
            const double v = entry[4 * a + b] * factor, av = entryAbs[4 * a + b] * std::fabs(factor);
            if (!std::isfinite(v) || !std::isfinite(av) || (av != 0.0 && av < 1e-250))
                return false;
            value[4 * a + b] = v;
            absSum[4 * a + b] = av;
        }
    taken = points;
    return true;
}

// The curvature between two peaks from sums along each dimension. E_k E_l factors into
// exp(-d^2 / 2w) times one Gaussian G_d about the midpoint per dimension, and each entry's
// other factors (a 2 (p_d - c_d) / w per centre) into the same dimensions; so, with the
// weight split as w0 (its value where the model is the offset) plus the rest, an entry's
// sum over the box is w0 times a product of one-dimensional sums, plus the terms of the
// points whose weight differs from w0 (taken one by one from the cached weights). Taken
// only where each entry stays far above what the subnormal numbers can change, and where
// the rounding of the products (under (side + 8) units in the last place
// of w0's part, 16 of the rest) stays below 3e-13 of each entry's absolute sum; else the
// caller sums point by point. Returns whether value and absSum hold the pair's entries.
bool pairBySums(const SweepInput& in, const WeightSource& weights, const double* peakK,
                const double* peakL, const int32_t lo[3], const int32_t hi[3], const double mid[3],
                double ball, double* tables, double value[16], double absSum[16], double& taken) {
    const int32_t numCoords = numCoordsOf(in);
    const double width = in.params[1];
    if (!tables || (weights.constant == 0.0 && !weights.cached))
        return false;
    // Under a background most points' weight is not the offset's: point by point.
    if (weights.constant == 0.0 && in.background)
        return false;
    const double w0 = weights.constant != 0.0 ? weights.constant : weights.atOffset;
    if (!std::isfinite(w0) || w0 == 0.0)
        return false;
    double farK = 0.0, farL = 0.0;
    int32_t side = 0;
    for (int32_t d = 0; d < numCoords; ++d) {
        const double fk =
            std::max(std::fabs(lo[d] - peakK[1 + d]), std::fabs(hi[d] - peakK[1 + d]));
        const double fl =
            std::max(std::fabs(lo[d] - peakL[1 + d]), std::fabs(hi[d] - peakL[1 + d]));
        farK += fk * fk;
        farL += fl * fl;
        side = std::max(side, hi[d] - lo[d] + 1);
    }
    if (!std::isfinite(farK) || !std::isfinite(farL))
        return false;
    // One-dimensional sums: G, G dk, G dl, G dk dl and their absolute values.
    double sums[3][4], abs[3][4];
    double sep2 = 0.0;
    for (int32_t d = 0; d < numCoords; ++d) {
        const double ck = peakK[1 + d], cl = peakL[1 + d];
        const double mid = 0.5 * (ck + cl);
        sep2 += (ck - cl) * (ck - cl);
        double s4[4] = {0.0, 0.0, 0.0, 0.0}, a4[4] = {0.0, 0.0, 0.0, 0.0};
        for (int32_t x = lo[d]; x <= hi[d]; ++x) {
            const double dm = double(x) - mid;
            const double g = std::exp(-(2.0 * dm * dm / width));
            const double dk = double(x) - ck, dl = double(x) - cl;
            s4[0] += g;
            s4[1] += g * dk;
            s4[2] += g * dl;
            s4[3] += g * dk * dl;
            a4[1] += g * std::fabs(dk);
            a4[2] += g * std::fabs(dl);
            a4[3] += g * std::fabs(dk * dl);
        }
        a4[0] = s4[0];
        for (int32_t t = 0; t < 4; ++t) {
            sums[d][t] = s4[t];
            abs[d][t] = a4[t];
        }
    }
    double repeat = 1.0; // the box's extent along dimensions no centre has
    for (int32_t d = numCoords; d < 3; ++d)
        repeat *= double(hi[d] - lo[d] + 1);
    const double half = std::exp(-(sep2 / (4.0 * width)));
    if (!(half >= 0x1p-1000))
        return false;
    const double amplitudeK = peakK[0] * 2.0 / width, amplitudeL = peakL[0] * 2.0 / width;
    double absBox[16];
    for (int32_t a = 0; a <= numCoords; ++a)
        for (int32_t b = 0; b <= numCoords; ++b) {
            double v = (a > 0 ? amplitudeK : 1.0) * (b > 0 ? amplitudeL : 1.0) * half * repeat;
            double av = std::fabs(v);
            for (int32_t d = 0; d < numCoords; ++d) {
                const int32_t t = (a - 1 == d ? 1 : 0) + (b - 1 == d ? 2 : 0);
                v *= sums[d][t];
                av *= abs[d][t];
            }
            value[4 * a + b] = w0 * (v * half);
            absBox[4 * a + b] = av * half;
        }
    // The points whose weight is not w0.
    double deltaValue[16] = {};
    double smallestWeight = std::fabs(w0), largestDelta = 0.0;
    double numTaken = repeat;
    for (int32_t d = 0; d < numCoords; ++d)
        numTaken *= double(hi[d] - lo[d] + 1);
    double ballCount = 0.0;
    if (weights.cached) {
        const int32_t* dimSizes = in.dimSizes;
        double *tableK[3], *tableL[3];
        pairExponentials(peakK, peakL, numCoords, width, lo, hi, tables, tableK, tableL);
        for (int32_t z = lo[2]; z <= hi[2]; ++z)
            for (int32_t y = lo[1]; y <= hi[1]; ++y) {
                const double* w =
                    weights.cached + int64_t(dimSizes[0]) * (y + int64_t(dimSizes[1]) * z);
                double partK = 1.0, partL = 1.0;
                if (numCoords >= 2) {
                    partK = tableK[1][y - lo[1]];
                    partL = tableL[1][y - lo[1]];
                }
                if (numCoords >= 3) {
                    partK = partK * tableK[2][z - lo[2]];
                    partL = partL * tableL[2][z - lo[2]];
                }
                // Only the ball: the rest of the box is left to the bound, as if left out.
                double rest = ball * ball;
                for (int32_t d = 1; d < numCoords; ++d) {
                    const double off = (d == 1 ? double(y) : double(z)) - mid[d];
                    rest -= off * off;
                }
                if (!(rest >= 0.0))
                    continue;
                const double reach = std::sqrt(rest);
                const int32_t from = int32_t(std::max(double(lo[0]), std::ceil(mid[0] - reach)));
                const int32_t to = int32_t(std::min(double(hi[0]), std::floor(mid[0] + reach)));
                if (from <= to)
                    ballCount += to - from + 1;
                for (int32_t x = from; x <= to; ++x) {
                    const double wp = w[x];
                    if (wp == w0)
                        continue;
                    const double delta = wp - w0;
                    smallestWeight = std::min(smallestWeight, std::fabs(wp));
                    largestDelta = std::max(largestDelta, std::fabs(delta));
                    if (!std::isfinite(delta))
                        return false;
                    const double coord[3] = {double(x), double(y), double(z)};
                    double diffK[3], diffL[3];
                    const double sk = squaredDistance(peakK, numCoords, coord, diffK);
                    const double sl = squaredDistance(peakL, numCoords, coord, diffL);
                    double termsK[5], termsL[5];
                    peakTerms(peakK, numCoords, width, tableK[0][x - lo[0]] * partK, sk, diffK,
                              termsK);
                    peakTerms(peakL, numCoords, width, tableL[0][x - lo[0]] * partL, sl, diffL,
                              termsL);
                    for (int32_t a = 0; a <= numCoords; ++a) {
                        const double da = delta * termsK[a];
                        for (int32_t b = 0; b <= numCoords; ++b)
                            deltaValue[4 * a + b] += da * termsL[b];
                    }
                }
            }
    }
    // Every |w| is at least smallestWeight, so each entry's absolute sum is at least
    // smallestWeight times the box's sum of |terms|. Where an exponential or a term falls
    // below 2^-1022, it is rounded to a multiple of 2^-1074, here and in the plain sum, and
    // that error is multiplied by at most the largest weight times the largest other
    // factor: the entries must stay well above the box's count of those.
    const double rounding =
        double(side + 8) * 0x1p-52 * std::fabs(w0) + 16.0 * 0x1p-52 * largestDelta;
    const double largestFactor =
        std::max(1.0, 2.0 * std::max(std::fabs(peakK[0]), std::fabs(peakL[0])) *
                          std::sqrt(std::max(farK, farL)) / width);
    const double largestWeight = std::max({1.0, std::fabs(w0), std::fabs(w0) + largestDelta});
    const double smallestSum = numTaken * 0x1p-1074 * 1e14 * 4.0 * largestWeight * largestFactor;
    for (int32_t a = 0; a <= numCoords; ++a)
        for (int32_t b = 0; b <= numCoords; ++b) {
            const int32_t e = 4 * a + b;
            absSum[e] = smallestWeight * absBox[e];
            value[e] = value[e] + deltaValue[e];
            if (!std::isfinite(value[e]) || !std::isfinite(absBox[e]) ||
                !(absSum[e] >= smallestSum) || !(rounding * absBox[e] <= 3e-13 * absSum[e]))
                return false;
        }
    taken = weights.cached ? ballCount : numTaken;
    return true;
}

// A culled tile whose candidates all leave terms out (none reaches the whole grid), spot
// by spot: each candidate's entries are summed over its x range in registers, E along the
// line from the Gaussian recurrence (or directly for narrow spots), then added to the
// totals; the width's entries, which gather every spot at a point, go through a per-point
// sum of the width terms. The order differs from the plain sum's; the culled entries only
// promise 1e-12 of their absolute sums.
template <int S>
void culledTileBySpot(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan,
                      const Scratch& sc, int32_t numCandidates, const double* slope,
                      const double* weight, int32_t x0, int32_t length, int32_t y, int32_t z) {
    const int32_t numCoords = S - 1;
    const double width = in.params[1];
    const double twoOverWidth = 2.0 / width;
    const double overWidth2 = 1.0 / (width * width);
    const double step = plan.recurrence ? std::exp(-2.0 / width) : 0.0;
    const bool curv = out.curvOut || out.sparseCurv;
    const Target target = targetOf(in, out);
    double widthTerm[tileLength];
    int32_t first = length, last = -1;
    for (int32_t c = 0; c < numCandidates; ++c) {
        first = std::min(first, sc.candFrom[c] - x0);
        last = std::max(last, sc.candTo[c] - x0);
    }
    if (last < first)
        return;
    std::fill(widthTerm + first, widthTerm + last + 1, 0.0);
    // exp(-(x - c)^2 / w) over x from..to, into e, times `rest`.
    const auto lineExp = [&](const double* peak, int32_t from, int32_t to, double rest, double* e) {
        const double cx = peak[1];
        if (!plan.recurrence) {
            for (int32_t x = from; x <= to; ++x) {
                const double dx = double(x) - cx;
                e[x - from] = std::exp(-(dx * dx / width)) * rest;
            }
            return;
        }
        double value = 0.0, ratio = 0.0;
        for (int32_t x = from; x <= to; ++x) {
            const double dx = double(x) - cx;
            if ((x - from) % recurrenceRun == 0) {
                value = std::exp(-(dx * dx / width));
                ratio = std::exp(-((2.0 * dx + 1.0) / width));
            } else {
                value = value * ratio;
                ratio = ratio * step;
            }
            e[x - from] = value * rest;
        }
    };
    // Each candidate's exponentials, kept from pass 1 for pass 2 while they fit.
    enum { keptSize = 8 * tileLength };
    double kept[keptSize];
    int32_t keptEnd = 0;
    bool keeping = true;
    // Pass 1: the width terms of every point.
    for (int32_t c = 0; c < numCandidates; ++c) {
        const double* peak = in.peakTable + int64_t(sc.candK[c]) * S;
        double rest2 = 0.0;
        if (numCoords >= 2)
            rest2 = rest2 + (double(y) - peak[2]) * (double(y) - peak[2]);
        if (numCoords >= 3)
            rest2 = rest2 + (double(z) - peak[3]) * (double(z) - peak[3]);
        const double rest = std::exp(-(rest2 / width));
        sc.state[4 * c] = rest;
        const int32_t from = sc.candFrom[c], to = sc.candTo[c];
        double* eLine = kept + keptEnd;
        double spare[tileLength];
        keeping = keeping && keptEnd + (to - from + 1) <= keptSize;
        if (keeping)
            keptEnd += to - from + 1;
        else
            eLine = spare;
        lineExp(peak, from, to, rest, eLine);
        const double a = peak[0];
        for (int32_t x = from; x <= to; ++x) {
            const double dx = double(x) - peak[1];
            const double s = dx * dx + rest2;
            widthTerm[x - x0] += a * eLine[x - from] * s * overWidth2;
        }
    }
    // The width's own entries, point by point.
    {
        double* grad = out.gradOut;
        double g1 = grad ? grad[1] : 0.0, ga1 = sc.gradAbs[1];
        double* c01 = curv ? target.global(0, 1) : nullptr;
        double* c11 = curv ? target.global(1, 1) : nullptr;
        double v01 = curv ? *c01 : 0.0, v11 = curv ? *c11 : 0.0;
        double a01 = *sc.abs01, d11 = sc.diagAbs[1], w1 = sc.weighted[1];
        for (int32_t j = first; j <= last; ++j) {
            const double h = slope[j], w = weight[j], wt = widthTerm[j];
            g1 = g1 + h * wt;
            ga1 += std::fabs(h * wt);
            if (curv) {
                const double ww = w * wt;
                v01 = v01 + ww;
                v11 = v11 + ww * wt;
                a01 += std::fabs(ww);
                d11 += std::fabs(ww * wt);
                w1 += std::fabs(ww);
            }
        }
        if (grad)
            grad[1] = g1;
        sc.gradAbs[1] = ga1;
        if (curv) {
            *c01 = v01;
            *c11 = v11;
            *sc.abs01 = a01;
            sc.diagAbs[1] = d11;
            sc.weighted[1] = w1;
        }
    }
    // Pass 2: each candidate's entries.
    int32_t keptStart = 0;
    const int64_t gs = target.globalStride();
    const int64_t bs = target.blockStride();
    for (int32_t c = 0; c < numCandidates; ++c) {
        const int64_t k = sc.candK[c];
        const double* peak = in.peakTable + k * S;
        const int32_t from = sc.candFrom[c], to = sc.candTo[c];
        const int32_t span = to - from + 1;
        double spare[tileLength];
        const double* eLine = spare;
        if (keptStart + span <= keptEnd) {
            eLine = kept + keptStart;
            keptStart += span;
        } else {
            lineExp(peak, from, to, sc.state[4 * c], spare);
        }
        const double a = peak[0];
        double dRest[3] = {0.0, 0.0, 0.0};
        for (int32_t d = 1; d < numCoords; ++d)
            dRest[d] = (d == 1 ? double(y) : double(z)) - peak[1 + d];
        double gr[S] = {}, gAbs[S] = {}, col0[S] = {}, col1[S] = {}, abs0[S] = {}, abs1[S] = {},
               wAbs[S] = {}, blk[S * S] = {}, blkAbs[S * S] = {};
        for (int32_t x = from; x <= to; ++x) {
            const int32_t j = x - x0;
            const double e = eLine[x - from];
            const double ae = a * e;
            double g[S];
            g[0] = e;
            g[1] = ae * (double(x) - peak[1]) * twoOverWidth;
            for (int32_t d = 1; d < numCoords; ++d)
                g[1 + d] = ae * dRest[d] * twoOverWidth;
            const double h = slope[j];
            for (int32_t t = 0; t < S; ++t) {
                gr[t] += h * g[t];
                gAbs[t] += std::fabs(h * g[t]);
            }
            if (!curv)
                continue;
            const double w = weight[j];
            const double ww = w * widthTerm[j];
            for (int32_t t = 0; t < S; ++t) {
                const double wg = w * g[t];
                col0[t] += wg;
                abs0[t] += std::fabs(wg);
                wAbs[t] += std::fabs(wg);
                col1[t] += ww * g[t];
                abs1[t] += std::fabs(ww * g[t]);
                for (int32_t u = t; u < S; ++u) {
                    blk[t + u * S] += wg * g[u];
                    blkAbs[t + u * S] += std::fabs(wg * g[u]);
                }
            }
        }
        const int64_t base = 2 + k * S;
        if (out.gradOut)
            for (int32_t t = 0; t < S; ++t)
                out.gradOut[base + t] += gr[t];
        for (int32_t t = 0; t < S; ++t)
            sc.gradAbs[base + t] += gAbs[t];
        if (!curv)
            continue;
        double* c0 = target.global(0, base);
        double* c1 = target.global(1, base);
        double* block = target.spotBlock(k);
        double* abs = sc.spotAbs + k * (2 * S + S * S);
        for (int32_t t = 0; t < S; ++t) {
            c0[t * gs] += col0[t];
            c1[t * gs] += col1[t];
            abs[t] += abs0[t];
            abs[S + t] += abs1[t];
            sc.weighted[base + t] += wAbs[t];
            for (int32_t u = t; u < S; ++u) {
                block[t + u * bs] += blk[t + u * S];
                abs[2 * S + t + u * S] += blkAbs[t + u * S];
            }
        }
    }
}

} // namespace

int64_t derivativeScratchValues(int32_t peakCount, int32_t numParams, int32_t peakStride) {
    const int64_t p = std::max(peakCount, 0);
    const int64_t s = peakStride;
    return 4 * int64_t(numParams) + 3 + p * (2 * s + s * s + 4 + s + 1 + s);
}

int64_t derivativeScratchIndices(int32_t peakCount) {
    return 8 * int64_t(std::max(peakCount, 0)) + 1;
}

int64_t listCurvaturePairs(const SweepInput& in, int32_t* pairSpots, int64_t capacity) {
    const int32_t p = peakCountOf(in);
    int64_t count = 0;
    const auto add = [&](int32_t k, int32_t l) {
        if (pairSpots && count < capacity) {
            pairSpots[2 * count] = k;
            pairSpots[2 * count + 1] = l;
        }
        ++count;
    };
    int32_t* order = peaksAreLocal(in)
                         ? static_cast<int32_t*>(std::malloc(sizeof(int32_t) * size_t(p)))
                         : nullptr;
    if (order) {
        sortPeaks(in, order);
        forEachClosePair(in, order, add);
        std::free(order);
    } else if (peaksAreLocal(in)) { // no room to sort: every pair checked
        const double limit2 = pairRadius2Of(in);
        for (int32_t k = 0; k < p; ++k)
            for (int32_t l = k + 1; l < p; ++l)
                if (distance2(in, k, l) <= limit2)
                    add(k, l);
    } else {
        for (int32_t k = 0; k < p; ++k)
            for (int32_t l = k + 1; l < p; ++l)
                add(k, l);
    }
    if (pairSpots && count <= capacity) {
        // In increasing (k, l): counted out by k, then each k's partners sorted by l (the
        // whole list sorted where the memory for that is not there).
        struct Pair {
            int32_t k, l;
        };
        Pair* pairs = reinterpret_cast<Pair*>(pairSpots);
        int64_t* start = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * (size_t(p) + 1)));
        Pair* sorted = static_cast<Pair*>(std::malloc(sizeof(Pair) * size_t(std::max<int64_t>(count, 1))));
        if (start && sorted) {
            std::fill(start, start + p + 1, int64_t(0));
            for (int64_t i = 0; i < count; ++i)
                ++start[pairs[i].k + 1];
            for (int32_t k = 0; k < p; ++k)
                start[k + 1] += start[k];
            for (int64_t i = 0; i < count; ++i)
                sorted[start[pairs[i].k]++] = pairs[i]; // start[k] ends at k's end
            for (int32_t k = 0; k < p; ++k) {
                const int64_t begin = k == 0 ? 0 : start[k - 1], end = start[k];
                std::sort(sorted + begin, sorted + end,
                          [](const Pair& a, const Pair& b) { return a.l < b.l; });
            }
            std::copy(sorted, sorted + count, pairs);
        } else {
            std::sort(pairs, pairs + count, [](const Pair& a, const Pair& b) {
                return a.k < b.k || (a.k == b.k && a.l < b.l);
            });
        }
        std::free(start);
        std::free(sorted);
    }
    return count;
}

DerivativePlan startDerivatives(const SweepInput& in, const SweepOutput& out) {
    return makePlan(in, out, out.scratch.exact);
}

DerivativePlan exactDerivatives(const SweepInput& in, const SweepOutput& out) {
    return makePlan(in, out, true);
}

void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z) {
    const Scratch sc = carve(in, out.scratch);
    const bool culled = plan.mode == derivativesCulled;
    const int32_t numCoords = numCoordsOf(in);
    const PointSums sums{in, out, sc, targetOf(in, out), culled, in.numParams > 1 && numCoords > 0};
    const int32_t numCandidates = tileCandidates(in, plan, sc, x0, length, y, z);
    const int64_t stride = in.peakStride + 1;
    const double width = in.numParams > 1 ? in.params[1] : 0.0;
    if (culled && numCoords >= 1 && in.numParams > 1) {
        bool anyWhole = false;
        for (int32_t c = 0; c < numCandidates; ++c)
            anyWhole = anyWhole || sc.whole[sc.candK[c]];
        if (!anyWhole) {
            if (numCoords == 1)
                culledTileBySpot<2>(in, out, plan, sc, numCandidates, slope, weight, x0, length, y,
                                    z);
            else if (numCoords == 2)
                culledTileBySpot<3>(in, out, plan, sc, numCandidates, slope, weight, x0, length, y,
                                    z);
            else
                culledTileBySpot<4>(in, out, plan, sc, numCandidates, slope, weight, x0, length, y,
                                    z);
            return;
        }
    }
    // The points no candidate covers take the offset's entry alone.
    bool covered[tileLength];
    std::fill(covered, covered + length, false);
    for (int32_t c = 0; c < numCandidates; ++c)
        std::fill(covered + (sc.candFrom[c] - x0), covered + (sc.candTo[c] - x0 + 1), true);
    // Culled: exp of each candidate's y and z part, once per line.
    const double step = plan.recurrence ? std::exp(-2.0 / width) : 0.0;
    const double twoOverWidth = 2.0 / width;
    const double overWidth2 = 1.0 / (width * width);
    if (plan.recurrence)
        for (int32_t c = 0; c < numCandidates; ++c) {
            const double* peak = in.peakTable + int64_t(sc.candK[c]) * in.peakStride;
            double rest = 0.0;
            if (numCoords >= 2)
                rest = rest + (double(y) - peak[2]) * (double(y) - peak[2]);
            if (numCoords >= 3)
                rest = rest + (double(z) - peak[3]) * (double(z) - peak[3]);
            sc.state[4 * c] = std::exp(-(rest / width));
        }
    for (int32_t j = 0; j < length; ++j) {
        const double h = slope[j];
        const double w = weight[j];
        // A point no candidate covers has no term but the offset's (the walk's), unless
        // its slope or weight is NaN or Inf, which the plain sum spreads to every entry.
        // Culled, the sums of |slope| and |weight| show those.
        if (!covered[j] && (culled || (std::isfinite(h) && std::isfinite(w))))
            continue;
        const int32_t x = x0 + j;
        const double coord[3] = {double(x), double(y), double(z)};
        int32_t count = 0;
        for (int32_t c = 0; c < numCandidates; ++c) {
            if (x < sc.candFrom[c] || x > sc.candTo[c])
                continue;
            const int32_t k = sc.candK[c];
            const double* peak = in.peakTable + int64_t(k) * in.peakStride;
            double diff[3];
            const double s = squaredDistance(peak, numCoords, coord, diff);
            double e;
            if (plan.recurrence) {
                double* st = sc.state + 4 * c;
                const int32_t run = x - sc.candFrom[c];
                if (run % recurrenceRun == 0) {
                    st[1] = std::exp(-(diff[0] * diff[0] / width));
                    st[2] = std::exp(-((2.0 * diff[0] + 1.0) / width));
                } else {
                    st[1] = st[1] * st[2];
                    st[2] = st[2] * step;
                }
                e = st[1] * st[0];
                peakTermsCulled(peak, numCoords, twoOverWidth, overWidth2, e, s, diff,
                                sc.values + count * stride);
            } else {
                e = std::exp(-(s / width));
                peakTerms(peak, numCoords, width, e, s, diff, sc.values + count * stride);
            }
            sc.active[count++] = k;
        }
        // Culled, a NaN or Inf anywhere shows in the sums the bounds check.
        if (!culled && plan.mode != derivativesPlain &&
            (!zerosVanish(h, w, sc.values, count, int32_t(stride - 1)) ||
             !widthTermFinite(w, sc.values, count, int32_t(stride - 1)))) {
            count = allPeaks(in, sc, coord);
        }
        addPoint(sums, h, w, count, sc.active, sc.values);
    }
}

OffsetSums offsetSums(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan) {
    const Scratch sc = carve(in, out.scratch);
    const Target target = targetOf(in, out);
    const bool culled = plan.mode == derivativesCulled;
    return OffsetSums{out.gradOut, (out.curvOut || out.sparseCurv) ? target.global(0, 0) : nullptr,
                      culled ? sc.gradAbs : nullptr, culled ? sc.diagAbs : nullptr,
                      culled ? sc.maxWeight : nullptr};
}

void clearDerivatives(const SweepInput& in, const SweepOutput& out) {
    const int64_t n = in.numParams;
    if (out.gradOut)
        std::fill(out.gradOut, out.gradOut + n, 0.0);
    if (out.curvOut)
        std::fill(out.curvOut, out.curvOut + n * n, 0.0);
    else if (out.sparseCurv) {
        const int64_t s = in.peakStride;
        SparseCurvature& sparse = *out.sparseCurv;
        std::fill(sparse.globalRows, sparse.globalRows + 2 * n, 0.0);
        std::fill(sparse.spotBlocks, sparse.spotBlocks + peakCountOf(in) * s * s, 0.0);
        std::fill(sparse.pairBlocks, sparse.pairBlocks + sparse.pairCount * s * s, 0.0);
        sparse.unlistedNotFinite = 0;
    }
}

void addBand(const SweepInput& in, const SweepOutput& total, const SweepOutput& part,
             const DerivativePlan& plan) {
    const int64_t n = in.numParams;
    const int64_t p = peakCountOf(in);
    const int64_t s = in.peakStride;
    const auto add = [](double* to, const double* from, int64_t count) {
        for (int64_t i = 0; i < count; ++i)
            to[i] = to[i] + from[i];
    };
    if (total.gradOut)
        add(total.gradOut, part.gradOut, n);
    if (total.curvOut) {
        add(total.curvOut, part.curvOut, n * n);
    } else if (total.sparseCurv) {
        SparseCurvature& to = *total.sparseCurv;
        const SparseCurvature& from = *part.sparseCurv;
        add(to.globalRows, from.globalRows, 2 * n);
        add(to.spotBlocks, from.spotBlocks, p * s * s);
        add(to.pairBlocks, from.pairBlocks, to.pairCount * s * s);
        to.unlistedNotFinite = to.unlistedNotFinite || from.unlistedNotFinite;
    }
    if (plan.mode != derivativesCulled)
        return;
    const Scratch to = carve(in, total.scratch);
    const Scratch from = carve(in, part.scratch);
    add(to.gradAbs, from.gradAbs, 3 * n); // gradAbs, weighted, diagAbs
    *to.slopeSum = *to.slopeSum + *from.slopeSum;
    *to.maxWeight = std::max(*to.maxWeight, *from.maxWeight);
    *to.abs01 = *to.abs01 + *from.abs01;
    add(to.spotAbs, from.spotAbs, p * (2 * s + s * s));
}

// The curvature between peaks k < l not both reaching the whole grid: terms w(p) g_a(p)
// g_b(p), a an entry of k, b of l. With S = (s_k + s_l) / w = (2 |p - mid|^2 + d^2 / 2) / w
// (mid the point halfway between the centres, d their distance), exp(q_k) exp(q_l) =
// exp(-S), and by the bounds at the top of this file, with |dx_k| |dx_l| <= (s_k + s_l) / 2,
//   |g_a g_b| <= F_ab(S) exp(-S) =: P_ab(S), with F_ab 1 for two amplitudes,
//   2 |a| sqrt(S / w) for an amplitude and a centre (a the centre's peak), and
//   2 |a_k a_l| S / w for two centres; each P_ab falls with S for S >= 1. Over the grid
//   S >= Smin (from the distance of mid to the grid's box). The terms are summed over every
// point with S <= S0 = max(Smin, 1) + 60 (the box around that ball); each point left out has
// a term of at most maxWeight P_ab(S0), and all of them together must stay below 1e-13 of
// the absolute sum of the terms taken, or below 2^-1090 each so that they are exact zeros.
// A pair whose every term is below that is skipped: each of its terms is an exact zero. A
// factor 16 covers the rounding of subnormal exponentials and of this arithmetic. Where
// every term beyond a smaller S0 is an exact zero, the ball shrinks to that S0. The sparse
// target's sums come from pairByRows; the others' (and the sparse ones pairByRows declines)
// from pairBySums where it can vouch for them, else point by point, each term as the plain
// sum makes it.
bool finishCulled(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan,
                  const WeightSource& weights) {
    const Scratch sc = carve(in, out.scratch);
    fillTails(in, sc, plan.cutoff);
    if (!withinBound(in, out, sc))
        return false;
    const bool curv = out.curvOut || out.sparseCurv;
    if (!curv || in.peakCount < 2)
        return true;
    const Target target = targetOf(in, out);
    const int64_t s = in.peakStride;
    const int32_t numCoords = numCoordsOf(in);
    const double width = in.params[1];
    const double maxWeight = *sc.maxWeight;
    const double logWeight = std::log(maxWeight) + std::log(16.0);
    const int32_t* dimSizes = in.dimSizes;
    const double numPoints = double(dimSizes[0]) * double(dimSizes[1]) * double(dimSizes[2]);
    const int64_t bs = target.blockStride();
    const SparseCurvature* sparse = target.dense ? nullptr : target.sparse;
    // Tables of one exponential per dimension, two peaks' worth.
    const int64_t tableSize = int64_t(dimSizes[0]) + dimSizes[1] + dimSizes[2];
    // One pair's terms; tables is 2 tableSize doubles of scratch; ok turns false when a
    // bound cannot vouch for what is left out.
    const auto pairTerms = [&](int32_t k, int32_t l, double* tables, bool& ok) {
        // Pairs of peaks reaching the whole grid were summed point by point: nothing left out.
        if (sc.whole[k] && sc.whole[l]) {
            const double* block = target.dense ? target.pairBlock(k, l, 0) : nullptr;
            if (sparse) {
                const int32_t key[2] = {k, l};
                const int32_t* first = sparse->pairSpots;
                int64_t lo = 0, hi = sparse->pairCount;
                while (lo < hi) {
                    const int64_t mid = (lo + hi) / 2;
                    const int32_t* pm = first + 2 * mid;
                    if (pm[0] < key[0] || (pm[0] == key[0] && pm[1] < key[1]))
                        lo = mid + 1;
                    else
                        hi = mid;
                }
                if (lo < sparse->pairCount && first[2 * lo] == k && first[2 * lo + 1] == l)
                    block = target.pairBlock(k, l, lo);
            }
            if (block)
                for (int64_t b = 0; b < s; ++b)
                    for (int64_t a = 0; a < s; ++a)
                        if (!std::isfinite(block[a + b * bs]))
                            ok = false;
            return;
        }
        const double* peakK = in.peakTable + int64_t(k) * s;
        const double* peakL = in.peakTable + int64_t(l) * s;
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
                largestFactor = std::max(largestFactor, pairFactor(a, b, ak, al, minimum / width));
        if (logWeight + std::log(largestFactor) - minimum < logZeroProduct)
            return; // every term of the pair is an exact zero
        if (sparse && sparse->negligibleCoupling > 0.0) {
            // Every entry is a sum of at most numPoints terms, each within the bound above.
            const auto largestDiagonal = [&](int32_t m) {
                const double* block = target.spotBlock(m);
                double largest = 0.0;
                for (int64_t a = 0; a < s; ++a) {
                    const double v = std::fabs(block[a + a * bs]);
                    if (std::isnan(v) || v > largest)
                        largest = v;
                }
                return largest;
            };
            const double logEntry =
                std::log(numPoints) + logWeight + std::log(largestFactor) - minimum;
            // The limit as the solve works it out, so that both judge alike.
            const double limit =
                sparse->negligibleCoupling * std::sqrt(largestDiagonal(k) * largestDiagonal(l));
            if (limit > 0.0 && std::isfinite(limit) &&
                logEntry + 1e-6 * (1.0 + std::fabs(logEntry)) < std::log(limit))
                return; // negligible: left at 0
        }
        double* block = nullptr;
        if (sparse) {
            int64_t lo = 0, hi = sparse->pairCount;
            while (lo < hi) {
                const int64_t m = (lo + hi) / 2;
                const int32_t* pm = sparse->pairSpots + 2 * m;
                if (pm[0] < k || (pm[0] == k && pm[1] < l))
                    lo = m + 1;
                else
                    hi = m;
            }
            if (!(lo < sparse->pairCount && sparse->pairSpots[2 * lo] == k &&
                  sparse->pairSpots[2 * lo + 1] == l)) {
                ok = false; // a pair the list lacks: the exact walk settles it
                return;
            }
            block = target.pairBlock(k, l, lo);
        } else {
            block = target.pairBlock(k, l, 0);
        }
        // Where every term beyond S0 is an exact zero (16 maxWeight P_ab(S) below 2^-1090 for
        // S >= S0, as P_ab falls), S0 can be that much smaller: the pairs whose terms are
        // near the smallest doubles are summed over a small ball only.
        double s0 = minimum + pairCutoff;
        double largestAtS0 = 0.0;
        for (int32_t a = 0; a <= 1; ++a)
            for (int32_t b = 0; b <= 1; ++b)
                largestAtS0 = std::max(largestAtS0, pairFactor(a, b, ak, al, s0 / width));
        const double zeroBeyond =
            (logWeight + std::log(largestAtS0) - logZeroProduct) * (1.0 + 1e-9);
        const bool zerosBeyond = zeroBeyond < s0;
        if (zerosBeyond)
            s0 = std::max(zeroBeyond, minimum);
        // Beyond zeroFrom every term is an exact zero whatever S: the point-by-point sums
        // skip such points (no subnormal arithmetic for nothing).
        const auto largestAt = [&](double sValue) {
            double f = 0.0;
            for (int32_t a = 0; a <= 1; ++a)
                for (int32_t b = 0; b <= 1; ++b)
                    f = std::max(f, pairFactor(a, b, ak, al, sValue / width));
            return f;
        };
        double zeroFrom = std::max(zeroBeyond, 1.0);
        for (int32_t round = 0; round < 4; ++round)
            zeroFrom = (logWeight + std::log(largestAt(zeroFrom)) - logZeroProduct) * (1.0 + 1e-9);
        if (!(logWeight + std::log(largestAt(zeroFrom)) - zeroFrom < logZeroProduct) ||
            !(zeroFrom >= 1.0))
            zeroFrom = std::numeric_limits<double>::infinity();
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
        double byDimension[16];
        // By dimension with cached weights, the points of the box outside the ball took w0
        // in place of their weight: they count as left out, each term's weight at most
        // |w| + |w0| <= 2 maxWeight.
        double leftWeight = logWeight;
        // The sparse target (the fitting engine's) takes its pairs by rows.
        if (!empty && sparse &&
            pairByRows(in, weights, peakK, peakL, lo, hi, tables, byDimension, absSum, taken)) {
            for (int32_t a = 0; a <= numCoords; ++a)
                for (int32_t b = 0; b <= numCoords; ++b)
                    block[a + b * bs] = block[a + b * bs] + byDimension[4 * a + b];
        } else if (!empty && pairBySums(in, weights, peakK, peakL, lo, hi, mid, ball, tables,
                                        byDimension, absSum, taken)) {
            for (int32_t a = 0; a <= numCoords; ++a)
                for (int32_t b = 0; b <= numCoords; ++b)
                    block[a + b * bs] = block[a + b * bs] + byDimension[4 * a + b];
            if (weights.cached)
                leftWeight = logWeight + std::log(2.0);
        } else {
            // Point by point, each term as the plain sum makes it.
            double rowWeight[tileLength];
            for (int32_t z = lo[2]; !empty && z <= hi[2]; ++z)
                for (int32_t y = lo[1]; y <= hi[1]; ++y)
                    for (int32_t x0 = lo[0]; x0 <= hi[0]; x0 += tileLength) {
                        const int32_t length = std::min<int32_t>(tileLength, hi[0] - x0 + 1);
                        const double* w =
                            rowWeights(weights, dimSizes, x0, length, y, z, rowWeight);
                        for (int32_t j = 0; j < length; ++j) {
                            const double coord[3] = {double(x0 + j), double(y), double(z)};
                            double diffK[3], diffL[3];
                            const double sk = squaredDistance(peakK, numCoords, coord, diffK);
                            const double sl = squaredDistance(peakL, numCoords, coord, diffL);
                            if ((sk + sl) / width > zeroFrom * (1.0 + 1e-9))
                                continue;
                            double termsK[5], termsL[5];
                            peakTerms(peakK, numCoords, width, std::exp(-(sk / width)), sk, diffK,
                                      termsK);
                            peakTerms(peakL, numCoords, width, std::exp(-(sl / width)), sl, diffL,
                                      termsL);
                            const double wp = w[j];
                            for (int32_t a = 0; a <= numCoords; ++a) {
                                const double wa = wp * termsK[a];
                                for (int32_t b = 0; b <= numCoords; ++b) {
                                    const double term = wa * termsL[b];
                                    if (!std::isfinite(term)) {
                                        ok = false;
                                        return;
                                    }
                                    double& entry = block[a + b * bs];
                                    entry = entry + term;
                                    absSum[4 * a + b] += std::fabs(term);
                                }
                            }
                        }
                        taken += length;
                    }
        }
        const double left = numPoints - taken;
        for (int32_t e = 0; e < 16; ++e)
            if (!std::isfinite(absSum[e])) {
                ok = false;
                return;
            }
        if (!(left > 0.0) || zerosBeyond)
            return;
        for (int32_t a = 0; a <= numCoords; ++a)
            for (int32_t b = 0; b <= numCoords; ++b) {
                const double logBound = std::log(left) + leftWeight - s0 +
                                        std::log(pairFactor(a, b, ak, al, s0 / width));
                if (!std::isfinite(absSum[4 * a + b]) ||
                    (logBound >= logZeroProduct &&
                     !(std::exp(logBound) <= culledShare * absSum[4 * a + b]))) {
                    ok = false;
                    return;
                }
            }
    };
    // Each pair adds to its own block only, so pairs may run in any order, on any thread.
    if (out.bands && out.bands->workers > 1) {
        std::vector<int32_t> pairs;
        forEachClosePair(in, sc.order, [&](int32_t k, int32_t l) {
            pairs.push_back(k);
            pairs.push_back(l);
        });
        const int64_t count = int64_t(pairs.size() / 2);
        const int32_t tasks = int32_t(std::min<int64_t>(count, 16 * int64_t(out.bands->workers)));
        std::vector<char> failed(size_t(std::max(tasks, 1)), 0);
        out.bands->run(tasks, [&](int32_t t, int32_t) {
            std::vector<double> tables(size_t(2 * tableSize));
            bool ok = true;
            for (int64_t q = count * t / tasks; q < count * (t + 1) / tasks && ok; ++q)
                pairTerms(pairs[size_t(2 * q)], pairs[size_t(2 * q + 1)], tables.data(), ok);
            failed[size_t(t)] = !ok;
        });
        return std::find(failed.begin(), failed.end(), 1) == failed.end();
    }
    double* tables = static_cast<double*>(std::malloc(sizeof(double) * size_t(2 * tableSize)));
    bool allOk = true;
    forEachClosePair(in, sc.order, [&](int32_t k, int32_t l) {
        if (allOk)
            pairTerms(k, l, tables, allOk);
    });
    std::free(tables);
    return allOk;
}

void mirrorCurvature(const SweepInput& in, const SweepOutput& out) {
    const int64_t n = in.numParams;
    if (out.curvOut) {
        double* curv = out.curvOut;
        for (int64_t column = 0; column < n; ++column)
            for (int64_t row = column + 1; row < n; ++row)
                curv[row + column * n] = curv[column + row * n];
        return;
    }
    if (!out.sparseCurv)
        return;
    SparseCurvature& sparse = *out.sparseCurv;
    if (n > 1)
        sparse.globalRows[1] = sparse.globalRows[2]; // (1, 0) = (0, 1)
    const int64_t s = in.peakStride;
    for (int64_t k = 0; k < peakCountOf(in); ++k) {
        double* block = sparse.spotBlocks + k * s * s;
        for (int64_t column = 0; column < s; ++column)
            for (int64_t row = column + 1; row < s; ++row)
                block[row + column * s] = block[column + row * s];
    }
}
