// The gradient and the Gauss-Newton curvature of the error, added up point by point in the
// sweep's own walk, each point over the spots that reach it.
#ifndef SPOTCOST_DERIVATIVES_H
#define SPOTCOST_DERIVATIVES_H

#include "sweeps.h"

#include <cstdint>

// The longest line piece handed over at once.
enum { tileLength = 512 };

enum DerivativeMode {
    derivativesPlain, // every peak at every point (NaN or Inf parameters, D = 0, no peak...)
    derivativesExact, // each peak where its terms are not exactly zero: the plain sums
    derivativesCulled // each peak within sqrt(50 width); bounds vouch for what is left out
};

// How a walk takes the derivative terms; set up by startDerivatives.
struct DerivativePlan {
    DerivativeMode mode;
    double radius2;  // squared distance beyond which a peak's terms are left out
    double radius;   // a little more than its square root: the half-side of each peak's box
    double cutoff;   // beyond radius2, q < -cutoff
    bool recurrence; // culled: exp along a line by the Gaussian recurrence
};

// Sorts the peaks for the walk and clears the bound sums; the mode follows the scratch's
// `exact` flag and the input (exact where no bound can hold).
DerivativePlan startDerivatives(const SweepInput& in, const SweepOutput& out);
// The same input summed again taking every term that is not exactly zero.
DerivativePlan exactDerivatives(const SweepInput& in, const SweepOutput& out);

// Adds the terms of the points x0 .. x0 + length - 1 of line (y, z) to the gradient and
// the upper triangle of the curvature, but for the offset's (see offsetSums). slope and weight
// hold, per point, de/dm and the curvature weight of the point's contribution (0 when there is no
// curvature to sum).
void addTileDerivatives(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan,
                        const double* slope, const double* weight, int32_t x0, int32_t length,
                        int32_t y, int32_t z);

// The offset's entries, which every point adds to (g = 1): the gradient's and the
// curvature's, and (culled) the sums of |slope|, of |weight| and its largest value.
// Each may be null.
struct OffsetSums {
    double* grad;
    double* curv;
    double* absSlope;
    double* absWeight;
    double* maxWeight;
};
OffsetSums offsetSums(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan);

// The curvature weights of the points x0 .. x0 + length - 1 of line (y, z).
struct WeightSource {
    double constant;      // nonzero: every point's weight ("mse")
    const double* cached; // else, when present: every point's weight in storage order
    double atOffset;      // the weight where the model is the offset
    void (*row)(const void* context, int32_t x0, int32_t length, int32_t y, int32_t z,
                double* weight); // else: works them out again
    const void* context;
};

// After a culled walk: adds the curvature between pairs of peaks that do not both reach
// the whole grid, summed around the point halfway between them, and checks every bound.
// Returns false when a bound cannot vouch for what is left out.
bool finishCulled(const SweepInput& in, const SweepOutput& out, const DerivativePlan& plan,
                  const WeightSource& weights);

// Zeroes every derivative destination, for a walk summed again.
void clearDerivatives(const SweepInput& in, const SweepOutput& out);

// A band of a walk: part's destinations and the bound sums in its scratch (culled) added
// onto total's, entry by entry (the largest weight: the larger).
void addBand(const SweepInput& in, const SweepOutput& total, const SweepOutput& part,
             const DerivativePlan& plan);

// Copies the upper triangle onto the lower (dense) or each spot block's (sparse), so that
// the curvature is exactly symmetric.
void mirrorCurvature(const SweepInput& in, const SweepOutput& out);

#endif
