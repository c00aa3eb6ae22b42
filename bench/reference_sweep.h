// The plain evaluation, written out as straightforward loops in the fixed order: every
// peak at every point, one exponential each. Benchmarks and the differential test compare
// the plug-in's sweeps against it.
#ifndef BENCH_REFERENCE_SWEEP_H
#define BENCH_REFERENCE_SWEEP_H

#include <cmath>
#include <cstdint>
#include <vector>

enum ReferenceMeasure { referenceMse, referenceIdiv, referenceFidiv };

// The model at one point: every peak, in table order, squared distances in coordinate order.
inline double referenceModel(const double* peakTable, int32_t peakStride, int32_t peakCount,
                             const double* params, const double point[3]) {
    double m = params[0];
    for (int32_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + int64_t(k) * peakStride;
        double s = 0.0;
        for (int32_t d = 0; d < peakStride - 1; ++d)
            s = s + (point[d] - peak[1 + d]) * (point[d] - peak[1 + d]);
        m = m + peak[0] * std::exp(-(s / params[1]));
    }
    return m;
}

inline double referenceSweep(ReferenceMeasure measure, const double* data, const int32_t* dimSizes,
                             const double* peakTable, int32_t peakStride, int32_t peakCount,
                             const double* params, double* modelOut, double* elementOut) {
    double total = 0.0;
    int64_t i = 0;
    for (int32_t z = 0; z < dimSizes[2]; ++z)
        for (int32_t y = 0; y < dimSizes[1]; ++y)
            for (int32_t x = 0; x < dimSizes[0]; ++x, ++i) {
                const double point[3] = {double(x), double(y), double(z)};
                const double m = referenceModel(peakTable, peakStride, peakCount, params, point);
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

// The plain derivatives: at every point in storage order the whole gradient g of the model
// (every peak), then grad += slope * g and, over the upper triangle, curv += (weight * g) g';
// the lower triangle is a copy of the upper. slope is de/dm: -2 (v - m) for "mse", 1 - v/m
// for the divergences (1 where "idiv" has v == 0); weight is 2 for "mse", else 1/m.
// gradAbsOut and curvAbsOut, when present, gather the absolute values of the terms (the
// curvature's in the upper triangle). With D = 0 (peakStride 1) the width takes no part in
// the model: its gradient entry and curvature row and column take no terms and stay +0.
inline void referenceDerivatives(ReferenceMeasure measure, const double* data,
                                 const int32_t* dimSizes, const double* peakTable,
                                 int32_t peakStride, int32_t peakCount, const double* params,
                                 int32_t numParams, double* gradOut, double* curvOut,
                                 double* gradAbsOut = nullptr, double* curvAbsOut = nullptr) {
    const int64_t n = numParams;
    std::vector<double> g(size_t(n), 0.0);
    const double width = n > 1 ? params[1] : 0.0;
    const auto takesPart = [peakStride](int64_t j) { return j != 1 || peakStride > 1; };
    int64_t i = 0;
    for (int32_t z = 0; z < dimSizes[2]; ++z)
        for (int32_t y = 0; y < dimSizes[1]; ++y)
            for (int32_t x = 0; x < dimSizes[0]; ++x, ++i) {
                const double point[3] = {double(x), double(y), double(z)};
                const double m = referenceModel(peakTable, peakStride, peakCount, params, point);
                const double v = data[i];
                double slope;
                double weight;
                if (measure == referenceMse) {
                    slope = -2.0 * (v - m);
                    weight = 2.0;
                } else {
                    slope = measure == referenceIdiv && v == 0.0 ? 1.0 : 1.0 - v / m;
                    weight = 1.0 / m;
                }
                g[0] = 1.0;
                double widthTerm = 0.0;
                for (int32_t k = 0; k < peakCount; ++k) {
                    const double* peak = peakTable + int64_t(k) * peakStride;
                    double s = 0.0;
                    for (int32_t d = 0; d < peakStride - 1; ++d)
                        s = s + (point[d] - peak[1 + d]) * (point[d] - peak[1 + d]);
                    const double e = std::exp(-(s / width));
                    const int64_t base = 2 + int64_t(k) * peakStride;
                    g[size_t(base)] = e;
                    for (int32_t d = 0; d < peakStride - 1; ++d)
                        g[size_t(base + 1 + d)] =
                            peak[0] * e * 2.0 * (point[d] - peak[1 + d]) / width;
                    widthTerm = widthTerm + peak[0] * e * s / (width * width);
                }
                if (n > 1)
                    g[1] = widthTerm;
                for (int64_t j = 0; j < n; ++j) {
                    if (!takesPart(j))
                        continue;
                    if (gradOut)
                        gradOut[j] = gradOut[j] + slope * g[size_t(j)];
                    if (gradAbsOut)
                        gradAbsOut[j] = gradAbsOut[j] + std::fabs(slope * g[size_t(j)]);
                    if (curvOut)
                        for (int64_t r = 0; r <= j; ++r)
                            if (takesPart(r))
                                curvOut[r + j * n] =
                                    curvOut[r + j * n] + weight * g[size_t(r)] * g[size_t(j)];
                    if (curvAbsOut)
                        for (int64_t r = 0; r <= j; ++r)
                            if (takesPart(r))
                                curvAbsOut[r + j * n] =
                                    curvAbsOut[r + j * n] +
                                    std::fabs(weight * g[size_t(r)] * g[size_t(j)]);
                }
            }
    if (curvOut)
        for (int64_t c = 0; c < n; ++c)
            for (int64_t r = c + 1; r < n; ++r)
                curvOut[r + c * n] = curvOut[c + r * n];
}

#endif
