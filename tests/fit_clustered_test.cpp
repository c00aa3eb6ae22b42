// Block elimination over clusters against plain dense linear algebra.
#include "clustered.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using Matrix = Eigen::MatrixXd;

// A random symmetric positive definite matrix with the clustered structure, and its
// dense copy.
struct Case {
    // Parameters are numbered globals first, then the clusters' locals in cluster order. h and
    // dense both use that numbering, so a vector can be passed to either without reordering.
    ClusteredMatrix h;
    Matrix dense;
};

// The dense product J'J is computed first and its parts are then copied into h, so the two hold
// bit-identical entries. The loops rely on h storing nothing for a pair of locals in different
// clusters: those entries must be zero in dense.
Case randomCase(int32_t numGlobal, const std::vector<int32_t>& sizes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Case c;
    // Shaping comes first: the loops below index into the arrays it sizes and read the
    // clusterStart and blockStart offsets.
    shapeClustered(c.h, numGlobal, sizes);
    const int32_t n = clusteredSize(c.h);
    // J' J with J having, per row, entries in the globals and one cluster only.
    Matrix j = Matrix::Zero(4 * n + 8, n);
    for (Eigen::Index r = 0; r < j.rows(); ++r) {
        // One cluster per row is what makes the structure exact. No row has entries in two
        // clusters, so the product of columns from different clusters sums only zeros, and h
        // leaves out nothing that dense contains.
        const int32_t cluster = int32_t(rng() % sizes.size());
        for (int32_t g = 0; g < numGlobal; ++g)
            j(r, g) = normal(rng);
        // clusterStart counts locals from 0, hence the numGlobal added to the column. The factor
        // 1, 2 or 3 gives neighbouring parameters different curvatures, so a mix-up between them
        // changes the numbers.
        for (int32_t i = c.h.clusterStart[size_t(cluster)]; i < c.h.clusterStart[size_t(cluster) + 1]; ++i)
            j(r, numGlobal + i) = normal(rng) * (1 + i % 3);
    }
    c.dense = j.transpose() * j;
    // Stored column by column with both triangles filled. With no globals the loop does nothing
    // and the block stays empty.
    for (int32_t a = 0; a < numGlobal; ++a)
        for (int32_t b = 0; b < numGlobal; ++b)
            c.h.globalBlock[size_t(a + b * numGlobal)] = c.dense(a, b);
    // Each local owns a run of numGlobal values. With two globals, global 1 against local 3 goes
    // to index 1 + 3 * 2 = 7 and comes from dense(1, 5).
    for (int32_t l = 0; l < numLocal(c.h); ++l)
        for (int32_t a = 0; a < numGlobal; ++a)
            c.h.coupling[size_t(a + l * numGlobal)] = c.dense(a, numGlobal + l);
    // The clusters' square blocks share one array, block k beginning at blockStart[k] and running
    // column by column. In dense the same block sits on the diagonal at numGlobal +
    // clusterStart[k].
    for (size_t k = 0; k < sizes.size(); ++k) {
        const int32_t first = numGlobal + c.h.clusterStart[k];
        for (int32_t b = 0; b < sizes[k]; ++b)
            for (int32_t a = 0; a < sizes[k]; ++a)
                c.h.blocks[size_t(c.h.blockStart[k] + a + b * sizes[k])] = c.dense(first + a, first + b);
    }
    return c;
}

// The largest absolute difference over the largest entry of b, so b must be the reference. Small
// entries are held to the scale of the largest one, not to their own. Vectors are accepted too,
// converted to one-column matrices.
double relativeError(const Matrix& a, const Matrix& b) {
    return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

struct Shape {
    int32_t numGlobal;
    std::vector<int32_t> sizes;
};

// Shapes that take different paths through the elimination: clusters of unequal size, a single
// global, no globals at all, a single cluster, and clusters of one parameter each. The first has 2
// + 24 = 26 parameters.
const Shape shapes[] = {
    {2, {3, 3, 6, 3, 9}}, {1, {2, 4}}, {0, {3, 3, 3}}, {2, {4}}, {2, {1, 1, 1, 1}},
};

TEST(Clustered, SolveMultiplyAndInverseMatchDense) {
    uint32_t seed = 1;
    // The damped matrix is the reference for the solve and both inverses, the undamped one for the
    // product, because damping goes into the factor and leaves c.h as it was.
    for (const Shape& shape : shapes) {
        Case c = randomCase(shape.numGlobal, shape.sizes, seed++);
        const int32_t n = clusteredSize(c.h);
        std::vector<double> damping(static_cast<size_t>(n));
        // A different value for each parameter (0.1, 0.2, 0.3 and so on), so damping applied to
        // the wrong parameter would show up in the solution.
        for (int32_t i = 0; i < n; ++i)
            damping[size_t(i)] = 0.1 * (i + 1);
        ClusteredFactor f;
        // An assertion rather than an expectation, since the calls below use f and mean nothing
        // after a failed factorisation.
        ASSERT_TRUE(factorClustered(c.h, damping.data(), f));
        Matrix damped = c.dense;
        for (int32_t i = 0; i < n; ++i)
            damped(i, i) += damping[size_t(i)];
        const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
        Eigen::VectorXd x(n);
        solveClustered(f, rhs.data(), x.data());
        const Eigen::VectorXd expected = damped.ldlt().solve(rhs);
        EXPECT_LT((x - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff());
        Eigen::VectorXd y(n);
        // Multiplication takes the matrix and not the factor, so it is compared with c.dense. The
        // extra 1e-12 in the bound is an absolute floor for a product whose entries are all small.
        multiplyClustered(c.h, rhs.data(), y.data());
        EXPECT_LT((y - c.dense * rhs).cwiseAbs().maxCoeff(), 1e-12 * (c.dense * rhs).cwiseAbs().maxCoeff() + 1e-12);
        const Matrix inverse = damped.inverse();
        // Computed separately from the full inverse below, so both routes out of the same factor
        // are held to the one dense inverse.
        Eigen::VectorXd diagonal(n);
        inverseDiagonal(f, diagonal.data());
        EXPECT_LT(relativeError(diagonal, inverse.diagonal()), 1e-10);
        Matrix full(n, n);
        inverseDense(f, full.data());
        EXPECT_LT(relativeError(full, inverse), 1e-10);
    }
}

TEST(Clustered, NotPositiveDefiniteIsRefused) {
    Case c = randomCase(2, {3, 3}, 7);
    // The diagonal of a positive definite matrix is positive throughout, so this one entry rules
    // definiteness out whatever the others are.
    c.h.blocks[0] = -1.0; // a negative diagonal entry in cluster 0
    ClusteredFactor f;
    EXPECT_FALSE(factorClustered(c.h, nullptr, f));
    // A fresh matrix, so that the refusal below can come only from the change made to it. The
    // factor f is reused after the failed call above.
    Case d = randomCase(2, {3, 3}, 8);
    // The cluster blocks are still positive definite here, so the refusal has to come from the
    // globals' stage. Eliminating the clusters subtracts a non-negative amount from this diagonal
    // entry, and starting from 0 it cannot end up positive.
    d.h.globalBlock[0] = 0.0; // the Schur complement loses its definiteness
    EXPECT_FALSE(factorClustered(d.h, nullptr, f));
}

TEST(Clustered, CovarianceOfADeterminedMatrixIsTheScaledInverse) {
    // No damping is involved and the matrix has full rank, so the covariance is the plain inverse
    // times the factor 2.5, in the diagonal as well as in the full matrix.
    Case c = randomCase(2, {3, 6, 3}, 11);
    const int32_t n = clusteredSize(c.h);
    Eigen::VectorXd diagonal(n);
    Matrix full(n, n);
    ASSERT_TRUE(clusteredCovariance(c.h, 2.5, diagonal.data(), full.data()));
    const Matrix expected = 2.5 * c.dense.inverse();
    EXPECT_LT(relativeError(full, expected), 1e-10);
    EXPECT_LT(relativeError(diagonal, expected.diagonal()), 1e-10);
}

// The pseudo-inverse of m over every parameter but `left`, and in keep those parameters.
Matrix pseudoInverseWithout(const Matrix& m, int32_t left, std::vector<int>& keep) {
    // Whatever the caller had in keep is replaced. Row i of the result belongs to parameter
    // keep[i]: with left = 6, parameter 7 is found at index 6.
    keep.clear();
    for (int32_t i = 0; i < int32_t(m.rows()); ++i)
        if (i != left)
            keep.push_back(i);
    Matrix sub(keep.size(), keep.size());
    for (size_t i = 0; i < keep.size(); ++i)
        for (size_t j = 0; j < keep.size(); ++j)
            sub(Eigen::Index(i), Eigen::Index(j)) = m(keep[i], keep[j]);
    // The complete orthogonal decomposition also handles a rank-deficient matrix, which is needed
    // because the callers leave a duplicated pair of parameters in m.
    return sub.completeOrthogonalDecomposition().pseudoInverse();
}

// Two parameters that trade off exactly (the same column twice) and one with no
// curvature at all: Inf for them, the pseudo-inverse for the rest.
TEST(Clustered, UndeterminedParametersGetInf) {
    // Two globals and three clusters of three give 11 parameters: 2 to 4 in cluster 0, 5 to 7 in
    // cluster 1, 8 to 10 in cluster 2.
    Case c = randomCase(2, {3, 3, 3}, 13);
    const int32_t n = clusteredSize(c.h);
    // Parameter 3 (cluster 1's first) made a copy of parameter 2 (cluster 0's last is 4;
    // use two in one cluster): local 0 and 1 of cluster 0 identical.
    Matrix m = c.dense;
    const int32_t a = 2, b = 3; // both in cluster 0
    // The row is copied before the column, so m(b, b) ends up equal to m(a, a) and m stays
    // symmetric, exactly as if J had the same column twice. Raising a and lowering b by the same
    // amount then has no curvature.
    m.row(b) = m.row(a);
    m.col(b) = m.col(a);
    // Two globals and the three locals of cluster 0 come before cluster 1, so this is parameter 6.
    const int32_t zero = 2 + 3 + 1; // cluster 1's second parameter: no curvature
    m.row(zero).setZero();
    m.col(zero).setZero();
    // Entries with a local row and a global column are skipped, since coupling holds that pair
    // once, as global by local. Pairs from different clusters have no place in the record and are
    // still zero, because a and b share a cluster.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            // Back into the clustered record.
            if (i < 2 && j < 2)
                c.h.globalBlock[size_t(i + 2 * j)] = m(i, j);
            else if (i < 2)
                c.h.coupling[size_t(i + 2 * (j - 2))] = m(i, j);
            else if (j >= 2 && (i - 2) / 3 == (j - 2) / 3) {
                // Local i - 2 splits into a cluster and a position within it. For i = 6 and j = 5
                // that is cluster 1, row 1, column 0, stored at blockStart[1] + 1.
                const int32_t k = (i - 2) / 3;
                c.h.blocks[size_t(c.h.blockStart[size_t(k)] + (i - 2) % 3 + 3 * ((j - 2) % 3))] = m(i, j);
            }
        }
    Eigen::VectorXd diagonal(n);
    Matrix full(n, n);
    // Undetermined parameters are not a failure: the call returns true and marks them in its
    // output.
    ASSERT_TRUE(clusteredCovariance(c.h, 1.0, diagonal.data(), full.data()));
    EXPECT_TRUE(std::isinf(diagonal(a)) && std::isinf(diagonal(b)) && std::isinf(diagonal(zero)));
    // The others: the pseudo-inverse of the matrix over the parameters with curvature.
    std::vector<int> keep;
    // Only the parameter without curvature is dropped. The pair a and b stays in, so that the
    // pseudo-inverse removes their flat direction and leaves the right variances for the
    // parameters coupled to them.
    const Matrix pinv = pseudoInverseWithout(m, zero, keep);
    for (size_t i = 0; i < keep.size(); ++i) {
        const int32_t p = keep[i];
        // The pseudo-inverse gives these two finite values, whereas the covariance reports Inf, so
        // there is nothing to compare.
        if (p == a || p == b)
            continue;
        EXPECT_NEAR(diagonal(p), pinv(Eigen::Index(i), Eigen::Index(i)), 1e-8 * std::abs(pinv(Eigen::Index(i), Eigen::Index(i))))
            << "parameter " << p;
        // In the full matrix, an entry between a determined and an undetermined parameter is NaN,
        // not Inf or zero.
        EXPECT_TRUE(std::isnan(full(p, a)));
    }
}

} // namespace

// The sweeps' sparse curvature of a frame, gathered into clusters, against its dense one.
#include "fit_state.h"
#include "sweeps.h"

namespace {

// The same sweep runs twice on one input, first writing the dense curvature and then only its
// blocks. The blocks are gathered into clusters and read back column by column through
// multiplyClustered, which must reproduce the dense matrix in the clusters' own parameter order.
TEST(Clustered, FrameCurvatureByClustersMatchesTheDenseOne) {
    struct FrameCase {
        int32_t sizes[3];
        int32_t fitDims;
        int32_t spots;
        double width;
    };
    // Two, one and three fitted dimensions, with size 1 in the dimensions not fitted. The first
    // case has 14 spots of 3 parameters and 2 globals, 44 parameters in all.
    const FrameCase cases[] = {{{150, 120, 1}, 2, 14, 3.0}, {{400, 1, 1}, 1, 9, 5.0}, {{40, 36, 30}, 3, 6, 2.0}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const FrameCase& fc : cases) {
        const int32_t stride = fc.fitDims + 1;
        const int32_t numParams = 2 + fc.spots * stride;
        const int64_t points = int64_t(fc.sizes[0]) * fc.sizes[1] * fc.sizes[2];
        std::vector<double> data(static_cast<size_t>(points));
        // Whole numbers from 0 to 19, unrelated to the spots. The test compares two ways of
        // storing a curvature, so the parameters need not fit the data.
        for (double& v : data)
            v = std::floor(20.0 * unit(rng));
        std::vector<double> params(static_cast<size_t>(numParams));
        params[0] = 10.0;
        params[1] = fc.width;
        std::vector<double> table(size_t(fc.spots * stride));
        for (int32_t k = 0; k < fc.spots; ++k) {
            // The sweep gets each spot twice, in the table and in params, and the two must agree.
            // The first value is the same in both, but the coordinates are not.
            table[size_t(k * stride)] = params[size_t(2 + k * stride)] = 50.0 + 100.0 * unit(rng);
            for (int32_t d = 0; d < fc.fitDims; ++d) {
                // Half the spots in a tight group, so that some clusters hold several.
                const double at = k % 2 ? fc.sizes[d] * unit(rng) : fc.sizes[d] / 2.0 + 3.0 * unit(rng);
                table[size_t(k * stride + 1 + d)] = at;
                // The table holds positions in pixels from the frame's corner, params holds them
                // relative to the middle. In a dimension of 150, a spot at 80 in the table is 5 in
                // params.
                params[size_t(2 + k * stride + 1 + d)] = at - std::floor(fc.sizes[d] / 2.0);
            }
        }
        const SweepInput in{data.data(), fc.sizes, table.data(), stride, fc.spots, params.data(), numParams};
        std::vector<double> values(size_t(derivativeScratchValues(fc.spots, numParams, stride)));
        std::vector<int32_t> indices(size_t(derivativeScratchIndices(fc.spots)));
        std::vector<double> grad(static_cast<size_t>(numParams)), dense(size_t(numParams) * size_t(numParams));
        SweepOutput out{nullptr, nullptr, grad.data(), dense.data(), {values.data(), indices.data(), false}};
        sweepIdiv(in, out);
        // Listing takes two calls: the first, with no buffer and a capacity of 0, only returns the
        // count that sizes the buffer for the second. Each pair takes two spot indices.
        const int64_t pairs = listCurvaturePairs(in, nullptr, 0);
        std::vector<int32_t> pairSpots(size_t(2 * pairs));
        listCurvaturePairs(in, pairSpots.data(), pairs);
        // Two full rows for the globals, then one stride by stride block for each spot and for
        // each listed pair. The pair blocks follow the order of pairSpots, so the list must be
        // complete before the sweep fills them.
        std::vector<double> globalRows(size_t(2 * numParams)), spotBlocks(size_t(fc.spots * stride * stride)),
            pairBlocks(size_t(pairs * stride * stride));
        SparseCurvature sparse{globalRows.data(), spotBlocks.data(), pairSpots.data(), pairBlocks.data(), pairs, 0};
        // The dense curvature pointer is null this time, so the curvature goes to the blocks
        // attached on the next statement. The scratch buffers and the gradient are reused from the
        // first sweep.
        SweepOutput sparseOut{nullptr, nullptr, grad.data(), nullptr, {values.data(), indices.data(), false}};
        sparseOut.sparseCurv = &sparse;
        sweepIdiv(in, sparseOut);

        std::vector<int32_t> moving;
        // Parameter 3 is the first spot's first coordinate. Leaving it out gives that spot fewer
        // parameters than the others, so the clustering cannot assume stride parameters per spot.
        for (int32_t i = 0; i < numParams; ++i)
            if (i != 3) // one parameter held, as a fixed or bound one would be
                moving.push_back(i);
        ClusteredMatrix h;
        std::vector<int32_t> order;
        clusterCurvature(sparse, numParams, stride, moving, h, order);
        const int32_t n = int32_t(moving.size());
        ASSERT_EQ(clusteredSize(h), n);
        // With a single cluster the comparison would no longer exercise the separation into
        // clusters.
        EXPECT_GT(numClusters(h), 1) << "case " << &fc - cases;
        for (int32_t j = 0; j < n; ++j) {
            // Multiplying by a unit vector yields column j of h. It has zeros where i and j fall
            // in different clusters, so the comparison also shows that the dense curvature between
            // clusters is negligible.
            std::vector<double> unitVector(static_cast<size_t>(n), 0.0), column(static_cast<size_t>(n));
            unitVector[size_t(j)] = 1.0;
            multiplyClustered(h, unitVector.data(), column.data());
            for (int32_t i = 0; i < n; ++i) {
                // Two lookups lead back to the sweep's numbering: order turns a position in h into
                // an index in moving, and moving turns that into a parameter.
                const int32_t pi = moving[size_t(order[size_t(i)])], pj = moving[size_t(order[size_t(j)])];
                const double expected = dense[size_t(pi) + size_t(pj) * size_t(numParams)];
                // The tolerance follows the two diagonal entries, as curvatures of different
                // parameters differ widely in size. Index p * (numParams + 1) is the diagonal:
                // with 44 parameters, p = 5 gives 225 = 5 + 5 * 44. The absolute values keep the
                // root real if a diagonal entry is negative.
                const double scale = std::sqrt(std::fabs(dense[size_t(pi) * (numParams + 1)]) *
                                               std::fabs(dense[size_t(pj) * (numParams + 1)]));
                EXPECT_NEAR(column[size_t(i)], expected, 1e-12 * scale) << i << ", " << j;
            }
        }
    }
}

} // namespace

// A frame fitted with its curvature as blocks: the optimum, and error bars equal to the
// diagonal of the dense inverse of the curvature at the fit.
#include "engine.h"

namespace {

// Counts are drawn from a known model and fitted from a displaced start. The fit's error and error
// bars are then recomputed independently, by a sweep with a dense curvature at the fitted
// parameters.
TEST(Clustered, FrameFitErrorBarsAreTheDenseInverse) {
    const int32_t sizes[3] = {120, 100, 1};
    const int32_t spots = 40, stride = 3, numParams = 2 + spots * stride;
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> truth(static_cast<size_t>(numParams));
    truth[0] = 20.0;
    truth[1] = 3.4;
    for (int32_t k = 0; k < spots; ++k) {
        truth[size_t(2 + 3 * k)] = 300.0 + 700.0 * unit(rng);
        // Offsets from the middle, up to 55 in x and 45 in y. With the middle at (60, 50), the
        // spots stay at least about 5 pixels inside the frame.
        truth[size_t(3 + 3 * k)] = (unit(rng) - 0.5) * 110.0;
        truth[size_t(4 + 3 * k)] = (unit(rng) - 0.5) * 90.0;
    }
    // Poisson counts of the model, by inversion of the cumulative distribution.
    std::vector<double> table(size_t(spots * stride));
    // The table wants positions from the corner, so the middle is added back. sweepAt below must
    // use the same 60 and 50, or its error would belong to a shifted model.
    for (int32_t k = 0; k < spots; ++k) {
        table[size_t(3 * k)] = truth[size_t(2 + 3 * k)];
        table[size_t(3 * k + 1)] = 60.0 + truth[size_t(3 + 3 * k)];
        table[size_t(3 * k + 2)] = 50.0 + truth[size_t(4 + 3 * k)];
    }
    std::vector<double> data(static_cast<size_t>(sizes[0]) * static_cast<size_t>(sizes[1]));
    for (int32_t y = 0; y < sizes[1]; ++y)
        for (int32_t x = 0; x < sizes[0]; ++x) {
            // The model is a constant plus one Gaussian per spot. truth[1] divides the squared
            // distance directly, so it is twice the variance: at a squared distance of 3.4 a spot
            // has dropped to 1/e of its height.
            double mean = truth[0];
            for (int32_t k = 0; k < spots; ++k) {
                const double dx = x - table[size_t(3 * k + 1)], dy = y - table[size_t(3 * k + 2)];
                mean += table[size_t(3 * k)] * std::exp(-(dx * dx + dy * dy) / truth[1]);
            }
            // The mean is at least the constant 20, so the distribution's parameter is valid at
            // each pixel. Drawing from the one seeded generator makes the frame repeatable with a
            // given standard library.
            std::poisson_distribution<int> poisson(mean);
            data[size_t(x + y * sizes[0])] = poisson(rng);
        }
    std::vector<double> start = truth;
    // Heights start 20 % low and positions 0.3 pixels off on both axes, while the two globals
    // start at their true values. The fit therefore has real work to do but begins near the right
    // optimum.
    for (int32_t k = 0; k < spots; ++k) {
        start[size_t(2 + 3 * k)] *= 0.8;
        start[size_t(3 + 3 * k)] += 0.3;
        start[size_t(4 + 3 * k)] -= 0.3;
    }
    const FitProblem problem{data.data(), {sizes[0], sizes[1], sizes[2]}, int64_t(data.size()),
                             IDIV, 2, numParams, 1, start.data()};
    // With the default options no parameter is held, so cov needs numParams squared values and its
    // rows follow the parameter numbering directly.
    FitOptions options;
    std::vector<double> params(static_cast<size_t>(numParams)),
        stderrs(static_cast<size_t>(numParams)),
        cov(static_cast<size_t>(numParams) * static_cast<size_t>(numParams));
    int32_t iterations = 0, evaluations = 0, exitflag = 0;
    double err = 0, deviance = 0, dof = 0, pValue = 0, variance = 0;
    // Only pointers to the locals above are handed over, so these must outlive the call, and the
    // arrays must already have their full size.
    const FitResults results{params.data(), stderrs.data(), cov.data(), &iterations, &evaluations,
                             &exitflag, &err, &deviance, &dof, &pValue, &variance};
    ASSERT_TRUE(fitRegions(problem, options, results));
    EXPECT_GT(exitflag, 0);

    // ERR and CURV at the truth and at the fit, from spotcost's sweeps with a dense curvature.
    auto sweepAt = [&](const std::vector<double>& p, std::vector<double>* curv) {
        // The table is rebuilt from p on each call, so that the positions in it and in p describe
        // the same spots.
        std::vector<double> t(size_t(spots * stride));
        for (int32_t k = 0; k < spots; ++k) {
            t[size_t(3 * k)] = p[size_t(2 + 3 * k)];
            t[size_t(3 * k + 1)] = 60.0 + p[size_t(3 + 3 * k)];
            t[size_t(3 * k + 2)] = 50.0 + p[size_t(4 + 3 * k)];
        }
        std::vector<double> values(size_t(derivativeScratchValues(spots, numParams, stride)));
        // At least one element, so that the buffer is not empty when no indices are needed.
        std::vector<int32_t> indices(size_t(std::max<int64_t>(derivativeScratchIndices(spots), 1)));
        std::vector<double> grad(static_cast<size_t>(numParams));
        SweepOutput out{nullptr, nullptr, nullptr, nullptr, {values.data(), indices.data(), true}};
        // Without curv the sweep is asked only for its return value, the error. With it, the
        // gradient is written as well, into a buffer that is then discarded.
        if (curv) {
            curv->assign(size_t(numParams) * size_t(numParams), 0.0);
            out.gradOut = grad.data();
            out.curvOut = curv->data();
        }
        const SweepInput in{data.data(), sizes, t.data(), stride, spots, p.data(), numParams};
        return sweepIdiv(in, out);
    };
    // The fit minimises this error for noisy data, so its optimum must be at least as good as the
    // parameters the data came from.
    EXPECT_LE(err, sweepAt(truth, nullptr));
    std::vector<double> curv;
    // Exact equality is intended: the reported error must be the sweep's value at the returned
    // parameters, not one from an earlier step. This call also fills curv, which the inverse below
    // needs.
    EXPECT_EQ(err, sweepAt(params, &curv));
    const Matrix inverse = Eigen::Map<Matrix>(curv.data(), numParams, numParams).inverse();
    // The error bars are square roots of the inverse's diagonal with no further scale factor, and
    // each is checked relative to its own size.
    for (int32_t i = 0; i < numParams; ++i)
        EXPECT_NEAR(stderrs[size_t(i)], std::sqrt(inverse(i, i)), 1e-8 * std::sqrt(inverse(i, i))) << i;
    const Matrix fitted = Eigen::Map<Matrix>(cov.data(), numParams, numParams);
    EXPECT_LT(relativeError(fitted, inverse), 1e-8);
}

} // namespace

// Hostile curvatures: no crash, no undefined behaviour, and the rules still hold where
// they can (a parameter without curvature is undetermined).
namespace {

TEST(Clustered, HostileMatricesGiveNumbersOrInfNeverACrash) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0.0, nan, inf, -inf, 1e300, 1e-300, -1.0};
    // Seven values in three places: the whole global block, a single coupling, or all the cluster
    // blocks. Each combination starts from a fresh matrix, so one bad value does not carry over to
    // the next.
    for (double v : values)
        for (int where = 0; where < 3; ++where) {
            Case c = randomCase(2, {3, 3}, 31);
            if (where == 0)
                c.h.globalBlock.assign(c.h.globalBlock.size(), v);
            else if (where == 1)
                c.h.coupling[0] = v;
            else
                c.h.blocks.assign(c.h.blocks.size(), v);
            const int32_t n = clusteredSize(c.h);
            std::vector<double> diagonal(static_cast<size_t>(n));
            std::vector<double> full(static_cast<size_t>(n) * static_cast<size_t>(n));
            // The result is ignored on purpose, because either answer is acceptable for most of
            // these inputs. What counts is that the call returns.
            clusteredCovariance(c.h, 1.0, diagonal.data(), full.data());
            // Zero is the one value with a definite expectation. A zero coupling is left out,
            // since it takes no parameter's own curvature away.
            if (v == 0.0 && where != 1) {
                // With the global block zeroed the loop covers parameters 0 and 1, with the
                // cluster blocks zeroed it covers 2 to 7.
                for (int32_t i = where == 0 ? 0 : 2; i < (where == 0 ? 2 : n); ++i) {
                    EXPECT_TRUE(std::isinf(diagonal[size_t(i)])) << i;
                }
            }
            ClusteredFactor f;
            std::vector<double> damping(static_cast<size_t>(n), 1e-3);
            // Refusing the matrix is a valid outcome, and only an accepted one may be solved with.
            // The solve runs in place, with the same array as right-hand side and solution.
            if (factorClustered(c.h, damping.data(), f)) {
                std::vector<double> x(static_cast<size_t>(n), 1.0);
                solveClustered(f, x.data(), x.data());
            }
        }
    // No globals and no clusters: both calls succeed, and null outputs are accepted because there
    // is nothing to write.
    ClusteredMatrix empty;
    shapeClustered(empty, 0, {});
    ClusteredFactor f;
    EXPECT_TRUE(factorClustered(empty, nullptr, f));
    EXPECT_TRUE(clusteredCovariance(empty, 1.0, nullptr, nullptr));
}

} // namespace

// Variances inflated past 1e10 whose parameters hold no flat direction among themselves
// (a direction of eigenvalue 1e-12 spread thinly over 100 parameters): the same error bars
// whether or not the whole covariance is asked for, and finite.
namespace {

TEST(Clustered, InflatedButDeterminedGivesTheSameBarsWithAndWithoutTheCovariance) {
    const int32_t n = 100;
    // u has unit length: 50 * 0.015 + 50 * 0.005 = 1. So s has eigenvalue 1e-12 along u and 1 in
    // the directions across it, and its inverse has the diagonal 1 + (1e12 - 1) * u(i)^2, about
    // 1.5e10 for odd i and 5e9 for even i.
    Eigen::VectorXd u(n);
    for (int32_t i = 0; i < n; ++i)
        u(i) = std::sqrt(i % 2 ? 0.015 : 0.005);
    // Only the odd parameters pass 1e10, and they carry 0.75 of u's squared length. The part of s
    // over them alone has smallest eigenvalue about 1 - 0.75 = 0.25, so no flat direction lies
    // among them and Inf would be wrong.
    const Matrix s = Matrix::Identity(n, n) - (1.0 - 1e-12) * u * u.transpose();
    ClusteredMatrix h;
    shapeClustered(h, 0, {n});
    Eigen::Map<Matrix>(h.blocks.data(), n, n) = s;
    std::vector<double> alone(static_cast<size_t>(n)), withCov(static_cast<size_t>(n));
    std::vector<double> full(static_cast<size_t>(n) * static_cast<size_t>(n));
    ASSERT_TRUE(clusteredCovariance(h, 1.0, alone.data(), nullptr));
    ASSERT_TRUE(clusteredCovariance(h, 1.0, withCov.data(), full.data()));
    // The two calls are compared with each other and not with the exact 1.5e10. At a condition
    // number of 1e12, rounding in s itself already moves the true inverse by far more than 1e-6.
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_TRUE(std::isfinite(alone[size_t(i)])) << i;
        EXPECT_NEAR(withCov[size_t(i)], alone[size_t(i)], 1e-6 * std::fabs(alone[size_t(i)])) << i;
    }
    // Confirms that the case is the intended one: parameter 1 is odd, with an expected variance
    // near 1.5e10.
    EXPECT_GT(alone[1], 1e10);
}

} // namespace

// Clusters too large for a dense block: kept sparse, solved by the sparse factorisation,
// against the same matrix as a plain dense one.
namespace {

// A random positive definite matrix whose one large cluster couples each parameter only
// to those within `band` of it in a shuffled order (as spots couple to their neighbours),
// stored sparse, beside its dense copy. flat: parameter 1 of the cluster is made a copy of
// parameter 0 (a direction of no curvature); zero: parameter 2 gets no curvature at all.
Case sparseCase(int32_t numGlobal, int32_t size, int32_t band, bool flat, bool zero,
                uint32_t seed) {
    // J is built first with narrow rows, then altered for flat and zero, and only then multiplied
    // out. The dense product is finally scanned for its nonzero entries to fill the sparse record.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<int32_t> shuffle(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i)
        shuffle[size_t(i)] = i;
    // Neighbours in the band land on scattered parameter numbers, so the nonzeros do not gather
    // near the diagonal and the factorisation has to find a good order itself.
    std::shuffle(shuffle.begin(), shuffle.end(), rng);
    const int32_t n = numGlobal + size;
    Matrix j = Matrix::Zero(3 * size + 8, n);
    for (Eigen::Index r = 0; r < j.rows(); ++r) {
        // Each row touches the parameters within band / 2 of a random centre, clipped at the ends.
        // With band 9 that is 4 either side, so two parameters can be coupled only when they are
        // at most 8 apart in the shuffled order.
        const int32_t centre = int32_t(rng() % uint32_t(size));
        for (int32_t g = 0; g < numGlobal; ++g)
            j(r, g) = normal(rng);
        for (int32_t i = std::max(0, centre - band / 2); i <= std::min(size - 1, centre + band / 2);
             ++i)
            j(r, numGlobal + shuffle[size_t(i)]) = normal(rng) * (1 + i % 3);
    }
    // Changing J and not the product keeps dense an exact J'J, symmetric and without negative
    // curvature beyond rounding. The copy also gives parameter 1 the couplings of parameter 0.
    if (flat)
        j.col(numGlobal + 1) = j.col(numGlobal);
    if (zero)
        j.col(numGlobal + 2).setZero();
    Case c;
    c.dense = j.transpose() * j;
    // The last argument marks the cluster as sparse, so its entries go to c.h.sparse[0] and not to
    // the dense blocks.
    shapeClustered(c.h, numGlobal, {size}, {1});
    for (int32_t a = 0; a < numGlobal; ++a)
        for (int32_t b = 0; b < numGlobal; ++b)
            c.h.globalBlock[size_t(a + b * numGlobal)] = c.dense(a, b);
    for (int32_t l = 0; l < size; ++l)
        for (int32_t a = 0; a < numGlobal; ++a)
            c.h.coupling[size_t(a + l * numGlobal)] = c.dense(a, numGlobal + l);
    SparseBlock& s = c.h.sparse[0];
    // Compressed columns: the entries of column b run from columnStart[b] up to, but not
    // including, columnStart[b + 1]. That takes size + 1 offsets, the first being 0.
    s.columnStart.assign(size_t(size) + 1, 0);
    for (int32_t b = 0; b < size; ++b) {
        // Rows are appended in ascending order and both triangles are kept. The diagonal entry is
        // stored even when it is zero, as for the parameter without curvature, so each column has
        // at least one entry.
        for (int32_t a = 0; a < size; ++a)
            if (a == b || c.dense(numGlobal + a, numGlobal + b) != 0.0) {
                s.rows.push_back(a);
                s.values.push_back(c.dense(numGlobal + a, numGlobal + b));
            }
        s.columnStart[size_t(b) + 1] = int32_t(s.rows.size());
    }
    return c;
}

struct SparseShape {
    int32_t numGlobal, size, band;
};

// A column can hold at most 17, 61 and 9 entries for these bands. Against sizes 600, 750 and 520
// that is about 3 %, 8 % and 2 % of a dense block, well under the 20 % checked below.
const SparseShape sparseShapes[] = {{2, 600, 9}, {1, 750, 30}, {0, 520, 4}};

TEST(Clustered, SparseClusterSolvesLikeTheDenseMatrix) {
    uint32_t seed = 41;
    for (const SparseShape& shape : sparseShapes) {
        Case c = sparseCase(shape.numGlobal, shape.size, shape.band, false, false, seed++);
        const int32_t n = clusteredSize(c.h);
        ASSERT_TRUE(isSparseCluster(c.h, 0));
        // Its entries grow with the couplings: far below the dense block's.
        EXPECT_LT(double(c.h.sparse[0].rows.size()), 0.2 * double(shape.size) * shape.size);
        EXPECT_TRUE(c.h.blocks.empty());
        std::vector<double> damping(static_cast<size_t>(n));
        // Each seventh parameter gets no damping at all, so a mixture of damped and undamped
        // diagonals is covered.
        for (int32_t i = 0; i < n; ++i)
            damping[size_t(i)] = 0.01 * (i % 7);
        Matrix damped = c.dense;
        for (int32_t i = 0; i < n; ++i)
            damped(i, i) += damping[size_t(i)];
        ClusteredFactor f;
        // Twice: the second factorisation keeps the first one's analysis of the pattern.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(factorClustered(c.h, damping.data(), f));
            const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
            Eigen::VectorXd x(n);
            solveClustered(f, rhs.data(), x.data());
            const Eigen::VectorXd expected = damped.ldlt().solve(rhs);
            EXPECT_LT(relativeError(x, expected), 1e-9) << shape.size;
        }
        Eigen::VectorXd y(n);
        const Eigen::VectorXd ones = Eigen::VectorXd::Ones(n);
        // A vector of ones sums each row, so a dropped or doubled entry in the sparse columns
        // changes the result.
        multiplyClustered(c.h, ones.data(), y.data());
        EXPECT_LT(relativeError(y, c.dense * ones), 1e-13);
        const Matrix inverse = damped.inverse();
        Eigen::VectorXd diagonal(n);
        inverseDiagonal(f, diagonal.data());
        EXPECT_LT(relativeError(diagonal, inverse.diagonal()), 1e-9) << shape.size;
        Matrix full(n, n);
        inverseDense(f, full.data());
        EXPECT_LT(relativeError(full, inverse), 1e-9) << shape.size;
        // The covariance, with and without the whole matrix.
        Eigen::VectorXd bars(n), barsAlone(n);
        Matrix cov(n, n);
        // The covariance is computed from c.h, which carries no damping, so its reference is the
        // inverse of c.dense and not the damped inverse used for f.
        ASSERT_TRUE(clusteredCovariance(c.h, 2.0, bars.data(), cov.data()));
        ASSERT_TRUE(clusteredCovariance(c.h, 2.0, barsAlone.data(), nullptr));
        const Matrix expectedCov = 2.0 * c.dense.inverse();
        EXPECT_LT(relativeError(cov, expectedCov), 1e-8);
        EXPECT_LT(relativeError(bars, expectedCov.diagonal()), 1e-8);
        EXPECT_LT(relativeError(barsAlone, expectedCov.diagonal()), 1e-8);
        // A cluster's own step, against the dense block's.
        std::vector<double> g(static_cast<size_t>(shape.size)),
            step(static_cast<size_t>(shape.size));
        // A gradient with changing signs and sizes along the cluster.
        for (int32_t a = 0; a < shape.size; ++a)
            g[size_t(a)] = std::sin(0.1 * a);
        double decrease = 0.0;
        ASSERT_TRUE(clusterStep(c.h, 0, 1e-12, g.data(), step.data(), decrease));
        // The cluster's parameters are the last ones, so this corner is its own curvature without
        // the globals. The step is the one for the cluster moving alone, with the globals held
        // still.
        const Matrix block = c.dense.bottomRightCorner(shape.size, shape.size);
        const Eigen::VectorXd gv = Eigen::Map<const Eigen::VectorXd>(g.data(), shape.size);
        const Eigen::VectorXd expectedStep = -block.ldlt().solve(gv);
        EXPECT_LT(
            relativeError(Eigen::Map<const Eigen::VectorXd>(step.data(), shape.size), expectedStep),
            1e-8);
        // The drop of the quadratic model along the step s = -B^-1 g: g's + 0.5 s'Bs comes to -0.5
        // g'B^-1 g, and decrease reports it as a positive number.
        EXPECT_NEAR(decrease, 0.5 * gv.dot(block.ldlt().solve(gv)), 1e-8 * std::fabs(decrease));
    }
}

// Undetermined parameters in a sparse cluster: Inf for them, the pseudo-inverse of the
// rest, as in a dense one.
TEST(Clustered, SparseClusterUndeterminedParametersGetInf) {
    const int32_t numGlobal = 2, size = 540;
    Case c = sparseCase(numGlobal, size, 7, true, true, 77);
    const int32_t n = clusteredSize(c.h);
    Eigen::VectorXd diagonal(n);
    ASSERT_TRUE(clusteredCovariance(c.h, 1.0, diagonal.data(), nullptr));
    // The cluster's first three parameters: the first two are the identical pair made by flat, the
    // third is the one emptied by zero.
    const int32_t a = numGlobal, b = numGlobal + 1, zero = numGlobal + 2;
    EXPECT_TRUE(std::isinf(diagonal(a)) && std::isinf(diagonal(b)) && std::isinf(diagonal(zero)));
    std::vector<int> keep;
    // The emptied parameter 4 is dropped from the reference, so from there on the indices shift by
    // one: parameter 5 is found at index 4.
    const Matrix pinv = pseudoInverseWithout(c.dense, zero, keep);
    for (size_t i = 0; i < keep.size(); ++i) {
        const int32_t p = keep[i];
        if (p == a || p == b)
            continue;
        const double expected = pinv(Eigen::Index(i), Eigen::Index(i));
        EXPECT_NEAR(diagonal(p), expected, 1e-7 * std::fabs(expected)) << "parameter " << p;
    }
}

} // namespace

// A dense frame (a spot each 66 px^2, sigma 1.3 px): its spots join one cluster, kept
// sparse. The fit converges, and its error bars are the diagonal of the dense inverse of
// spotcost's dense curvature at the fit.
namespace {

// Besides the fit, this checks that the frame really takes the sparse path: its curvature is
// gathered again at the fitted parameters and must come out as one sparse cluster.
TEST(Clustered, DenseFrameConvergesWithTheDenseInverseAsErrorBars) {
    const int32_t sizes[3] = {128, 128, 1};
    const int32_t spots = 250, stride = 3, numParams = 2 + spots * stride;
    const double middle = 64.0, width = 2 * 1.3 * 1.3;
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> truth(static_cast<size_t>(numParams));
    truth[0] = 10.0;
    truth[1] = width;
    for (int32_t k = 0; k < spots; ++k) {
        truth[size_t(2 + 3 * k)] = 100.0 + 900.0 * unit(rng);
        // Offsets reach 60 from the middle at 64, so the spots lie between 4 and 124 in a frame of
        // 128. That gives 250 spots on 16384 pixels, close enough for neighbours to overlap.
        truth[size_t(3 + 3 * k)] = (unit(rng) - 0.5) * 120.0;
        truth[size_t(4 + 3 * k)] = (unit(rng) - 0.5) * 120.0;
    }
    std::vector<double> data(static_cast<size_t>(sizes[0]) * static_cast<size_t>(sizes[1]));
    for (int32_t y = 0; y < sizes[1]; ++y)
        for (int32_t x = 0; x < sizes[0]; ++x) {
            double mean = truth[0];
            for (int32_t k = 0; k < spots; ++k) {
                const double dx = x - middle - truth[size_t(3 + 3 * k)];
                const double dy = y - middle - truth[size_t(4 + 3 * k)];
                mean += truth[size_t(2 + 3 * k)] * std::exp(-(dx * dx + dy * dy) / width);
            }
            std::poisson_distribution<int> poisson(mean);
            data[size_t(x + y * sizes[0])] = poisson(rng);
        }
    std::vector<double> start = truth;
    // The errors of the start differ in sign between spots (periods 2, 3 and 5), so neighbours are
    // not all displaced together and their couplings matter to the fit.
    for (int32_t k = 0; k < spots; ++k) {
        start[size_t(2 + 3 * k)] *= k % 2 ? 0.8 : 1.2;
        start[size_t(3 + 3 * k)] += k % 3 ? 0.3 : -0.3;
        start[size_t(4 + 3 * k)] -= k % 5 ? 0.3 : -0.3;
    }
    std::vector<uint8_t> fixed(static_cast<size_t>(numParams), 0);
    // The width is held, at its true value since start copies it from truth. That leaves 751 of
    // the 752 parameters free.
    fixed[1] = 1;
    const FitProblem problem{
        data.data(), {sizes[0], sizes[1], sizes[2]}, int64_t(data.size()), IDIV, 2, numParams, 1,
        start.data()};
    FitOptions options;
    options.fixed = fixed.data();
    options.maxIterations = 60;
    // The covariance covers the free parameters only, while stderrs keeps one entry for each
    // parameter, held or not.
    const int32_t numFree = numParams - 1;
    std::vector<double> params(static_cast<size_t>(numParams)),
        stderrs(static_cast<size_t>(numParams)),
        cov(static_cast<size_t>(numFree) * static_cast<size_t>(numFree));
    int32_t iterations = 0, evaluations = 0, exitflag = 0;
    double err = 0, deviance = 0, dof = 0, pValue = 0, variance = 0;
    const FitResults results{params.data(), stderrs.data(), cov.data(), &iterations,
                             &evaluations,  &exitflag,      &err,       &deviance,
                             &dof,          &pValue,        &variance};
    ASSERT_TRUE(fitRegions(problem, options, results));
    EXPECT_GT(exitflag, 0) << iterations << " iterations";

    // spotcost's sweeps at the fit: the dense curvature, and the blocks clustered.
    std::vector<double> table(size_t(spots * stride));
    for (int32_t k = 0; k < spots; ++k) {
        table[size_t(3 * k)] = params[size_t(2 + 3 * k)];
        table[size_t(3 * k + 1)] = middle + params[size_t(3 + 3 * k)];
        table[size_t(3 * k + 2)] = middle + params[size_t(4 + 3 * k)];
    }
    const SweepInput in{data.data(), sizes, table.data(), stride, spots, params.data(), numParams};
    std::vector<double> values(size_t(derivativeScratchValues(spots, numParams, stride)));
    std::vector<int32_t> indices(size_t(std::max<int64_t>(derivativeScratchIndices(spots), 1)));
    std::vector<double> grad(static_cast<size_t>(numParams)),
        curv(size_t(numParams) * size_t(numParams), 0.0);
    SweepOutput out{
        nullptr, nullptr, grad.data(), curv.data(), {values.data(), indices.data(), true}};
    // The reported error must match exactly, as this is the same sweep at the returned parameters.
    // The call also fills curv for the comparison at the end.
    EXPECT_EQ(err, sweepIdiv(in, out));
    const int64_t pairs = listCurvaturePairs(in, nullptr, 0);
    std::vector<int32_t> pairSpots(size_t(2 * pairs));
    listCurvaturePairs(in, pairSpots.data(), pairs);
    std::vector<double> globalRows(size_t(2 * numParams)),
        spotBlocks(size_t(spots * stride * stride)), pairBlocks(size_t(pairs * stride * stride));
    SparseCurvature blocks{
        globalRows.data(), spotBlocks.data(), pairSpots.data(), pairBlocks.data(), pairs, 0};
    SweepOutput blockOut{
        nullptr, nullptr, grad.data(), nullptr, {values.data(), indices.data(), false}};
    blockOut.sparseCurv = &blocks;
    sweepIdiv(in, blockOut);
    std::vector<int32_t> moving;
    // The same selection as in the fit, all but the held width, so that h describes the matrix the
    // fit had to invert.
    for (int32_t i = 0; i < numParams; ++i)
        if (i != 1)
            moving.push_back(i);
    ClusteredMatrix h;
    std::vector<int32_t> order;
    clusterCurvature(blocks, numParams, stride, moving, h, order);
    // Asserted because the next check reads sparse[0]. That check allows about 56400 stored
    // entries, a tenth of 751 squared.
    ASSERT_EQ(h.sparse.size(), 1u);
    EXPECT_LT(double(h.sparse[0].rows.size()), 0.1 * double(numFree) * numFree);

    Matrix dense(numFree, numFree);
    // Row and column of the held width are cut out before inverting. Inverting first would give
    // the variances with the width free, which are larger.
    for (int32_t j = 0; j < numFree; ++j)
        for (int32_t i = 0; i < numFree; ++i)
            dense(i, j) =
                curv[size_t(moving[size_t(i)]) + size_t(moving[size_t(j)]) * size_t(numParams)];
    const Matrix inverse = dense.inverse();
    // Two numberings meet here: inverse and cov count free parameters, stderrs counts all of them.
    // Free index 1 is parameter 2, because parameter 1 is held.
    for (int32_t i = 0; i < numFree; ++i)
        EXPECT_NEAR(stderrs[size_t(moving[size_t(i)])], std::sqrt(inverse(i, i)),
                    1e-7 * std::sqrt(inverse(i, i)))
            << moving[size_t(i)];
    EXPECT_LT(relativeError(Eigen::Map<Matrix>(cov.data(), numFree, numFree), inverse), 1e-7);
}

} // namespace
