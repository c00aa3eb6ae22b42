#include "sweeps.h"

#include "model.h"

#include <cmath>

namespace {

// Per-point steps: e is what elementOut receives, the result is what the total takes.
struct MseStep {
    static double apply(double v, double m, double& e) {
        const double r = v - m;
        e = r;
        return r * r;
    }
};

struct IdivStep {
    static double apply(double v, double m, double& e) {
        // A data value of 0 (either sign) takes no logarithm; NaN compares unequal.
        const double t = v != 0.0 ? std::log(v / m) * v - (v - m) : -(v - m);
        e = t;
        return t;
    }
};

struct FidivStep {
    static double apply(double v, double m, double& e) {
        const double t = m - std::log(m) * v;
        e = t;
        return t;
    }
};

// The walk shared by all measures: z outermost, x innermost, i counting visited points.
template <class Step>
double sweep(const double* data, const int32_t* dimSizes, const double* peakTable,
             int32_t peakStride, int32_t peakCount, const double* params, double* modelOut,
             double* elementOut) {
    double total = 0.0;
    int64_t i = 0;
    GridPoint point;
    for (point.z = 0; point.z < dimSizes[2]; ++point.z)
        for (point.y = 0; point.y < dimSizes[1]; ++point.y)
            for (point.x = 0; point.x < dimSizes[0]; ++point.x) {
                const double m = modelAt(peakTable, peakStride, peakCount, params, point);
                if (modelOut)
                    modelOut[i] = m;
                double e;
                const double contribution = Step::apply(data[i], m, e);
                if (elementOut)
                    elementOut[i] = e;
                total = total + contribution;
                ++i;
            }
    return total;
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
    return sweep<FidivStep>(data, dimSizes, peakTable, peakStride, peakCount, params,
                            modelOut, elementOut);
}
