// The sweeps against the plain reference on random cases: every output bit for bit.
#include "../bench/reference_sweep.h"
#include "sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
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
    std::vector<double> grad, curv;
    std::vector<int32_t> candidates, entryIndex, entrySpot;
    std::vector<double> entryValue, bounds;
    explicit Derivatives(int32_t numParams, int32_t peakCount)
        : grad(size_t(numParams), 0.0), curv(size_t(numParams) * size_t(numParams), 0.0),
          candidates(size_t(3 * std::max(peakCount, 1)), 0), entryIndex(size_t(numParams), 0),
          entrySpot(size_t(numParams), 0), entryValue(size_t(numParams), 0.0),
          bounds(3 * size_t(numParams) + 2, 0.0) {}
    // With `culled` the sweep may leave out terms its bounds vouch for; without, only zeros.
    SweepOutput output(bool withGrad, bool withCurv, bool culled = true) {
        return SweepOutput{nullptr,
                           nullptr,
                           withGrad ? grad.data() : nullptr,
                           withCurv ? curv.data() : nullptr,
                           {candidates.data(), entryIndex.data(), entrySpot.data(),
                            entryValue.data(), culled ? bounds.data() : nullptr}};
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
