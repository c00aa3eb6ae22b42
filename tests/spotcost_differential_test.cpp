// The sweeps against the plain reference on random cases: every output bit for bit.
#include "../bench/reference_sweep.h"
#include "sweeps.h"

#include <gtest/gtest.h>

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

TEST(SweepDifferential, RandomCasesMatchThePlainReferenceBitForBit) {
    std::mt19937 rng(20261214);
    using Sweep = double (*)(const double*, const int32_t*, const double*, int32_t, int32_t,
                             const double*, double*, double*);
    const Sweep sweeps[3] = {sweepMse, sweepIdiv, sweepFidiv};
    const ReferenceMeasure measures[3] = {referenceMse, referenceIdiv, referenceFidiv};
    for (int n = 0; n < 600; ++n) {
        const Case c = randomCase(rng);
        const size_t count = c.data.size();
        const int32_t stride = c.fitDims + 1;
        for (int s = 0; s < 3; ++s) {
            std::vector<double> model(count, 0.0), element(count, 0.0);
            std::vector<double> refModel(count, 0.0), refElement(count, 0.0);
            const double total =
                sweeps[s](c.data.data(), c.dimSizes, c.peaks.data(), stride, c.peakCount,
                          c.params.data(), model.data(), element.data());
            const double refTotal =
                referenceSweep(measures[s], c.data.data(), c.dimSizes, c.peaks.data(), stride,
                               c.peakCount, c.params.data(), refModel.data(), refElement.data());
            const double bare = sweeps[s](c.data.data(), c.dimSizes, c.peaks.data(), stride,
                                          c.peakCount, c.params.data(), nullptr, nullptr);
            ASSERT_TRUE(sameBits(total, refTotal))
                << "case " << n << " measure " << s << ": " << c.describe() << " total " << total
                << " vs " << refTotal;
            ASSERT_TRUE(sameBits(bare, refTotal)) << "case " << n;
            ASSERT_TRUE(sameBits(model, refModel)) << "case " << n << ": " << c.describe();
            ASSERT_TRUE(sameBits(element, refElement)) << "case " << n << ": " << c.describe();
        }
    }
}

} // namespace
