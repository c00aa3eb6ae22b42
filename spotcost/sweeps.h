// The three error measures, each a sweep over the grid of the first three data dimensions.
#ifndef SPOTCOST_SWEEPS_H
#define SPOTCOST_SWEEPS_H

#include <cstdint>

// Each returns the running total of the per-point contributions in column-major order.
// modelOut and elementOut receive the model value and the per-point value when not null.
double sweepMse(const double* data, const int32_t* dimSizes, const double* peakTable,
                int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                double* elementOut);
double sweepIdiv(const double* data, const int32_t* dimSizes, const double* peakTable,
                 int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                 double* elementOut);
double sweepFidiv(const double* data, const int32_t* dimSizes, const double* peakTable,
                  int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                  double* elementOut);

#endif
