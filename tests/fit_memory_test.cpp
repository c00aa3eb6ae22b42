// The engine's heap while it forms a frame's covariance: counted by replacing this program's
// operator new and delete. The covariance of n free parameters is n^2 doubles (gigabytes
// for thousands of spots) and goes straight into the caller's array: forming it may take
// scratch of a few times n, never a whole second copy of it.
#include "engine.h"
#include "fit_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

std::atomic<size_t> liveHeap{0};
std::atomic<size_t> peakHeap{0};
const size_t headerBytes = 16; // keeps the blocks as aligned as malloc's

void* counted(size_t bytes) {
    void* raw = std::malloc(bytes + headerBytes);
    if (!raw)
        throw std::bad_alloc();
    *static_cast<size_t*>(raw) = bytes;
    const size_t now = liveHeap += bytes;
    size_t peak = peakHeap.load();
    while (now > peak && !peakHeap.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + headerBytes;
}

void uncounted(void* block) noexcept {
    if (!block)
        return;
    char* raw = static_cast<char*>(block) - headerBytes;
    liveHeap -= *reinterpret_cast<size_t*>(raw);
    std::free(raw);
}

} // namespace

void* operator new(size_t bytes) {
    return counted(bytes);
}
void* operator new[](size_t bytes) {
    return counted(bytes);
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return counted(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return counted(bytes);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    uncounted(block);
}
void operator delete[](void* block) noexcept {
    uncounted(block);
}
void operator delete(void* block, size_t) noexcept {
    uncounted(block);
}
void operator delete[](void* block, size_t) noexcept {
    uncounted(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    uncounted(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    uncounted(block);
}

namespace {

// A 96-by-96 frame of 80 Poisson spots (242 parameters: the engine keeps its curvature
// as blocks and solves by clusters), fitted from a start off the truth; some parameters
// fixed and some held on a bound when `constrained`.
struct Frame {
    int32_t sizes[3] = {96, 96, 1};
    int32_t numParams = 0;
    std::vector<double> data, start, lower, upper;
    std::vector<uint8_t> fixed;
};

Frame makeFrame(bool constrained) {
    Frame f;
    const int32_t spots = 80;
    f.numParams = 2 + 3 * spots;
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> truth(size_t(f.numParams));
    truth[0] = 15.0;
    truth[1] = 3.4;
    for (int32_t k = 0; k < spots; ++k) {
        truth[size_t(2 + 3 * k)] = 300.0 + 700.0 * unit(rng);
        truth[size_t(3 + 3 * k)] = (unit(rng) - 0.5) * 90.0;
        truth[size_t(4 + 3 * k)] = (unit(rng) - 0.5) * 90.0;
    }
    f.data.resize(size_t(f.sizes[0]) * size_t(f.sizes[1]));
    for (int32_t y = 0; y < f.sizes[1]; ++y)
        for (int32_t x = 0; x < f.sizes[0]; ++x) {
            double mean = truth[0];
            for (int32_t k = 0; k < spots; ++k) {
                const double dx = x - 48.0 - truth[size_t(3 + 3 * k)];
                const double dy = y - 48.0 - truth[size_t(4 + 3 * k)];
                mean += truth[size_t(2 + 3 * k)] * std::exp(-(dx * dx + dy * dy) / truth[1]);
            }
            std::poisson_distribution<int> poisson(mean);
            f.data[size_t(x + y * f.sizes[0])] = poisson(rng);
        }
    f.start = truth;
    for (int32_t k = 0; k < spots; ++k) {
        f.start[size_t(2 + 3 * k)] *= 0.8;
        f.start[size_t(3 + 3 * k)] += 0.3;
        f.start[size_t(4 + 3 * k)] -= 0.3;
    }
    if (constrained) {
        f.fixed.assign(size_t(f.numParams), 0);
        f.lower.assign(size_t(f.numParams), -INFINITY);
        f.upper.assign(size_t(f.numParams), INFINITY);
        for (int32_t i : {1, 50, 51, 200})
            f.fixed[size_t(i)] = 1;
        for (int32_t k = 0; k < 10; ++k) { // amplitudes started on a bound at 1.5 times the truth
            const size_t a = size_t(2 + 3 * k);
            f.lower[a] = f.start[a] = 1.5 * truth[a];
        }
    }
    return f;
}

TEST(FitMemory, AFramesCovarianceTakesNoSecondCopy) {
    for (bool constrained : {false, true}) {
        const Frame f = makeFrame(constrained);
        const int32_t n = f.numParams;
        const FitProblem problem{f.data.data(), {f.sizes[0], f.sizes[1], f.sizes[2]},
                                 int64_t(f.data.size()), IDIV, 2, n, 1, f.start.data()};
        FitOptions options;
        options.threads = 1;
        if (constrained) {
            options.fixed = f.fixed.data();
            options.lower = f.lower.data();
            options.upper = f.upper.data();
        }
        int32_t numFree = 0;
        for (int32_t i = 0; i < n; ++i)
            numFree += !(constrained && f.fixed[size_t(i)]);
        std::vector<double> params(static_cast<size_t>(n)), stderrs(static_cast<size_t>(n)),
            cov(static_cast<size_t>(numFree) * static_cast<size_t>(numFree));
        int32_t iterations = 0, evaluations = 0, exitflag = 0;
        double err = 0, deviance = 0, dof = 0, pValue = 0, variance = 0;
        // The heap's most during a fit without the covariance, then with it.
        size_t peaks[2] = {0, 0};
        for (int withCov = 0; withCov < 2; ++withCov) {
            const FitResults results{params.data(), stderrs.data(), withCov ? cov.data() : nullptr,
                                     &iterations, &evaluations, &exitflag, &err, &deviance,
                                     &dof, &pValue, &variance};
            const size_t before = liveHeap.load();
            peakHeap = before;
            ASSERT_TRUE(fitRegions(problem, options, results));
            peaks[withCov] = peakHeap.load() - before;
            EXPECT_GT(exitflag, 0) << constrained;
        }
        if (peaks[0] == 0)
            GTEST_SKIP() << "this build's allocations are not counted";
        const size_t covBytes = cov.size() * sizeof(double);
        EXPECT_LT(peaks[1], peaks[0] + covBytes / 4)
            << "constrained " << constrained << ": heap at most " << peaks[0] << " bytes without "
            << "the covariance, " << peaks[1] << " with it (" << covBytes << " bytes)";

        // The covariance in its place among the free parameters: its diagonal is the square
        // of the error bars (worked out apart from it), zero rows and columns for the held.
        std::vector<int32_t> freeParams;
        for (int32_t i = 0; i < n; ++i)
            if (!(constrained && f.fixed[size_t(i)]))
                freeParams.push_back(i);
        int32_t held = 0;
        for (int32_t a = 0; a < numFree; ++a) {
            const double bar = stderrs[size_t(freeParams[size_t(a)])];
            const double diagonal = cov[size_t(a) + size_t(a) * size_t(numFree)];
            EXPECT_EQ(std::sqrt(diagonal), bar) << a;
            held += bar == 0.0;
            for (int32_t b = 0; b < numFree; ++b) {
                const double entry = cov[size_t(a) + size_t(b) * size_t(numFree)];
                EXPECT_EQ(entry, cov[size_t(b) + size_t(a) * size_t(numFree)]) << a << " " << b;
                if (bar == 0.0) {
                    EXPECT_EQ(entry, 0.0) << a << " " << b;
                }
            }
        }
        if (constrained)
            EXPECT_GE(held, 5); // most of the ten amplitudes pushed onto their bound
        else
            EXPECT_EQ(held, 0);
    }
}

} // namespace
