#include "quality.h"

#include "small_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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

// ---- the deviance's law at a few counts a point ----------------------------------------

namespace {

// One point's deviance 2 (v log(v/m) - (v - m)) at a count v (2m at v = 0).
double pointDeviance(double v, double m) {
    return v > 0.0 ? 2.0 * (v * std::log(v / m) - (v - m)) : 2.0 * m;
}

// The exact moments by summing over the counts that carry any weight (beyond 12 standard
// deviations and 30 counts the Poisson weights are below 1e-30); each weight from the one
// before, w(v) = w(v - 1) m / v.
// With meanOnly, moments[0] alone.
void exactMoments(double m, double moments[3], bool meanOnly = false) {
    const double spread = std::sqrt(m);
    const double first = std::max(0.0, std::floor(m - 12.0 * spread - 30.0));
    const int count = int(std::ceil(m + 12.0 * spread + 30.0) - first) + 1;
    const double start = std::exp(first * std::log(m) - m - logGamma(first + 1.0));
    // Each count's weight and deviance, once (kept for the other moments; on the stack for
    // the few counts of a small m, as during a fit below the table).
    enum { onStack = 64 };
    double stackWeights[onStack], stackDeviances[onStack];
    std::vector<double> heapWeights, heapDeviances;
    double* weights = stackWeights;
    double* deviances = stackDeviances;
    if (!meanOnly && count > onStack) {
        heapWeights.resize(static_cast<size_t>(count));
        heapDeviances.resize(static_cast<size_t>(count));
        weights = heapWeights.data();
        deviances = heapDeviances.data();
    }
    double total = 0.0, mean = 0.0, weight = start;
    for (int j = 0; j < count; ++j) {
        const double v = first + double(j);
        if (j > 0)
            weight *= m / v;
        const double d = pointDeviance(v, m);
        if (!meanOnly) {
            weights[j] = weight;
            deviances[j] = d;
        }
        total += weight;
        mean += weight * d;
    }
    mean /= total;
    moments[0] = mean;
    if (meanOnly)
        return;
    // The part of the deviance linear in v - m, slope Cov(d, v) / Var(v), and the rest.
    double slope = 0.0;
    for (int j = 0; j < count; ++j)
        slope += weights[j] * (deviances[j] - mean) * ((first + double(j)) - m);
    slope /= total * m;
    double second = 0.0, third = 0.0;
    for (int j = 0; j < count; ++j) {
        const double d = deviances[j] - mean - slope * ((first + double(j)) - m);
        second += weights[j] * d * d;
        third += weights[j] * d * d * d;
    }
    moments[1] = second / total;
    moments[2] = third / total;
}

// The moments on a grid of 64 rows an octave, m = 2^e (1 + k / 64) for m from 2^-20 to
// 2^14, read by m's bits (linear in m between rows, 1/128 to 1/64 of m apart);
// past the grid's top, chi-square on one degree of freedom (1, 2, 8) plus a 1/m term
// matched at the top; below its bottom, the exact sums (a few counts carry weight there).
constexpr int tableLowestExponent = -20, tableOctaves = 34, perOctave = 64;
constexpr int tableSize = tableOctaves * perOctave + 1;
constexpr double tableLowest = 0x1p-20, tableHighest = 0x1p14;
static_assert(tableLowestExponent == -20 && tableOctaves == 34, "the table's bounds");
// Row r's key: the exponent's and the first six fraction bits of its m (bits >> 46).
constexpr uint64_t tableFirstKey = uint64_t(1023 + tableLowestExponent) * perOctave;

// The exact moments at m, and the mean's curvature m^2 E''(m) by central differences in m
// (steps of 1 %).
void exactMomentsWithCurvature(double m, double moments[4]) {
    double above[3], below[3];
    exactMoments(m, moments);
    exactMoments(m * 1.01, above, true);
    exactMoments(m * 0.99, below, true);
    moments[3] = (above[0] - 2.0 * moments[0] + below[0]) / 1e-4;
}

struct MomentTable {
    double values[tableSize][4];
    MomentTable() {
        for (int i = 0; i < tableSize; ++i) {
            const double m = std::ldexp(1.0 + double(i % perOctave) / perOctave,
                                        tableLowestExponent + i / perOctave);
            exactMomentsWithCurvature(m, values[i]);
        }
    }
};

const MomentTable& momentTable() {
    static const MomentTable table; // built once, on first use (thread-safe)
    return table;
}

// The four values at m (NaN for m <= 0 or not finite), as the kernels interpolate them
// inside the table.
void momentsFrom(const MomentTable& table, double m, double moments[4]) {
    if (!(m > 0.0) || !std::isfinite(m)) {
        moments[0] = moments[1] = moments[2] = moments[3] =
            std::numeric_limits<double>::quiet_NaN();
        return;
    }
    if (m < tableLowest) {
        exactMomentsWithCurvature(m, moments);
        return;
    }
    if (m >= tableHighest) {
        static const double chiSquare[3] = {1.0, 2.0, 8.0};
        const double* top = table.values[tableSize - 1];
        for (int j = 0; j < 3; ++j)
            moments[j] = chiSquare[j] + (top[j] - chiSquare[j]) * tableHighest / m;
        moments[3] = top[3] * tableHighest / m; // E'' of a 1/m term: 2/m^3
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    const double* low = table.values[(bits >> 46) - tableFirstKey];
    const double* high = low + 4;
    const uint64_t mantissa = ((bits & ((uint64_t(1) << 46) - 1)) << 6) | (uint64_t(1023) << 52);
    double onePlusF;
    std::memcpy(&onePlusF, &mantissa, sizeof mantissa);
    const double f = onePlusF - 1.0;
    for (int j = 0; j < 4; ++j)
        moments[j] = (1.0 - f) * low[j] + f * high[j];
}

// A point's weight of the mean's shortfall (devianceMomentSums).
double shortfallWeight(double m, double c) {
    const double r = c / m;
    const double weight = r > 1e-2 || r < -1e-2 ? 0.5 * (c / (m * m)) : 0.0;
    return std::isfinite(weight) ? weight : 0.0;
}

} // namespace

void devianceMoments(double m, double moments[4]) {
    momentsFrom(momentTable(), m, moments);
}

void devianceMomentSums(const double* m, int32_t count, double sums[3], double* weights) {
    const MomentTable& table = momentTable();
    // The table's points all at once, then the others in order.
    if (smallKernels().devianceSums(&table.values[0][0], tableFirstKey, tableLowest,
                                    tableHighest, m, count, sums, weights) == 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        if (std::isnan(weights[i])) {
            double own[4];
            momentsFrom(table, m[i], own);
            for (int j = 0; j < 3; ++j)
                sums[j] += own[j];
            weights[i] = m[i] > 0.0 ? shortfallWeight(m[i], own[3]) : 0.0;
        }
}

double devianceTail(double deviance, const double sums[3], double numFree) {
    // A fit of numFree parameters takes about chi-square on numFree off the deviance, whose
    // cumulants are numFree, 2 numFree and 8 numFree.
    const double mean = sums[0] - numFree;
    const double variance = sums[1] - 2.0 * numFree;
    const double third = sums[2] - 8.0 * numFree;
    if (!std::isfinite(deviance) || !(variance > 0.0) || !std::isfinite(mean) ||
        !std::isfinite(third))
        return std::numeric_limits<double>::quiet_NaN();
    const double sd = std::sqrt(variance);
    const double skew = third / (variance * sd);
    if (!(skew > 1e-3)) // all but symmetric (a gamma shape past 4e6): the normal law
        return 0.5 * std::erfc((deviance - mean) / (sd * std::sqrt(2.0)));
    // A gamma law shifted to the same mean, variance and skewness.
    const double shape = 4.0 / (skew * skew);
    const double scale = sd * skew / 2.0;
    const double x = (deviance - (mean - shape * scale)) / scale;
    return x > 0.0 ? upperGammaRegularised(shape, x) : 1.0;
}
