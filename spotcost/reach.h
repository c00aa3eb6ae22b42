// Where the peaks can still change the model: bounds that let a sweep skip the
// exponentials whose terms provably leave every running sum as it is.
#ifndef SPOTCOST_REACH_H
#define SPOTCOST_REACH_H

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

#endif
