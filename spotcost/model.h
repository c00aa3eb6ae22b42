// The Gaussian-sum model: a background plus isotropic peaks sharing one width.
#ifndef SPOTCOST_MODEL_H
#define SPOTCOST_MODEL_H

#include <cmath>
#include <cstdint>

struct GridPoint {
    int32_t x; // index along the first dimension
    int32_t y; // along the second
    int32_t z; // along the third
};

// Model value at one grid point: offset + sum_k a_k * exp(-(sum_d (p_d - c_kd)^2) / width).
// Peaks are added in table order, squared distances in coordinate order; that order
// fixes the rounding. Only coordinates x, y and z exist, so at most three are compared.
inline double modelAt(const double* peakTable, int32_t peakStride, int32_t peakCount,
                      const double* params, GridPoint point) {
    double m = params[0];
    if (peakCount <= 0)
        return m;
    const double width = params[1];
    const double coord[3] = {double(point.x), double(point.y), double(point.z)};
    const int32_t numCoords = peakStride - 1 < 3 ? peakStride - 1 : 3;
    for (int32_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + int64_t(k) * peakStride;
        double s = 0.0;
        for (int32_t d = 0; d < numCoords; ++d) {
            const double diff = coord[d] - peak[1 + d];
            s = s + diff * diff;
        }
        const double q = -(s / width);
        m = m + peak[0] * std::exp(q);
    }
    return m;
}

#endif
