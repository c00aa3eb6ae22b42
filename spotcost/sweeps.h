// The three error measures, each a sweep over the grid of the first three data dimensions.
#ifndef SPOTCOST_SWEEPS_H
#define SPOTCOST_SWEEPS_H

#include <cstdint>

// What a sweep reads: the data and its grid, the unpacked peaks and the caller's vector.
struct SweepInput {
    const double* data;      // the submitted values, column-major
    const int32_t* dimSizes; // entries 0 to 2 are the grid walked
    const double* peakTable; // records of amplitude then absolute centres
    int32_t peakStride;      // D + 1
    int32_t peakCount;       // 0 or less: no peak
    const double* params;    // offset, width, then the caller's peak records
    int32_t numParams;       // length of params
};

// Scratch the derivative outputs need, sized by the parameter count, never by the data:
// candidates holds peakCount entries, entryIndex and entryValue numParams entries each.
struct DerivativeScratch {
    int32_t* candidates;
    int32_t* entryIndex;
    double* entryValue;
};

// Where a sweep writes; every destination may be null (not requested).
struct SweepOutput {
    double* modelOut;          // model value per point, laid out like the data
    double* elementOut;        // the measure's per-point value, laid out like the data
    double* gradOut;           // numParams values: d total / d params
    double* curvOut;           // numParams x numParams, column-major: Gauss-Newton curvature
    DerivativeScratch scratch; // needed when gradOut or curvOut is present
};

// Each returns the running total of the per-point contributions in column-major order.
double sweepMse(const SweepInput& in, const SweepOutput& out);
double sweepIdiv(const SweepInput& in, const SweepOutput& out);
double sweepFidiv(const SweepInput& in, const SweepOutput& out);

#endif
