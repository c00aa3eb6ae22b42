// The per-point step of each error measure: from the data value v and the model value m,
// the value e written to the per-element output and the contribution to the total.
// A sweep keeps one step object for its whole walk. For the derivative outputs each step
// also gives the slope de/dm of the point's contribution and the curvature weight: the
// Gauss-Newton weight 2 for squared residuals, and 1/m, the Fisher information of a
// Poisson count of mean m, for both divergences.
#ifndef SPOTCOST_MEASURES_H
#define SPOTCOST_MEASURES_H

#include <cmath>

struct MseStep {
    double apply(double v, double m, double& e) {
        const double r = v - m;
        e = r;
        return r * r;
    }
    static double slope(double v, double m) { return -2.0 * (v - m); }
    static double weight(double) { return 2.0; }
};

struct IdivStep {
    double apply(double v, double m, double& e) {
        // A data value of 0 (either sign) takes no logarithm; NaN compares unequal.
        const double t = v != 0.0 ? std::log(v / m) * v - (v - m) : -(v - m);
        e = t;
        return t;
    }
    // Where v is 0 the contribution is m itself, whose slope is exactly 1.
    static double slope(double v, double m) { return v != 0.0 ? 1.0 - v / m : 1.0; }
    static double weight(double m) { return 1.0 / m; }
};

// Most points lie where no peak reaches and share one model value, so the logarithm of
// the previous model value is kept: the same argument gives the same double.
struct FidivStep {
    double lastModel = std::nan("");
    double lastLog = std::nan("");
    double apply(double v, double m, double& e) {
        if (!(m == lastModel)) {
            lastModel = m;
            lastLog = std::log(m);
        }
        const double t = m - lastLog * v;
        e = t;
        return t;
    }
    static double slope(double v, double m) { return 1.0 - v / m; }
    static double weight(double m) { return 1.0 / m; }
};

#endif
