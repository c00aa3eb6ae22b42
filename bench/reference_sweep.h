// The plain evaluation, written out as straightforward loops in the fixed order: every
// peak at every point, one exponential each. Benchmarks and the differential test compare
// the plug-in's sweeps against it.
#ifndef BENCH_REFERENCE_SWEEP_H
#define BENCH_REFERENCE_SWEEP_H

#include <cmath>
#include <cstdint>

enum ReferenceMeasure { referenceMse, referenceIdiv, referenceFidiv };

inline double referenceSweep(ReferenceMeasure measure, const double* data, const int32_t* dimSizes,
                             const double* peakTable, int32_t peakStride, int32_t peakCount,
                             const double* params, double* modelOut, double* elementOut) {
    const int32_t numCoords = peakStride - 1;
    double total = 0.0;
    int64_t i = 0;
    for (int32_t z = 0; z < dimSizes[2]; ++z)
        for (int32_t y = 0; y < dimSizes[1]; ++y)
            for (int32_t x = 0; x < dimSizes[0]; ++x, ++i) {
                const double point[3] = {double(x), double(y), double(z)};
                double m = params[0];
                for (int32_t k = 0; k < peakCount; ++k) {
                    const double* peak = peakTable + int64_t(k) * peakStride;
                    double s = 0.0;
                    for (int32_t d = 0; d < numCoords; ++d)
                        s = s + (point[d] - peak[1 + d]) * (point[d] - peak[1 + d]);
                    m = m + peak[0] * std::exp(-(s / params[1]));
                }
                const double v = data[i];
                double e;
                double contribution;
                if (measure == referenceMse) {
                    e = v - m;
                    contribution = e * e;
                } else if (measure == referenceIdiv) {
                    e = v != 0.0 ? std::log(v / m) * v - (v - m) : -(v - m);
                    contribution = e;
                } else {
                    e = m - std::log(m) * v;
                    contribution = e;
                }
                if (modelOut)
                    modelOut[i] = m;
                if (elementOut)
                    elementOut[i] = e;
                total = total + contribution;
            }
    return total;
}

#endif
