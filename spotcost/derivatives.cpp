#include "derivatives.h"

#include <algorithm>
#include <cmath>

namespace {

// exp(q) is exactly +0 once q is below about -745.13 (half the smallest subnormal);
// at -750 every exp we build with returns +0.
const double zeroExponent = 750.0;
// Centres up to this size keep every squared distance finite.
const double largestCentre = 1e150;

// Lists the point's derivative entries in increasing parameter order: the offset, the
// width, then amplitude and centres of each peak taken. With `all` every peak is taken,
// as in the plain sum; otherwise only the candidates of the tile whose terms are not
// exactly zero at this point. Returns the number of entries.
int32_t listEntries(const SweepInput& in, const DerivativeScratch& scratch,
                    const DerivativeReach& reach, bool all, int32_t numCandidates,
                    const double coord[3]) {
    int32_t* index = scratch.entryIndex;
    double* value = scratch.entryValue;
    index[0] = 0; // d m / d offset = 1
    value[0] = 1.0;
    if (in.numParams < 2)
        return 1;
    int32_t count = 2;
    index[1] = 1; // d m / d width, filled in below
    const int32_t numCoords = std::min(in.peakStride - 1, 3);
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
        double s = 0.0;
        for (int32_t d = 0; d < numCoords; ++d) {
            diff[d] = coord[d] - peak[1 + d];
            s = s + diff[d] * diff[d];
        }
        if (!all && s > reach.radius2)
            continue;
        const double e = std::exp(-(s / width));
        const double ae = peak[0] * e;
        const int32_t base = 2 + k * in.peakStride;
        index[count] = base; // d m / d amplitude = exp(q)
        value[count] = e;
        ++count;
        for (int32_t d = 0; d < numCoords; ++d) { // a exp(q) 2 (p_d - c_d) / width
            index[count] = base + 1 + d;
            value[count] = ae * 2.0 * diff[d] / width;
            ++count;
        }
        widthTerm = widthTerm + ae * s / (width * width); // a exp(q) s / width^2
    }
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

// The peaks whose terms can be nonzero somewhere on the tile, with the x range where.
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
        double rest = reach.radius2;
        if (numCoords >= 2) {
            const double dy = double(y) - peak[2];
            rest = rest - dy * dy;
        }
        if (numCoords >= 3) {
            const double dz = double(z) - peak[3];
            rest = rest - dz * dz;
        }
        if (!(rest >= 0.0))
            continue;
        const double reachX = std::sqrt(rest) * (1.0 + 1e-9) + 1e-9;
        const double from = std::max(std::ceil(cx - reachX), first);
        const double to = std::min(std::floor(cx + reachX), last);
        if (!(from <= to))
            continue;
        candidates[3 * int64_t(count)] = k;
        candidates[3 * int64_t(count) + 1] = int32_t(from);
        candidates[3 * int64_t(count) + 2] = int32_t(to);
        ++count;
    }
    return count;
}

} // namespace

// A peak's terms at a point are exp(q), a exp(q) 2 (p_d - c_d) / w and a exp(q) s / w^2,
// with q = -(s / w). Where exp(q) is +0 each of them is a zero, provided that a and s are
// finite and w * w is finite and not 0 (else a * 0 * s / (w * w) could be NaN). A zero
// times a finite slope or a finite weighted entry is a zero, and adding a zero to a
// running sum that started at +0 leaves it as it is (such a sum is never -0: x + y is -0
// only when both are). So these terms are left out without changing a bit, wherever the
// point's slope, weight and weighted entries are finite; any other point takes every peak.
DerivativeReach derivativeReach(const SweepInput& in) {
    DerivativeReach reach{false, 0.0, 0.0};
    const int32_t numCoords = in.peakStride - 1;
    if (in.peakCount <= 0 || numCoords < 1 || numCoords > 3)
        return reach;
    const double width = in.params[1];
    const double width2 = width * width;
    if (!(width > 0.0 && std::isfinite(width) && width2 > 0.0 && std::isfinite(width2)))
        return reach;
    for (int64_t k = 0; k < in.peakCount; ++k) {
        const double* peak = in.peakTable + k * in.peakStride;
        if (!std::isfinite(peak[0]))
            return reach;
        for (int32_t d = 0; d < numCoords; ++d)
            if (!(std::fabs(peak[1 + d]) <= largestCentre))
                return reach;
    }
    reach.sparse = true;
    // s > radius2 makes s / w > 750 after rounding, so q < -750 and exp(q) = +0.
    reach.radius2 = zeroExponent * width * (1.0 + 1e-9);
    reach.radius = std::sqrt(reach.radius2) * (1.0 + 1e-9) + 1e-9;
    return reach;
}

void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z) {
    const DerivativeScratch& scratch = out.scratch;
    const int32_t numCandidates =
        reach.sparse ? tileCandidates(in, reach, scratch.candidates, x0, length, y, z) : 0;
    const int64_t numParams = in.numParams;
    const int32_t* index = scratch.entryIndex;
    const double* value = scratch.entryValue;
    for (int32_t j = 0; j < length; ++j) {
        const double coord[3] = {double(x0 + j), double(y), double(z)};
        const double h = slope[j];
        const double w = weight[j];
        int32_t count = listEntries(in, scratch, reach, !reach.sparse, numCandidates, coord);
        if (reach.sparse && !zerosVanish(h, w, value, count))
            count = listEntries(in, scratch, reach, true, 0, coord);
        if (out.gradOut)
            for (int32_t t = 0; t < count; ++t)
                out.gradOut[index[t]] = out.gradOut[index[t]] + h * value[t];
        if (out.curvOut)
            for (int32_t a = 0; a < count; ++a) {
                const double wa = w * value[a];
                for (int32_t b = a; b < count; ++b) {
                    double& entry = out.curvOut[index[a] + index[b] * numParams];
                    entry = entry + wa * value[b];
                }
            }
    }
}

void mirrorCurvature(double* curv, int32_t numParams) {
    const int64_t n = numParams;
    for (int64_t column = 0; column < n; ++column)
        for (int64_t row = column + 1; row < n; ++row)
            curv[row + column * n] = curv[column + row * n];
}
