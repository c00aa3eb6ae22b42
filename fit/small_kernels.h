// The small-region path's inner loops, built once for each instruction set (the baseline,
// AVX2 and AVX-512 on x86) and chosen at run time for the processor. Every sum runs over
// eight lanes, point i in lane i mod 8, combined as ((0+1)+(2+3))+((4+5)+(6+7)), and no
// multiply-add is fused, so every level gives the same doubles: a level only changes how
// many lanes one instruction holds. The logarithms and exponentials are xsimd's (one
// algorithm on every level, without fused operations), within an ulp or two of the C
// library's.
#ifndef FIT_SMALL_KERNELS_H
#define FIT_SMALL_KERNELS_H

#include <cstdint>

// One spot with two or three centre coordinates: per point its value e, the model m, the
// data d, the squared distance s (x part + y part (+ z part)), the x centre term
// ox = 2 (x - cx) / w, ay = a * 2 (y - cy) / w, az = a * 2 (z - cz) / w (null: two
// coordinates) and the weights (the Poisson measures' 1 / m, or any others).
struct OneSpotPoints {
    const double *e, *m, *d, *s, *ox, *ay, *az, *inverse;
    int32_t count;
    double amplitude;   // a
    double widthFactor; // a / w^2
    bool mse;           // "mse": slope -2 (d - m), weight 2; else 1 - d w and w = inverse
};

struct SmallKernels {
    const char* name;
    // out[i] = log(x[i]); out may be x.
    void (*logs)(const double* x, double* out, int32_t count);
    // out[i] = exp(x[i]); out may be x.
    void (*exps)(const double* x, double* out, int32_t count);
    // Whether every x[i] > 0 (false at a NaN).
    bool (*allPositive)(const double* x, int32_t count);
    // sum a[i] b[i].
    double (*dot)(const double* a, const double* b, int32_t count);
    // sum x[i].
    double (*sum)(const double* x, int32_t count);
    // What is wrong with a region's data: 1 where a value is not finite, 2 where one is
    // below 0, or both; 0 for none.
    int32_t (*dataFaults)(const double* d, int32_t count);
    // spotcost's ERR of the model m against the data d, each point's term as spotcost
    // writes it ("mse": (d - m)^2; "idiv": log(d / m) d - (d - m), or m - d where d = 0;
    // "fidiv": m - log(m) d); scratch holds count doubles. bound (null: not wanted) takes
    // the size of the sum's likely distance from spotcost's over a model a few units in the
    // last place from m: its rounding and each term's change with the model's last bits.
    double (*error)(int32_t method, const double* d, const double* m, int32_t count,
                    double* scratch, double* bound);
    // A Poisson ERR's change from the model mb to m: sum (m - mb) - d log(m / mb), with
    // r = (m - mb) / mb from mbInverse = 1 / mb, by a series of log(1 + r) where every
    // |r| <= 0.2, else by logarithms of m / mb; both models > 0. scratch holds count
    // doubles.
    double (*poissonChange)(const double* d, const double* m, const double* mb,
                            const double* mbInverse, int32_t count, double* scratch);
    // out[i] = 1 / x[i].
    void (*reciprocals)(const double* x, double* out, int32_t count);
    // GRAD (n = 5, or 6 with z) and CURV's upper triangle (15 or 21: 00 01 02 ... 0n 11 12
    // ...) of one spot: offset, width, amplitude, x, y (, z).
    void (*oneSpot)(const OneSpotPoints& points, double grad[6], double curv[21]);
    // The sums of count points' deviance moments (mean, variance, third) by linear
    // interpolation in a table of 4 columns (the moments, then c = m^2 times the mean's
    // second derivative; row-major): rows 64 an octave at 2^e (1 + k / 64), row r for a
    // point m in [lowest, highest) = (m's bits >> 46) - firstKey, linear in m between rows.
    // weights[i] = 0.5 c / m^2 where |c / m| > 1e-2, else 0 (the mean's shortfall per
    // unit of the model's variance there). Points outside [lowest, highest) (NaN too) add
    // nothing and get weight NaN, for the caller to fill; returns how many.
    int32_t (*devianceSums)(const double* table, uint64_t firstKey, double lowest,
                            double highest, const double* m, int32_t count, double sums[3],
                            double* weights);
    // A spot's values and the model, row by row of rowLength points: E[r L + x] =
    // fx[x] * rowFactor[r], m[r L + x] = (first ? offset : m[r L + x]) + a E[r L + x].
    void (*spotRows)(const double* fx, int32_t rowLength, const double* rowFactor,
                     int32_t numRows, double a, bool first, double offset, double* E, double* m);
    // out[i] = r_i' M r_i for r_i = (rows[0][i], ..., rows[numRows - 1][i]) and M symmetric
    // (numRows x numRows, column-major, numRows <= 32): sum_a M_aa r_a^2 + sum_{a<b}
    // 2 M_ab r_a r_b, in that order, point by point.
    void (*quadraticForms)(const double* const* rows, int32_t numRows, const double* matrix,
                           int32_t count, double* out);
};

// The best level this processor runs (or the one chosen by selectSmallKernels).
const SmallKernels& smallKernels();

// The levels built into this library that this processor can run, best last; and the
// choice of one of them by index (tests compare them). Returns false for an index out of
// range. Not to be called while fits run.
int32_t numSmallKernelLevels();
const SmallKernels& smallKernelLevel(int32_t index);
bool selectSmallKernels(int32_t index);

#endif
