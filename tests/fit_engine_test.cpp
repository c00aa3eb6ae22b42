// spotfit's engine on plain records: its small-region path against spotcost's sweeps, fits
// that reach the optimum, batches and threads that give the same doubles as fits alone,
// a large frame's evaluation over threads, bounds, the outcomes of regions that cannot be fitted, error bars and fit quality.
#include "covariance.h"
#include "engine.h"
#include "fit_state.h"
#include "model.h"
#include "quality.h"
#include "region.h"
#include "sparse_dense.h"
#include "sweeps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Peak records with absolute centres, as spotcost unpacks P.
std::vector<double> peakTableOf(const int32_t sizes[3], int32_t fitDims, const std::vector<double>& p) {
    const int32_t stride = fitDims + 1;
    std::vector<double> table(std::max<size_t>(p.size() - 2, 1));
    for (size_t b = 0; b + 2 < p.size(); b += size_t(stride)) {
        table[b] = p[2 + b];
        for (int32_t d = 0; d < fitDims; ++d)
            table[b + 1 + size_t(d)] = std::floor(sizes[d] / 2.0) + p[2 + b + 1 + size_t(d)];
    }
    return table;
}

// spotcost's ERR (and GRAD, CURV when asked) of data on grid sizes at p.
double sweepAt(const std::vector<double>& data, const int32_t sizes[3], int32_t method,
               int32_t fitDims, const std::vector<double>& p, std::vector<double>* grad = nullptr,
               std::vector<double>* curv = nullptr) {
    const int32_t n = int32_t(p.size());
    const std::vector<double> table = peakTableOf(sizes, fitDims, p);
    const int32_t peaks = (n - 2) / (fitDims + 1);
    std::vector<double> values(size_t(derivativeScratchValues(peaks, n, fitDims + 1)));
    std::vector<int32_t> indices(size_t(std::max<int64_t>(derivativeScratchIndices(peaks), 1)));
    SweepOutput out{nullptr, nullptr, nullptr, nullptr, {values.data(), indices.data(), false}};
    if (grad) {
        grad->assign(size_t(n), 0.0);
        out.gradOut = grad->data();
    }
    if (curv) {
        curv->assign(size_t(n) * size_t(n), 0.0);
        out.curvOut = curv->data();
    }
    const SweepInput in{data.data(), sizes, table.data(), fitDims + 1, (n - 2) / (fitDims + 1),
                        p.data(),    n};
    return method == MSE ? sweepMse(in, out) : method == IDIV ? sweepIdiv(in, out) : sweepFidiv(in, out);
}

// The model on the grid, from spotcost's point formula.
std::vector<double> modelOf(const int32_t sizes[3], int32_t fitDims, const std::vector<double>& p) {
    const std::vector<double> table = peakTableOf(sizes, fitDims, p);
    std::vector<double> m;
    for (int32_t z = 0; z < sizes[2]; ++z)
        for (int32_t y = 0; y < sizes[1]; ++y)
            for (int32_t x = 0; x < sizes[0]; ++x)
                m.push_back(modelAt(table.data(), fitDims + 1, int32_t(p.size() - 2) / (fitDims + 1),
                                    p.data(), GridPoint{x, y, z}));
    return m;
}

std::vector<double> poissonData(const int32_t sizes[3], int32_t fitDims, const std::vector<double>& truth,
                                uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<double> data = modelOf(sizes, fitDims, truth);
    for (double& v : data) {
        std::poisson_distribution<int> counts(v);
        v = counts(random);
    }
    return data;
}

// Every output of fitRegions, owned.
struct Fits {
    int32_t numParams = 0, numFree = 0, numRegions = 0;
    std::vector<double> params, stderrs, cov, err, deviance, dof, pValue, residualVariance;
    std::vector<int32_t> iterations, evaluations, exitflag;
    bool ok = false;

    // Region k's outputs as raw bytes, for bit-for-bit comparisons.
    std::vector<unsigned char> bytesOf(int32_t k) const {
        std::vector<unsigned char> bytes;
        auto add = [&](const void* p, size_t size) {
            const unsigned char* c = static_cast<const unsigned char*>(p);
            bytes.insert(bytes.end(), c, c + size);
        };
        add(&params[size_t(k) * numParams], sizeof(double) * numParams);
        add(&stderrs[size_t(k) * numParams], sizeof(double) * numParams);
        add(&cov[size_t(k) * numFree * numFree], sizeof(double) * numFree * numFree);
        for (const std::vector<double>* v : {&err, &deviance, &dof, &pValue, &residualVariance})
            add(&(*v)[size_t(k)], sizeof(double));
        for (const std::vector<int32_t>* v : {&iterations, &evaluations, &exitflag})
            add(&(*v)[size_t(k)], sizeof(int32_t));
        return bytes;
    }
    std::vector<double> paramsOf(int32_t k) const {
        return std::vector<double>(params.begin() + k * numParams, params.begin() + (k + 1) * numParams);
    }
};

Fits fit(const FitProblem& problem, const FitOptions& options) {
    Fits f;
    f.numParams = problem.numParams;
    f.numRegions = problem.numRegions;
    for (int32_t i = 0; i < problem.numParams; ++i)
        f.numFree += !(options.fixed && options.fixed[i]);
    const size_t K = size_t(problem.numRegions);
    f.params.resize(K * f.numParams);
    f.stderrs.resize(K * f.numParams);
    f.cov.resize(K * f.numFree * f.numFree);
    for (std::vector<double>* v : {&f.err, &f.deviance, &f.dof, &f.pValue, &f.residualVariance})
        v->resize(K);
    for (std::vector<int32_t>* v : {&f.iterations, &f.evaluations, &f.exitflag})
        v->resize(K);
    const FitResults results{f.params.data(),   f.stderrs.data(),     f.cov.data(),
                             f.iterations.data(), f.evaluations.data(), f.exitflag.data(),
                             f.err.data(),      f.deviance.data(),    f.dof.data(),
                             f.pValue.data(),   f.residualVariance.data()};
    f.ok = fitRegions(problem, options, results);
    return f;
}

FitProblem problemOf(const std::vector<double>& data, const int32_t sizes[3], int32_t method,
                     int32_t fitDims, const std::vector<double>& start, int32_t numRegions = 1) {
    const int64_t stride = int64_t(sizes[0]) * sizes[1] * sizes[2];
    return FitProblem{data.data(), {sizes[0], sizes[1], sizes[2]}, stride, method, fitDims,
                      int32_t(start.size() / size_t(numRegions)), numRegions, start.data()};
}

// The fits of problem on 1, 2 and 3 threads, in that order.
std::vector<Fits> fitsOnThreads(const FitProblem& problem) {
    std::vector<Fits> byThreads;
    for (int32_t threads : {1, 2, 3}) {
        FitOptions options;
        options.threads = threads;
        byThreads.push_back(fit(problem, options));
    }
    return byThreads;
}

// K regions of 15 x 15 holding one spot each near the middle, and their starts.
struct Batch {
    int32_t sizes[3] = {15, 15, 1};
    std::vector<double> data, start, truth;
};
Batch spotRegions(int32_t K, uint64_t seed) {
    Batch b;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    for (int32_t k = 0; k < K; ++k) {
        const double cx = offset(random), cy = offset(random);
        const std::vector<double> truth{5, 2.42, 150, cx, cy};
        const std::vector<double> data = poissonData(b.sizes, 2, truth, seed * 1000 + uint64_t(k));
        b.data.insert(b.data.end(), data.begin(), data.end());
        b.truth.insert(b.truth.end(), truth.begin(), truth.end());
        const std::vector<double> start{6, 2 * 1.3 * 1.3, 120, cx + 0.4, cy - 0.3};
        b.start.insert(b.start.end(), start.begin(), start.end());
    }
    return b;
}

// inv(A) for a symmetric positive definite A by Gauss-Jordan elimination.
std::vector<double> plainInverse(std::vector<double> A, int32_t n) {
    std::vector<double> inv(size_t(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i)
        inv[size_t(i) * n + i] = 1.0;
    for (int32_t c = 0; c < n; ++c) {
        const double pivot = A[size_t(c) * n + c];
        for (int32_t j = 0; j < n; ++j) {
            A[size_t(j) * n + c] /= pivot;
            inv[size_t(j) * n + c] /= pivot;
        }
        for (int32_t r = 0; r < n; ++r) {
            if (r == c)
                continue;
            const double f = A[size_t(c) * n + r];
            for (int32_t j = 0; j < n; ++j) {
                A[size_t(j) * n + r] -= f * A[size_t(j) * n + c];
                inv[size_t(j) * n + r] -= f * inv[size_t(j) * n + c];
            }
        }
    }
    return inv;
}

// The decrease of ERR the Gauss-Newton step from p predicts: g' inv(H) g / 2 over `free`.
double predictedDecrease(const std::vector<double>& grad, const std::vector<double>& curv,
                         const std::vector<int32_t>& free) {
    const int32_t n = int32_t(grad.size()), m = int32_t(free.size());
    std::vector<double> H(size_t(m) * m);
    for (int32_t b = 0; b < m; ++b)
        for (int32_t a = 0; a < m; ++a)
            H[size_t(b) * m + a] = curv[size_t(free[size_t(b)]) * n + free[size_t(a)]];
    const std::vector<double> inv = plainInverse(H, m);
    double q = 0.0;
    for (int32_t b = 0; b < m; ++b)
        for (int32_t a = 0; a < m; ++a)
            q += grad[size_t(free[size_t(a)])] * inv[size_t(b) * m + a] * grad[size_t(free[size_t(b)])];
    return q / 2.0;
}

} // namespace

// The small-region path's ERR, GRAD and CURV against spotcost's sweeps on random regions.
TEST(FitEngineSmallPath, AgreesWithTheSweeps) {
    struct Case {
        int32_t sizes[3];
        int32_t fitDims;
        int32_t method;
        int32_t spots;
    };
    const Case cases[] = {{{15, 15, 1}, 2, IDIV, 1}, {{11, 9, 1}, 2, FIDIV, 2}, {{13, 12, 1}, 2, MSE, 3},
                          {{40, 1, 1}, 1, IDIV, 2},  {{9, 8, 7}, 3, FIDIV, 2},  {{7, 6, 5}, 3, MSE, 1},
                          {{8, 7, 1}, 0, IDIV, 0},   {{10, 10, 3}, 2, IDIV, 2}};
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "D " << c.fitDims << " method " << c.method << " spots " << c.spots);
        std::vector<double> truth{3 + 4 * unit(random), 1.5 + 3 * unit(random)};
        for (int32_t k = 0; k < c.spots; ++k) {
            truth.push_back(50 + 100 * unit(random));
            for (int32_t d = 0; d < c.fitDims; ++d)
                truth.push_back(4 * unit(random) - 2);
        }
        const std::vector<double> data = poissonData(c.sizes, c.fitDims, truth, 5);
        std::vector<double> p = truth;
        for (size_t i = 0; i < p.size(); ++i)
            p[i] += 0.3 * (unit(random) - 0.5) * (i == 1 ? 1.0 : 2.0);
        const int32_t n = int32_t(p.size());
        const RegionData region{data.data(), {c.sizes[0], c.sizes[1], c.sizes[2]},
                                int64_t(c.sizes[0]) * c.sizes[1] * c.sizes[2], c.method, c.fitDims, n};
        ASSERT_TRUE(smallPathFits(region.sizes, n));
        std::unique_ptr<ErrorPath> path(newSmallPath(region));
        std::vector<double> grad(static_cast<size_t>(n)), curv(size_t(n) * n), refGrad, refCurv;
        bool valid = false;
        const double err = path->trial(p.data(), valid);
        path->derivatives(p.data(), grad.data(), curv.data());
        const double refErr = sweepAt(data, c.sizes, c.method, c.fitDims, p, &refGrad, &refCurv);
        EXPECT_TRUE(valid);
        EXPECT_NEAR(err, refErr, 1e-11 * std::fabs(refErr));
        double gradScale = 0.0, curvScale = 0.0;
        for (double v : refGrad)
            gradScale = std::max(gradScale, std::fabs(v));
        for (double v : refCurv)
            curvScale = std::max(curvScale, std::fabs(v));
        for (int32_t i = 0; i < n; ++i)
            EXPECT_NEAR(grad[size_t(i)], refGrad[size_t(i)], 1e-10 * gradScale) << "GRAD " << i;
        for (int32_t i = 0; i < n * n; ++i)
            EXPECT_NEAR(curv[size_t(i)], refCurv[size_t(i)], 1e-10 * curvScale) << "CURV " << i;
    }
}

// Fits reach the optimum: the Gauss-Newton step at P predicts no further decrease, ERR at P
// is at most ERR at the truth, info.err is spotcost's ERR at P; on the small-region path
// and on the sweeps' path (a grid too large for the other).
TEST(FitEngine, ReachesTheOptimum) {
    struct Case {
        int32_t sizes[3];
        int32_t fitDims;
        int32_t method;
        std::vector<double> truth;
        std::vector<double> start;
    };
    const Case cases[] = {
        {{15, 15, 1}, 2, IDIV, {5, 2.42, 150, 0.3, -0.2}, {6, 3.38, 120, 0.7, -0.5}},
        {{15, 15, 1}, 2, FIDIV, {5, 2.42, 150, 0.3, -0.2}, {6, 3.38, 120, 0.7, -0.5}},
        {{12, 11, 9}, 3, IDIV, {4, 3, 300, 1.2, -0.5, 0.4, 200, -2, 2, -1}, {5, 4, 200, 1.7, -1, 0.9, 150, -1.5, 2.5, -0.5}},
        {{90, 80, 1}, 2, IDIV, {10, 8, 600, -14.3, -9.6, 450, 6.2, 15.7}, {8, 10.4, 420, -13.5, -10.5, 315, 7, 15}},
        {{60, 1, 1}, 1, MSE, {20, 6, 30, -12.3, 25, 3.6}, {20, 6, 30, -11.3, 25, 2.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.sizes[0] << "x" << c.sizes[1] << "x" << c.sizes[2]);
        std::vector<double> data = poissonData(c.sizes, c.fitDims, c.truth, 42);
        if (c.method == MSE) { // Gaussian noise of 1 around the model instead
            std::mt19937_64 random(3);
            std::normal_distribution<double> noise(0.0, 1.0);
            data = modelOf(c.sizes, c.fitDims, c.truth);
            for (double& v : data)
                v += noise(random);
        }
        const FitProblem problem = problemOf(data, c.sizes, c.method, c.fitDims, c.start);
        const Fits f = fit(problem, FitOptions());
        ASSERT_TRUE(f.ok);
        EXPECT_GT(f.exitflag[0], 0);
        const std::vector<double> P = f.paramsOf(0);
        std::vector<double> grad, curv;
        const double errAtP = sweepAt(data, c.sizes, c.method, c.fitDims, P, &grad, &curv);
        EXPECT_EQ(f.err[0], errAtP);
        EXPECT_LE(errAtP, sweepAt(data, c.sizes, c.method, c.fitDims, c.truth));
        std::vector<int32_t> all(P.size());
        for (size_t i = 0; i < P.size(); ++i)
            all[i] = int32_t(i);
        EXPECT_LE(predictedDecrease(grad, curv, all), 1e-7 * std::fabs(errAtP));
        // Centres within 4 error bars of the truth.
        for (size_t b = 2; b < P.size(); b += size_t(c.fitDims + 1))
            for (int32_t d = 1; d <= c.fitDims; ++d)
                EXPECT_LT(std::fabs(P[b + d] - c.truth[b + d]), 4 * f.stderrs[b + d]);
    }
}

// A batch: region k is bit for bit its fit alone (frame form, K = 1), for 1, 2 and 3 threads.
TEST(FitEngine, BatchesAndThreadsGiveTheSameDoubles) {
    const int32_t K = 7;
    Batch b = spotRegions(K, 9);
    b.data[3 * 225 + 100] = notANumber; // region 3 cannot be fitted
    const FitProblem problem = problemOf(b.data, b.sizes, IDIV, 2, b.start, K);
    const std::vector<Fits> byThreads = fitsOnThreads(problem);
    for (const Fits& f : byThreads)
        ASSERT_TRUE(f.ok);
    for (int32_t k = 0; k < K; ++k) {
        SCOPED_TRACE(testing::Message() << "region " << k);
        const std::vector<double> data(b.data.begin() + k * 225, b.data.begin() + (k + 1) * 225);
        const std::vector<double> start(b.start.begin() + k * 5, b.start.begin() + (k + 1) * 5);
        const Fits alone = fit(problemOf(data, b.sizes, IDIV, 2, start), FitOptions());
        EXPECT_EQ(byThreads[0].bytesOf(k), alone.bytesOf(0));
        EXPECT_EQ(byThreads[1].bytesOf(k), alone.bytesOf(0));
        EXPECT_EQ(byThreads[2].bytesOf(k), alone.bytesOf(0));
        EXPECT_EQ(alone.exitflag[0] < 0, k == 3);
    }
    EXPECT_EQ(byThreads[0].exitflag[3], exitDataNotFinite);
}

// A frame large enough to be evaluated over threads: ERR the same doubles as spotcost's one
// walk, the derivatives summed in bands the same doubles for 1, 2 and 3 threads and within
// rounding of spotcost's, and the fit bit for bit the same for every thread count. The
// frames are cut across their rows (2-D) or planes (3-D, also for peaks without a third
// coordinate), in block mode too, with spots on the cuts.
TEST(FitEngine, AFrameOverThreadsGivesTheSameDoubles) {
    struct Case {
        int32_t sizes[3];
        int32_t fitDims;
        int32_t method;
        int32_t spots;
    };
    const Case cases[] = {{{512, 520, 1}, 2, IDIV, 12},
                          {{520, 512, 1}, 2, MSE, 36},
                          {{64, 64, 64}, 3, FIDIV, 4},
                          {{256, 256, 8}, 2, IDIV, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.sizes[0] << "x" << c.sizes[1] << "x"
                                        << c.sizes[2] << " method " << c.method);
        std::mt19937_64 random(23);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int32_t stride = c.fitDims + 1;
        std::vector<double> truth{8, 3.2};
        for (int32_t k = 0; k < c.spots; ++k) {
            truth.push_back(200 + 300 * unit(random));
            for (int32_t d = 0; d < c.fitDims; ++d) {
                const double half = std::floor(c.sizes[d] / 2.0);
                // Every third spot sits on the middle cut; every fourth beside the one before.
                double centre = (unit(random) - 0.5) * (c.sizes[d] - 8);
                if (k % 3 == 0 && d == c.fitDims - 1 && c.fitDims == (c.sizes[2] > 1 ? 3 : 2))
                    centre = 0.3 * unit(random);
                if (k % 4 == 3)
                    centre = truth[truth.size() - size_t(stride)] + 1.5;
                truth.push_back(std::max(-half + 3, std::min(centre, half - 4)));
            }
        }
        // The data from spotcost's model with Poisson noise (Gaussian noise of 1 for "mse").
        const int64_t points = int64_t(c.sizes[0]) * c.sizes[1] * c.sizes[2];
        std::vector<double> data(size_t(points), 0.0);
        {
            const std::vector<double> table = peakTableOf(c.sizes, c.fitDims, truth);
            const SweepInput in{data.data(), c.sizes, table.data(), stride, c.spots, truth.data(),
                                int32_t(truth.size())};
            std::vector<double> model(static_cast<size_t>(points));
            sweepMse(in, SweepOutput{model.data(), nullptr, nullptr, nullptr, {nullptr, nullptr, false}});
            std::mt19937_64 noise(5);
            std::normal_distribution<double> gauss(0.0, 1.0);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = c.method == MSE ? model[i] + gauss(noise)
                                          : double(std::poisson_distribution<int>(model[i])(noise));
        }
        std::vector<double> start = truth;
        for (size_t i = 1; i < start.size(); ++i)
            start[i] += (i - 2) % size_t(stride) == 0 || i == 1 ? -0.2 * start[i] : 0.3;
        const int32_t n = int32_t(start.size());
        std::vector<double> refGrad, refCurv;
        const double refErr = sweepAt(data, c.sizes, c.method, c.fitDims, start, &refGrad, &refCurv);
        double gradScale = 0.0, curvScale = 0.0;
        for (double v : refGrad)
            gradScale = std::max(gradScale, std::fabs(v));
        for (double v : refCurv)
            curvScale = std::max(curvScale, std::fabs(v));
        std::vector<std::vector<double>> grads, curvs;
        for (int32_t threads : {1, 2, 3}) {
            RegionData region{data.data(), {c.sizes[0], c.sizes[1], c.sizes[2]}, points,
                              c.method, c.fitDims, n};
            region.threads = threads;
            std::unique_ptr<ErrorPath> path(newFramePath(region));
            bool valid = false;
            EXPECT_EQ(path->trial(start.data(), valid), refErr) << threads << " threads";
            EXPECT_TRUE(valid);
            std::vector<double> grad(static_cast<size_t>(n)), curv(size_t(n) * n);
            if (usesBlockCurvature(region)) {
                FrameCurvature blocks;
                path->sparseDerivatives(start.data(), grad.data(), blocks);
                curv = denseFromSparse(blocks.view, n, (n - 2) / stride, stride);
            } else {
                path->derivatives(start.data(), grad.data(), curv.data());
            }
            for (int32_t i = 0; i < n; ++i)
                ASSERT_NEAR(grad[size_t(i)], refGrad[size_t(i)], 1e-11 * gradScale) << "GRAD " << i;
            for (int32_t i = 0; i < n * n; ++i)
                ASSERT_NEAR(curv[size_t(i)], refCurv[size_t(i)], 1e-11 * curvScale) << "CURV " << i;
            grads.push_back(grad);
            curvs.push_back(curv);
        }
        EXPECT_EQ(grads[1], grads[0]);
        EXPECT_EQ(grads[2], grads[0]);
        EXPECT_EQ(curvs[1], curvs[0]);
        EXPECT_EQ(curvs[2], curvs[0]);

        const FitProblem problem = problemOf(data, c.sizes, c.method, c.fitDims, start);
        const std::vector<Fits> byThreads = fitsOnThreads(problem);
        for (const Fits& f : byThreads)
            ASSERT_TRUE(f.ok);
        EXPECT_GT(byThreads[0].exitflag[0], 0);
        EXPECT_EQ(byThreads[0].err[0],
                  sweepAt(data, c.sizes, c.method, c.fitDims, byThreads[0].paramsOf(0)));
        EXPECT_LE(byThreads[0].err[0], sweepAt(data, c.sizes, c.method, c.fitDims, truth));
        EXPECT_EQ(byThreads[1].bytesOf(0), byThreads[0].bytesOf(0));
        EXPECT_EQ(byThreads[2].bytesOf(0), byThreads[0].bytesOf(0));
    }
}

// A point where the model is not positive makes a trial invalid on every thread count, with
// the same ERR as spotcost's walk.
TEST(FitEngine, AFrameOverThreadsJudgesTheModel) {
    const int32_t sizes[3] = {400, 400, 1};
    const std::vector<double> truth{5, 2.4, 300, 10.2, -40.7};
    const std::vector<double> data = poissonData(sizes, 2, truth, 8);
    const std::vector<double> below{5, 2.4, -300, 10.2, -40.7};
    for (int32_t threads : {1, 2}) {
        RegionData region{data.data(), {400, 400, 1}, 160000, IDIV, 2, 5};
        region.threads = threads;
        std::unique_ptr<ErrorPath> path(newFramePath(region));
        bool valid = true;
        const double err = path->trial(below.data(), valid);
        EXPECT_FALSE(valid) << threads << " threads";
        const double ref = sweepAt(data, sizes, IDIV, 2, below);
        EXPECT_TRUE(std::isnan(err) ? std::isnan(ref) : err == ref);
        EXPECT_EQ(path->trial(truth.data(), valid), sweepAt(data, sizes, IDIV, 2, truth));
        EXPECT_TRUE(valid);
    }
}

// A frame's trial may sum the derivatives at its point in the same walk: whatever the order
// of trials and derivative calls, each call gives the derivatives at its own point and each
// trial spotcost's ERR there (dense and block curvature).
TEST(FitEngine, AFrameGivesEachPointItsOwnDerivatives) {
    for (int32_t spots : {3, 36}) {
        SCOPED_TRACE(testing::Message() << spots << " spots");
        const int32_t sizes[3] = {300, 300, 1};
        std::mt19937_64 random(spots);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> truth{6, 3.1};
        for (int32_t k = 0; k < spots; ++k)
            truth.insert(truth.end(), {300 + 500 * unit(random), 280 * unit(random) - 140,
                                       280 * unit(random) - 140});
        const std::vector<double> data = poissonData(sizes, 2, truth, 3);
        const int32_t n = int32_t(truth.size());
        std::vector<std::vector<double>> points;
        for (int32_t i = 0; i < 4; ++i) {
            std::vector<double> q = truth;
            for (size_t j = 2; j < q.size(); ++j)
                q[j] += (j % 3 == 2 ? 20.0 : 0.2) * (unit(random) - 0.5);
            points.push_back(q);
        }
        const RegionData region{data.data(), {300, 300, 1}, 90000, IDIV, 2, n};
        ASSERT_EQ(usesBlockCurvature(region), spots > 30);
        std::unique_ptr<ErrorPath> path(newFramePath(region));
        const auto check = [&](const std::vector<double>& q) {
            std::vector<double> grad(static_cast<size_t>(n)), curv(size_t(n) * n), refGrad, refCurv;
            sweepAt(data, sizes, IDIV, 2, q, &refGrad, &refCurv);
            if (usesBlockCurvature(region)) {
                FrameCurvature blocks;
                path->sparseDerivatives(q.data(), grad.data(), blocks);
                curv = denseFromSparse(blocks.view, n, (n - 2) / 3, 3);
            } else {
                path->derivatives(q.data(), grad.data(), curv.data());
            }
            EXPECT_EQ(grad, refGrad);
            double scale = 0.0;
            for (double v : refCurv)
                scale = std::max(scale, std::fabs(v));
            for (size_t e = 0; e < curv.size(); ++e)
                ASSERT_NEAR(curv[e], refCurv[e], 1e-15 * scale) << "CURV " << e;
        };
        const auto trial = [&](const std::vector<double>& q) {
            bool valid = false;
            EXPECT_EQ(path->trial(q.data(), valid), sweepAt(data, sizes, IDIV, 2, q));
            EXPECT_TRUE(valid);
        };
        trial(points[0]);
        check(points[0]); // accepted
        trial(points[1]); // rejected
        trial(points[2]);
        check(points[2]);
        check(points[1]); // not the last trial's point
        trial(points[3]);
        check(points[3]);
        check(points[3]); // asked twice
    }
}

// A frame of 36 spots in block mode (spots 0 and 1 0.5 px apart), its data and a start
// 0.4 px and 20 % off in every spot.
struct PairFrame {
    int32_t sizes[3] = {320, 300, 1};
    std::vector<double> truth, start, data;
};
PairFrame pairFrame(uint64_t seed) {
    PairFrame f;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    f.truth = {8, 3.4, 900, 20.3, -30.2, 1100, 20.7, -29.9};
    for (int32_t k = 2; k < 36; ++k)
        f.truth.insert(f.truth.end(), {300 + 1500 * unit(random), 300 * unit(random) - 150,
                                       280 * unit(random) - 140});
    f.data = poissonData(f.sizes, 2, f.truth, seed + 1);
    f.start = f.truth;
    for (size_t j = 2; j < f.start.size(); ++j)
        f.start[j] += (j - 2) % 3 == 0 ? (unit(random) < 0.5 ? -0.2 : 0.2) * f.truth[j]
                                       : (unit(random) < 0.5 ? -0.4 : 0.4);
    return f;
}

// A window refit of two spots is the frame's fit with every other parameter held: the same
// optimum, within bounds given in the frame's coordinates; the rest of P untouched.
TEST(FitEngine, AWindowRefitIsTheHeldFrameFit) {
    const PairFrame f = pairFrame(31);
    const int32_t n = 110;
    ASSERT_EQ(f.start.size(), size_t(n));
    const RegionData region{f.data.data(), {320, 300, 1}, 96000, IDIV, 2, n};
    ASSERT_TRUE(usesBlockCurvature(region));
    uint8_t fixed[n];
    double lower[n];
    for (int32_t i = 0; i < n; ++i) {
        fixed[i] = i < 2 || i >= 8; // spots 0 and 1 free
        lower[i] = -inf;
    }
    for (bool bounded : {false, true}) {
        SCOPED_TRACE(bounded ? "y of both spots held above -29.5" : "no bounds");
        lower[4] = lower[7] = bounded ? -29.5 : -inf;
        FitOptions options;
        options.fixed = fixed;
        options.lower = lower;
        const Fits held = fit(problemOf(f.data, f.sizes, IDIV, 2, f.start), options);
        ASSERT_TRUE(held.ok);
        ASSERT_GT(held.exitflag[0], 0);
        RegionSettings settings{100, 1e-9, 1e-8, nullptr, lower, nullptr, nullptr, nullptr};
        std::vector<double> q = f.start;
        ASSERT_TRUE(refitWindow(region, settings, {0, 1}, q.data(), false));
        for (int32_t i = 0; i < n; ++i) {
            if (i >= 2 && i < 8)
                EXPECT_NEAR(q[size_t(i)], held.params[size_t(i)], 0.05 * held.stderrs[size_t(i)]) << i;
            else
                EXPECT_EQ(q[size_t(i)], f.start[size_t(i)]) << i;
        }
        if (bounded) {
            EXPECT_EQ(q[4], -29.5);
            EXPECT_EQ(q[7], -29.5);
        }
    }
    // A window as large as the frame is not taken.
    std::vector<int32_t> all(36);
    for (int32_t k = 0; k < 36; ++k)
        all[size_t(k)] = k;
    std::vector<double> q = f.start;
    const RegionSettings settings{100, 1e-9, 1e-8, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_FALSE(refitWindow(region, settings, all, q.data(), false));
    EXPECT_EQ(q, f.start);
}

// Two spots half a pixel apart: the frame settles in a few steps and the pair's flat valley
// is then crawled on a window, not by steps of the whole frame.
TEST(FitEngine, APairInAFlatValleyIsRefinedOnItsWindow) {
    const PairFrame f = pairFrame(31);
    const Fits fitted = fit(problemOf(f.data, f.sizes, IDIV, 2, f.start), FitOptions());
    ASSERT_TRUE(fitted.ok);
    EXPECT_GT(fitted.exitflag[0], 0);
    EXPECT_LE(fitted.iterations[0], 10); // 12 when the whole frame crawls
    const std::vector<double> P = fitted.paramsOf(0);
    std::vector<double> grad, curv;
    const double errAtP = sweepAt(f.data, f.sizes, IDIV, 2, P, &grad, &curv);
    EXPECT_EQ(fitted.err[0], errAtP);
    EXPECT_LE(errAtP, sweepAt(f.data, f.sizes, IDIV, 2, f.truth));
    std::vector<int32_t> all(P.size());
    for (size_t i = 0; i < P.size(); ++i)
        all[i] = int32_t(i);
    EXPECT_LE(predictedDecrease(grad, curv, all), 1e-8 * std::fabs(errAtP));
}

// A window refit keeps the spots within the frame's bounds, bit for bit: near the frame's
// middle the window's shift is larger than the centres and rounds their bounds.
TEST(FitEngine, AWindowRefitKeepsTheFramesBounds) {
    PairFrame f = pairFrame(31);
    // Spots 0 and 1 near the frame's middle.
    f.truth[3] = 0.3, f.truth[4] = -0.2, f.truth[6] = 0.7, f.truth[7] = 0.1;
    f.data = poissonData(f.sizes, 2, f.truth, 32);
    f.start = f.truth;
    f.start[3] += 0.4, f.start[4] += 0.4, f.start[6] -= 0.4, f.start[7] += 0.4;
    const int32_t n = 110;
    const RegionData region{f.data.data(), {320, 300, 1}, 96000, IDIV, 2, n};
    int32_t tried = 0;
    for (double bound : {0.3, 0.7, 0.1, 0.9, 0.33, 0.77, 0.123456789, 0.6543, 0.11, 0.13, 0.17, 0.19}) {
        double lower[n];
        for (int32_t i = 0; i < n; ++i)
            lower[i] = -inf;
        lower[4] = lower[7] = bound; // y of both spots held above their truth
        RegionSettings settings{100, 1e-9, 1e-8, nullptr, lower, nullptr, nullptr, nullptr};
        std::vector<double> q = f.start;
        if (!refitWindow(region, settings, {0, 1}, q.data(), false))
            continue;
        ++tried;
        for (int32_t i : {4, 7}) {
            EXPECT_GE(q[size_t(i)], lower[i]) << "bound " << bound << " entry " << i;
        }
    }
    // A fixed centre of a refitted spot comes back as it was, bit for bit.
    for (double x : {0.3, 0.1, 0.11, 0.19, 0.7, 0.123456789, 0.33, 0.77}) {
        uint8_t fixed[n] = {};
        fixed[3] = 1;
        RegionSettings settings{100, 1e-9, 1e-8, fixed, nullptr, nullptr, nullptr, nullptr};
        std::vector<double> q = f.start;
        q[3] = x;
        ASSERT_TRUE(refitWindow(region, settings, {0, 1}, q.data(), false));
        EXPECT_EQ(q[3], x) << "fixed x " << x;
    }
    EXPECT_EQ(tried, 12);
}

// A frame's fit returns its fixed parameters as given and keeps the others within bounds,
// refinement on windows included.
TEST(FitEngine, AFrameFitKeepsFixedAndBoundedParameters) {
    for (double x : {0.3, 0.1, 0.11, 0.19, 0.13, 0.17}) {
        const uint64_t seed = 31;
        PairFrame f = pairFrame(seed);
        f.truth[3] = 0.3, f.truth[4] = -0.2, f.truth[6] = 0.7, f.truth[7] = 0.1;
        f.data = poissonData(f.sizes, 2, f.truth, seed + 7);
        std::vector<double> start = f.truth;
        for (size_t j = 2; j < start.size(); ++j)
            start[j] += (j - 2) % 3 == 0 ? 0.2 * start[j] : 0.4;
        start[3] = x;
        const int32_t n = 110;
        uint8_t fixed[n] = {};
        fixed[3] = 1;
        double lower[n];
        for (int32_t i = 0; i < n; ++i)
            lower[i] = -inf;
        lower[7] = 0.19;
        FitOptions options;
        options.fixed = fixed;
        options.lower = lower;
        const Fits fitted = fit(problemOf(f.data, f.sizes, IDIV, 2, start), options);
        ASSERT_TRUE(fitted.ok);
        EXPECT_EQ(fitted.params[3], start[3]) << x;
        EXPECT_GE(fitted.params[7], lower[7]) << x;
    }
}

// Regions that cannot be fitted: their code, from regionFault and as the exitflag.
TEST(FitEngine, RegionFaults) {
    struct Case {
        const char* what;
        int32_t method;
        double dataValue; // written at one point of a region of ones
        std::vector<double> start;
        int32_t expected;
    };
    const Case cases[] = {
        {"fine", IDIV, 1, {1, 2, 3, 0, 0}, 0},
        {"NaN data", IDIV, notANumber, {1, 2, 3, 0, 0}, exitDataNotFinite},
        {"Inf data", MSE, inf, {1, 2, 3, 0, 0}, exitDataNotFinite},
        {"negative data, idiv", IDIV, -1, {1, 2, 3, 0, 0}, exitDataNegative},
        {"negative data, fidiv", FIDIV, -1, {1, 2, 3, 0, 0}, exitDataNegative},
        {"negative data, mse", MSE, -1, {1, 2, 3, 0, 0}, 0},
        {"model <= 0 at the start", IDIV, 1, {-1, 1, 0.5, 0, 0}, exitStartInvalid},
        {"model <= 0 at the start, mse", MSE, 1, {-1, 1, 0.5, 0, 0}, 0},
        {"ERR not finite at the start", MSE, 1, {1e200, 1, 0.5, 0, 0}, exitStartInvalid},
    };
    const int32_t sizes[3] = {5, 5, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> data(25, 1.0);
        data[12] = c.dataValue;
        const FitProblem problem = problemOf(data, sizes, c.method, 2, c.start);
        EXPECT_EQ(regionFault(problem, FitOptions(), 0), c.expected);
        const Fits f = fit(problem, FitOptions());
        if (c.expected != 0) {
            EXPECT_EQ(f.exitflag[0], c.expected);
            EXPECT_EQ(f.paramsOf(0), c.start);
            EXPECT_TRUE(std::isnan(f.err[0]));
        } else {
            EXPECT_GE(f.exitflag[0], -1);
        }
    }
}

// A spot centre more than 2 * sqrt(width) outside the grid gets exitflag -2, at the edge of
// that reach not; a spot held entirely by the caller does not count.
TEST(FitEngine, SpotOffTheData) {
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> data = poissonData(sizes, 2, {5, 2.42, 150, 0, 0}, 4);
    const double reach = 2 * std::sqrt(4.0);
    const double lastOffset = 14 - 7; // the last grid index, from the centre index 7
    struct Case {
        double x, y;
        bool held;
        int32_t expected;
    };
    const Case cases[] = {{lastOffset + reach * 0.999, 0, false, exitFunctionTolerance},
                          {lastOffset + reach * 1.001, 0, false, exitSpotOffData},
                          {0, -7 - reach * 1.001, false, exitSpotOffData},
                          {0, -7 - reach * 0.999, false, exitFunctionTolerance},
                          {lastOffset + reach * 2, 0, true, exitFunctionTolerance}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        // A second spot, far from the first, at the given place; nothing moves (MaxIterations 0,
        // so a start with nothing left to gain reads as converged).
        const std::vector<double> start{5, 4, 150, 0, 0, 1, c.x, c.y};
        const uint8_t fixedAll[8] = {1, 1, 1, 1, 1, 0, 0, 0};
        const uint8_t fixedSpot[8] = {0, 0, 0, 0, 0, 1, 1, 1};
        FitOptions options;
        options.maxIterations = 0;
        options.functionTolerance = inf;
        options.fixed = c.held ? fixedSpot : fixedAll;
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, start), options);
        EXPECT_EQ(f.exitflag[0], c.expected);
    }
    // A spot started where the data hold none, near the edge, is driven off it.
    const std::vector<double> flat = poissonData(sizes, 2, {5, 2.42, 0, 0, 0}, 6);
    const uint8_t knownWidth[5] = {0, 1, 0, 0, 0};
    FitOptions options;
    options.fixed = knownWidth;
    const Fits f = fit(problemOf(flat, sizes, IDIV, 2, {5, 2.42, 30, 8.5, 0}), options);
    EXPECT_EQ(f.exitflag[0], exitSpotOffData) << "at " << f.params[3] << ", " << f.params[4] << " width " << f.params[1];
}

// Bounds: P stays in the box; a parameter held at its bound reads as if fixed there.
TEST(FitEngine, BoundsHoldAndReadAsFixed) {
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> truth{5, 2.42, 150, 0.3, -0.2};
    const std::vector<double> data = poissonData(sizes, 2, truth, 8);
    const std::vector<double> start{6, 3.38, 120, 0.7, -0.5};
    const double lower[5] = {-inf, 0.5, 0, -inf, -inf};
    const double upper[5] = {inf, inf, 100, 0.1, inf}; // amplitude and x held below the truth
    FitOptions options;
    options.lower = lower;
    options.upper = upper;
    const Fits bounded = fit(problemOf(data, sizes, IDIV, 2, start), options);
    ASSERT_TRUE(bounded.ok);
    EXPECT_GT(bounded.exitflag[0], 0);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_GE(bounded.params[size_t(i)], lower[i]);
        EXPECT_LE(bounded.params[size_t(i)], upper[i]);
    }
    EXPECT_EQ(bounded.params[2], 100.0);
    EXPECT_EQ(bounded.params[3], 0.1);
    EXPECT_EQ(bounded.stderrs[2], 0.0);
    EXPECT_EQ(bounded.stderrs[3], 0.0);
    EXPECT_EQ(bounded.dof[0], 225 - 3);
    for (int32_t j = 0; j < 5; ++j) {
        EXPECT_EQ(bounded.cov[size_t(2 * 5 + j)], 0.0);
        EXPECT_EQ(bounded.cov[size_t(j * 5 + 3)], 0.0);
    }
    // The same as fixing those two at their bounds.
    std::vector<double> atBound = start;
    atBound[2] = 100;
    atBound[3] = 0.1;
    const uint8_t fixed[5] = {0, 0, 1, 1, 0};
    FitOptions fixedOptions;
    fixedOptions.fixed = fixed;
    const Fits held = fit(problemOf(data, sizes, IDIV, 2, atBound), fixedOptions);
    for (int32_t i : {0, 1, 4}) {
        EXPECT_NEAR(bounded.params[size_t(i)], held.params[size_t(i)], 1e-6 * held.stderrs[size_t(i)]);
        EXPECT_NEAR(bounded.stderrs[size_t(i)], held.stderrs[size_t(i)], 1e-6 * held.stderrs[size_t(i)]);
    }
    EXPECT_NEAR(bounded.err[0], held.err[0], 1e-9 * held.err[0]);
}

// Error bars: inv(CURV) over the free parameters for Poisson fits, s2 * inv(CURV / 2) for
// "mse"; Inf and NaN for what the data do not determine.
TEST(FitEngine, CovarianceIsTheInverseCurvature) {
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> truth{10, 3.4, 200, 0.4, -0.3};
    const std::vector<double> data = poissonData(sizes, 2, truth, 11);
    const uint8_t fixed[5] = {1, 0, 0, 0, 0};
    for (int32_t method : {IDIV, MSE}) {
        SCOPED_TRACE(method);
        FitOptions options;
        options.fixed = fixed;
        const Fits f = fit(problemOf(data, sizes, method, 2, {9.5, 3, 150, 1, -1}), options);
        EXPECT_GT(f.exitflag[0], 0);
        std::vector<double> grad, curv;
        const double err = sweepAt(data, sizes, method, 2, f.paramsOf(0), &grad, &curv);
        std::vector<double> H(16);
        for (int32_t b = 0; b < 4; ++b)
            for (int32_t a = 0; a < 4; ++a)
                H[size_t(b * 4 + a)] = curv[size_t((b + 1) * 5 + a + 1)];
        std::vector<double> expected = plainInverse(H, 4);
        if (method == MSE) {
            // The sandwich inv(J'J) (sum v J J') inv(J'J), J by central differences
            // of the model over the four free parameters, inv(J'J) = 2 inv(CURV), v the
            // noise variance a + b m fitted to the squared residuals.
            const std::vector<double> P = f.paramsOf(0);
            const std::vector<double> model = modelOf(sizes, 2, P);
            std::vector<std::vector<double>> J(4);
            for (int32_t a = 0; a < 4; ++a) {
                std::vector<double> up = P, down = P;
                const double h = 1e-6 * std::max(1.0, std::fabs(P[size_t(a + 1)]));
                up[size_t(a + 1)] += h;
                down[size_t(a + 1)] -= h;
                const std::vector<double> mu = modelOf(sizes, 2, up), md = modelOf(sizes, 2, down);
                for (size_t i = 0; i < mu.size(); ++i)
                    J[size_t(a)].push_back((mu[i] - md[i]) / (2 * h));
            }
            // The noise variance as a + b m, least squares on the squared residuals, each
            // over 1 - its leverage J' inv(J'J) J.
            std::vector<double> bread(16);
            for (size_t i = 0; i < 16; ++i)
                bread[i] = 2 * expected[i];
            double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
            for (size_t i = 0; i < model.size(); ++i) {
                double leverage = 0;
                for (int32_t b = 0; b < 4; ++b)
                    for (int32_t a = 0; a < 4; ++a)
                        leverage += J[size_t(a)][i] * bread[size_t(b * 4 + a)] * J[size_t(b)][i];
                const double r2 = (data[i] - model[i]) * (data[i] - model[i]) / (1 - leverage);
                s0 += 1, s1 += model[i], s2 += model[i] * model[i], t0 += r2, t1 += model[i] * r2;
            }
            const double rise = (s0 * t1 - s1 * t0) / (s0 * s2 - s1 * s1);
            const double base = (s2 * t0 - s1 * t1) / (s0 * s2 - s1 * s1);
            ASSERT_GT(rise, 0.0); // Poisson data: the variance grows with the model
            ASSERT_GT(base, 0.0);
            std::vector<double> meat(16, 0.0);
            for (size_t i = 0; i < model.size(); ++i)
                for (int32_t b = 0; b < 4; ++b)
                    for (int32_t a = 0; a < 4; ++a)
                        meat[size_t(b * 4 + a)] += (base + rise * model[i]) * J[size_t(a)][i] * J[size_t(b)][i];
            std::vector<double> sandwich(16, 0.0);
            for (int32_t b = 0; b < 4; ++b)
                for (int32_t a = 0; a < 4; ++a)
                    for (int32_t c = 0; c < 4; ++c)
                        for (int32_t d = 0; d < 4; ++d)
                            sandwich[size_t(b * 4 + a)] += bread[size_t(c * 4 + a)] * meat[size_t(d * 4 + c)] * bread[size_t(b * 4 + d)];
            for (size_t i = 0; i < 16; ++i)
                expected[i] = sandwich[i];
        }
        double scale = 0.0;
        for (double& v : expected)
            scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < 16; ++i)
            EXPECT_NEAR(f.cov[i], expected[i], (method == MSE ? 1e-6 : 1e-9) * scale) << i;
        EXPECT_EQ(f.stderrs[0], 0.0);
        for (int32_t i = 1; i < 5; ++i)
            EXPECT_NEAR(f.stderrs[size_t(i)], std::sqrt(expected[size_t((i - 1) * 5)]), (method == MSE ? 1e-6 : 1e-9) * f.stderrs[size_t(i)]);
        if (method == MSE) {
            EXPECT_NEAR(f.residualVariance[0], err / (225 - 4), 1e-12 * err);
            EXPECT_TRUE(std::isnan(f.deviance[0]) && std::isnan(f.pValue[0]));
        }
    }
    // A second spot held at amplitude 0: its centre is undetermined.
    {
        const uint8_t fixedAmp[8] = {0, 0, 0, 0, 0, 1, 0, 0};
        FitOptions options;
        options.fixed = fixedAmp;
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, {10, 3.4, 200, 0.4, -0.3, 0, 3, 3}), options);
        EXPECT_GT(f.exitflag[0], 0);
        EXPECT_EQ(f.stderrs[6], inf);
        EXPECT_EQ(f.stderrs[7], inf);
        for (int32_t i = 0; i < 5; ++i)
            EXPECT_TRUE(std::isfinite(f.stderrs[size_t(i)]) && f.stderrs[size_t(i)] > 0);
        EXPECT_EQ(f.cov[5 * 7 + 5], inf);      // cov over the 7 free: entry (5, 5)
        EXPECT_TRUE(std::isnan(f.cov[5 * 7 + 0]));
        EXPECT_EQ(f.params[6], 3.0);
    }
    // Two spots at one place: amplitudes and centres trade off exactly.
    {
        FitOptions options;
        options.maxIterations = 0;
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, {10, 3.4, 100, 0.4, -0.3, 100, 0.4, -0.3}), options);
        for (int32_t i = 2; i < 8; ++i)
            EXPECT_EQ(f.stderrs[size_t(i)], inf) << i;
        EXPECT_TRUE(std::isfinite(f.stderrs[0]) && std::isfinite(f.stderrs[1]));
    }
}

// Starts the engine must survive: no free parameter with any curvature, and a start whose
// GRAD and CURV are not finite (a width of 1e-300).
TEST(FitEngine, DegenerateStarts) {
    const int32_t sizes[3] = {9, 9, 1};
    const std::vector<double> data = poissonData(sizes, 2, {5, 2, 50, 0, 0}, 2);
    {
        // Every amplitude held at 0: the width has no curvature.
        const uint8_t fixed[5] = {1, 0, 1, 0, 0};
        FitOptions options;
        options.fixed = fixed;
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, {5, 2, 0, 0, 0}), options);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.exitflag[0], exitFunctionTolerance);
        EXPECT_EQ(f.stderrs[1], inf);
        EXPECT_EQ(f.stderrs[3], inf);
    }
    {
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, {5, 1e-300, 50, 0, 0}), FitOptions());
        ASSERT_TRUE(f.ok);
        EXPECT_NE(f.exitflag[0], exitStepTolerance);
        for (double v : f.paramsOf(0))
            EXPECT_TRUE(std::isfinite(v));
    }
}

// A fit is called converged only at a point spotcost itself finds valid: ERR finite and,
// under the Poisson measures, the model > 0 at every point (checked point by point with
// spotcost's formula). Low counts with zeros and starts of three spots from anywhere push
// the model towards 0 where a count is 0; the first case was reported converged with ERR NaN.
TEST(FitEngine, ConvergedOnlyWhereSpotcostFindsTheModelValid) {
    const int32_t sizes[3] = {3, 10, 1};
    const double counts[30] = {7, 3, 4, 1, 7, 3, 3, 3, 5, 12, 2, 1, 5, 5, 4,
                               8, 5, 5, 4, 12, 5, 9, 8, 4, 7, 9, 7, 6, 2, 0};
    std::vector<double> data(30);
    for (size_t i = 0; i < 30; ++i)
        data[i] = 0.1 * counts[i];
    std::vector<std::vector<double>> starts = {
        {0.23692279304303815, 13.80370805884324, 0.38870693434380987, -0.036059986217056972,
         -1.4947976878814118, 1.4407876374896955, -0.011206480689569753, 2.5234925740324234,
         1.9029467343004596, -0.44163766611488942, -3.8565284197243921}};
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (starts.size() < 400) {
        std::vector<double> p{0.05 + 0.5 * unit(random), 0.5 + 15 * unit(random)};
        for (int32_t k = 0; k < 3; ++k)
            p.insert(p.end(), {0.05 + 2 * unit(random), 2 * unit(random) - 1, 10 * unit(random) - 5});
        starts.push_back(p);
    }
    int32_t converged = 0;
    for (int32_t method : {FIDIV, IDIV}) {
        for (size_t s = 0; s < starts.size(); ++s) {
            const Fits f = fit(problemOf(data, sizes, method, 2, starts[s]), FitOptions());
            ASSERT_TRUE(f.ok);
            if (f.exitflag[0] <= 0)
                continue;
            ++converged;
            SCOPED_TRACE(testing::Message() << "method " << method << " start " << s);
            EXPECT_TRUE(std::isfinite(f.err[0]));
            const std::vector<double> m = modelOf(sizes, 2, f.paramsOf(0));
            EXPECT_GT(*std::min_element(m.begin(), m.end()), 0.0);
        }
        const Fits first = fit(problemOf(data, sizes, method, 2, starts[0]), FitOptions());
        EXPECT_FALSE(first.exitflag[0] > 0 && std::isnan(first.err[0]));
    }
    EXPECT_GT(converged, 50); // the check is not vacuous
}

// The optimum by plain Gauss-Newton steps on spotcost's sweeps from p (near it), and the
// standard errors there (inv(CURV), or 2 s2 inv(CURV) with s2 = ERR / dof for "mse").
void plainOptimum(const std::vector<double>& data, const int32_t sizes[3], int32_t method,
                  std::vector<double>& p, std::vector<double>& se) {
    const int32_t n = int32_t(p.size());
    std::vector<double> grad, curv;
    for (int32_t it = 0; it < 30; ++it) {
        sweepAt(data, sizes, method, 2, p, &grad, &curv);
        const std::vector<double> inv = plainInverse(curv, n);
        for (int32_t a = 0; a < n; ++a) {
            double step = 0.0;
            for (int32_t b = 0; b < n; ++b)
                step -= inv[size_t(b) * n + a] * grad[size_t(b)];
            p[size_t(a)] += step;
        }
    }
    const double err = sweepAt(data, sizes, method, 2, p, &grad, &curv);
    const std::vector<double> inv = plainInverse(curv, n);
    const double dof = double(sizes[0]) * sizes[1] * sizes[2] - n;
    se.resize(size_t(n));
    for (int32_t a = 0; a < n; ++a)
        se[size_t(a)] = std::sqrt((method == MSE ? 2.0 * err / dof : 1.0) * inv[size_t(a) * n + a]);
}

// The convergence tests do not depend on the data's scale: regions at a background of 10
// and of 1e6 photons (amplitude 100 and 1e7), started 2 standard errors off in one
// parameter, end within 0.01 standard errors of the optimum in every measure. (Tests
// relative to ERR, which holds sum v log v for "fidiv", or to norm(P), which the amplitude
// dominates, stopped at the start or 2 standard errors off.)
TEST(FitEngine, ConvergesAtAnyScale) {
    const int32_t sizes[3] = {15, 15, 1};
    for (const double scale : {1.0, 1e5}) {
        for (int32_t method : {FIDIV, IDIV, MSE}) {
            for (uint64_t seed = 1; seed <= 10; ++seed) {
                SCOPED_TRACE(testing::Message() << "scale " << scale << " method " << method << " seed " << seed);
                std::mt19937_64 random(seed);
                std::uniform_real_distribution<double> unit(-0.5, 0.5);
                const std::vector<double> truth{10 * scale, 3.38, 100 * scale, unit(random), unit(random)};
                const std::vector<double> data = poissonData(sizes, 2, truth, 100 + seed);
                std::vector<double> optimum = truth, se;
                plainOptimum(data, sizes, method, optimum, se);
                std::vector<double> start = optimum; // one parameter off, by turns
                start[seed % 5] += (seed % 2 == 0 ? 2.0 : -2.0) * se[seed % 5];
                const Fits f = fit(problemOf(data, sizes, method, 2, start), FitOptions());
                ASSERT_TRUE(f.ok);
                EXPECT_GT(f.exitflag[0], 0);
                for (size_t i = 0; i < start.size(); ++i)
                    EXPECT_LE(std::fabs(f.params[i] - optimum[i]), 0.01 * se[i]) << "parameter " << i;
            }
        }
    }
}

// An amplitude of 1e300 at the start is not a converged fit: a step of the same size is
// tiny against norm(P) but not against its standard error.
TEST(FitEngine, AnAbsurdAmplitudeIsNotConverged) {
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> data = poissonData(sizes, 2, {10, 3.38, 100, 0.2, -0.3}, 7);
    for (int32_t method : {IDIV, FIDIV}) {
        const Fits f = fit(problemOf(data, sizes, method, 2, {9, 3.38, 1e300, 0, 0}), FitOptions());
        ASSERT_TRUE(f.ok);
        EXPECT_FALSE(f.exitflag[0] > 0 && !(f.params[2] < 1e4)) << method << ": exitflag " << f.exitflag[0] << ", amplitude " << f.params[2] << " iterations " << f.iterations[0] << " stderr " << f.stderrs[2] << " err " << f.err[0];
    }
}

// Fit quality: the deviance is twice the I-divergence at P (computed here point by point),
// dof = N - free; at thousands of counts a point the deviance is chi-square on dof, and the
// p-value its upper tail, Octave's gammainc(dev / 2, dof / 2, 'upper'), which the upper
// incomplete gamma function gives.
TEST(FitEngine, FitQuality) {
    {
        const int32_t sizes[3] = {15, 15, 1};
        const std::vector<double> bright = poissonData(sizes, 2, {5000, 2.42, 50000, 0.3, -0.2}, 21);
        for (int32_t method : {IDIV, FIDIV}) {
            const Fits f = fit(problemOf(bright, sizes, method, 2, {5000, 2.42, 50000, 0.3, -0.2}), FitOptions());
            ASSERT_GT(f.exitflag[0], 0);
            EXPECT_NEAR(f.pValue[0], upperGammaRegularised(110, f.deviance[0] / 2), 0.01);
        }
    }
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> data = poissonData(sizes, 2, {5, 2.42, 150, 0.3, -0.2}, 21);
    for (int32_t method : {IDIV, FIDIV}) {
        const Fits f = fit(problemOf(data, sizes, method, 2, {6, 3.38, 120, 0.7, -0.5}), FitOptions());
        const std::vector<double> m = modelOf(sizes, 2, f.paramsOf(0));
        double divergence = 0.0;
        for (size_t i = 0; i < m.size(); ++i)
            divergence += m[i] - data[i] + (data[i] > 0 ? data[i] * std::log(data[i] / m[i]) : 0.0);
        EXPECT_NEAR(f.deviance[0], 2 * divergence, 1e-10 * divergence);
        EXPECT_EQ(f.dof[0], 220);
        EXPECT_GT(f.pValue[0], 0.0);
        EXPECT_LE(f.pValue[0], 1.0);
        EXPECT_TRUE(std::isnan(f.residualVariance[0]));
    }
    // Values of Octave's gammainc(x, a, 'upper').
    struct Value {
        double a, x, q;
    };
    const Value values[] = {{0.5, 0.1, 0.65472084601857694},  {0.5, 3, 0.014305878435429641},
                            {1, 1, 0.36787944117144233},      {2.5, 0.7, 0.92431327280166697},
                            {10, 4, 0.99186775720306608},     {10, 25, 0.00022147663824878362},
                            {110, 127.15, 0.056077344184786618}, {110, 90, 0.97747859652888547},
                            {110, 200, 1.3502264588273873e-12}, {1000, 1100, 0.0010593232539299769},
                            {3, 0, 1}};
    for (const Value& v : values)
        EXPECT_NEAR(upperGammaRegularised(v.a, v.x), v.q, 1e-12 * v.q) << v.a << ", " << v.x;
    EXPECT_TRUE(std::isnan(upperGammaRegularised(0, 1)));
}

// p-values hold at every count level: regions drawn from the model fitted (one spot on
// backgrounds of 0.1 to 100 photons a pixel), fitted with 'idiv' and 'fidiv', give
// p < 0.05 in 3 % to 7 % of the fits and p < 1e-3 in at most 0.3 %. (The chi-square law
// of the deviance on dof gave 41 % and 1 % at a background of 1; at 0.1 its mean is 0.6 dof.)
TEST(FitEngine, PValuesHoldAtEveryCountLevel) {
    const int32_t K = 1000;
    const int32_t sizes[3] = {15, 15, 1};
    for (const double background : {0.1, 1.0, 3.0, 10.0, 100.0}) {
        const std::vector<double> truth{background, 2 * 1.3 * 1.3, std::max(50.0, 10 * background), 0.3, -0.2};
        std::vector<double> data, start;
        for (int32_t k = 0; k < K; ++k) {
            const std::vector<double> region = poissonData(sizes, 2, truth, 7000 + uint64_t(k) + uint64_t(background * 1e4));
            data.insert(data.end(), region.begin(), region.end());
            start.insert(start.end(), truth.begin(), truth.end());
        }
        for (int32_t method : {IDIV, FIDIV}) {
            FitOptions options;
            options.threads = 2;
            const Fits f = fit(problemOf(data, sizes, method, 2, start, K), options);
            ASSERT_TRUE(f.ok);
            int32_t fitted = 0, below5 = 0, below3 = 0;
            for (int32_t k = 0; k < K; ++k) {
                if (f.exitflag[size_t(k)] <= 0)
                    continue;
                ++fitted;
                below5 += f.pValue[size_t(k)] < 0.05;
                below3 += f.pValue[size_t(k)] < 1e-3;
            }
            SCOPED_TRACE(testing::Message() << "background " << background << " method " << method);
            EXPECT_GE(fitted, K * 99 / 100);
            EXPECT_GE(below5, fitted * 3 / 100);
            EXPECT_LE(below5, fitted * 7 / 100);
            EXPECT_LE(below3, fitted * 3 / 1000);
            std::printf("background %5g %s: %d fits, p < 0.05 in %.1f %%, p < 1e-3 in %.2f %%\n",
                        background, method == IDIV ? "idiv " : "fidiv", fitted, 100.0 * below5 / fitted,
                        100.0 * below3 / fitted);
        }
    }
}

// The p-value is the law of its points' moments as written out: each point's moments at the
// fitted model (devianceMoments), the means' shortfall 0.5 c / m^2 J' cov J at the points where
// |c / m| > 1e-2 (J the model's derivatives over the free parameters by central differences,
// cov the fit's), then devianceTail on the free parameters. Two spots at a background of one
// photon (where the shortfall is a fifth of a unit), one amplitude held, on the small-region
// path (15x15) and on the sweeps' (70x70).
TEST(FitEngine, ThePValueIsTheLawOfItsPointsMoments) {
    for (const int32_t side : {15, 70}) {
        SCOPED_TRACE(testing::Message() << side << "x" << side);
        const int32_t sizes[3] = {side, side, 1};
        const std::vector<double> truth{1.0, 3.38, 60.0, 0.3, -0.2, 40.0, -2.2, 1.9};
        const std::vector<double> data = poissonData(sizes, 2, truth, 515);
        const uint8_t fixed[8] = {0, 0, 0, 0, 0, 1, 0, 0};
        FitOptions options;
        options.fixed = fixed;
        const Fits f = fit(problemOf(data, sizes, IDIV, 2, truth), options);
        ASSERT_GT(f.exitflag[0], 0);
        const std::vector<double> P = f.paramsOf(0);
        const std::vector<double> m = modelOf(sizes, 2, P);
        std::vector<int32_t> free;
        for (int32_t i = 0; i < 8; ++i)
            if (!fixed[i])
                free.push_back(i);
        const size_t nf = free.size();
        std::vector<std::vector<double>> J(nf);
        for (size_t a = 0; a < nf; ++a) {
            std::vector<double> up = P, down = P;
            const double h = 1e-5 * std::max(1.0, std::fabs(P[size_t(free[a])]));
            up[size_t(free[a])] += h;
            down[size_t(free[a])] -= h;
            const std::vector<double> mu = modelOf(sizes, 2, up), md = modelOf(sizes, 2, down);
            for (size_t i = 0; i < m.size(); ++i)
                J[a].push_back((mu[i] - md[i]) / (2 * h));
        }
        double sums[3] = {0.0, 0.0, 0.0}, shortfall = 0.0;
        for (size_t i = 0; i < m.size(); ++i) {
            double moments[4];
            devianceMoments(m[i], moments);
            for (int j = 0; j < 3; ++j)
                sums[j] += moments[j];
            if (std::fabs(moments[3] / m[i]) > 1e-2) {
                double variance = 0.0;
                for (size_t a = 0; a < nf; ++a)
                    for (size_t b = 0; b < nf; ++b)
                        variance += J[a][i] * f.cov[a + b * nf] * J[b][i];
                shortfall += 0.5 * moments[3] / (m[i] * m[i]) * variance;
            }
        }
        EXPECT_GT(std::fabs(shortfall), 0.1);
        sums[0] -= shortfall;
        const double expected = devianceTail(f.deviance[0], sums, double(nf));
        EXPECT_NEAR(f.pValue[0], expected, 1e-6 * expected);
        EXPECT_GT(expected, 1e-3);
    }
}

// The moments of one point's deviance (its mean; the variance and third moment of its
// part not linear in v - m) against a plain sum over the counts in long double, and their
// limits: chi-square on one degree of freedom (1, 2, 8) at large m; 2m log(1/m) for the
// mean at small m.
TEST(FitEngine, DevianceMomentsOfAPoint) {
    for (const double m : {1e-7, 3e-4, 0.1, 0.37, 1.0, 2.5, 10.0, 77.7, 1000.0, 5e4}) {
        long double total = 0, mean = 0;
        std::vector<long double> w, d;
        for (int v = 0; v < int(m + 20 * std::sqrt(m) + 60); ++v) {
            const long double weight = std::exp((long double)v * std::log((long double)m) - m - std::lgamma((long double)v + 1));
            const long double dev = v > 0 ? 2 * (v * std::log(v / (long double)m) - (v - m)) : 2 * (long double)m;
            w.push_back(weight);
            d.push_back(dev);
            total += weight;
            mean += weight * dev;
        }
        mean /= total;
        long double slope = 0, second = 0, third = 0;
        for (size_t i = 0; i < w.size(); ++i)
            slope += w[i] * (d[i] - mean) * ((long double)i - m) / (total * m);
        for (size_t i = 0; i < w.size(); ++i) {
            const long double r = d[i] - mean - slope * ((long double)i - m);
            second += w[i] * r * r / total;
            third += w[i] * r * r * r / total;
        }
        double moments[4];
        devianceMoments(m, moments);
        EXPECT_NEAR(moments[0], double(mean), 2e-4 * double(mean)) << m;
        EXPECT_NEAR(moments[1], double(second), 2e-4 * double(second)) << m;
        EXPECT_NEAR(moments[2], double(third), 2e-4 * std::fabs(double(third)) + 1e-3) << m;
    }
    double large[4];
    devianceMoments(1e9, large);
    EXPECT_NEAR(large[0], 1.0, 1e-6);
    EXPECT_NEAR(large[1], 2.0, 1e-6);
    EXPECT_NEAR(large[2], 8.0, 1e-5);
    double small[4];
    devianceMoments(1e-9, small);
    EXPECT_NEAR(small[0], 2e-9 * std::log(1e9), 3e-9);
}

// "mse" error bars on photon counts, whose variance follows the intensity: over 1000
// regions of one bright spot drawn with Poisson noise and fitted by least squares, the
// centres' errors over their stderr have a spread of 1.05 and 1.15 (one residual variance
// for the whole region gave 3.1 and 2.9; least squares' own spread here is 0.0270 px, against a
// mean stderr of 0.0257). Checked: between 0.9 and 1.2.
TEST(FitEngine, MseErrorBarsHoldOnPhotonCounts) {
    const int32_t K = 1000;
    const int32_t sizes[3] = {15, 15, 1};
    const std::vector<double> truth{5, 2 * 1.3 * 1.3, 400, 0.3, -0.2};
    std::vector<double> data, start;
    for (int32_t k = 0; k < K; ++k) {
        const std::vector<double> region = poissonData(sizes, 2, truth, 9100 + uint64_t(k));
        data.insert(data.end(), region.begin(), region.end());
        start.insert(start.end(), truth.begin(), truth.end());
    }
    FitOptions options;
    options.threads = 2;
    const Fits f = fit(problemOf(data, sizes, MSE, 2, start, K), options);
    ASSERT_TRUE(f.ok);
    for (int32_t i : {3, 4}) {
        double sum = 0.0, squares = 0.0;
        int32_t n = 0;
        for (int32_t k = 0; k < K; ++k) {
            if (f.exitflag[size_t(k)] <= 0)
                continue;
            const double z = (f.params[size_t(k * 5 + i)] - truth[size_t(i)]) / f.stderrs[size_t(k * 5 + i)];
            sum += z;
            squares += z * z;
            ++n;
        }
        const double spread = std::sqrt(squares / n - (sum / n) * (sum / n));
        EXPECT_GE(n, K * 99 / 100);
        EXPECT_GE(spread, 0.9) << "centre " << i;
        EXPECT_LE(spread, 1.2) << "centre " << i;
        std::printf("mse, centre %d: std(error / stderr) %.3f over %d fits\n", i - 2, spread, n);
    }
}

// Curvatures no fit should meet but a hostile input can bring: the covariance neither
// crashes nor reads NaN on its diagonal (a variance is finite and >= 0, or Inf).
TEST(FitEngineCovariance, SurvivesHostileCurvatures) {
    const double tiny = 1e-320;
    const std::vector<std::vector<double>> cases = {
        {tiny, 1e-5, 1e-5, tiny},           // scaled entries overflow
        {1, notANumber, notANumber, 1},     // NaN coupling
        {0, 0, 0, 0},                       // no curvature at all
        {-1, 0, 0, 2},                      // a negative diagonal
        {1, 2, 2, 1},                       // indefinite
        {1, 1, 1, 1},                       // exactly singular
        {1, 1 - 1e-13, 1 - 1e-13, 1},       // numerically singular
        {inf, 0, 0, 1},                     // an infinite diagonal
    };
    for (const std::vector<double>& H : cases) {
        SCOPED_TRACE(testing::Message() << H[0] << " " << H[1] << " " << H[3]);
        std::vector<double> cov(4);
        covariance(H.data(), 2, 1.0, cov.data());
        for (int32_t i = 0; i < 2; ++i)
            EXPECT_TRUE(cov[size_t(3 * i)] >= 0) << cov[size_t(3 * i)];
    }
    std::vector<double> identity{2, 0, 0, 4}, cov(4);
    covariance(identity.data(), 2, 3.0, cov.data());
    const double expected[4] = {1.5, 0, 0, 0.75};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(cov[size_t(i)], expected[i], 1e-15);
}

// Determined curvatures of every size, sizes of a region's few parameters and past them,
// with scales spanning many decades and couplings near singular: factor * inv(H) within
// 1e-9 of each variance (Gauss-Jordan in long double as the reference), symmetric.
TEST(FitEngineCovariance, IsTheScaledInverseAtEverySize) {
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int32_t n = 1; n <= 11; ++n)
        for (const double coupling : {0.3, 0.999}) {
            SCOPED_TRACE(testing::Message() << n << " parameters, coupling " << coupling);
            // B B' + (1 - coupling) I, then rows and columns scaled by 10^(-6 .. 6).
            std::vector<double> B(size_t(n) * n), H(size_t(n) * n), scale(static_cast<size_t>(n));
            for (double& b : B)
                b = unit(random);
            for (int32_t i = 0; i < n; ++i)
                scale[size_t(i)] = std::pow(10.0, 6.0 * unit(random));
            for (int32_t b = 0; b < n; ++b)
                for (int32_t a = 0; a < n; ++a) {
                    double v = a == b ? 1.0 - coupling : 0.0;
                    for (int32_t k = 0; k < n; ++k)
                        v += coupling * B[size_t(a + k * n)] * B[size_t(b + k * n)];
                    H[size_t(a + b * n)] = v * scale[size_t(a)] * scale[size_t(b)];
                }
            std::vector<long double> A(H.begin(), H.end()), inv(size_t(n) * n, 0.0L);
            for (int32_t i = 0; i < n; ++i)
                inv[size_t(i + i * n)] = 1.0L;
            for (int32_t c = 0; c < n; ++c) {
                const long double pivot = A[size_t(c + c * n)];
                for (int32_t j = 0; j < n; ++j) {
                    A[size_t(c + j * n)] /= pivot;
                    inv[size_t(c + j * n)] /= pivot;
                }
                for (int32_t r = 0; r < n; ++r)
                    if (r != c) {
                        const long double f = A[size_t(r + c * n)];
                        for (int32_t j = 0; j < n; ++j) {
                            A[size_t(r + j * n)] -= f * A[size_t(c + j * n)];
                            inv[size_t(r + j * n)] -= f * inv[size_t(c + j * n)];
                        }
                    }
            }
            std::vector<double> cov(size_t(n) * n);
            covariance(H.data(), n, 3.0, cov.data());
            for (int32_t b = 0; b < n; ++b)
                for (int32_t a = 0; a < n; ++a) {
                    const double expected = 3.0 * double(inv[size_t(a + b * n)]);
                    const double spread = std::sqrt(3.0 * double(inv[size_t(a + a * n)]) * 3.0 *
                                                    double(inv[size_t(b + b * n)]));
                    EXPECT_NEAR(cov[size_t(a + b * n)], expected, 1e-9 * spread) << a << ", " << b;
                    EXPECT_EQ(cov[size_t(a + b * n)], cov[size_t(b + a * n)]);
                }
        }
}

// Interruption: the poll returning true stops the fit; fitRegions returns false with every
// block of memory the fit took given back, and a fit afterwards gives the same doubles as
// one never interrupted. A frame polls before each iteration, a batch before each of the
// calling thread's regions (the other workers follow).
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

struct Polls {
    int32_t count = 0;
    int32_t stopAt = 0; // the poll that reports the interrupt; 0: never
};

bool pollOf(void* context) {
    Polls& polls = *static_cast<Polls*>(context);
    return ++polls.count == polls.stopAt;
}

size_t heapInUse() {
#if defined(__GLIBC__)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

TEST(FitEngine, AnInterruptedFitStopsAndGivesItsMemoryBack) {
    // A process's first exception may set up the unwinder's tables for good (a statically
    // linked program does, on its heap): one is thrown before anything is counted.
    try {
        throw std::runtime_error("first");
    } catch (const std::exception&) {
    }
    // A frame of 40 spots (block curvature) and a batch of 600 regions.
    const int32_t frameSizes[3] = {120, 100, 1};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> truth = {20.0, 3.4};
    for (int32_t k = 0; k < 40; ++k)
        truth.insert(truth.end(), {300.0 + 700.0 * unit(rng), (unit(rng) - 0.5) * 110.0,
                                   (unit(rng) - 0.5) * 90.0});
    std::vector<double> frame(static_cast<size_t>(frameSizes[0] * frameSizes[1]));
    for (int32_t y = 0; y < frameSizes[1]; ++y)
        for (int32_t x = 0; x < frameSizes[0]; ++x) {
            double mean = truth[0];
            for (size_t b = 2; b < truth.size(); b += 3) {
                const double dx = x - 60.0 - truth[b + 1], dy = y - 50.0 - truth[b + 2];
                mean += truth[b] * std::exp(-(dx * dx + dy * dy) / truth[1]);
            }
            frame[size_t(x + y * frameSizes[0])] = std::floor(mean + 3.0 * (unit(rng) - 0.5));
        }
    std::vector<double> frameStart = truth;
    for (size_t b = 2; b < truth.size(); b += 3) {
        frameStart[b] *= 0.8;
        frameStart[b + 1] += 0.3;
    }
    const Batch batch = spotRegions(600, 4);
    struct Case {
        const char* name;
        FitProblem problem;
        int32_t threads;
        int32_t stopAt;
    };
    const Case cases[] = {
        {"frame", problemOf(frame, frameSizes, IDIV, 2, frameStart), 1, 3},
        {"batch, 1 thread", problemOf(batch.data, batch.sizes, IDIV, 2, batch.start, 600), 1, 200},
        {"batch, 2 threads", problemOf(batch.data, batch.sizes, IDIV, 2, batch.start, 600), 2, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitOptions options;
        options.threads = c.threads;
        options.interrupted = pollOf;
        Polls never;
        options.interruptContext = &never;
        const Fits whole = fit(c.problem, options);
        ASSERT_TRUE(whole.ok);
        EXPECT_GT(never.count, c.stopAt);

        Polls polls;
        polls.stopAt = c.stopAt;
        options.interruptContext = &polls;
        const size_t before = heapInUse();
        Fits stopped;
        { stopped = fit(c.problem, options); }
        EXPECT_FALSE(stopped.ok);
        EXPECT_EQ(polls.count, c.stopAt); // no poll after the one that stopped it
        stopped = Fits();
        // Only the results' arrays of the test itself were taken and given back.
        EXPECT_LE(heapInUse(), before + 4096);

        Polls again;
        options.interruptContext = &again;
        const Fits after = fit(c.problem, options);
        ASSERT_TRUE(after.ok);
        for (int32_t k = 0; k < c.problem.numRegions; ++k)
            ASSERT_EQ(after.bytesOf(k), whole.bytesOf(k)) << "region " << k;
    }
}

} // namespace
