// The small-region path's inner loops (small_kernels.h), compiled once per instruction set:
// the including file names the namespace (SMALL_KERNELS_NS) and its compiler flags pick the
// level. Only plain loops over raw arrays and xsimd's batches of the level live here, so
// nothing of this file is shared with code built for another level.
//
// Every term is written once, for a batch and for one point alike (the point loops' tails),
// so a point's arithmetic is the same whatever the batch's width; sums go to eight lanes
// (point i in lane i mod 8) whichever width holds them.
#include "small_kernels.h"
#include "fit_state.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <xsimd/xsimd.hpp>

namespace SMALL_KERNELS_NS {
namespace {

using Batch = xsimd::batch<double>;
constexpr int32_t width = int32_t(Batch::size);
enum { lanes = 8 };
static_assert(lanes % width == 0, "a batch of at most eight doubles");

template <class T>
inline T load(const double* p);
template <>
inline double load<double>(const double* p) {
    return *p;
}
template <>
inline Batch load<Batch>(const double* p) {
    return Batch::load_unaligned(p);
}
inline void store(double* p, double v) { *p = v; }
inline void store(double* p, const Batch& v) { v.store_unaligned(p); }

// x where the condition holds, else 0.
inline double choose(bool condition, double x) { return condition ? x : 0.0; }
inline Batch choose(const xsimd::batch_bool<double>& condition, const Batch& x) {
    return xsimd::select(condition, x, Batch(0.0));
}

inline double laneSum(const double* s) {
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The eight-lane sum of term(T(), i) over the points, T a Batch for points i .. i + width - 1
// or a double for point i.
template <class Term>
double sumOver(int32_t count, Term term) {
    constexpr int perBlock = lanes / width;
    Batch acc[perBlock];
    for (int j = 0; j < perBlock; ++j)
        acc[j] = Batch(0.0);
    int32_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int j = 0; j < perBlock; ++j)
            acc[j] = acc[j] + term(Batch(), i + j * width);
    double s[lanes];
    for (int j = 0; j < perBlock; ++j)
        acc[j].store_unaligned(s + j * width);
    for (; i < count; ++i)
        s[i & 7] = s[i & 7] + term(0.0, i);
    return laneSum(s);
}

// out[i] = f(T(), i) point by point.
template <class Each>
void forEach(int32_t count, double* out, Each f) {
    int32_t i = 0;
    for (; i + width <= count; i += width)
        store(out + i, f(Batch(), i));
    for (; i < count; ++i)
        store(out + i, f(0.0, i));
}

// xsimd's logarithm and exponential for whole batches; a tail runs as a batch padded with
// ones (zeros for exp), so every point takes the batch algorithm.
template <class F>
void batchMap(const double* x, double* out, int32_t count, double pad, F f) {
    int32_t i = 0;
    for (; i + width <= count; i += width)
        f(Batch::load_unaligned(x + i)).store_unaligned(out + i);
    if (i < count) {
        double tail[width];
        for (int32_t j = 0; j < width; ++j)
            tail[j] = i + j < count ? x[i + j] : pad;
        f(Batch::load_unaligned(tail)).store_unaligned(tail);
        for (int32_t j = 0; i + j < count; ++j)
            out[i + j] = tail[j];
    }
}

void logs(const double* x, double* out, int32_t count) {
    batchMap(x, out, count, 1.0, [](const Batch& v) { return xsimd::log(v); });
}

void exps(const double* x, double* out, int32_t count) {
    // xsimd converts x / log(2) to an integer on the way: arguments are held within +-800
    // (exp is 0 or Inf beyond) so that the conversion stays defined, NaN kept as it is.
    batchMap(x, out, count, 0.0, [](const Batch& v) {
        const Batch held = xsimd::min(xsimd::max(v, Batch(-800.0)), Batch(800.0));
        return xsimd::select(xsimd::isnan(v), v, xsimd::exp(held));
    });
}

void reciprocals(const double* x, double* out, int32_t count) {
    forEach(count, out, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return T(1.0) / load<T>(x + i);
    });
}

bool allPositive(const double* x, int32_t count) {
    int32_t i = 0;
    auto failed = Batch(0.0) != Batch(0.0); // all false
    for (; i + width <= count; i += width)
        failed = failed | !(Batch::load_unaligned(x + i) > Batch(0.0));
    bool ok = !xsimd::any(failed);
    for (; i < count; ++i)
        ok = ok && x[i] > 0.0;
    return ok;
}

double dot(const double* a, const double* b, int32_t count) {
    return sumOver(count, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return load<T>(a + i) * load<T>(b + i);
    });
}

double sum(const double* x, int32_t count) {
    return sumOver(count, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return load<T>(x + i);
    });
}

int32_t dataFaults(const double* d, int32_t count) {
    auto notFinite = Batch(0.0) != Batch(0.0), negative = notFinite; // all false
    int32_t i = 0;
    for (; i + width <= count; i += width) {
        const Batch v = Batch::load_unaligned(d + i);
        notFinite = notFinite | !(v - v == Batch(0.0)); // NaN, +-Inf
        negative = negative | (v < Batch(0.0));
    }
    bool anyNotFinite = xsimd::any(notFinite), anyNegative = xsimd::any(negative);
    for (; i < count; ++i) {
        anyNotFinite = anyNotFinite || !std::isfinite(d[i]);
        anyNegative = anyNegative || d[i] < 0.0;
    }
    return (anyNotFinite ? 1 : 0) | (anyNegative ? 2 : 0);
}

// ERR's sum of the terms term(T(), i); with bound, also the size of its likely distance
// from spotcost's own sum over its model, as rounding errors of independent signs add up:
// the sum's (eps sqrt(count sum term^2)) and each term's where the two models' last bits
// differ (16 eps |dterm/dm| |m| a point, added in quadrature).
template <class Term, class Slope>
double errorSum(int32_t count, double* bound, Term term, Slope slopeTimesModel) {
    const double sum = sumOver(count, term);
    if (bound) {
        const double squares = sumOver(count, [&](auto zero, int32_t i) {
            const auto t = term(zero, i);
            return t * t;
        });
        const double reach = sumOver(count, [&](auto zero, int32_t i) {
            const auto s = slopeTimesModel(zero, i);
            return s * s;
        });
        const double eps = 2.220446049250313e-16;
        *bound = eps * (std::sqrt(double(count) * squares) + 16.0 * std::sqrt(reach));
    }
    return sum;
}

double error(int32_t method, const double* d, const double* m, int32_t count, double* scratch,
             double* bound) {
    // |dterm/dm| m: 2 |d - m| m ("mse"), |1 - d / m| m = |m - d| (the Poisson measures).
    const auto poissonReach = [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return load<T>(m + i) - load<T>(d + i);
    };
    if (method == MSE)
        return errorSum(
            count, bound,
            [&](auto zero, int32_t i) {
                using T = decltype(zero);
                const T r = load<T>(d + i) - load<T>(m + i);
                return r * r;
            },
            [&](auto zero, int32_t i) {
                using T = decltype(zero);
                return T(2.0) * (load<T>(d + i) - load<T>(m + i)) * load<T>(m + i);
            });
    if (method == IDIV) {
        // log(1) d - (d - m) = m - d at d = 0, as spotcost's -(d - m) for m != 0.
        for (int32_t k = 0; k < count; ++k)
            scratch[k] = d[k] != 0.0 ? d[k] / m[k] : 1.0;
        logs(scratch, scratch, count);
        return errorSum(
            count, bound,
            [&](auto zero, int32_t i) {
                using T = decltype(zero);
                const T v = load<T>(d + i);
                return load<T>(scratch + i) * v - (v - load<T>(m + i));
            },
            poissonReach);
    }
    logs(m, scratch, count);
    return errorSum(
        count, bound,
        [&](auto zero, int32_t i) {
            using T = decltype(zero);
            return load<T>(m + i) - load<T>(scratch + i) * load<T>(d + i);
        },
        poissonReach);
}

// log(1 + r) = 2 atanh(t), t = r / (2 + r), by its series to t^17 / 17: for |r| <= 0.2
// (|t| <= 1/9) the terms left out are below 1e-18 of the sum.
template <class T>
inline T log1pSeries(const T& r) {
    const T t = r / (T(2.0) + r), t2 = t * t;
    return T(2.0) * t * (T(1.0) + t2 * (T(1.0 / 3) + t2 * (T(1.0 / 5) + t2 * (T(1.0 / 7) +
           t2 * (T(1.0 / 9) + t2 * (T(1.0 / 11) + t2 * (T(1.0 / 13) + t2 * (T(1.0 / 15) +
           t2 * T(1.0 / 17)))))))));
}

double poissonChange(const double* d, const double* m, const double* mb, const double* mbInverse,
                     int32_t count, double* u) {
    // u = r, and whether every |r| <= 0.2 (false at a NaN).
    const auto ratio = [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return (load<T>(m + i) - load<T>(mb + i)) * load<T>(mbInverse + i);
    };
    auto large = Batch(0.0) != Batch(0.0); // all false
    int32_t k = 0;
    for (; k + width <= count; k += width) {
        const Batch r = ratio(Batch(), k);
        r.store_unaligned(u + k);
        large = large | !(xsimd::abs(r) <= Batch(0.2));
    }
    bool small = !xsimd::any(large);
    for (; k < count; ++k) {
        u[k] = ratio(0.0, k);
        small = small && std::fabs(u[k]) <= 0.2;
    }
    if (small)
        return sumOver(count, [&](auto zero, int32_t i) {
            using T = decltype(zero);
            return (load<T>(m + i) - load<T>(mb + i)) - load<T>(d + i) * log1pSeries(load<T>(u + i));
        });
    forEach(count, u, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return load<T>(m + i) * load<T>(mbInverse + i);
    });
    logs(u, u, count);
    return sumOver(count, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        return (load<T>(m + i) - load<T>(mb + i)) - load<T>(d + i) * load<T>(u + i);
    });
}

// One point's share of oneSpot's sums (n + n (n + 1) / 2 for n = Coords + 3), in lane l of
// acc. Written for one point, every sum by name: the compiler runs the eight lanes of a
// block as its batches.
template <bool Mse, int Coords>
inline void oneSpotPoint(const OneSpotPoints& q, int32_t i, int l, double (*acc)[lanes]) {
    const double e = q.e[i];
    double w, sl;
    if (Mse) {
        w = 2.0;
        sl = -2.0 * (q.d[i] - q.m[i]);
    } else {
        w = q.inverse[i];
        sl = 1.0 - q.d[i] * w;
    }
    const double j1 = q.widthFactor * e * q.s[i];
    const double j2 = e;
    const double j3 = q.amplitude * e * q.ox[i];
    const double j4 = q.ay[i] * e;
    const double v1 = w * j1, v2 = w * j2, v3 = w * j3, v4 = w * j4;
    if (Coords == 2) {
        acc[0][l] += sl;
        acc[1][l] += sl * j1;
        acc[2][l] += sl * j2;
        acc[3][l] += sl * j3;
        acc[4][l] += sl * j4;
        acc[5][l] += w;
        acc[6][l] += v1;
        acc[7][l] += v2;
        acc[8][l] += v3;
        acc[9][l] += v4;
        acc[10][l] += v1 * j1;
        acc[11][l] += v1 * j2;
        acc[12][l] += v1 * j3;
        acc[13][l] += v1 * j4;
        acc[14][l] += v2 * j2;
        acc[15][l] += v2 * j3;
        acc[16][l] += v2 * j4;
        acc[17][l] += v3 * j3;
        acc[18][l] += v3 * j4;
        acc[19][l] += v4 * j4;
    } else {
        const double j5 = q.az[i] * e;
        const double v5 = w * j5;
        acc[0][l] += sl;
        acc[1][l] += sl * j1;
        acc[2][l] += sl * j2;
        acc[3][l] += sl * j3;
        acc[4][l] += sl * j4;
        acc[5][l] += sl * j5;
        acc[6][l] += w;
        acc[7][l] += v1;
        acc[8][l] += v2;
        acc[9][l] += v3;
        acc[10][l] += v4;
        acc[11][l] += v5;
        acc[12][l] += v1 * j1;
        acc[13][l] += v1 * j2;
        acc[14][l] += v1 * j3;
        acc[15][l] += v1 * j4;
        acc[16][l] += v1 * j5;
        acc[17][l] += v2 * j2;
        acc[18][l] += v2 * j3;
        acc[19][l] += v2 * j4;
        acc[20][l] += v2 * j5;
        acc[21][l] += v3 * j3;
        acc[22][l] += v3 * j4;
        acc[23][l] += v3 * j5;
        acc[24][l] += v4 * j4;
        acc[25][l] += v4 * j5;
        acc[26][l] += v5 * j5;
    }
}

template <bool Mse, int Coords>
void oneSpotSums(const OneSpotPoints& q, double grad[6], double curv[21]) {
    constexpr int n = Coords + 3, sums = n + n * (n + 1) / 2;
    double acc[sums][lanes] = {};
    int32_t i = 0;
    for (; i + lanes <= q.count; i += lanes)
        for (int l = 0; l < lanes; ++l)
            oneSpotPoint<Mse, Coords>(q, i + l, l, acc);
    for (; i < q.count; ++i)
        oneSpotPoint<Mse, Coords>(q, i, i & 7, acc);
    for (int k = 0; k < n; ++k)
        grad[k] = laneSum(acc[k]);
    for (int k = n; k < sums; ++k)
        curv[k - n] = laneSum(acc[k]);
}

void oneSpot(const OneSpotPoints& q, double grad[6], double curv[21]) {
    if (q.az)
        q.mse ? oneSpotSums<true, 3>(q, grad, curv) : oneSpotSums<false, 3>(q, grad, curv);
    else
        q.mse ? oneSpotSums<true, 2>(q, grad, curv) : oneSpotSums<false, 2>(q, grad, curv);
}

void spotRows(const double* fx, int32_t rowLength, const double* rowFactor, int32_t numRows,
              double a, bool first, double offset, double* E, double* m) {
    for (int32_t r = 0; r < numRows; ++r) {
        const double f = rowFactor[r];
        double* e = E + int64_t(r) * rowLength;
        double* model = m + int64_t(r) * rowLength;
        const auto point = [&](auto zero, int32_t x) {
            using T = decltype(zero);
            const T value = load<T>(fx + x) * T(f);
            store(e + x, value);
            const T before = first ? T(offset) : load<T>(model + x);
            store(model + x, before + T(a) * value);
        };
        int32_t x = 0;
        for (; x + width <= rowLength; x += width)
            point(Batch(), x);
        if (x < rowLength && first && rowLength >= width)
            point(Batch(), rowLength - width); // the last batch again over the tail: the same values
        else
            for (; x < rowLength; ++x)
                point(0.0, x);
    }
}

// A point's cell in the moment table (small_kernels.h): the index of its first value,
// 4 r, and the fraction f of the cell below m, from m's bits.
using Bits = xsimd::batch<uint64_t>;
using Index = xsimd::batch<int64_t>;
constexpr uint64_t fractionMask = (uint64_t(1) << 46) - 1, exponentOfOne = uint64_t(1023) << 52;

inline void cellOf(double m, uint64_t firstKey, int64_t& index, double& f) {
    uint64_t bits;
    std::memcpy(&bits, &m, sizeof bits);
    index = int64_t(((bits >> 46) - firstKey) << 2);
    const uint64_t scaled = ((bits & fractionMask) << 6) | exponentOfOne; // 1 + f
    double onePlusF;
    std::memcpy(&onePlusF, &scaled, sizeof scaled);
    f = onePlusF - 1.0;
}
inline void cellOf(const Batch& m, uint64_t firstKey, Index& index, Batch& f) {
    const Bits bits = xsimd::bitwise_cast<Bits>(m);
    index = xsimd::bitwise_cast<Index>(((bits >> 46) - Bits(firstKey)) << 2);
    f = xsimd::bitwise_cast<Batch>(((bits & Bits(fractionMask)) << 6) | Bits(exponentOfOne)) -
        Batch(1.0);
}
inline double tableValue(const double* table, int64_t index) { return table[index]; }
inline Batch tableValue(const double* table, const Index& index) {
    return Batch::gather(table, index);
}
inline double pick(bool condition, double x, double y) { return condition ? x : y; }
inline Batch pick(const xsimd::batch_bool<double>& condition, const Batch& x, const Batch& y) {
    return xsimd::select(condition, x, y);
}

int32_t devianceSums(const double* table, uint64_t firstKey, double lowest, double highest,
                     const double* m, int32_t count, double sums[3], double* weights) {
    // Each point's mean, variance, third moment and whether it lies outside the table; its
    // weight stored.
    const auto point = [&](auto zero, int32_t i, decltype(zero) out[4]) {
        using T = decltype(zero);
        const T mi = load<T>(m + i);
        const auto inside = mi >= T(lowest) && mi < T(highest);
        const T held = pick(inside, mi, T(lowest)); // a cell for every point; outside unused
        std::conditional_t<std::is_same<T, double>::value, int64_t, Index> index;
        T f;
        cellOf(held, firstKey, index, f);
        T moment[4];
        for (int j = 0; j < 4; ++j)
            moment[j] = (T(1.0) - f) * tableValue(table + j, index) +
                        f * tableValue(table + 4 + j, index);
        for (int j = 0; j < 3; ++j)
            out[j] = choose(inside, moment[j]);
        out[3] = pick(inside, T(0.0), T(1.0));
        const T c = moment[3], r = c / held;
        const T weight = choose(r > T(1e-2) || r < T(-1e-2), T(0.5) * (c / (held * held)));
        store(weights + i, pick(inside, weight, T(std::numeric_limits<double>::quiet_NaN())));
    };
    constexpr int perBlock = lanes / width;
    Batch acc[4][perBlock];
    for (auto& row : acc)
        for (Batch& a : row)
            a = Batch(0.0);
    int32_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int j = 0; j < perBlock; ++j) {
            Batch out[4];
            point(Batch(), i + j * width, out);
            for (int k = 0; k < 4; ++k)
                acc[k][j] = acc[k][j] + out[k];
        }
    double s[4][lanes];
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < perBlock; ++j)
            acc[k][j].store_unaligned(s[k] + j * width);
    for (; i < count; ++i) {
        double out[4];
        point(0.0, i, out);
        for (int k = 0; k < 4; ++k)
            s[k][i & 7] = s[k][i & 7] + out[k];
    }
    for (int k = 0; k < 3; ++k)
        sums[k] = laneSum(s[k]);
    return int32_t(laneSum(s[3]));
}

void quadraticForms(const double* const* rows, int32_t numRows, const double* matrix,
                    int32_t count, double* out) {
    double diagonal[32], twice[32 * 32];
    for (int32_t b = 0; b < numRows; ++b) {
        diagonal[b] = matrix[b + int64_t(b) * numRows];
        for (int32_t a = 0; a < b; ++a)
            twice[a + 32 * b] = 2.0 * matrix[a + int64_t(b) * numRows];
    }
    forEach(count, out, [&](auto zero, int32_t i) {
        using T = decltype(zero);
        T sum(0.0);
        for (int32_t a = 0; a < numRows; ++a) {
            const T r = load<T>(rows[a] + i);
            sum = sum + (T(diagonal[a]) * r) * r;
        }
        for (int32_t b = 1; b < numRows; ++b) {
            const T rb = load<T>(rows[b] + i);
            for (int32_t a = 0; a < b; ++a)
                sum = sum + (T(twice[a + 32 * b]) * load<T>(rows[a] + i)) * rb;
        }
        return sum;
    });
}

} // namespace

extern const SmallKernels table;
const SmallKernels table = {SMALL_KERNELS_NAME, logs,           exps,
                            allPositive,        dot,            sum,
                            dataFaults,         error,
                            poissonChange,      reciprocals,    oneSpot,
                            devianceSums,
                            spotRows,           quadraticForms};

} // namespace SMALL_KERNELS_NS
