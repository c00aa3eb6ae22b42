// A known background b in the model, offset + b + spots: the sweeps against a plain
// evaluation of the measures point by point, and fits on both paths (small regions, a
// frame of many spots) against a plain likelihood: its gradient at the fitted P, its ERR,
// its Fisher information's error bars; a constant b is the same fit as b folded into the
// offset.
#include "engine.h"
#include "fit_state.h"
#include "model.h"
#include "sweeps.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

struct Grid {
    int32_t sizes[3];
    int32_t fitDims;
    int64_t points() const { return int64_t(sizes[0]) * sizes[1] * sizes[2]; }
};

// The model offset + b + spots and its derivatives per parameter, point by point, centres
// counted from floor(size / 2); jacobian is numParams x points, point-major.
std::vector<double> plainModel(const Grid& g, const std::vector<double>& p, const double* b,
                               std::vector<double>* jacobian = nullptr) {
    const int32_t n = int32_t(p.size()), stride = g.fitDims + 1;
    const int32_t peaks = (n - 2) / stride;
    std::vector<double> m(size_t(g.points()));
    if (jacobian)
        jacobian->assign(size_t(g.points()) * size_t(n), 0.0);
    int64_t i = 0;
    for (int32_t z = 0; z < g.sizes[2]; ++z)
        for (int32_t y = 0; y < g.sizes[1]; ++y)
            for (int32_t x = 0; x < g.sizes[0]; ++x, ++i) {
                const double coord[3] = {double(x), double(y), double(z)};
                double value = p[0];
                double* J = jacobian ? jacobian->data() + i * n : nullptr;
                if (J)
                    J[0] = 1.0;
                for (int32_t k = 0; k < peaks; ++k) {
                    const double* peak = &p[size_t(2 + k * stride)];
                    double s = 0.0, diff[3] = {0.0, 0.0, 0.0};
                    for (int32_t d = 0; d < g.fitDims; ++d) {
                        diff[d] = coord[d] - (std::floor(g.sizes[d] / 2.0) + peak[1 + d]);
                        s += diff[d] * diff[d];
                    }
                    const double e = std::exp(-s / p[1]);
                    value += peak[0] * e;
                    if (J) {
                        J[1] += peak[0] * e * s / (p[1] * p[1]);
                        J[2 + k * stride] = e;
                        for (int32_t d = 0; d < g.fitDims; ++d)
                            J[2 + k * stride + 1 + d] = peak[0] * e * 2.0 * diff[d] / p[1];
                    }
                }
                m[size_t(i)] = value + (b ? b[i] : 0.0);
            }
    return m;
}

double plainTerm(int32_t method, double v, double m) {
    if (method == MSE)
        return (v - m) * (v - m);
    if (method == FIDIV)
        return m - std::log(m) * v;
    return v != 0.0 ? std::log(v / m) * v - (v - m) : m;
}
double plainSlope(int32_t method, double v, double m) {
    return method == MSE ? -2.0 * (v - m) : 1.0 - v / m;
}
double plainWeight(int32_t method, double m) {
    return method == MSE ? 2.0 : 1.0 / m;
}

// ERR, GRAD and the Gauss-Newton CURV of the plain model.
struct Plain {
    double err = 0.0;
    Eigen::VectorXd grad;
    Eigen::MatrixXd curv;
};
Plain plainMeasure(const Grid& g, int32_t method, const double* data, const double* b,
                   const std::vector<double>& p) {
    std::vector<double> J;
    const std::vector<double> m = plainModel(g, p, b, &J);
    const int32_t n = int32_t(p.size());
    Plain out;
    out.grad = Eigen::VectorXd::Zero(n);
    out.curv = Eigen::MatrixXd::Zero(n, n);
    for (int64_t i = 0; i < g.points(); ++i) {
        out.err += plainTerm(method, data[i], m[size_t(i)]);
        const Eigen::Map<const Eigen::VectorXd> row(J.data() + i * n, n);
        out.grad += plainSlope(method, data[i], m[size_t(i)]) * row;
        out.curv += plainWeight(method, m[size_t(i)]) * row * row.transpose();
    }
    return out;
}

// Spots at random inside the grid, counts drawn around offset + b + spots.
struct Scene {
    Grid grid;
    std::vector<double> truth, background, data;
};
Scene randomScene(const Grid& grid, int32_t peaks, double amplitude, double width, uint64_t seed,
                  bool poisson) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Scene s;
    s.grid = grid;
    s.truth = {3.0, width};
    // At least 4 px apart where there is room: a pair of spots closer than a pixel or two
    // leaves the likelihood a flat valley, with no optimum to compare.
    std::vector<std::vector<double>> placed;
    for (int32_t k = 0; k < peaks; ++k) {
        std::vector<double> centre(size_t(grid.fitDims));
        for (int attempt = 0; attempt < 100; ++attempt) {
            for (int32_t d = 0; d < grid.fitDims; ++d)
                centre[size_t(d)] = 2.0 + unit(random) * (grid.sizes[d] - 5.0);
            bool apart = true;
            for (const std::vector<double>& other : placed) {
                double sum = 0.0;
                for (int32_t d = 0; d < grid.fitDims; ++d)
                    sum += (centre[size_t(d)] - other[size_t(d)]) *
                           (centre[size_t(d)] - other[size_t(d)]);
                apart = apart && sum >= 16.0;
            }
            if (apart)
                break;
        }
        placed.push_back(centre);
        s.truth.push_back(amplitude * (0.5 + unit(random)));
        for (int32_t d = 0; d < grid.fitDims; ++d)
            s.truth.push_back(centre[size_t(d)] - std::floor(grid.sizes[d] / 2.0));
    }
    // A smooth gradient plus a few bright points: a background unlike any offset.
    s.background.resize(size_t(grid.points()));
    for (size_t i = 0; i < s.background.size(); ++i)
        s.background[i] = 2.0 * double(i % size_t(grid.sizes[0])) / grid.sizes[0] +
                          (unit(random) < 0.02 ? 40.0 : 0.0);
    s.data = plainModel(grid, s.truth, s.background.data());
    for (double& v : s.data)
        v = poisson ? double(std::poisson_distribution<int>(v)(random))
                    : v + std::normal_distribution<double>(0.0, 1.0)(random);
    return s;
}

double sweep(int32_t method, const SweepInput& in, const SweepOutput& out) {
    return method == MSE    ? sweepMse(in, out)
           : method == IDIV ? sweepIdiv(in, out)
                            : sweepFidiv(in, out);
}

TEST(FitBackground, SweepsAddTheBackgroundToEveryPointsModel) {
    struct Case {
        Grid grid;
        int32_t peaks;
        double width;
    };
    // Few wide spots (every term taken) and many narrow ones on a large grid (the culled
    // walk, with pairs of spots summed after it).
    const Case cases[] = {{{{40, 1, 1}, 1}, 3, 4.0},
                          {{{24, 20, 1}, 2}, 4, 6.0},
                          {{{96, 90, 1}, 2}, 40, 2.0},
                          {{{14, 12, 10}, 3}, 5, 3.0}};
    for (const Case& c : cases)
        for (int32_t method : {MSE, IDIV, FIDIV}) {
            const Scene s = randomScene(c.grid, c.peaks, 80.0, c.width, 7 + c.peaks, method != MSE);
            std::vector<double> p = s.truth;
            p[0] += 0.5; // away from the truth: slopes of both signs
            const int32_t n = int32_t(p.size()), stride = c.grid.fitDims + 1;
            std::vector<double> table(size_t(n - 2));
            for (int32_t k = 0; k < c.peaks; ++k)
                for (int32_t a = 0; a < stride; ++a)
                    table[size_t(k * stride + a)] =
                        p[size_t(2 + k * stride + a)] +
                        (a == 0 ? 0.0 : std::floor(c.grid.sizes[a - 1] / 2.0));
            std::vector<double> grad(static_cast<size_t>(n)), curv(static_cast<size_t>(n * n)),
                model(s.data.size());
            std::vector<double> values(size_t(derivativeScratchValues(c.peaks, n, stride)));
            std::vector<int32_t> indices(size_t(derivativeScratchIndices(c.peaks)) + 1);
            SweepInput in{s.data.data(), c.grid.sizes, table.data(), stride, c.peaks, p.data(), n};
            in.background = s.background.data();
            const SweepOutput out{model.data(),
                                  nullptr,
                                  grad.data(),
                                  curv.data(),
                                  {values.data(), indices.data(), false}};
            const double err = sweep(method, in, out);

            const Plain plain = plainMeasure(c.grid, method, s.data.data(), s.background.data(), p);
            const std::vector<double> m = plainModel(c.grid, p, s.background.data());
            // The model and ERR as the plain sums give them (spotcost's own sums are exact).
            double scale = 0.0;
            for (size_t i = 0; i < m.size(); ++i) {
                EXPECT_NEAR(model[i], m[i], 1e-12 * m[i]) << i;
                scale += std::fabs(plainTerm(method, s.data[i], m[i]));
            }
            EXPECT_NEAR(err, plain.err, 1e-12 * scale);
            for (int32_t r = 0; r < n; ++r) {
                EXPECT_NEAR(grad[size_t(r)], plain.grad(r), 1e-9 * (1.0 + std::fabs(plain.grad(r))))
                    << "method " << method << " entry " << r;
                for (int32_t q = 0; q < n; ++q)
                    EXPECT_NEAR(curv[size_t(r + q * n)], plain.curv(r, q),
                                1e-9 * std::sqrt(std::fabs(plain.curv(r, r) * plain.curv(q, q))) +
                                    1e-12)
                        << "method " << method << " entry " << r << ", " << q;
            }
        }
}

// Fits regions (or one frame) of the scene's layout and checks each against the plain
// likelihood: no free direction left downhill, ERR and deviance as the plain sums, and the
// error bars of the plain Fisher information (or s^2 inv(J'J) under "mse").
void checkAgainstPlain(const Grid& grid, int32_t numRegions, int32_t method,
                       const std::vector<double>& data, const std::vector<double>& background,
                       const std::vector<double>& start) {
    const int32_t n = int32_t(start.size()) / numRegions;
    FitProblem problem{data.data(),   {grid.sizes[0], grid.sizes[1], grid.sizes[2]},
                       grid.points(), method,
                       grid.fitDims,  n,
                       numRegions,    start.data()};
    problem.background = background.data();
    FitOptions options;
    options.threads = 2;
    const size_t K = static_cast<size_t>(numRegions);
    std::vector<double> params(start.size()), stderrs(start.size()), err(K), deviance(K);
    std::vector<int32_t> exitflag(K);
    FitResults results{};
    results.params = params.data();
    results.stderrs = stderrs.data();
    results.exitflag = exitflag.data();
    results.err = err.data();
    results.deviance = deviance.data();
    ASSERT_TRUE(fitRegions(problem, options, results));
    for (int32_t k = 0; k < numRegions; ++k) {
        const std::vector<double> p(params.begin() + k * n, params.begin() + (k + 1) * n);
        const double* d = data.data() + k * grid.points();
        const double* b = background.data() + k * grid.points();
        ASSERT_GT(exitflag[size_t(k)], 0) << "region " << k;
        const Plain plain = plainMeasure(grid, method, d, b, p);
        EXPECT_NEAR(err[size_t(k)], plain.err, 1e-11 * std::fabs(plain.err) + 1e-9);
        if (method != MSE) {
            const Plain idiv = plainMeasure(grid, IDIV, d, b, p);
            EXPECT_NEAR(deviance[size_t(k)], 2.0 * idiv.err, 1e-10 * idiv.err + 1e-9);
        }
        // At the optimum, the Newton step of the plain likelihood is negligible next to the
        // error bars (the fit stops once ERR would fall by less than 1e-9 of itself).
        const Eigen::VectorXd newton = plain.curv.ldlt().solve(plain.grad);
        // The Poisson measures' error bars are the inverse curvature's; those of 'mse' a
        // sandwich estimate whose noise follows the model (its own suite checks it): the
        // step is judged against the constant-variance bars there.
        Eigen::MatrixXd cov = plain.curv.inverse();
        if (method == MSE)
            cov *= 2.0 * plain.err / double(grid.points() - n);
        for (int32_t i = 0; i < n; ++i) {
            const double bar = std::sqrt(cov(i, i));
            EXPECT_LT(std::fabs(newton(i)), 1e-2 * bar) << "region " << k << " parameter " << i;
            if (method != MSE) {
                EXPECT_NEAR(stderrs[size_t(k * n + i)], bar, 1e-6 * bar)
                    << "region " << k << " parameter " << i;
            }
        }
    }
}

TEST(FitBackground, SmallRegionsReachThePlainOptimumWithItsErrorBars) {
    const Grid grid{{11, 11, 1}, 2};
    for (int32_t method : {MSE, IDIV, FIDIV}) {
        const int32_t regions = 6;
        // One batch per spot count: the regions of one spot, then those of two.
        for (int32_t spots : {1, 2}) {
            std::vector<double> d, b, p0;
            int32_t count = 0;
            for (int32_t k = 0; k < regions; ++k) {
                if (1 + k % 2 != spots)
                    continue;
                const Scene s =
                    randomScene(grid, spots, 300.0, 3.0, 100 + uint64_t(k), method != MSE);
                d.insert(d.end(), s.data.begin(), s.data.end());
                b.insert(b.end(), s.background.begin(), s.background.end());
                std::vector<double> p = s.truth;
                p[0] *= 1.5;
                for (size_t i = 2; i < p.size(); i += 3) {
                    p[i] *= 0.8;
                    p[i + 1] += 0.3;
                }
                p0.insert(p0.end(), p.begin(), p.end());
                ++count;
            }
            SCOPED_TRACE(testing::Message() << "method " << method << ", " << spots << " spots");
            checkAgainstPlain(grid, count, method, d, b, p0);
        }
    }
}

TEST(FitBackground, AFrameOfManySpotsReachesThePlainOptimumWithItsErrorBars) {
    // 40 spots: the frame path with its curvature as blocks of clusters.
    const Grid grid{{90, 80, 1}, 2};
    for (int32_t method : {IDIV, FIDIV, MSE}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        const Scene s = randomScene(grid, 40, 400.0, 2.5, 31, method != MSE);
        std::vector<double> p = s.truth;
        p[0] *= 1.3;
        for (size_t i = 2; i < p.size(); i += 3) {
            p[i] *= 0.9;
            p[i + 1] += 0.2;
            p[i + 2] -= 0.2;
        }
        checkAgainstPlain(grid, 1, method, s.data, s.background, p);
    }
}

TEST(FitBackground, AConstantBackgroundIsTheOffsetMovedByIt) {
    const double level = 7.25;
    for (const Grid& grid : {Grid{{13, 13, 1}, 2}, Grid{{90, 80, 1}, 2}}) {
        const int32_t peaks = grid.sizes[0] > 20 ? 40 : 2;
        for (int32_t method : {IDIV, MSE}) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", grid " << grid.sizes[0]);
            Scene s = randomScene(grid, peaks, 300.0, 2.5, 5, method != MSE);
            std::vector<double> p = s.truth;
            p[0] += level; // a start the fit without b can take as it is
            const std::vector<double> flat(s.data.size(), level);
            std::vector<double> withOut(p.size()), withB(p.size()), barsOut(p.size()),
                barsB(p.size());
            std::vector<double> startB = p;
            startB[0] -= level;
            for (int pass = 0; pass < 2; ++pass) {
                FitProblem problem{s.data.data(),
                                   {grid.sizes[0], grid.sizes[1], grid.sizes[2]},
                                   grid.points(),
                                   method,
                                   grid.fitDims,
                                   int32_t(p.size()),
                                   1,
                                   pass ? startB.data() : p.data()};
                problem.background = pass ? flat.data() : nullptr;
                FitResults results{};
                results.params = pass ? withB.data() : withOut.data();
                results.stderrs = pass ? barsB.data() : barsOut.data();
                ASSERT_TRUE(fitRegions(problem, FitOptions(), results));
            }
            EXPECT_NEAR(withB[0] + level, withOut[0], 1e-6 * withOut[0]);
            EXPECT_NEAR(barsB[0], barsOut[0], 1e-5 * barsOut[0]);
            for (size_t i = 1; i < p.size(); ++i) {
                EXPECT_NEAR(withB[i], withOut[i], 1e-5 * barsOut[i]) << i;
                EXPECT_NEAR(barsB[i], barsOut[i], 1e-5 * barsOut[i]) << i;
            }
        }
    }
}

} // namespace
