// The per-point step of each error measure: from the data value v and the model value m,
// the value e written to the per-element output and the contribution to the total.
#ifndef SPOTCOST_MEASURES_H
#define SPOTCOST_MEASURES_H

#include <cmath>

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

#endif
