#include "quality.h"

#include <cmath>
#include <limits>

namespace {
const double pi = 3.14159265358979323846;
}

double logGamma(double a) {
    // Lanczos' approximation (g = 7, 9 terms), about 15 digits for a > 0.
    static const double c[9] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                                771.32342877765313,   -176.61502916214059,   12.507343278686905,
                                -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
    if (a < 0.5) // reflection: Gamma(a) Gamma(1 - a) = pi / sin(pi a)
        return std::log(pi / std::sin(pi * a)) - logGamma(1.0 - a);
    const double z = a - 1.0;
    double sum = c[0];
    for (int i = 1; i < 9; ++i)
        sum += c[i] / (z + double(i));
    const double t = z + 7.5;
    return 0.5 * std::log(2.0 * pi) + (z + 0.5) * std::log(t) - t + std::log(sum);
}

double upperGammaRegularised(double a, double x) {
    if (!(a > 0.0) || !(x >= 0.0) || std::isinf(a))
        return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0)
        return 1.0;
    if (std::isinf(x))
        return 0.0;
    const double front = a * std::log(x) - x - logGamma(a); // log(x^a e^-x / Gamma(a))
    const double tiny = 1e-300;
    const double eps = 1e-16;
    if (x < a + 1.0) {
        // Series for P(a, x); Q = 1 - P.
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n < 100000; ++n) {
            term *= x / (a + double(n));
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * eps)
                break;
        }
        return 1.0 - sum * std::exp(front);
    }
    // Continued fraction for Q(a, x) (modified Lentz).
    double b = x + 1.0 - a;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int n = 1; n < 100000; ++n) {
        const double an = -double(n) * (double(n) - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny)
            d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny)
            c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < eps)
            break;
    }
    return std::exp(front) * h;
}
