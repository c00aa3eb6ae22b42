// The gradient and the Gauss-Newton curvature of the error, added up point by point.
#ifndef SPOTCOST_DERIVATIVES_H
#define SPOTCOST_DERIVATIVES_H

#include "sweeps.h"

#include <cstdint>

// The longest line piece handed over at once.
enum { tileLength = 512 };

// Where a peak's derivative terms are taken.
struct DerivativeReach {
    bool sparse;    // false: every peak takes part at every point
    bool culled;    // true: terms beyond the reach are small, not zero; bounds decide
    double radius2; // squared distance beyond which a peak's terms are left out
    double radius;  // a little more than its square root: the half-side of each peak's box
    double cutoff;  // beyond radius2, q < -cutoff
};

// The reach where the left-out terms are exactly zero, so that the sums are the plain ones.
DerivativeReach exactDerivativeReach(const SweepInput& in);
// A shorter reach whose left-out terms are provably negligible once derivativesWithinBound
// and addPairTerms have vouched for them; the curvature between two different peaks is
// then left to addPairTerms.
DerivativeReach culledDerivativeReach(const SweepInput& in);

// Adds the terms of the points x0 .. x0 + length - 1 of line (y, z) to out.gradOut and to
// the upper triangle of out.curvOut. slope and weight hold, per point, de/dm and the
// curvature weight of the point's contribution (0 when there is no curvature to sum). With a culled
// reach it also gathers in out.scratch.bounds what the bounds need.
void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z);

// Fills `weight` with the curvature weight of the points x0 .. x0 + length - 1 of line
// (y, z), from the same model values the walk used.
typedef void (*RowWeights)(const void* context, int32_t x0, int32_t length, int32_t y, int32_t z,
                           double* weight);

// After a culled walk: adds the curvature between each pair of peaks over the points where
// their terms matter. Returns false when a bound cannot vouch for what it leaves out.
bool addPairTerms(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                  RowWeights weights, const void* context);
// After a culled walk: whether every gradient entry and every curvature entry it summed
// is within its bound.
bool derivativesWithinBound(const SweepInput& in, const SweepOutput& out,
                            const DerivativeReach& reach);

// Copies the upper triangle onto the lower, so that the curvature is exactly symmetric.
void mirrorCurvature(double* curv, int32_t numParams);

#endif
