// The sweeps against the plain reference on random cases: every output bit for bit.
#include "../bench/reference_sweep.h"
#include "measures.h"
#include "sparse_dense.h"
#include "sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct Case {
    int32_t dimSizes[3];
    int32_t fitDims;
    std::vector<double> data;
    std::vector<double> params; // offset, width
    std::vector<double> peaks;  // unpacked records: amplitude, absolute centres
    int32_t peakCount;
    std::string describe() const {
        std::ostringstream out;
        out << "dims " << dimSizes[0] << "x" << dimSizes[1] << "x" << dimSizes[2] << " D "
            << fitDims << " n " << peakCount << " offset " << params[0] << " width " << params[1];
        return out.str();
    }
};

template <class T> T pick(std::mt19937& rng, std::initializer_list<T> choices) {
    std::uniform_int_distribution<size_t> index(0, choices.size() - 1);
    return *(choices.begin() + index(rng));
}

Case randomCase(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Case c;
    const int numDims = pick(rng, {1, 2, 3, 4});
    for (int d = 0; d < 3; ++d)
        c.dimSizes[d] = d < numDims ? pick(rng, {0, 1, 1, 2, 5, 16, 33, 70}) : 1;
    if (numDims == 1 && unit(rng) < 0.5)
        c.dimSizes[0] = pick(rng, {600, 1500}); // spans several tiles
    c.fitDims = pick(rng, {0, 1, 2, 3});
    const size_t count = size_t(c.dimSizes[0]) * size_t(c.dimSizes[1]) * size_t(c.dimSizes[2]);
    // Mostly the common case (positive offset, non-negative amplitudes), where the
    // sweeps skip work; the rest stresses every way of leaving it.
    const bool common = unit(rng) < 0.6;
    const double largest = std::numeric_limits<double>::max();
    const double offset = common ? pick(rng, {100.0, 1e-3, 1e6, 0.5, 1e-300, largest, 5e-324})
                                 : pick(rng, {0.0, -0.0, -5.0, nan, inf, -inf, 100.0});
    const double width = common ? pick(rng, {4.0, 0.1, 25.0, 1e6, 1e-300})
                                : pick(rng, {0.0, -2.0, nan, inf, 4.0, -0.0});
    c.params = {offset, width};
    c.peakCount = pick(rng, {0, 1, 2, 5, 12});
    for (int32_t k = 0; k < c.peakCount; ++k) {
        const double amplitude =
            common ? pick(rng, {0.0, 500.0 + 1500.0 * unit(rng), 1e-12, 1e300, largest, 1e308})
                   : pick(rng, {-3.0, 0.0, -0.0, nan, inf, 7.0});
        c.peaks.push_back(amplitude);
        for (int32_t d = 0; d < c.fitDims; ++d) {
            const int32_t size = c.dimSizes[d < 3 ? d : 2];
            double centre = -2.0 + (size + 4.0) * unit(rng);
            if (unit(rng) < 0.1)
                centre = pick(rng, {-1e6, 1e6, 0.5, common ? 3.0 : nan});
            c.peaks.push_back(centre);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const double r = unit(rng);
        c.data.push_back(r < 0.05 ? pick(rng, {0.0, -0.0, nan, inf, -1.0}) : 1000.0 * unit(rng));
    }
    if (c.data.empty())
        c.data.push_back(0.0);
    return c;
}

// Bit-for-bit equality, except that any NaN equals any NaN: which NaN's sign and payload
// survive an operation on two NaNs depends on the operand order the compiler picks for
// commutative instructions, which neither IEEE 754 nor C++ fixes.
double canonical(double x) {
    return std::isnan(x) ? nan : x;
}

bool sameBits(double a, double b) {
    const double ca = canonical(a), cb = canonical(b);
    return std::memcmp(&ca, &cb, sizeof ca) == 0;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i], b[i]))
            return false;
    return true;
}

using Sweep = double (*)(const SweepInput&, const SweepOutput&);
const Sweep sweeps[3] = {sweepMse, sweepIdiv, sweepFidiv};
const ReferenceMeasure measures[3] = {referenceMse, referenceIdiv, referenceFidiv};

SweepInput inputOf(const Case& c) {
    return SweepInput{c.data.data(), c.dimSizes,      c.peaks.data(),          c.fitDims + 1,
                      c.peakCount,   c.params.data(), int32_t(c.params.size())};
}

// The caller's vector: offset, width, then the peak records (centres as unpacked; the
// sweeps never read the caller's centres).
std::vector<double> callerVector(const Case& c) {
    std::vector<double> params = c.params;
    params.insert(params.end(), c.peaks.begin(), c.peaks.end());
    return params;
}

// Derivative outputs of one sweep, with the scratch they need.
struct Derivatives {
    std::vector<double> grad, curv, values;
    std::vector<int32_t> indices;
    explicit Derivatives(int32_t numParams, int32_t peakCount, int32_t peakStride = 4)
        : grad(size_t(numParams), 0.0), curv(size_t(numParams) * size_t(numParams), 0.0),
          values(size_t(derivativeScratchValues(peakCount, numParams, peakStride)), 0.0),
          indices(size_t(derivativeScratchIndices(peakCount)), 0) {}
    // With `culled` the sweep may leave out terms its bounds vouch for; without, only zeros.
    SweepOutput output(bool withGrad, bool withCurv, bool culled = true) {
        return SweepOutput{nullptr,
                           nullptr,
                           withGrad ? grad.data() : nullptr,
                           withCurv ? curv.data() : nullptr,
                           {values.data(), indices.data(), !culled}};
    }
};

// Each entry within 1e-12 of the absolute sum of its terms (or the same bits).
::testing::AssertionResult withinTolerance(const std::vector<double>& ours,
                                           const std::vector<double>& reference,
                                           const std::vector<double>& absTerms) {
    for (size_t j = 0; j < ours.size(); ++j)
        if (!sameBits(ours[j], reference[j]) &&
            !(std::fabs(ours[j] - reference[j]) <= 1e-12 * absTerms[j]))
            return ::testing::AssertionFailure() << "entry " << j << ": " << ours[j] << " vs "
                                                 << reference[j] << ", terms " << absTerms[j];
    return ::testing::AssertionSuccess();
}

TEST(SweepDifferential, RandomCasesMatchThePlainReferenceBitForBit) {
    std::mt19937 rng(20261214);
    int withDerivatives = 0;
    for (int n = 0; n < 600; ++n) {
        const Case c = randomCase(rng);
        const size_t count = c.data.size();
        const std::vector<double> params = callerVector(c);
        SweepInput in = inputOf(c);
        in.params = params.data();
        in.numParams = int32_t(params.size());
        // The plain derivatives cost points x numel(P)^2: checked on the cases where that
        // stays small (most of them), so that the emulated 32-bit runs stay short.
        const bool derivatives = double(count) * in.numParams * in.numParams <= 2e6;
        withDerivatives += derivatives;
        for (int s = 0; s < 3; ++s) {
            std::vector<double> model(count, 0.0), element(count, 0.0);
            std::vector<double> refModel(count, 0.0), refElement(count, 0.0);
            Derivatives ours(in.numParams, c.peakCount);
            SweepOutput out = ours.output(derivatives, derivatives);
            out.modelOut = model.data();
            out.elementOut = element.data();
            const double total = sweeps[s](in, out);
            const double refTotal = referenceSweep(measures[s], c.data.data(), c.dimSizes,
                                                   c.peaks.data(), in.peakStride, c.peakCount,
                                                   in.params, refModel.data(), refElement.data());
            Derivatives bare(in.numParams, c.peakCount);
            const double bareTotal = sweeps[s](in, bare.output(false, false));
            ASSERT_TRUE(sameBits(total, refTotal))
                << "case " << n << " measure " << s << ": " << c.describe() << " total " << total
                << " vs " << refTotal;
            ASSERT_TRUE(sameBits(bareTotal, refTotal)) << "case " << n;
            ASSERT_TRUE(sameBits(model, refModel)) << "case " << n << ": " << c.describe();
            ASSERT_TRUE(sameBits(element, refElement)) << "case " << n << ": " << c.describe();

            if (!derivatives)
                continue;
            // Gradient and curvature, taking only exact zeros out: the plain sum, bit for bit.
            std::vector<double> refGrad(ours.grad.size(), 0.0), refCurv(ours.curv.size(), 0.0);
            std::vector<double> gradTerms(ours.grad.size(), 0.0), curvTerms(ours.curv.size(), 0.0);
            referenceDerivatives(measures[s], c.data.data(), c.dimSizes, c.peaks.data(),
                                 in.peakStride, c.peakCount, in.params, in.numParams,
                                 refGrad.data(), refCurv.data(), gradTerms.data(),
                                 curvTerms.data());
            for (int32_t a = 0; a < in.numParams; ++a)
                for (int32_t b = a + 1; b < in.numParams; ++b)
                    curvTerms[size_t(b + a * in.numParams)] =
                        curvTerms[size_t(a + b * in.numParams)];
            Derivatives exact(in.numParams, c.peakCount);
            sweeps[s](in, exact.output(true, true, false));
            ASSERT_TRUE(sameBits(exact.grad, refGrad))
                << "case " << n << " measure " << s << ": " << c.describe();
            ASSERT_TRUE(sameBits(exact.curv, refCurv))
                << "case " << n << " measure " << s << ": " << c.describe();
            // With the bounds: within 1e-12 of each entry's absolute sum, together or alone.
            ASSERT_TRUE(withinTolerance(ours.grad, refGrad, gradTerms))
                << "case " << n << " measure " << s << ": " << c.describe();
            ASSERT_TRUE(withinTolerance(ours.curv, refCurv, curvTerms))
                << "case " << n << " measure " << s << ": " << c.describe();
            Derivatives gradOnly(in.numParams, c.peakCount), curvOnly(in.numParams, c.peakCount);
            sweeps[s](in, gradOnly.output(true, false));
            sweeps[s](in, curvOnly.output(false, true));
            ASSERT_TRUE(withinTolerance(gradOnly.grad, refGrad, gradTerms)) << "case " << n;
            ASSERT_TRUE(withinTolerance(curvOnly.curv, refCurv, curvTerms)) << "case " << n;
            for (int32_t a = 0; a < in.numParams; ++a)
                for (int32_t b = 0; b < a; ++b)
                    ASSERT_TRUE(sameBits(ours.curv[size_t(a + b * in.numParams)],
                                         ours.curv[size_t(b + a * in.numParams)]));
        }
    }
    EXPECT_GT(withDerivatives, 300) << "cases with the derivatives checked";
}

} // namespace

namespace {

// A smooth case: three overlapping spots on a 24-by-20 image, data a little off the model.
Case smoothCase(int fitDims) {
    Case c;
    c.dimSizes[0] = 24;
    c.dimSizes[1] = fitDims >= 2 ? 20 : 1;
    c.dimSizes[2] = fitDims >= 3 ? 6 : 1;
    c.fitDims = fitDims;
    c.params = {10.0, 5.0};
    const double centres[3][3] = {{8.3, 7.6, 2.2}, {11.1, 9.4, 3.1}, {17.5, 12.8, 2.7}};
    const double amplitudes[3] = {60.0, 85.0, 40.0};
    c.peakCount = 3;
    for (int k = 0; k < 3; ++k) {
        c.peaks.push_back(amplitudes[k]);
        for (int d = 0; d < fitDims; ++d)
            c.peaks.push_back(centres[k][d]);
    }
    const size_t count = size_t(c.dimSizes[0]) * size_t(c.dimSizes[1]) * size_t(c.dimSizes[2]);
    for (size_t i = 0; i < count; ++i)
        c.data.push_back(12.0 + double((i * 7919) % 31)); // positive, so every measure is smooth
    return c;
}

// The sweep's total and model with parameter j moved by delta (centres as absolute positions).
double totalAt(const Case& c, int s, int32_t j, double delta, std::vector<double>* model) {
    Case moved = c;
    if (j < 2)
        moved.params[size_t(j)] += delta;
    else
        moved.peaks[size_t(j - 2)] += delta;
    const std::vector<double> params = callerVector(moved);
    SweepInput in = inputOf(moved);
    in.params = params.data();
    in.numParams = int32_t(params.size());
    Derivatives none(in.numParams, moved.peakCount);
    SweepOutput out = none.output(false, false);
    if (model) {
        model->assign(moved.data.size(), 0.0);
        out.modelOut = model->data();
    }
    return sweeps[s](in, out);
}

// The gradient against central differences of the total; the curvature against J' W J with
// the model's Jacobian J from central differences of the model (W = 2 for "mse", 1/m else).
TEST(SweepDerivatives, MatchFiniteDifferences) {
    for (int fitDims = 1; fitDims <= 3; ++fitDims) {
        const Case c = smoothCase(fitDims);
        const std::vector<double> params = callerVector(c);
        SweepInput in = inputOf(c);
        in.params = params.data();
        in.numParams = int32_t(params.size());
        const int32_t n = in.numParams;
        for (int s = 0; s < 3; ++s) {
            Derivatives ours(n, c.peakCount);
            std::vector<double> model;
            SweepOutput out = ours.output(true, true);
            model.assign(c.data.size(), 0.0);
            out.modelOut = model.data();
            sweeps[s](in, out);
            std::vector<std::vector<double>> jacobian(static_cast<size_t>(n));
            for (int32_t j = 0; j < n; ++j) {
                const double delta = 1e-5 * std::max(1.0, std::fabs(params[size_t(j)]));
                std::vector<double> up, down;
                const double fd =
                    (totalAt(c, s, j, delta, &up) - totalAt(c, s, j, -delta, &down)) / (2 * delta);
                EXPECT_NEAR(ours.grad[size_t(j)], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
                    << "D " << fitDims << " measure " << s << " entry " << j;
                for (size_t i = 0; i < up.size(); ++i)
                    jacobian[size_t(j)].push_back((up[i] - down[i]) / (2 * delta));
            }
            for (int32_t a = 0; a < n; ++a)
                for (int32_t b = 0; b < n; ++b) {
                    double expected = 0.0;
                    for (size_t i = 0; i < model.size(); ++i)
                        expected += (s == 0 ? 2.0 : 1.0 / model[i]) * jacobian[size_t(a)][i] *
                                    jacobian[size_t(b)][i];
                    const double scale =
                        std::sqrt(ours.curv[size_t(a + a * n)] * ours.curv[size_t(b + b * n)]);
                    EXPECT_NEAR(ours.curv[size_t(a + b * n)], expected, 1e-6 * scale)
                        << "D " << fitDims << " measure " << s << " entry " << a << "," << b;
                }
        }
    }
}

} // namespace

namespace {

// Every output of every measure against the plain reference, bit for bit: the total, the
// model, the elements, and the gradient and curvature requested together with only exact
// zeros left out; with the bounds, the derivatives within 1e-12 of each entry's terms.
void expectMatchesReference(const Case& c, const std::string& label) {
    const size_t count = c.data.size();
    const std::vector<double> params = callerVector(c);
    SweepInput in = inputOf(c);
    in.params = params.data();
    in.numParams = int32_t(params.size());
    for (int s = 0; s < 3; ++s) {
        std::vector<double> model(count, 0.0), element(count, 0.0);
        std::vector<double> refModel(count, 0.0), refElement(count, 0.0);
        Derivatives ours(in.numParams, c.peakCount);
        SweepOutput out = ours.output(true, true, false);
        out.modelOut = model.data();
        out.elementOut = element.data();
        const double total = sweeps[s](in, out);
        const double refTotal =
            referenceSweep(measures[s], c.data.data(), c.dimSizes, c.peaks.data(), in.peakStride,
                           c.peakCount, in.params, refModel.data(), refElement.data());
        std::vector<double> refGrad(ours.grad.size(), 0.0), refCurv(ours.curv.size(), 0.0);
        std::vector<double> gradTerms(ours.grad.size(), 0.0), curvTerms(ours.curv.size(), 0.0);
        referenceDerivatives(measures[s], c.data.data(), c.dimSizes, c.peaks.data(), in.peakStride,
                             c.peakCount, in.params, in.numParams, refGrad.data(), refCurv.data(),
                             gradTerms.data(), curvTerms.data());
        for (int32_t a = 0; a < in.numParams; ++a)
            for (int32_t b = a + 1; b < in.numParams; ++b)
                curvTerms[size_t(b + a * in.numParams)] = curvTerms[size_t(a + b * in.numParams)];
        Derivatives culled(in.numParams, c.peakCount);
        sweeps[s](in, culled.output(true, true));
        const std::string where = label + ", measure " + std::to_string(s) + ": " + c.describe();
        EXPECT_TRUE(sameBits(total, refTotal)) << where << " total " << total << " vs " << refTotal;
        EXPECT_TRUE(sameBits(model, refModel)) << where;
        EXPECT_TRUE(sameBits(element, refElement)) << where;
        EXPECT_TRUE(sameBits(ours.grad, refGrad)) << where;
        EXPECT_TRUE(sameBits(ours.curv, refCurv)) << where;
        EXPECT_TRUE(withinTolerance(culled.grad, refGrad, gradTerms)) << where;
        EXPECT_TRUE(withinTolerance(culled.curv, refCurv, curvTerms)) << where;
    }
}

Case gridCase(int32_t d0, int32_t d1, int32_t d2, int32_t fitDims, double offset, double width,
              const std::vector<std::vector<double>>& peaks) {
    Case c;
    c.dimSizes[0] = d0;
    c.dimSizes[1] = d1;
    c.dimSizes[2] = d2;
    c.fitDims = fitDims;
    c.params = {offset, width};
    c.peakCount = int32_t(peaks.size());
    for (const std::vector<double>& peak : peaks)
        c.peaks.insert(c.peaks.end(), peak.begin(), peak.end());
    const size_t count = size_t(d0) * size_t(d1) * size_t(d2);
    for (size_t i = 0; i < count; ++i) // whole counts, a zero now and then
        c.data.push_back(double((i * 7919) % 23 == 0 ? 0 : 90 + (i * 104729) % 31));
    return c;
}

// The culling bounds at their edges: offsets of either sign and of both zeros, amplitudes of
// mixed sign (small ones, one large enough to take a tile's floor below zero, +-0), spots far
// outside the grid, and widths from 1e-3 to 1e6.
TEST(SweepCulling, EdgesOfTheBoundsMatchThePlainReference) {
    const double big = 1e200;
    struct Row {
        const char* label;
        double offset;
        std::vector<std::vector<double>> peaks; // amplitude, x, y on a 70 x 40 image
    };
    const std::vector<Row> rows = {
        {"offset 0", 0.0, {{500, 20.3, 11.7}, {1500, 50.1, 30.2}}},
        {"offset -0, a positive amplitude", -0.0, {{-7, 10.5, 5.5}, {500, 40.2, 20.9}}},
        {"offset -0, every sign bit set", -0.0, {{-7, 10.5, 5.5}, {-0.0, 40.2, 20.9}}},
        {"offset -0, amplitudes +0 and -0", -0.0, {{-0.0, 10.5, 5.5}, {0.0, 40.2, 20.9}}},
        {"offset 0, amplitude -0", 0.0, {{-0.0, 10.5, 5.5}}},
        {"negative offset, negative amplitudes", -100.0, {{-500, 20.3, 11.7}, {-3, 60.5, 2}}},
        {"negative offset, mixed", -100.0, {{-500, 20.3, 11.7}, {3000, 60.5, 2}}},
        {"mixed, small negative", 100.0, {{500, 20.3, 11.7}, {-2, 35.5, 20}, {800, 36, 21}}},
        {"mixed, floor below 0", 100.0, {{500, 20.3, 11.7}, {-1000, 35.5, 20}, {800, 36, 21}}},
        {"mixed, offset a power of 2", 64.0, {{-40, 20.3, 11.7}, {900, 22.5, 12}}},
        {"mixed, tiny offset", 1e-300, {{-1e-290, 20.3, 11.7}, {1e-280, 30, 12}}},
        {"spots far outside, offset 0", 0.0, {{500, -60, 20}, {-900, 75, -50}, {1, 1e6, 3}}},
        {"spots very far outside", 100.0, {{500, big, 20}, {-900, 3, -big}, {1, -big, big}}},
    };
    for (const Row& row : rows)
        for (double width : {1e-3, 0.5, 3.4, 60.0, 1e6})
            expectMatchesReference(gridCase(70, 40, 1, 2, row.offset, width, row.peaks),
                                   std::string(row.label) + ", width " + std::to_string(width));
    // A negative spot takes the model from 100 to about 0.01 at its centre, where a term
    // near 3e-17 from a spot further off still changes the sum: the tile's floor must see it.
    for (double width : {1.0, 3.4, 60.0})
        for (double scale : {1.0, -1.0}) {
            const double d = std::sqrt(45.0 * width);
            expectMatchesReference(gridCase(70, 40, 1, 2, 100.0 * scale, width,
                                            {{-99.99 * scale, 35, 20}, {1000 * scale, 35 + d, 20}}),
                                   "a deep dip, width " + std::to_string(width));
        }
    // Terms near the subnormal numbers: the smallest amplitude against huge data, where
    // each operation's rounding decides whether a term is 0.
    for (double amplitude : {5e-324, 1e-300, 2.0})
        for (double value : {-3.4e305, 1e-310, 100.0}) {
            Case c = gridCase(700, 1, 1, 1, 2.0, 9.625,
                              {{2, 359.625}, {2, 359.625}, {amplitude, 359.625}, {2, 10.5}});
            std::fill(c.data.begin(), c.data.end(), value);
            expectMatchesReference(c, "amplitude " + std::to_string(amplitude));
        }
    // 1-D over several tiles and 3-D, with amplitudes of both signs.
    for (double offset : {100.0, 0.0, -0.0, -20.0})
        for (double width : {1e-3, 4.0, 1e4}) {
            expectMatchesReference(
                gridCase(1500, 1, 1, 1, offset, width,
                         {{300, 100.5}, {-50, 520}, {-1e4, 1100.25}, {2, 1499}, {40, -3000}}),
                "1-D");
            expectMatchesReference(gridCase(20, 18, 9, 3, offset, width,
                                            {{300, 5.5, 6, 2}, {-80, 12, 9.5, 4}, {7, 19, 0, 8}}),
                                   "3-D");
        }
}

// exp(q) around the point where it becomes exactly 0: each spot puts point 0 of a line at
// q = -T, for T on both sides of about 745.13 and of the 750 the sweeps cull beyond. With
// offset 0 the subnormal terms are the whole model.
TEST(SweepCulling, ExponentsAroundTheUnderflowThreshold) {
    const double thresholds[] = {744.0, 744.44,  745.0, 745.1,   745.13, 745.14, 745.2,
                                 749.0, 749.999, 750.0, 750.001, 751.0,  760.0};
    for (double amplitude : {1.0, -1.0, 1e300, -1e-300})
        for (double offset : {0.0, -0.0, 1e-320})
            for (double width : {1.0, 7.0}) {
                std::vector<std::vector<double>> peaks;
                for (double t : thresholds) // point 0 at squared distance t * width
                    peaks.push_back({amplitude, -std::sqrt(t * width)});
                Case c = gridCase(40, 1, 1, 1, offset, width, peaks);
                expectMatchesReference(c, "amplitude " + std::to_string(amplitude));
            }
}

// The idiv table at work: whole counts over a model that is mostly the offset (the table
// fills and hits), +0 and -0 data over offset 0 (equal as numbers, different as keys),
// continuous data (the table stands aside) and then whole counts again (it comes back).
TEST(SweepReuse, RepeatedArgumentsMatchThePlainReference) {
    std::mt19937 rng(77);
    std::poisson_distribution<int> counts(100.0);
    Case frame = gridCase(128, 128, 1, 2, 100.0, 3.4,
                          {{800, 30.2, 40.7}, {-60, 90.5, 20}, {1500, 100, 100.5}});
    for (double& v : frame.data)
        v = double(counts(rng));
    expectMatchesReference(frame, "camera frame");

    Case zeros = gridCase(128, 96, 1, 2, 0.0, 2.0, {{5, 60, 40}});
    for (size_t i = 0; i < zeros.data.size(); ++i)
        zeros.data[i] = i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : double(i % 5);
    expectMatchesReference(zeros, "signed zeros");

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Case mixed = gridCase(200000, 1, 1, 1, 100.0, 4.0, {{700, 1000.5}, {-30, 150000}});
    for (size_t i = 0; i < mixed.data.size(); ++i)
        mixed.data[i] = i < 100000 ? 100.0 + 50.0 * unit(rng) : double(counts(rng));
    expectMatchesReference(mixed, "continuous, then whole counts");
}

// The idiv step alone, fed as a sweep feeds it: values whose bits share a table slot,
// model values alternating in runs (same data value, other model value), NaNs and zeros.
// Each value equals the formula worked out afresh.
TEST(SweepReuse, SlotCollisionsAndAlternatingModelValues) {
    std::vector<double> colliding;
    const uint32_t slot = IdivStep::slotOf(bitsOf(100.0));
    for (int k = 1; colliding.size() < 6 && k < 1000000; ++k)
        if (IdivStep::slotOf(bitsOf(double(k))) == slot)
            colliding.push_back(double(k));
    ASSERT_EQ(colliding.size(), 6u);
    colliding.insert(colliding.end(), {0.0, -0.0, nan, -nan, inf, 1e-310});
    const double models[] = {100.0, 100.5, 0.0, -0.0, 7.0};
    std::unique_ptr<IdivStep> step(new IdivStep());
    std::mt19937 rng(5);
    int64_t point = 0;
    for (int tile = 0; tile < 400; ++tile) {
        step->startTile(512);
        for (int j = 0; j < 512; ++j, ++point) {
            const double m = models[(point / 700) % 5]; // runs of one model value
            const double v = rng() % 2 ? colliding[0] : colliding[size_t(rng() % colliding.size())];
            double e;
            const double t = step->apply(v, m, e);
            const double expected = v != 0.0 ? std::log(v / m) * v - (v - m) : -(v - m);
            ASSERT_TRUE(sameBits(t, expected) && sameBits(e, expected))
                << "v " << v << " m " << m << " at point " << point;
        }
    }
    EXPECT_TRUE(step->filled); // the table took part
}

} // namespace

namespace {

// With D = 0 every spot is a constant and the width takes no part in the model: GRAD's
// width entry and CURV's width row and column are exactly +0 for every width and
// amplitude, even where the others are NaN, in the plain reference as in the sweeps.
TEST(SweepDerivatives, WidthTakesNoPartWithoutCentres) {
    const double tiny = 5e-324;
    for (double width : {1e-300, tiny, inf, -inf, nan, 0.0, -0.0, -2.0, 4.0})
        for (double amplitude : {2.0, 1e-300, inf, -inf, nan, 1e308, -0.0})
            for (double offset : {1.0, 0.0}) {
                Case c = gridCase(3, 3, 1, 0, offset, width, {{amplitude}, {7.0}});
                std::fill(c.data.begin(), c.data.end(), 5.0);
                c.data[4] = nan; // a NaN slope at one point
                const std::string label =
                    "width " + std::to_string(width) + " amplitude " + std::to_string(amplitude);
                expectMatchesReference(c, label);
                const std::vector<double> params = callerVector(c);
                SweepInput in = inputOf(c);
                in.params = params.data();
                in.numParams = int32_t(params.size());
                const int32_t n = in.numParams;
                std::vector<double> refGrad(size_t(n), 0.0), refCurv(size_t(n) * size_t(n), 0.0);
                referenceDerivatives(referenceMse, c.data.data(), c.dimSizes, c.peaks.data(), 1,
                                     c.peakCount, in.params, n, refGrad.data(), refCurv.data());
                for (int s = 0; s < 3; ++s) {
                    Derivatives ours(n, c.peakCount);
                    sweeps[s](in, ours.output(true, true));
                    EXPECT_TRUE(sameBits(ours.grad[1], 0.0)) << label << " measure " << s;
                    for (int32_t j = 0; j < n; ++j)
                        EXPECT_TRUE(sameBits(ours.curv[size_t(1 + j * n)], 0.0) &&
                                    sameBits(ours.curv[size_t(j + n)], 0.0))
                            << label << " measure " << s << " entry " << j;
                }
                EXPECT_TRUE(sameBits(refGrad[1], 0.0)) << label;
                for (int32_t j = 0; j < n; ++j)
                    EXPECT_TRUE(sameBits(refCurv[size_t(1 + j * n)], 0.0) &&
                                sameBits(refCurv[size_t(j + n)], 0.0))
                        << label << " entry " << j;
            }
}

} // namespace

namespace {

// A frame for the sparse curvature: a cluster of overlapping spots and isolated ones.
Case sparseFrameCase(std::mt19937& rng, int32_t fitDims, double width, bool wholeGrid) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int32_t sizes[4][3] = {{5, 4, 3}, {300, 1, 1}, {40, 30, 1}, {16, 14, 8}};
    Case c;
    for (int d = 0; d < 3; ++d)
        c.dimSizes[d] = wholeGrid ? sizes[0][d] : sizes[fitDims][d];
    c.fitDims = fitDims;
    c.params = {pick(rng, {100.0, 0.0, 3.0}), width};
    c.peakCount = wholeGrid ? 9 : 12;
    for (int32_t k = 0; k < c.peakCount; ++k) {
        const bool clustered = k < c.peakCount / 2;
        c.peaks.push_back(pick(rng, {1.0, -1.0}) * (50.0 + 1500.0 * unit(rng)));
        for (int32_t d = 0; d < fitDims; ++d) {
            const double size = c.dimSizes[d];
            c.peaks.push_back(clustered ? 0.4 * size + 1.5 * unit(rng) : size * unit(rng));
        }
    }
    const size_t count = size_t(c.dimSizes[0]) * size_t(c.dimSizes[1]) * size_t(c.dimSizes[2]);
    std::poisson_distribution<int> counts(120.0);
    for (size_t i = 0; i < count; ++i)
        c.data.push_back(double(counts(rng)));
    return c;
}


// The sparse curvature against the dense one, with the bounds and without, on frames of
// overlapping and isolated spots (D = 0 to 3), on spots that reach the whole grid, and with
// a NaN in the data (every term summed again); the pair list in increasing order. Bit for
// bit, but for the culled pair blocks, which the sparse target sums by rows: within 1e-13
// of sqrt(CURV(a, a) CURV(b, b)) (which bounds the sum of the entry's absolute terms).
TEST(SweepSparseCurvature, BlocksHoldTheDenseCurvature) {
    std::mt19937 rng(1812);
    int compared = 0;
    for (int32_t fitDims = 0; fitDims <= 3; ++fitDims)
        for (double width : {0.7, 3.4, 12.0})
            for (int variant = 0; variant < 3; ++variant) {
                Case c = sparseFrameCase(rng, fitDims, width, variant == 1);
                if (variant == 2)
                    c.data[c.data.size() / 2] = nan;
                const std::vector<double> params = callerVector(c);
                SweepInput in = inputOf(c);
                in.params = params.data();
                in.numParams = int32_t(params.size());
                const int32_t n = in.numParams, stride = in.peakStride;
                const int64_t numPairs = listCurvaturePairs(in, nullptr, 0);
                std::vector<int32_t> pairs(size_t(2 * numPairs) + 1, -1);
                ASSERT_EQ(listCurvaturePairs(in, pairs.data(), numPairs), numPairs);
                for (int64_t p = 0; p < numPairs; ++p) {
                    ASSERT_LT(pairs[size_t(2 * p)], pairs[size_t(2 * p + 1)]);
                    if (p > 0) {
                        ASSERT_TRUE(pairs[size_t(2 * p - 2)] < pairs[size_t(2 * p)] ||
                                    (pairs[size_t(2 * p - 2)] == pairs[size_t(2 * p)] &&
                                     pairs[size_t(2 * p - 1)] < pairs[size_t(2 * p + 1)]));
                    }
                }
                for (int s = 0; s < 3; ++s)
                    for (bool culled : {true, false}) {
                        const std::string where =
                            "D " + std::to_string(fitDims) + " width " + std::to_string(width) +
                            " variant " + std::to_string(variant) + " measure " +
                            std::to_string(s) + (culled ? " culled" : " exact");
                        Derivatives dense(n, c.peakCount);
                        sweeps[s](in, dense.output(true, true, culled));
                        Derivatives blocks(n, c.peakCount);
                        SparseBlocks arrays(n, c.peakCount, stride, pairs, numPairs);
                        SparseCurvature& sparse = arrays.view;
                        SweepOutput out = blocks.output(true, false, culled);
                        out.sparseCurv = &sparse;
                        sweeps[s](in, out);
                        EXPECT_TRUE(sameBits(blocks.grad, dense.grad)) << where;
                        const std::vector<double> laidOut =
                            denseFromSparse(sparse, n, c.peakCount, stride);
                        // A NaN spread to unlisted pairs is flagged; the listed entries hold.
                        bool unlistedNotFinite = false;
                        for (size_t e = 0; e < laidOut.size(); ++e) {
                            if (sparse.unlistedNotFinite && laidOut[e] == 0.0 &&
                                !std::isfinite(dense.curv[e])) {
                                unlistedNotFinite = true;
                                continue;
                            }
                            const size_t r = e % size_t(n), col = e / size_t(n);
                            const bool pairEntry = r >= 2 && col >= 2 &&
                                                   (r - 2) / size_t(stride) != (col - 2) / size_t(stride);
                            const double scale = std::sqrt(std::fabs(dense.curv[r * size_t(n + 1)] *
                                                                     dense.curv[col * size_t(n + 1)]));
                            if (culled && pairEntry && std::isfinite(dense.curv[e]) &&
                                std::isfinite(scale))
                                ASSERT_NEAR(laidOut[e], dense.curv[e], 1e-13 * scale)
                                    << where << ": entry " << r << ", " << col;
                            else
                                ASSERT_TRUE(sameBits(laidOut[e], dense.curv[e]))
                                    << where << ": entry " << r << ", " << col << ": " << laidOut[e]
                                    << " vs " << dense.curv[e];
                        }
                        EXPECT_EQ(unlistedNotFinite, sparse.unlistedNotFinite != 0) << where;
                        ++compared;
                    }
            }
    EXPECT_EQ(compared, 4 * 3 * 3 * 3 * 2);
}

// With negligibleCoupling, a pair block is either the full sum (within 1e-13 of
// sqrt(CURV(a, a) CURV(b, b)), as above) or left at 0, and then each of its full entries is
// within the coupling of the two spots' largest diagonal entries; every other entry is
// untouched.
TEST(SweepSparseCurvature, NegligibleCouplingsAreLeftOut) {
    std::mt19937 rng(77);
    int64_t skipped = 0, kept = 0;
    for (int32_t fitDims = 1; fitDims <= 3; ++fitDims)
        for (double width : {3.4, 12.0})
            for (double coupling : {1e-17, 1e-6}) {
                const Case c = sparseFrameCase(rng, fitDims, width, false);
                const std::vector<double> params = callerVector(c);
                SweepInput in = inputOf(c);
                in.params = params.data();
                in.numParams = int32_t(params.size());
                const int32_t n = in.numParams, stride = in.peakStride;
                const int64_t numPairs = listCurvaturePairs(in, nullptr, 0);
                std::vector<int32_t> pairs(size_t(2 * numPairs) + 1, -1);
                listCurvaturePairs(in, pairs.data(), numPairs);
                for (int s = 0; s < 3; ++s) {
                    const std::string where = "D " + std::to_string(fitDims) + " width " +
                                              std::to_string(width) + " coupling " +
                                              std::to_string(coupling) + " measure " +
                                              std::to_string(s);
                    Derivatives dense(n, c.peakCount);
                    sweeps[s](in, dense.output(true, true, true));
                    Derivatives blocks(n, c.peakCount);
                    SparseBlocks arrays(n, c.peakCount, stride, pairs, numPairs);
                    SparseCurvature& sparse = arrays.view;
                    sparse.negligibleCoupling = coupling;
                    SweepOutput out = blocks.output(true, false, true);
                    out.sparseCurv = &sparse;
                    sweeps[s](in, out);
                    EXPECT_TRUE(sameBits(blocks.grad, dense.grad)) << where;
                    const auto at = [&](int64_t r, int64_t col) { return dense.curv[size_t(r + col * n)]; };
                    const auto largestDiagonal = [&](int64_t k) {
                        double largest = 0.0;
                        for (int64_t a = 0; a < stride; ++a)
                            largest = std::max(largest, std::fabs(at(2 + k * stride + a, 2 + k * stride + a)));
                        return largest;
                    };
                    for (int64_t p = 0; p < numPairs; ++p) {
                        const int64_t k = pairs[size_t(2 * p)], l = pairs[size_t(2 * p + 1)];
                        const double* block = &arrays.pairBlocks[size_t(p * stride * stride)];
                        bool close = true, zero = true;
                        double largest = 0.0;
                        for (int64_t a = 0; a < stride; ++a)
                            for (int64_t b = 0; b < stride; ++b) {
                                const int64_t ka = 2 + k * stride + a, lb = 2 + l * stride + b;
                                const double full = at(ka, lb), v = block[a + b * stride];
                                const double scale = std::sqrt(std::fabs(at(ka, ka) * at(lb, lb)));
                                close = close && (sameBits(v, full) || std::fabs(v - full) <= 1e-13 * scale);
                                zero = zero && v == 0.0;
                                largest = std::max(largest, std::fabs(full));
                            }
                        if (!zero || largest == 0.0) { // summed
                            EXPECT_TRUE(close) << where << ": pair " << k << ", " << l;
                            kept += largest != 0.0;
                            continue;
                        }
                        EXPECT_LE(largest, coupling * std::sqrt(largestDiagonal(k) * largestDiagonal(l)))
                            << where << ": pair " << k << ", " << l;
                        ++skipped;
                    }
                    // Everything but the pair blocks is the full curvature.
                    const std::vector<double> laidOut = denseFromSparse(sparse, n, c.peakCount, stride);
                    for (int64_t r = 0; r < n; ++r)
                        for (int64_t col = 0; col < n; ++col)
                            if (r < 2 || col < 2 || (r - 2) / stride == (col - 2) / stride) {
                                ASSERT_TRUE(sameBits(laidOut[size_t(r + col * n)], at(r, col))) << where;
                            }
                }
            }
    EXPECT_GT(skipped, 0);
    EXPECT_GT(kept, 0);
    std::printf("pair blocks left out %lld, summed %lld\n", (long long)skipped, (long long)kept);
}

} // namespace
