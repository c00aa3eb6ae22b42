// The small-region path's loops on every instruction set this processor runs (the
// baseline, AVX2, AVX-512): the same doubles from each, logarithms and exponentials
// within two units in the last place of the C library's, fits the same bit for bit on
// every level, and the batch form's ERR from the path's model within 1e-12 of spotcost's.
#include "engine.h"
#include "fit_state.h"
#include "quality.h"
#include "small_kernels.h"
#include "sweeps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

// The C library's log and exp give these for out-of-range arguments, and several tests plant them
// among ordinary values.
const double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Compares representations rather than values: 0.0 and -0.0 differ, while two NaNs agree if their
// sign and payload do. The lengths are compared first, so memcmp does not read past the shorter
// vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Units in the last place between a and b (both finite, same sign).
double ulpsApart(double a, double b) {
    // Covers equal zeros of either sign as well, since 0.0 == -0.0.
    if (a == b)
        return 0.0;
    // The unit is the gap just above |b|. With b = 1.0 and a = 1.0 + 2^-51, the gap is 2^-52 and
    // the result 2. A zero b makes the unit the smallest subnormal, so near zero the measure is
    // extremely strict.
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), inf) - std::fabs(b));
}

// Values come from a fixed seed, so a failure repeats on the next run. Callers give each array its
// own seed to keep arrays from being copies of one another.
std::vector<double> randomValues(size_t n, double low, double high, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> u(low, high);
    std::vector<double> v(n);
    for (double& x : v)
        x = u(random);
    return v;
}

// Restores the best level however a test ends.
struct LevelChoice {
    // A refused index is reported as a failure but does not stop the test, because EXPECT_TRUE
    // carries on and a constructor cannot use ASSERT.
    explicit LevelChoice(int32_t index) { EXPECT_TRUE(selectSmallKernels(index)); }
    // The chosen level outlives the object that set it, so without this reset later tests would
    // run on whatever level the last one picked.
    ~LevelChoice() { selectSmallKernels(-1); }
};

} // namespace

TEST(SmallKernels, LevelsAreListedBestLast) {
    const int32_t count = numSmallKernelLevels();
    ASSERT_GE(count, 1);
    EXPECT_STREQ(smallKernelLevel(0).name, "baseline");
    // Compares addresses: with nothing selected, the kernels in use must be the last entry of the
    // list itself, not an equal copy.
    EXPECT_EQ(&smallKernels(), &smallKernelLevel(count - 1));
    // Valid indices run from 0 to count - 1, and -1 asks for the best level, so count and -2 are
    // the nearest values that must be refused on either side.
    EXPECT_FALSE(selectSmallKernels(count));
    EXPECT_FALSE(selectSmallKernels(-2));
    std::printf("small-region levels on this processor:");
    for (int32_t i = 0; i < count; ++i)
        std::printf(" %s", smallKernelLevel(i).name);
    std::printf("\n");
}

// Logarithms and exponentials at special and ordinary values, every length's tail.
TEST(SmallKernels, LogsAndExpsAreTheSameOnEveryLevelAndCloseToTheLibrary) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> logIn{0.0, -0.0, tiny, 1e-310, 1e-300, 0.5, 1.0, 2.0, 1e300,
                              std::numeric_limits<double>::max(), inf, -1.0, notANumber};
    // Chosen around the limits of double: exp(-745.2) underflows to 0, exp(-708.5) is subnormal,
    // exp(700) is still finite, and exp(709.9) already overflows to infinity.
    std::vector<double> expIn{0.0, -0.0, -745.2, -708.5, -1e-300, 1e-10, 1.0, -20.0, 700.0,
                              709.9, 710.0, inf, -inf, notANumber};
    for (double v : randomValues(203, 1e-3, 1e4, 1))
        logIn.push_back(v);
    for (double v : randomValues(203, -40.0, 0.0, 2))
        expIn.push_back(v);
    const SmallKernels& base = smallKernelLevel(0);
    // With eight lanes, 1 and 7 are all tail, 8 has no tail, and 9 is one full group plus one
    // value. The last length takes in the special and random values together.
    for (size_t count : {size_t(1), size_t(7), size_t(8), size_t(9), logIn.size()}) {
        // The two inputs differ in length, so the exponential count is capped at what expIn holds.
        std::vector<double> logs0(count), exps0(std::min(count, expIn.size()));
        base.logs(logIn.data(), logs0.data(), int32_t(count));
        base.exps(expIn.data(), exps0.data(), int32_t(exps0.size()));
        // Starts at 1 because level 0 is the reference. On a processor with only the baseline the
        // loop does not run, and just the library comparison below remains.
        for (int32_t level = 1; level < numSmallKernelLevels(); ++level) {
            SCOPED_TRACE(smallKernelLevel(level).name);
            std::vector<double> logs(count), exps(exps0.size());
            smallKernelLevel(level).logs(logIn.data(), logs.data(), int32_t(count));
            smallKernelLevel(level).exps(expIn.data(), exps.data(), int32_t(exps.size()));
            // Being a comparison of bits, this also requires the same NaN and the same sign of
            // zero from each level.
            EXPECT_TRUE(sameBits(logs, logs0)) << count << " logarithms";
            EXPECT_TRUE(sameBits(exps, exps0)) << exps.size() << " exponentials";
        }
    }
    // Only the baseline is held against the library; the other levels inherit the bound from the
    // bitwise equality checked above.
    std::vector<double> logs(logIn.size()), exps(expIn.size());
    base.logs(logIn.data(), logs.data(), int32_t(logs.size()));
    base.exps(expIn.data(), exps.data(), int32_t(exps.size()));
    for (size_t i = 0; i < logIn.size(); ++i) {
        const double want = std::log(logIn[i]);
        SCOPED_TRACE(testing::Message() << "log(" << logIn[i] << ")");
        if (std::isnan(want)) {
            // Here NaN need only be NaN. Its bits may differ from the library's, though not
            // between levels.
            EXPECT_TRUE(std::isnan(logs[i]));
        } else if (std::isinf(want)) {
            // Infinity has no spacing to measure by, so log(0.0), log(-0.0) and log(inf) must
            // match exactly.
            EXPECT_EQ(logs[i], want);
        } else if (logIn[i] >= 1e-300) { // xsimd does not promise subnormal arguments
            // For log(1.0) the wanted value is 0, where a unit is the smallest subnormal, so in
            // effect the kernel has to return zero itself.
            EXPECT_LE(ulpsApart(logs[i], want), 2.0);
        }
    }
    for (size_t i = 0; i < expIn.size(); ++i) {
        const double want = std::exp(expIn[i]);
        SCOPED_TRACE(testing::Message() << "exp(" << expIn[i] << ")");
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(exps[i]));
        } else if (std::isinf(want) || want == 0.0) {
            // Underflow to zero and overflow to infinity must happen for the same arguments as in
            // the library, for example at -745.2 and 709.9.
            EXPECT_EQ(exps[i], want);
        } else if (want >= 1e-300) {
            // The 1e-300 limit leaves out subnormal results such as exp(-708.5), about 2e-308,
            // which are compared between levels only.
            EXPECT_LE(ulpsApart(exps[i], want), 2.0);
        }
    }
}

// Every sum and form on every level, lengths around the eight lanes and a region's size,
// against the baseline bit for bit and against plain sums within rounding.
TEST(SmallKernels, SumsAreTheSameOnEveryLevel) {
    // 1 and 5 are shorter than a group of eight, 8 and 16 are whole groups, 13 is one group and
    // five over, and 225 is a 15 by 15 region, 28 groups and one over.
    for (int32_t count : {1, 5, 8, 13, 16, 225}) {
        SCOPED_TRACE(testing::Message() << count << " points");
        const size_t n = size_t(count);
        // The model m starts at 0.5 and not at 0 because it is divided by and its logarithm is
        // taken; the data d may come down to 0.
        const std::vector<double> d = randomValues(n, 0.0, 30.0, 3), m = randomValues(n, 0.5, 30.0, 4);
        std::vector<double> mb = m;
        for (size_t i = 0; i < n; ++i)
            mb[i] = m[i] * (1.0 + 0.01 * std::sin(double(i))); // close: the series
        // Here r is m / edge - 1. At sin = -1 the divisor is 0.85 and r = 1 / 0.85 - 1 = 0.176; at
        // sin = 1 it is 1 / 1.15 - 1 = -0.130.
        std::vector<double> edge = m;
        for (size_t i = 0; i < n; ++i)
            edge[i] = m[i] * (1.0 + 0.15 * std::sin(double(i))); // r up to 0.18: the series' edge
        const std::vector<double> far = randomValues(n, 0.5, 30.0, 5); // far: logarithms
        const std::vector<double> e = randomValues(n, 0.0, 1.0, 6), s = randomValues(n, 0.0, 50.0, 7),
                                  ox = randomValues(n, -3.0, 3.0, 8), ay = randomValues(n, -300.0, 300.0, 9);
        // Five rows of n values laid end to end, so row a at point i is rows[a * n + i].
        const std::vector<double> rows = randomValues(5 * n, -2.0, 2.0, 10);
        // The matrix is symmetric, so reading it by rows or by columns gives the same form.
        const double matrix[25] = {4, 1, 0.5, 0, 0.2, 1, 3, 0.1, 0, 0, 0.5, 0.1, 2, 0.3, 0,
                                   0, 0, 0.3, 1, 0.1, 0.2, 0, 0, 0.1, 5};
        // Gathers one level's results in a fixed order that the checks below index by number: 0 to
        // 2 the errors, 3 to 5 the changes for mb, far and edge, 6 the dot product, 7 the sum, 8
        // to 101 the one-spot gradients and curvatures, from 102 the n quadratic forms, and last
        // the positivity flag.
        const auto run = [&](const SmallKernels& k) {
            std::vector<double> out, scratch(n);
            for (int32_t method : {MSE, IDIV, FIDIV})
                out.push_back(k.error(method, d.data(), m.data(), count, scratch.data(), nullptr));
            // The reciprocals come from the level under test and must be filled before
            // poissonChange and oneSpot, which take them as input.
            std::vector<double> mbInverse(n), farInverse(n), mInverse(n), edgeInverse(n);
            k.reciprocals(mb.data(), mbInverse.data(), count);
            k.reciprocals(edge.data(), edgeInverse.data(), count);
            k.reciprocals(far.data(), farInverse.data(), count);
            k.reciprocals(m.data(), mInverse.data(), count);
            out.push_back(k.poissonChange(d.data(), m.data(), mb.data(), mbInverse.data(), count,
                                          scratch.data()));
            out.push_back(k.poissonChange(d.data(), m.data(), far.data(), farInverse.data(), count,
                                          scratch.data()));
            out.push_back(k.poissonChange(d.data(), m.data(), edge.data(), edgeInverse.data(),
                                          count, scratch.data()));
            out.push_back(k.dot(d.data(), m.data(), count));
            out.push_back(k.sum(d.data(), count));
            // Four variants: a null pointer stands for the absent z offsets, and the squared-error
            // form gets no reciprocals of the model.
            for (bool mse : {false, true}) {
                for (bool withZ : {false, true}) {
                    const OneSpotPoints points{e.data(),  m.data(),  d.data(),
                                               s.data(),  ox.data(), ay.data(),
                                               withZ ? ox.data() : nullptr,
                                               mse ? nullptr : mInverse.data(), count, 150.0,
                                               150.0 / (2.4 * 2.4), mse};
                    // Sized for six parameters: a symmetric 6 by 6 matrix has 6 * 7 / 2 = 21
                    // distinct entries, and a 5 by 5 one has 15. The arrays are not initialised,
                    // so only the entries belonging to the variant are copied; the others could
                    // differ from run to run and spoil the bitwise comparison.
                    double grad[6], curv[21];
                    k.oneSpot(points, grad, curv);
                    out.insert(out.end(), grad, grad + (withZ ? 6 : 5));
                    out.insert(out.end(), curv, curv + (withZ ? 21 : 15));
                }
            }
            const double* rowPointers[5];
            for (size_t r = 0; r < 5; ++r)
                rowPointers[r] = rows.data() + r * n;
            std::vector<double> forms(n);
            k.quadraticForms(rowPointers, 5, matrix, count, forms.data());
            out.insert(out.end(), forms.begin(), forms.end());
            // Stored as a double so that the flag joins the same bitwise comparison.
            out.push_back(k.allPositive(m.data(), count) ? 1.0 : 0.0);
            return out;
        };
        const std::vector<double> base = run(smallKernelLevel(0));
        for (int32_t level = 1; level < numSmallKernelLevels(); ++level) {
            SCOPED_TRACE(smallKernelLevel(level).name);
            EXPECT_TRUE(sameBits(run(smallKernelLevel(level)), base));
        }
        // The baseline against plain sums.
        double mse = 0.0, idiv = 0.0, fidiv = 0.0, change = 0.0, farChange = 0.0, dot = 0.0;
        long double edgeChange = 0.0L, edgeSize = 0.0L; // in long double: the series' own test
        for (size_t i = 0; i < n; ++i) {
            mse += (d[i] - m[i]) * (d[i] - m[i]);
            // The limit of d log(d / m) at d = 0 is 0, but computing it would give 0 times minus
            // infinity, a NaN, hence the test on d.
            idiv += (d[i] > 0 ? d[i] * std::log(d[i] / m[i]) : 0.0) - (d[i] - m[i]);
            // This is the sum above without d log d - d, which does not depend on the model, so it
            // can be negative.
            fidiv += m[i] - d[i] * std::log(m[i]);
            // The difference of the preceding measure between models m and mb, written with one
            // logarithm of the ratio to avoid subtracting two large sums.
            change += (m[i] - mb[i]) - d[i] * std::log(m[i] / mb[i]);
            farChange += (m[i] - far[i]) - d[i] * std::log(m[i] / far[i]);
            const long double term = ((long double)m[i] - edge[i]) - d[i] * std::log((long double)m[i] / edge[i]);
            edgeChange += term;
            edgeSize += std::fabs(term);
            dot += d[i] * m[i];
        }
        // One scale built from the sizes of several sums. A result such as farChange can nearly
        // cancel, and a bound relative to itself would then be tighter than rounding permits.
        const double scale = mse + idiv + std::fabs(fidiv) + dot;
        EXPECT_NEAR(base[0], mse, 1e-13 * scale);
        EXPECT_NEAR(base[1], idiv, 1e-13 * scale);
        EXPECT_NEAR(base[2], fidiv, 1e-13 * scale);
        EXPECT_NEAR(base[3], change, 1e-13 * scale);
        EXPECT_NEAR(base[4], farChange, 1e-13 * scale);
        // Held ten times tighter than the others and against the sum of the terms' own sizes, so
        // that a loss of accuracy in the series cannot hide behind the larger sums in scale.
        EXPECT_NEAR(base[5], double(edgeChange), 1e-14 * double(edgeSize));
        EXPECT_NEAR(base[6], dot, 1e-13 * scale);
        EXPECT_NEAR(base[7], std::accumulate(d.begin(), d.end(), 0.0), 1e-13 * scale);
        for (size_t i = 0; i < n; ++i) {
            double form = 0.0;
            for (int a = 0; a < 5; ++a)
                for (int b = 0; b < 5; ++b)
                    form += rows[size_t(a) * n + i] * matrix[a + 5 * b] * rows[size_t(b) * n + i];
            // The index 102 is the 8 leading scalars plus 94 one-spot values: 5 + 15 without z and
            // 6 + 21 with it make 47, twice. A result added to run ahead of the forms shifts this
            // index.
            EXPECT_NEAR(base[48 + 54 + i], form, 1e-13 * 40.0);
        }
        std::vector<double> withZero = m;
        // The last point lies in the tail for lengths such as 13 and 225, where a loop over full
        // groups alone would miss it.
        withZero[n - 1] = 0.0;
        EXPECT_FALSE(smallKernels().allPositive(withZero.data(), count));
        // Comparisons with NaN are false, so a kernel that looked for values <= 0 would let this
        // one through; the question has to be whether each value is > 0.
        withZero[n - 1] = notANumber;
        EXPECT_FALSE(smallKernels().allPositive(withZero.data(), count));
        // The series' edges, |r| = 0.2 (the series), and one point past it among near ones
        // (logarithms), first, in the middle or last: on every level the same bits, and the
        // change of a long double sum.
        for (const double r : {-0.2, 0.2, 0.25})
            for (const size_t at : {size_t(0), n / 2, n - 1}) {
                std::vector<double> from = mb;
                // Solves r = m / from - 1 for from. With m = 12, r = 0.2 gives 10, r = -0.2 gives
                // 15 and r = 0.25 gives 9.6. Rounding may leave the recomputed r a hair to either
                // side of 0.2, and the levels must still take the same course.
                from[at] = m[at] / (1.0 + r);
                long double plain = 0.0L, size = 0.0L;
                for (size_t i = 0; i < n; ++i) {
                    const long double term =
                        ((long double)m[i] - from[i]) - d[i] * std::log((long double)m[i] / from[i]);
                    plain += term;
                    size += std::fabs(term);
                }
                std::vector<double> inverse(n), scratch(n);
                double first = 0.0;
                for (int32_t level = 0; level < numSmallKernelLevels(); ++level) {
                    const SmallKernels& k = smallKernelLevel(level);
                    // Recomputed for each level, so that level's own reciprocals feed its change.
                    k.reciprocals(from.data(), inverse.data(), count);
                    const double change = k.poissonChange(d.data(), m.data(), from.data(),
                                                          inverse.data(), count, scratch.data());
                    if (level == 0)
                        first = change;
                    EXPECT_TRUE(sameBits(change, first)) << k.name << ": r " << r << " at " << at;
                    EXPECT_NEAR(change, double(plain), 1e-14 * double(size)) << k.name << ": r " << r << " at " << at;
                }
            }
        // The data's faults, a bad value first, in the middle or last, on every level.
        for (int32_t level = 0; level < numSmallKernelLevels(); ++level) {
            const SmallKernels& k = smallKernelLevel(level);
            EXPECT_EQ(k.dataFaults(d.data(), count), 0);
            for (const size_t at : {size_t(0), n / 2, n - 1})
                for (const auto& planted : {std::make_pair(notANumber, 1), std::make_pair(-inf, 3),
                                            std::make_pair(inf, 1), std::make_pair(-0.5, 2),
                                            std::make_pair(-0.0, 0)}) {
                    std::vector<double> bad = d;
                    bad[at] = planted.first;
                    EXPECT_EQ(k.dataFaults(bad.data(), count), planted.second)
                        << k.name << ": " << planted.first << " at " << at;
                }
            // Faults at opposite ends have to be combined, 2 | 1 = 3. With a single point the
            // second assignment overwrites the first, leaving only infinity and the result 1.
            std::vector<double> both = d;
            both[0] = -1.0;
            both[n - 1] = inf;
            EXPECT_EQ(k.dataFaults(both.data(), count), n > 1 ? 3 : 1) << k.name;
        }
    }
}

namespace {

// Test input for several regions: data holds them one after another with x running fastest, and
// start holds numParams values for each in the same order.
struct Regions {
    int32_t sizes[3];
    int32_t fitDims, numParams, numRegions;
    std::vector<double> data, start;
};

// Regions of one spot near the middle (and a second 2.5 px beside it), Poisson counts.
Regions spotRegions(int32_t side, int32_t fitDims, int32_t K, uint64_t seed, int32_t spots = 1,
                    bool noise = true) {
    // Two shared parameters, then an amplitude and fitDims coordinates per spot: 5 for one spot in
    // 2-D, 6 in 3-D, 8 for two spots in 2-D.
    Regions r{{side, side, fitDims == 3 ? side : 1}, fitDims, 2 + spots * (1 + fitDims), K, {}, {}};
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    const int32_t points = r.sizes[0] * r.sizes[1] * r.sizes[2];
    for (int32_t k = 0; k < K; ++k) {
        double c[3] = {offset(random), offset(random), fitDims == 3 ? offset(random) : 0.0};
        for (int32_t i = 0; i < points; ++i) {
            // A 2-D region has side * side points, so z stays 0 there.
            const int32_t x = i % side, y = (i / side) % side, z = i / (side * side);
            // Positions count from the middle pixel by integer division: side 7 has its middle at
            // 3. The sides used here are odd, which makes that the true centre.
            const double dx = x - side / 2 - c[0], dy = y - side / 2 - c[1];
            const double dz = fitDims == 3 ? z - side / 2 - c[2] : 0.0;
            double mean = 3 + 90 * std::exp(-(dx * dx + dy * dy + dz * dz) / 2.4);
            if (spots == 2)
                mean += 60 * std::exp(-((dx - 2.5) * (dx - 2.5) + dy * dy + dz * dz) / 2.4);
            std::poisson_distribution<int> counts(mean);
            // Without noise the mean itself is stored, unrounded, so the model can reproduce the
            // data down to rounding.
            r.data.push_back(noise ? counts(random) : mean);
        }
        // Deliberately off the truth so the fit has work to do: 4 against a background of 3, 70
        // against an amplitude of 90, and coordinates moved by 0.2 or 0.3. In 2-D the last entry
        // is not copied.
        const double start[6] = {4, 2.0, 70, c[0] + 0.3, c[1] - 0.3, c[2] + 0.2};
        r.start.insert(r.start.end(), start, start + 3 + fitDims);
        if (spots == 2) {
            const double second[4] = {50, c[0] + 2.2, c[1] + 0.2, c[2]};
            r.start.insert(r.start.end(), second, second + 1 + fitDims);
        }
    }
    return r;
}

struct Outcome {
    std::vector<double> params, stderrs, cov, err, deviance, pValue, variance;
    std::vector<int32_t> exitflag;
};

// Sizes the output arrays for K regions and runs one fit over them all. modelError picks the batch
// form's ERR when true and the exact one when false. The degrees of freedom and the iteration and
// evaluation counts are required by the call but dropped afterwards.
Outcome fitAll(const Regions& r, int32_t method, bool modelError, int32_t threads) {
    const size_t K = size_t(r.numRegions), n = size_t(r.numParams);
    Outcome o;
    o.params.resize(n * K);
    o.stderrs.resize(n * K);
    o.cov.resize(n * n * K);
    for (std::vector<double>* v : {&o.err, &o.deviance, &o.pValue, &o.variance})
        v->resize(K);
    o.exitflag.resize(K);
    std::vector<double> dof(K);
    std::vector<int32_t> iterations(K), evaluations(K);
    const FitProblem problem{r.data.data(), {r.sizes[0], r.sizes[1], r.sizes[2]},
                             int64_t(r.sizes[0]) * r.sizes[1] * r.sizes[2], method, r.fitDims,
                             r.numParams, r.numRegions, r.start.data()};
    FitOptions options;
    options.threads = threads;
    options.modelError = modelError;
    // Filled by position, so the order here has to follow the fields of FitResults; many share a
    // type, and the compiler would not notice a swap.
    const FitResults results{o.params.data(), o.stderrs.data(),  o.cov.data(),
                             iterations.data(), evaluations.data(), o.exitflag.data(),
                             o.err.data(),    o.deviance.data(), dof.data(),
                             o.pValue.data(), o.variance.data()};
    EXPECT_TRUE(fitRegions(problem, options, results));
    return o;
}

} // namespace

// Whole fits on every level, each measure, 2-D and 3-D: the same doubles, and the batch
// form's ERR from the path's model within 1e-12 of spotcost's, everything else the same.
TEST(SmallKernels, FitsAreTheSameOnEveryLevel) {
    struct Case {
        int32_t side, fitDims, method, spots;
    };
    for (const Case c : {Case{7, 2, IDIV, 1}, Case{15, 2, MSE, 1}, Case{15, 2, FIDIV, 1},
                         Case{11, 3, IDIV, 1}, Case{13, 2, IDIV, 2}}) {
        SCOPED_TRACE(testing::Message() << c.side << " px, D = " << c.fitDims << ", method "
                                        << c.method << ", " << c.spots << " spots");
        const Regions r = spotRegions(c.side, c.fitDims, 6, uint64_t(c.side * 10 + c.method), c.spots);
        Outcome best;
        {
            // The block ends the baseline choice before the loop makes its own.
            LevelChoice choice(0);
            best = fitAll(r, c.method, true, 1);
        }
        for (int32_t level = 1; level < numSmallKernelLevels(); ++level) {
            SCOPED_TRACE(smallKernelLevel(level).name);
            LevelChoice choice(level);
            // Two threads against the baseline's one, so the same comparison also shows that
            // dividing the regions among threads does not change the results.
            const Outcome o = fitAll(r, c.method, true, 2);
            EXPECT_TRUE(sameBits(o.params, best.params) && sameBits(o.stderrs, best.stderrs) &&
                        sameBits(o.cov, best.cov) && sameBits(o.err, best.err) &&
                        sameBits(o.pValue, best.pValue) && sameBits(o.variance, best.variance));
        }
        // Runs on the best level, since the earlier choices have gone out of scope.
        const Outcome exact = fitAll(r, c.method, false, 1);
        for (int32_t k = 0; k < r.numRegions; ++k) {
            // The comparisons below mean something only for fits that ended with a positive flag,
            // so the test stops here otherwise.
            ASSERT_GT(best.exitflag[size_t(k)], 0);
            EXPECT_NEAR(best.err[size_t(k)], exact.err[size_t(k)], 1e-12 * std::fabs(exact.err[size_t(k)]));
            if (c.method != MSE) { // "mse" has neither
                EXPECT_NEAR(best.deviance[size_t(k)], exact.deviance[size_t(k)],
                            1e-12 * std::fabs(exact.deviance[size_t(k)]));
                EXPECT_NEAR(best.pValue[size_t(k)], exact.pValue[size_t(k)], 1e-9);
            }
        }
        // How ERR is computed must not influence the path of the fit, so parameters and standard
        // errors agree to the bit.
        EXPECT_TRUE(sameBits(best.params, exact.params) && sameBits(best.stderrs, exact.stderrs));
        // spotcost's own ERR at the fitted parameters is what the exact form reports.
        for (int32_t k = 0; k < r.numRegions; ++k) {
            const double* p = &exact.params[size_t(k) * size_t(r.numParams)];
            // Room for two spots of up to 1 + 3 entries each, an amplitude followed by the centre.
            double table[8] = {};
            for (int32_t b = 0; b < c.spots; ++b) {
                const int32_t stride = c.fitDims + 1;
                table[b * stride] = p[2 + b * stride];
                // Fitted coordinates count from the middle pixel and the table wants them from the
                // region's first: for 15 pixels, 7 is added.
                for (int32_t d = 0; d < c.fitDims; ++d)
                    table[b * stride + 1 + d] = std::floor(r.sizes[d] / 2.0) + p[3 + b * stride + d];
            }
            const int64_t points = int64_t(r.sizes[0]) * r.sizes[1] * r.sizes[2];
            const SweepInput in{&r.data[size_t(k * points)], r.sizes, table, c.fitDims + 1, c.spots, p,
                                r.numParams};
            // The output pointers are null because only the returned error is used.
            const SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
            const double own = c.method == MSE ? sweepMse(in, out) : c.method == IDIV ? sweepIdiv(in, out)
                                                                                       : sweepFidiv(in, out);
            EXPECT_TRUE(sameBits(exact.err[size_t(k)], own));
        }
    }
}

// On data the model matches to its last bits, ERR is what rounding leaves of far larger
// terms: the batch form then takes spotcost's own, and is within 1e-12 of it everywhere.
TEST(SmallKernels, TheBatchsErrIsSpotcostsWhereRoundingIsAllThereIs) {
    for (int32_t method : {MSE, IDIV, FIDIV}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        const Regions r = spotRegions(9, 2, 4, 77, 1, false);
        const Outcome fast = fitAll(r, method, true, 1), exact = fitAll(r, method, false, 1);
        for (int32_t k = 0; k < r.numRegions; ++k) {
            const double a = fast.err[size_t(k)], b = exact.err[size_t(k)];
            // The bound is relative, so an exact ERR of 0 requires 0 from the batch form too.
            EXPECT_TRUE(sameBits(a, b) || std::fabs(a - b) <= 1e-12 * std::fabs(b)) << a << " against " << b;
        }
        EXPECT_TRUE(sameBits(fast.params, exact.params));
    }
}

// The deviance moments of many points at once: on every level the same sums and weights,
// bit for bit; each weight the point's own from devianceMoments; the sums those of the
// points' own moments within rounding. Inside the table, below and above it, on its rows
// and cells' edges, and at values with none (NaN sums).
TEST(SmallKernels, DevianceMomentsOfManyPointsAreEachPointsOwn) {
    // 2^-20 and 16384 are met exactly and approached from nearby: 1e-6 lies just above the first,
    // and nextafter gives the last double below the second.
    std::vector<double> m{1e-9, 1e-6, std::ldexp(1.0, -20), 0.999999, 1.0, 1.0 + 1.0 / 64, 9999.0,
                          std::nextafter(16384.0, 0.0), 16384.0, 3e6};
    // Uniform in the exponent, so each decade from 1e-6 to 1e4 gets a similar share of points.
    for (double v : randomValues(97, -6.0, 4.0, 11))
        m.push_back(std::pow(10.0, v));
    for (const bool withInvalid : {false, true}) {
        std::vector<double> points = m;
        // Inserted at index 3, so a count of 3 still sees valid points only, while a count of 9
        // includes all four.
        if (withInvalid)
            points.insert(points.begin() + 3, {0.0, -1.0, notANumber, inf});
        for (size_t count : {size_t(3), size_t(9), points.size()}) {
            SCOPED_TRACE(testing::Message() << count << " points" << (withInvalid ? ", some invalid" : ""));
            std::vector<double> first;
            for (int32_t level = 0; level < numSmallKernelLevels(); ++level) {
                SCOPED_TRACE(smallKernelLevel(level).name);
                LevelChoice choice(level);
                // The three sums come first, then one weight per point, hence the offset 3 in the
                // checks below.
                std::vector<double> out(3 + count);
                devianceMomentSums(points.data(), int32_t(count), out.data(), out.data() + 3);
                if (level == 0)
                    first = out;
                EXPECT_TRUE(sameBits(out, first));
            }
            double plain[3] = {0.0, 0.0, 0.0}, size = 0.0;
            bool invalid = false;
            for (size_t i = 0; i < count; ++i) {
                double own[4];
                devianceMoments(points[i], own);
                // One point without moments is enough to turn the sums into NaN, while the weights
                // of the other points must stay their own.
                invalid = invalid || std::isnan(own[0]);
                for (int j = 0; j < 3; ++j) {
                    plain[j] += own[j];
                    size += std::fabs(own[j]);
                }
                const double m = points[i], r = own[3] / m;
                // The weight is 0 unless |own[3] / m| exceeds 0.01. With m = 2 and own[3] = 0.1
                // the ratio is 0.05 and the weight 0.5 * 0.1 / 4 = 0.0125; with own[3] = 0.01 the
                // ratio is 0.005 and the weight 0. NaN fails the comparisons and gives 0. The
                // order of operations matters, as the result is compared bit for bit.
                double weight = m > 0.0 && (r > 1e-2 || r < -1e-2) ? 0.5 * (own[3] / (m * m)) : 0.0;
                weight = std::isfinite(weight) ? weight : 0.0;
                EXPECT_TRUE(sameBits(first[3 + i], weight)) << "m = " << m << ": " << first[3 + i];
            }
            for (int j = 0; j < 3; ++j) {
                if (invalid)
                    EXPECT_TRUE(std::isnan(first[size_t(j)]));
                else
                    EXPECT_NEAR(first[size_t(j)], plain[j], 1e-14 * size) << "moment " << j;
            }
        }
    }
}
