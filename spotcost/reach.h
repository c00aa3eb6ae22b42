// Where the peaks can still change the model: bounds that let a sweep skip the
// exponentials whose terms provably leave every running sum as it is.
#ifndef SPOTCOST_REACH_H
#define SPOTCOST_REACH_H

#include <algorithm>
#include <cmath>
#include <cstdint>

// The points a peak's term can change: those within radius of its centre, or none.
struct ReachRadius {
    bool noneReach; // true: no peak can change any model value
    double radius2; // squared distance beyond which a peak's term changes nothing
    double radius;  // a little more than its square root: the half-side of each peak's box
};

enum ModelWalk {
    walkPlain,    // every peak at every point (a NaN or Inf parameter, a width of 0 or below)
    walkConstant, // every point has the same model value: no centre coordinate, or no peak
    walkBounded   // each peak only where it can change the running sum
};

struct PeakReach {
    ModelWalk walk;
    double start;         // walkConstant: the model value; walkBounded: the value a sum starts at
    ReachRadius whole;    // walkBounded: the radius for every tile, unless perTile
    bool perTile;         // peaks of both signs around a nonzero offset: bound each tile alone
    double sign;          // perTile: the offset's sign, +1 or -1
    double magnitude;     // perTile: |offset|
    double maxAmplitude;  // perTile: the largest |amplitude|
    ReachRadius zero;     // perTile: where exp(q) can be nonzero at all
    ReachRadius atOffset; // perTile: the radius of a tile no opposing peak comes near
};

PeakReach peakReach(const double* peakTable, int32_t peakStride, int32_t peakCount,
                    const double* params);

// The last tile radius worked out, kept so that neighbouring tiles with the same bound
// take no logarithm.
struct TileRadiusCache {
    double gap = -1.0;
    ReachRadius radius{false, 0.0, 0.0};
};

// The radius for the points x0 .. x0 + length - 1 of line (y, z) when reach.perTile.
ReachRadius tileRadius(const PeakReach& reach, const double* peakTable, int32_t peakStride,
                       int32_t peakCount, double width, int32_t x0, int32_t length, int32_t y,
                       int32_t z, TileRadiusCache& cache);

// The points of line (y, z) between first and last that lie within squared distance
// radius2 of the peak's centre (with a little to spare for rounding): from .. to, or
// false when there are none. dyy and dzz receive the squared y and z differences as a
// point's squared distance adds them (0 past the peak's coordinates).
inline bool lineReach(const double* peak, int32_t numCoords, int32_t y, int32_t z, double radius2,
                      double first, double last, double& dyy, double& dzz, int32_t& from,
                      int32_t& to) {
    dyy = 0.0;
    dzz = 0.0;
    double rest = radius2;
    if (numCoords >= 2) {
        const double dy = double(y) - peak[2];
        dyy = dy * dy;
        rest = rest - dyy;
    }
    if (numCoords >= 3) {
        const double dz = double(z) - peak[3];
        dzz = dz * dz;
        rest = rest - dzz;
    }
    if (!(rest >= 0.0))
        return false;
    const double cx = peak[1];
    const double reachX = std::sqrt(rest) * (1.0 + 1e-9) + 1e-9;
    const double low = std::max(std::ceil(cx - reachX), first);
    const double high = std::min(std::floor(cx + reachX), last);
    if (!(low <= high))
        return false;
    from = int32_t(low);
    to = int32_t(high);
    return true;
}

#endif
