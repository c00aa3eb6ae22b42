#include "sweeps.h"

#include "measures.h"
#include "model.h"
#include "reach.h"

#include <algorithm>
#include <cmath>

namespace {

// One visited point: writes the model value and the point's value where requested and
// adds the point's contribution to the running total.
template <class Step>
inline void visitPoint(Step& step, double v, double m, int64_t i, double* modelOut,
                       double* elementOut, double& total) {
    if (modelOut)
        modelOut[i] = m;
    double e;
    const double contribution = step.apply(v, m, e);
    if (elementOut)
        elementOut[i] = e;
    total = total + contribution;
}

// The plain walk: z outermost, x innermost, the model at every point from every peak.
template <class Step>
double plainSweep(const double* data, const int32_t* dimSizes, const double* peakTable,
                  int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                  double* elementOut) {
    Step step;
    double total = 0.0;
    int64_t i = 0;
    GridPoint point;
    for (point.z = 0; point.z < dimSizes[2]; ++point.z)
        for (point.y = 0; point.y < dimSizes[1]; ++point.y)
            for (point.x = 0; point.x < dimSizes[0]; ++point.x) {
                const double m = modelAt(peakTable, peakStride, peakCount, params, point);
                visitPoint(step, data[i], m, i, modelOut, elementOut, total);
                ++i;
            }
    return total;
}

enum { tileLength = 512 };

// Adds, in table order, the terms of the peaks that reach the points x0 .. x0 + length - 1
// of line (y, z) onto the model values of those points. Each point sees its terms in the
// same order and with the same arithmetic as modelAt; the terms left out are those that
// provably leave the running sum unchanged.
void addReachingPeaks(double* model, int32_t x0, int32_t length, int32_t y, int32_t z,
                      const double* peakTable, int32_t peakStride, int32_t peakCount, double width,
                      const PeakReach& reach) {
    const int32_t numCoords = peakStride - 1;
    const double first = x0;
    const double last = double(x0) + double(length - 1);
    for (int64_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + k * peakStride;
        const double cx = peak[1];
        if (cx + reach.radius < first || cx - reach.radius > last)
            continue; // the peak's whole box misses this tile
        const double amplitude = peak[0];
        double dyy = 0.0;
        double dzz = 0.0;
        double rest = reach.radius2;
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
            continue;
        const double reachX = std::sqrt(rest) * (1.0 + 1e-9) + 1e-9;
        const double from = std::max(std::ceil(cx - reachX), first);
        const double to = std::min(std::floor(cx + reachX), last);
        if (!(from <= to))
            continue;
        for (int32_t x = int32_t(from); x <= int32_t(to); ++x) {
            const double dx = double(x) - cx;
            double s = dx * dx;
            if (numCoords >= 2)
                s = s + dyy;
            if (numCoords >= 3)
                s = s + dzz;
            const double q = -(s / width);
            double& m = model[x - x0];
            m = m + amplitude * std::exp(q);
        }
    }
}

// The same walk in tiles along x: each tile's model is built peak by peak, only where
// a peak can change it, then the measure runs over the tile in visiting order.
template <class Step>
double reachSweep(const double* data, const int32_t* dimSizes, const double* peakTable,
                  int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                  double* elementOut, const PeakReach& reach) {
    const double offset = params[0];
    const double width = params[1];
    double model[tileLength];
    Step step;
    double total = 0.0;
    int64_t i = 0;
    for (int32_t z = 0; z < dimSizes[2]; ++z)
        for (int32_t y = 0; y < dimSizes[1]; ++y)
            for (int32_t x0 = 0; x0 < dimSizes[0]; x0 += tileLength) {
                const int32_t length = std::min<int32_t>(tileLength, dimSizes[0] - x0);
                std::fill(model, model + length, offset);
                if (!reach.noneReach)
                    addReachingPeaks(model, x0, length, y, z, peakTable, peakStride, peakCount,
                                     width, reach);
                for (int32_t j = 0; j < length; ++j, ++i)
                    visitPoint(step, data[i], model[j], i, modelOut, elementOut, total);
            }
    return total;
}

template <class Step>
double sweep(const double* data, const int32_t* dimSizes, const double* peakTable,
             int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
             double* elementOut) {
    const PeakReach reach = peakReach(peakTable, peakStride, peakCount, params);
    if (reach.applies)
        return reachSweep<Step>(data, dimSizes, peakTable, peakStride, peakCount, params, modelOut,
                                elementOut, reach);
    return plainSweep<Step>(data, dimSizes, peakTable, peakStride, peakCount, params, modelOut,
                            elementOut);
}

} // namespace

double sweepMse(const double* data, const int32_t* dimSizes, const double* peakTable,
                int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                double* elementOut) {
    return sweep<MseStep>(data, dimSizes, peakTable, peakStride, peakCount, params, modelOut,
                          elementOut);
}

double sweepIdiv(const double* data, const int32_t* dimSizes, const double* peakTable,
                 int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                 double* elementOut) {
    return sweep<IdivStep>(data, dimSizes, peakTable, peakStride, peakCount, params, modelOut,
                           elementOut);
}

double sweepFidiv(const double* data, const int32_t* dimSizes, const double* peakTable,
                  int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
                  double* elementOut) {
    return sweep<FidivStep>(data, dimSizes, peakTable, peakStride, peakCount, params, modelOut,
                            elementOut);
}
