// The gradient and the Gauss-Newton curvature of the error, added up point by point.
#ifndef SPOTCOST_DERIVATIVES_H
#define SPOTCOST_DERIVATIVES_H

#include "sweeps.h"

#include <cstdint>

// Where a peak's derivative terms can be told apart from zero.
struct DerivativeReach {
    bool sparse;    // false: every peak takes part at every point
    double radius2; // squared distance beyond which a peak's terms are exactly zero
    double radius;  // a little more than its square root: the half-side of each peak's box
};

DerivativeReach derivativeReach(const SweepInput& in);

// Adds the terms of the points x0 .. x0 + length - 1 of line (y, z) to out.gradOut and to
// the upper triangle of out.curvOut. slope and weight hold, per point, de/dm and the
// curvature weight of the point's contribution.
void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativeReach& reach,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z);

// Copies the upper triangle onto the lower, so that the curvature is exactly symmetric.
void mirrorCurvature(double* curv, int32_t numParams);

#endif
