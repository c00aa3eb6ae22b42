// Block elimination over clusters of spots, with the globals as the Schur complement.
#include "clustered.h"

#include "sweeps.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>

namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using MatrixMap = Eigen::Map<Matrix>;
using ConstMatrixMap = Eigen::Map<const Matrix>;
using VectorMap = Eigen::Map<Vector>;
using ConstVectorMap = Eigen::Map<const Vector>;

// Marks covariances that have no value; it is also the value both outputs hold until the result is
// ready.
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// The covariance's rules for undetermined parameters, on the matrix scaled to unit diagonal.
const double flatEigenvalue = 1e-10;
// Compared with the diagonal of the inverse of the scaled matrix, so the limit does not depend on
// the parameters' units.
const double inflatedVariance = 1e10;
// A limit on a squared length: a parameter counts as undetermined once the squares of its
// components along the flat eigenvectors sum to more than 1e-6, a component of about 1e-3 if there
// is one such direction.
const double flatComponent = 1e-6;
// Added to the unit diagonal only to find suspects when the plain factorisation fails; the
// reported variances do not come from the shifted matrix.
const double shift = 1e-12;
// Above this many parameters no dense eigen decomposition of the whole matrix is tried.
const int32_t denseLimit = 3000;

// Where parameter i of a clustered matrix lives: cluster -1 is the globals.
struct Where {
    int32_t cluster;
    // Position within the cluster's own block, or among the globals when cluster is -1.
    int32_t index;
};

// Builds the lookup from a flat parameter index to its block, in the matrix's order: globals
// first, then the clusters one after another. With 2 globals and clusterStart {0, 3, 5}, parameter
// 6 is local 4 and so lands in cluster 1 at index 1.
std::vector<Where> locate(const ClusteredMatrix& h) {
    std::vector<Where> where(size_t(clusteredSize(h)));
    for (int32_t g = 0; g < h.numGlobal; ++g)
        where[size_t(g)] = {-1, g};
    for (int32_t c = 0; c < numClusters(h); ++c)
        for (int32_t i = h.clusterStart[size_t(c)]; i < h.clusterStart[size_t(c) + 1]; ++i)
            where[size_t(h.numGlobal + i)] = {c, i - h.clusterStart[size_t(c)]};
    return where;
}

// Reads one entry of the symmetric matrix from whichever of the three stores holds it. The
// global-local part is stored once, as a column of numGlobal values per local parameter, so a
// (local, global) request is answered by swapping the roles of i and j.
double entryOf(const ClusteredMatrix& h, const std::vector<Where>& where, int32_t i, int32_t j) {
    const Where a = where[size_t(i)];
    const Where b = where[size_t(j)];
    if (a.cluster < 0 && b.cluster < 0)
        return h.globalBlock[size_t(a.index + b.index * h.numGlobal)];
    if (a.cluster < 0)
        return h.coupling[size_t(a.index + int64_t(j - h.numGlobal) * h.numGlobal)];
    if (b.cluster < 0)
        return h.coupling[size_t(b.index + int64_t(i - h.numGlobal) * h.numGlobal)];
    // Entries between different clusters have no storage: the structure itself says they are zero.
    if (a.cluster != b.cluster)
        return 0.0;
    // Blocks are square and column-major, packed back to back, hence the offset blockStart + row +
    // column * n. The column product is widened to 64 bits before it is multiplied.
    const int32_t n = h.clusterStart[size_t(a.cluster) + 1] - h.clusterStart[size_t(a.cluster)];
    return h.blocks[size_t(h.blockStart[size_t(a.cluster)] + a.index + int64_t(b.index) * n)];
}

// Fills h, already shaped, from entry(i, j): the entry between the parameters at
// source[i] and source[j], for i and j positions in h's order.
template <class Entry>
void fillClustered(ClusteredMatrix& h, const std::vector<int32_t>& source, Entry entry) {
    // Both triangles of the global block and of the cluster blocks are filled, since later code
    // reads them as full matrices; the coupling is filled in one orientation only. source must
    // have one element per parameter of h.
    const int32_t g = h.numGlobal;
    for (int32_t a = 0; a < g; ++a)
        for (int32_t b = 0; b < g; ++b)
            h.globalBlock[size_t(a + b * g)] = entry(source[size_t(a)], source[size_t(b)]);
    for (int32_t j = 0; j < numLocal(h); ++j)
        for (int32_t a = 0; a < g; ++a)
            h.coupling[size_t(a + int64_t(j) * g)] = entry(source[size_t(a)], source[size_t(g + j)]);
    for (int32_t c = 0; c < numClusters(h); ++c) {
        const int32_t first = g + h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - h.clusterStart[size_t(c)];
        double* block = h.blocks.data() + h.blockStart[size_t(c)];
        for (int32_t b = 0; b < n; ++b)
            for (int32_t a = 0; a < n; ++a)
                block[a + b * n] = entry(source[size_t(first + a)], source[size_t(first + b)]);
    }
}

// The matrix over the parameters `keep` (indices into h, globals first), regrouped: kept
// globals stay global, and kept local parameters form the clusters `label` gives them
// (labels are compared for equality only). order receives, for each parameter of the
// result, its index in h.
ClusteredMatrix regroup(const ClusteredMatrix& h, const std::vector<int32_t>& keep,
                        const std::vector<int32_t>& label, std::vector<int32_t>& order) {
    // Entries between parameters that get different labels are not carried over, as the result has
    // no place for them. A caller may therefore merge clusters freely, but splitting one that has
    // nonzero entries across the split would change the matrix.
    const std::vector<Where> where = locate(h);
    std::vector<int32_t> globals;
    // An ordered map, so the clusters of the result come out in increasing label, with the order
    // of keep preserved inside each. Labels 2, -2, 2 give the -2 cluster first, then the two
    // parameters labelled 2.
    std::map<int32_t, std::vector<int32_t>> groups;
    for (size_t k = 0; k < keep.size(); ++k) {
        // The label of a global is ignored, so callers may pass whatever value they have for it.
        if (where[size_t(keep[k])].cluster < 0)
            globals.push_back(keep[k]);
        else
            groups[label[k]].push_back(keep[k]);
    }
    order = globals;
    std::vector<int32_t> sizes;
    for (const auto& group : groups) {
        sizes.push_back(int32_t(group.second.size()));
        order.insert(order.end(), group.second.begin(), group.second.end());
    }
    ClusteredMatrix r;
    shapeClustered(r, int32_t(globals.size()), sizes);
    fillClustered(r, order, [&](int32_t i, int32_t j) { return entryOf(h, where, i, j); });
    return r;
}

// h with every entry divided by s_i s_j.
void scaleClustered(ClusteredMatrix& h, const std::vector<double>& s) {
    // s follows h's own order, globals first, and must hold no zero. With the square roots of the
    // diagonal as s the result has a unit diagonal: diagonals 4 and 9 with an entry 3 between them
    // become 1, 1 and 3 / (2 * 3) = 0.5.
    const int32_t g = h.numGlobal;
    for (int32_t a = 0; a < g; ++a)
        for (int32_t b = 0; b < g; ++b)
            h.globalBlock[size_t(a + b * g)] /= s[size_t(a)] * s[size_t(b)];
    for (int32_t j = 0; j < numLocal(h); ++j)
        for (int32_t a = 0; a < g; ++a)
            h.coupling[size_t(a + int64_t(j) * g)] /= s[size_t(a)] * s[size_t(g + j)];
    for (int32_t c = 0; c < numClusters(h); ++c) {
        const int32_t first = g + h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - h.clusterStart[size_t(c)];
        double* block = h.blocks.data() + h.blockStart[size_t(c)];
        for (int32_t b = 0; b < n; ++b)
            for (int32_t a = 0; a < n; ++a)
                block[a + b * n] /= s[size_t(first + a)] * s[size_t(first + b)];
    }
}

// The dense copy of h.
Matrix denseOf(const ClusteredMatrix& h) {
    // Takes n * n doubles whatever the cluster structure, so the caller checks the size against
    // denseLimit first.
    const int32_t n = clusteredSize(h);
    const std::vector<Where> where = locate(h);
    Matrix m(n, n);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i)
            m(i, j) = entryOf(h, where, i, j);
    return m;
}

} // namespace

// Sets the layout by running sums and zeroes the values, discarding what h held. Sizes {3, 2} give
// clusterStart {0, 3, 5} and blockStart {0, 9, 13}: the first counts parameters, the second stored
// values, which is why it is 64-bit. The extra last element holds the totals, and is 0 when there
// are no clusters.
void shapeClustered(ClusteredMatrix& h, int32_t numGlobal, const std::vector<int32_t>& sizes) {
    h.numGlobal = numGlobal;
    h.clusterStart.assign(sizes.size() + 1, 0);
    h.blockStart.assign(sizes.size() + 1, 0);
    for (size_t c = 0; c < sizes.size(); ++c) {
        h.clusterStart[c + 1] = h.clusterStart[c] + sizes[c];
        h.blockStart[c + 1] = h.blockStart[c] + int64_t(sizes[c]) * sizes[c];
    }
    h.globalBlock.assign(size_t(numGlobal) * size_t(numGlobal), 0.0);
    h.coupling.assign(size_t(numGlobal) * size_t(h.clusterStart.back()), 0.0);
    h.blocks.assign(size_t(h.blockStart.back()), 0.0);
}

// Factors h plus an optional diagonal by eliminating each cluster on its own and gathering its
// effect on the globals in the Schur complement. damping may be null; otherwise it has one value
// per parameter, globals first. On false some block was not positive definite and f is only partly
// written, so it must not be passed to the solve or inverse functions.
bool factorClustered(const ClusteredMatrix& h, const double* damping, ClusteredFactor& f) {
    const int32_t g = h.numGlobal;
    f.numGlobal = g;
    f.clusterStart = h.clusterStart;
    f.blockStart = h.blockStart;
    f.lower.assign(h.blocks.size(), 0.0);
    f.reduced.assign(h.coupling.size(), 0.0);
    Matrix schur = ConstMatrixMap(h.globalBlock.data(), g, g);
    for (int32_t a = 0; a < g; ++a)
        if (damping)
            schur(a, a) += damping[a];
    for (int32_t c = 0; c < numClusters(h); ++c) {
        const int32_t first = h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - first;
        // A copy, so that the damping never reaches the caller's matrix.
        Matrix block = ConstMatrixMap(h.blocks.data() + h.blockStart[size_t(c)], n, n);
        if (damping)
            for (int32_t a = 0; a < n; ++a)
                block(a, a) += damping[g + first + a];
        Eigen::LLT<Matrix> llt(block);
        if (llt.info() != Eigen::Success)
            return false;
        const Matrix lowerFactor = llt.matrixL();
        MatrixMap(f.lower.data() + h.blockStart[size_t(c)], n, n) = lowerFactor;
        // Without globals there is nothing to couple to, and the clusters are independent
        // problems.
        if (g > 0) {
            // W_c = L_c^-1 B_c', B_c' being the cluster's columns of the coupling, transposed.
            const Matrix couplingT =
                ConstMatrixMap(h.coupling.data() + int64_t(first) * g, g, n).transpose();
            const Matrix w = llt.matrixL().solve(couplingT);
            // Stored as g x n (row per global), like the coupling.
            MatrixMap(f.reduced.data() + int64_t(first) * g, g, n) = w.transpose();
            // Removes what this cluster already explains of the globals: S = G - sum of W_c' W_c.
            // With G = 5, one local parameter with D = 4 and coupling 2: L = 2, W = 2 / 2 = 1, and
            // S = 5 - 1 = 4.
            schur.noalias() -= w.transpose() * w;
        }
    }
    // Has to wait until every cluster has been subtracted. With no globals the matrix is empty and
    // its status is not consulted.
    Eigen::LLT<Matrix> llt(schur);
    if (g > 0 && llt.info() != Eigen::Success)
        return false;
    f.schur.assign(size_t(g) * size_t(g), 0.0);
    if (g > 0)
        MatrixMap(f.schur.data(), g, g) = Matrix(llt.matrixL());
    return true;
}

// Solves by a forward pass over the clusters, a solve for the globals, then a backward pass over
// the clusters. f must come from a factorClustered call that returned true. For G = 5, D = 4,
// coupling 2 and right side (9, 10): y = 10 / 2 = 5, t = 9 - 1 * 5 = 4, x_G = 4 / 2 / 2 = 1, and
// the local value is (5 - 1 * 1) / 2 = 2.
void solveClustered(const ClusteredFactor& f, const double* rhs, double* x) {
    const int32_t g = f.numGlobal;
    const int32_t clusters = int32_t(f.clusterStart.size()) - 1;
    const int32_t local = f.clusterStart.back();
    // The right side is copied and x is written only at the end, so x and rhs may be the same
    // array.
    Vector y = ConstVectorMap(rhs, g + local);
    // y_c = L_c^-1 r_c; t = r_G - sum W_c' y_c.
    Vector t = y.head(g);
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        const ConstMatrixMap lower(f.lower.data() + f.blockStart[size_t(c)], n, n);
        // A view into y, not a copy: the in-place solve leaves y_c there for the backward pass to
        // pick up.
        auto yc = y.segment(g + first, n);
        lower.triangularView<Eigen::Lower>().solveInPlace(yc);
        // reduced holds W_c transposed, so this product is W_c' y_c without another transpose.
        if (g > 0)
            t.noalias() -= ConstMatrixMap(f.reduced.data() + int64_t(first) * g, g, n) * yc;
    }
    // The two triangular solves with the factor of S turn t into the globals' solution, which the
    // backward pass below needs.
    if (g > 0) {
        const ConstMatrixMap schur(f.schur.data(), g, g);
        schur.triangularView<Eigen::Lower>().solveInPlace(t);
        schur.transpose().triangularView<Eigen::Upper>().solveInPlace(t);
    }
    // x_c = L_c^-T (y_c - W_c x_G).
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        const ConstMatrixMap lower(f.lower.data() + f.blockStart[size_t(c)], n, n);
        auto yc = y.segment(g + first, n);
        if (g > 0)
            yc.noalias() -= ConstMatrixMap(f.reduced.data() + int64_t(first) * g, g, n).transpose() * t;
        lower.transpose().triangularView<Eigen::Upper>().solveInPlace(yc);
    }
    y.head(g) = t;
    VectorMap(x, g + local) = y;
}

// Uses the coupling twice, once as stored and once transposed, as only one orientation exists. The
// product is gathered in a temporary, so y may be the same array as x.
void multiplyClustered(const ClusteredMatrix& h, const double* x, double* y) {
    const int32_t g = h.numGlobal;
    const int32_t local = numLocal(h);
    const ConstVectorMap in(x, g + local);
    Vector out(g + local);
    const ConstMatrixMap coupling(h.coupling.data(), g, local);
    out.head(g) = ConstMatrixMap(h.globalBlock.data(), g, g) * in.head(g) + coupling * in.tail(local);
    out.tail(local) = coupling.transpose() * in.head(g);
    for (int32_t c = 0; c < numClusters(h); ++c) {
        const int32_t first = h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - first;
        out.segment(g + first, n) +=
            ConstMatrixMap(h.blocks.data() + h.blockStart[size_t(c)], n, n) * in.segment(g + first, n);
    }
    VectorMap(y, g + local) = out;
}

namespace {

// Per cluster: Linv_c = L_c^-1 and Z_c' = (D_c^-1 B_c')' as g x n; and S^-1.
struct InverseParts {
    Matrix schurInverse;
};

Matrix schurInverseOf(const ClusteredFactor& f) {
    const int32_t g = f.numGlobal;
    Matrix inverse = Matrix::Identity(g, g);
    if (g > 0) {
        const ConstMatrixMap schur(f.schur.data(), g, g);
        schur.triangularView<Eigen::Lower>().solveInPlace(inverse);
        schur.transpose().triangularView<Eigen::Upper>().solveInPlace(inverse);
    }
    return inverse;
}

// Z_c = D_c^-1 B_c' = L_c^-T W_c, n x g.
Matrix zOf(const ClusteredFactor& f, int32_t c) {
    const int32_t g = f.numGlobal;
    const int32_t first = f.clusterStart[size_t(c)];
    const int32_t n = f.clusterStart[size_t(c) + 1] - first;
    Matrix z = ConstMatrixMap(f.reduced.data() + int64_t(first) * g, g, n).transpose();
    if (g == 0)
        return z; // no globals: nothing to solve for
    // One triangular solve is enough, because W_c already includes the solve with L_c.
    ConstMatrixMap(f.lower.data() + f.blockStart[size_t(c)], n, n)
        .transpose()
        .triangularView<Eigen::Upper>()
        .solveInPlace(z);
    return z;
}

// The cluster's own inverse follows from this as D_c^-1 = L_c^-T L_c^-1, so callers can take
// either its diagonal or the whole block.
Matrix lowerInverseOf(const ClusteredFactor& f, int32_t c) {
    const int32_t first = f.clusterStart[size_t(c)];
    const int32_t n = f.clusterStart[size_t(c) + 1] - first;
    Matrix inverse = Matrix::Identity(n, n);
    ConstMatrixMap(f.lower.data() + f.blockStart[size_t(c)], n, n)
        .triangularView<Eigen::Lower>()
        .solveInPlace(inverse);
    return inverse;
}

} // namespace

// Gets the diagonal of the inverse without forming any block between two clusters, so memory stays
// with the cluster sizes. Values are in the factored matrix's order. For G = 5, D = 4, coupling 2:
// S^-1 = 0.25 for the global, and 0.25 + 0.5 * 0.25 * 0.5 = 0.3125 for the local, which matches 5
// / 16 from the direct inverse.
void inverseDiagonal(const ClusteredFactor& f, double* diagonal) {
    const int32_t g = f.numGlobal;
    const Matrix schurInverse = schurInverseOf(f);
    for (int32_t a = 0; a < g; ++a)
        diagonal[a] = schurInverse(a, a);
    for (int32_t c = 0; c + 1 < int32_t(f.clusterStart.size()); ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        // diag(D_c^-1) = column sums of squares of L_c^-1; plus diag(Z_c S^-1 Z_c').
        const Matrix lowerInverse = lowerInverseOf(f, c);
        const Matrix z = zOf(f, c);
        // The row-by-row dot products of zs and z below give only the diagonal of Z_c S^-1 Z_c',
        // sparing the full n x n product.
        const Matrix zs = z * schurInverse;
        for (int32_t a = 0; a < n; ++a)
            diagonal[g + first + a] =
                lowerInverse.col(a).squaredNorm() + (g > 0 ? zs.row(a).dot(z.row(a)) : 0.0);
    }
}

// Writes the whole n x n inverse, column-major. It is generally full even where the matrix has
// zeros, because clusters that share no entry are still correlated through the globals.
void inverseDense(const ClusteredFactor& f, double* inverse) {
    const int32_t g = f.numGlobal;
    const int32_t clusters = int32_t(f.clusterStart.size()) - 1;
    const int32_t n = g + f.clusterStart.back();
    MatrixMap out(inverse, n, n);
    out.setZero();
    const Matrix schurInverse = schurInverseOf(f);
    out.topLeftCorner(g, g) = schurInverse;
    // The globals' part: Z (every cluster's Z_c stacked) couples through the Schur
    // complement's inverse to every local pair, a rank-g product over the whole local block.
    const int32_t local = n - g;
    if (g > 0 && local > 0) {
        Matrix z(local, g);
        for (int32_t c = 0; c < clusters; ++c) {
            const int32_t nc = f.clusterStart[size_t(c) + 1] - f.clusterStart[size_t(c)];
            z.block(f.clusterStart[size_t(c)], 0, nc, g) = zOf(f, c);
        }
        const Matrix zsInv = z * schurInverse;
        out.block(g, 0, local, g) = -zsInv;
        out.block(0, g, g, local) = -zsInv.transpose();
        // Assigns over the whole local square, pairs from different clusters included, so it has
        // to come before the clusters' own inverses are added.
        out.block(g, g, local, local).noalias() = zsInv * z.transpose();
    }
    // Adds D_c^-1 to the diagonal blocks only. Without globals these land on the zeros set at the
    // start, and the result is block diagonal.
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = g + f.clusterStart[size_t(c)];
        const int32_t nc = f.clusterStart[size_t(c) + 1] - f.clusterStart[size_t(c)];
        const Matrix lowerInverse = lowerInverseOf(f, c);
        out.block(first, first, nc, nc) += lowerInverse.transpose() * lowerInverse;
    }
}

namespace {

// Whether every entry of row i of h is finite: the globals' rows and the coupling, or the
// parameter's column of its cluster's block and of the coupling.
bool rowFinite(const ClusteredMatrix& h, const std::vector<Where>& where, int32_t i) {
    // One non-finite coupling entry rules out both of its parameters, as the global's test and the
    // local's test each read it. The zeros between clusters need no test.
    const Where w = where[size_t(i)];
    const int32_t g = h.numGlobal;
    if (w.cluster < 0) {
        for (int32_t b = 0; b < g; ++b)
            if (!std::isfinite(h.globalBlock[size_t(w.index + b * g)]))
                return false;
        for (int32_t j = 0; j < numLocal(h); ++j)
            if (!std::isfinite(h.coupling[size_t(w.index + int64_t(j) * g)]))
                return false;
        return true;
    }
    const int32_t local = i - g;
    for (int32_t a = 0; a < g; ++a)
        if (!std::isfinite(h.coupling[size_t(a + int64_t(local) * g)]))
            return false;
    const int32_t n = h.clusterStart[size_t(w.cluster) + 1] - h.clusterStart[size_t(w.cluster)];
    const double* column = h.blocks.data() + h.blockStart[size_t(w.cluster)] + int64_t(w.index) * n;
    for (int32_t a = 0; a < n; ++a)
        if (!std::isfinite(column[a]))
            return false;
    return true;
}

// The largest value, a NaN counting as larger than any number.
double largestOf(const std::vector<double>& values) {
    // Starting at zero makes this the answer for an empty list, and negative values are not
    // reported. A NaN needs its own test because v > largest is false for it.
    double largest = 0.0;
    for (double v : values)
        if (std::isnan(v) || v > largest) {
            largest = v;
            if (std::isnan(v))
                break;
        }
    return largest;
}

} // namespace

// Computes factor times the inverse of h, falling back to a pseudo-inverse where directions are
// flat. Undetermined parameters get an infinite variance and NaN covariances. dense may be null;
// otherwise it receives n x n values. On false, returned when a needed eigen decomposition would
// exceed denseLimit, both outputs are left filled with NaN.
bool clusteredCovariance(const ClusteredMatrix& h, double factor, double* diagonal, double* dense) {
    const int32_t n = clusteredSize(h);
    for (int32_t i = 0; i < n; ++i)
        diagonal[i] = notANumber;
    if (dense)
        MatrixMap(dense, n, n).setConstant(notANumber);
    if (n == 0)
        return true;

    // The parameters with a positive, finite diagonal and a finite row, scaled to unit
    // diagonal; the others are undetermined.
    const std::vector<Where> where = locate(h);
    std::vector<int32_t> known;
    std::vector<int32_t> label;
    for (int32_t i = 0; i < n; ++i) {
        const double d = entryOf(h, where, i, i);
        // A NaN diagonal fails d > 0. The positive test also guarantees that the square roots used
        // as scales can be divided by.
        if (d > 0.0 && std::isfinite(d) && rowFinite(h, where, i)) {
            known.push_back(i);
            label.push_back(where[size_t(i)].cluster);
        }
    }
    std::vector<int32_t> order;
    // Labels are the original clusters, so the partition is kept and parameters are only dropped.
    // From here on there are three orders to keep apart: h's, that of s (mapped to h by order),
    // and later that of the merged matrix.
    ClusteredMatrix s = regroup(h, known, label, order);
    const int32_t m = clusteredSize(s);
    std::vector<double> scale(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i)
        scale[size_t(i)] = std::sqrt(entryOf(h, where, order[size_t(i)], order[size_t(i)]));
    scaleClustered(s, scale);

    // The inverse (pseudo-inverse) of s: its diagonal, and the whole of it only when the
    // covariance is asked for.
    std::vector<double> inverseDiag(static_cast<size_t>(m), 0.0);
    // Assumed determined until an eigen decomposition shows otherwise.
    std::vector<uint8_t> determined(static_cast<size_t>(m), 1);
    Matrix inverse; // m x m, only with dense
    // With no usable parameter there is nothing to invert, and the code goes straight to the
    // output, where all n are infinite.
    bool haveInverse = m == 0;
    ClusteredFactor f;
    const bool solved = m > 0 && factorClustered(s, nullptr, f);
    if (solved)
        inverseDiagonal(f, inverseDiag.data());
    const double largest = solved ? largestOf(inverseDiag) : 0.0;
    // The usual case: the factorisation succeeded and no variance is inflated, so no eigen
    // decomposition is needed.
    if (solved && !(largest > inflatedVariance) && !std::isnan(largest)) {
        haveInverse = true;
        if (dense) {
            inverse.resize(m, m);
            inverseDense(f, inverse.data());
        }
    } else if (m > 0) {
        // The flat directions (eigenvalue below 1e-10 of s, which has unit diagonal) lie
        // among the parameters whose variance is inflated past 1e10; s regularised by 1e-12
        // finds those when s itself is not numerically positive definite.
        std::vector<int32_t> suspects;
        if (solved) {
            // Written as a negated <= so that a NaN variance also makes a suspect.
            for (int32_t i = 0; i < m; ++i)
                if (!(inverseDiag[size_t(i)] <= inflatedVariance))
                    suspects.push_back(i);
        } else {
            std::vector<double> damping(static_cast<size_t>(m), shift);
            ClusteredFactor shifted;
            std::vector<double> shiftedDiag(static_cast<size_t>(m));
            // If even the shifted matrix cannot be factored, nothing can be narrowed down and each
            // parameter becomes a suspect.
            const bool shiftSolved = factorClustered(s, damping.data(), shifted);
            if (shiftSolved)
                inverseDiagonal(shifted, shiftedDiag.data());
            for (int32_t i = 0; i < m; ++i)
                if (!shiftSolved || !(shiftedDiag[size_t(i)] <= inflatedVariance))
                    suspects.push_back(i);
        }
        // Checked before the suspects' dense matrix is allocated.
        if (int32_t(suspects.size()) > denseLimit)
            return false;
        const int32_t numSuspects = int32_t(suspects.size());
        const std::vector<Where> whereS = locate(s);
        // N over the suspects' rows only (the others are 0): suspects x flat directions.
        Matrix flat(numSuspects, 0);
        if (numSuspects > 0) {
            // The principal submatrix of s over the suspects, which may include globals and
            // members of several clusters.
            Matrix sub(numSuspects, numSuspects);
            for (int32_t b = 0; b < numSuspects; ++b)
                for (int32_t a = 0; a < numSuspects; ++a)
                    sub(a, b) = entryOf(s, whereS, suspects[size_t(a)], suspects[size_t(b)]);
            Eigen::SelfAdjointEigenSolver<Matrix> eig(sub);
            std::vector<Eigen::Index> flatColumns;
            for (Eigen::Index k = 0; k < eig.eigenvalues().size(); ++k)
                if (eig.eigenvalues()(k) <= flatEigenvalue)
                    flatColumns.push_back(k);
            flat.resize(numSuspects, Eigen::Index(flatColumns.size()));
            for (size_t k = 0; k < flatColumns.size(); ++k)
                flat.col(Eigen::Index(k)) = eig.eigenvectors().col(flatColumns[k]);
            // The eigenvectors have unit length, so this squared row norm is the share of the
            // parameter lying in flat directions. For two identical parameters s is all ones, with
            // eigenvalues 0 and 2; the flat vector (1, -1) / sqrt(2) gives each a share of 0.5,
            // far above 1e-6, and both are undetermined.
            for (int32_t a = 0; a < numSuspects; ++a)
                determined[size_t(suspects[size_t(a)])] = flat.row(a).squaredNorm() <= flatComponent;
        }
        if (flat.cols() > 0) {
            // pinv(s) = inv(s + N N') - N N' for N spanning the flat directions: the
            // suspects' clusters become one, so that N N' stays within the structure.
            const Matrix nnT = flat * flat.transpose(); // suspects x suspects
            std::vector<int32_t> all(static_cast<size_t>(m));
            std::vector<int32_t> merged(static_cast<size_t>(m));
            std::vector<uint8_t> isSuspectCluster(size_t(numClusters(s)), 0);
            for (int32_t i : suspects)
                if (whereS[size_t(i)].cluster >= 0)
                    isSuspectCluster[size_t(whereS[size_t(i)].cluster)] = 1;
            for (int32_t i = 0; i < m; ++i) {
                all[size_t(i)] = i;
                const int32_t c = whereS[size_t(i)].cluster;
                // The label -2 cannot clash with a cluster number. Clusters without a suspect keep
                // their own label and stay separate, which limits the growth to the clusters that
                // need it.
                merged[size_t(i)] = c >= 0 && isSuspectCluster[size_t(c)] ? -2 : c;
            }
            std::vector<int32_t> order2;
            ClusteredMatrix t = regroup(s, all, merged, order2);
            // The reverse of order2: where each parameter of s sits in the regrouped matrix.
            std::vector<int32_t> position(static_cast<size_t>(m));
            for (int32_t i = 0; i < m; ++i)
                position[size_t(order2[size_t(i)])] = i;
            const std::vector<Where> whereT = locate(t);
            const int32_t g = t.numGlobal;
            for (int32_t a = 0; a < numSuspects; ++a)
                for (int32_t b = 0; b < numSuspects; ++b) {
                    const int32_t pa = position[size_t(suspects[size_t(a)])];
                    const int32_t pb = position[size_t(suspects[size_t(b)])];
                    const Where wa = whereT[size_t(pa)];
                    const Where wb = whereT[size_t(pb)];
                    const double add = nnT(a, b);
                    if (wa.cluster < 0 && wb.cluster < 0)
                        t.globalBlock[size_t(wa.index + wb.index * g)] += add;
                    else if (wa.cluster < 0)
                        t.coupling[size_t(wa.index + int64_t(pb - g) * g)] += add;
                    else if (wb.cluster >= 0) {
                        // Both parameters are suspects and local, so they are in the one merged
                        // cluster, and the block of wa serves for wb too.
                        const int32_t nc = t.clusterStart[size_t(wa.cluster) + 1] -
                                           t.clusterStart[size_t(wa.cluster)];
                        t.blocks[size_t(t.blockStart[size_t(wa.cluster)] + wa.index +
                                        int64_t(wb.index) * nc)] += add;
                    } // a local row against a global column: the coupling holds it once
                }
            ClusteredFactor ft;
            // If this factorisation fails as well, haveInverse stays false and the whole-matrix
            // decomposition below takes over.
            if (factorClustered(t, nullptr, ft)) {
                haveInverse = true;
                std::vector<double> d(static_cast<size_t>(m));
                inverseDiagonal(ft, d.data());
                // Back from the regrouped order to that of s, which is needed before N N' can be
                // subtracted by suspect index.
                for (int32_t i = 0; i < m; ++i)
                    inverseDiag[size_t(order2[size_t(i)])] = d[size_t(i)];
                for (int32_t a = 0; a < numSuspects; ++a)
                    inverseDiag[size_t(suspects[size_t(a)])] -= nnT(a, a);
                if (dense) {
                    Matrix regrouped(m, m);
                    inverseDense(ft, regrouped.data());
                    inverse.resize(m, m);
                    // The same permutation applied to rows and columns; N N' then comes off the
                    // suspects' entries only, since it is zero elsewhere.
                    for (int32_t j = 0; j < m; ++j)
                        for (int32_t i = 0; i < m; ++i)
                            inverse(order2[size_t(i)], order2[size_t(j)]) = regrouped(i, j);
                    for (int32_t a = 0; a < numSuspects; ++a)
                        for (int32_t b = 0; b < numSuspects; ++b)
                            inverse(suspects[size_t(a)], suspects[size_t(b)]) -= nnT(a, b);
                }
            }
        } else if (solved) {
            // Inflated variances but no flat direction: the inverse itself.
            haveInverse = true;
            if (dense) {
                inverse.resize(m, m);
                inverseDense(f, inverse.data());
            }
        }
        // Reached when the regrouped matrix could not be factored, or when s could not be factored
        // and the suspects showed no flat direction.
        if (!haveInverse) {
            // The whole scaled matrix by its eigen decomposition, where it is small enough.
            if (m > denseLimit)
                return false;
            Eigen::SelfAdjointEigenSolver<Matrix> eig(denseOf(s));
            Matrix pinv = Matrix::Zero(m, m);
            // Summing v v' / lambda over the eigenvalues above the limit leaves the flat
            // directions out, which makes this a pseudo-inverse.
            for (Eigen::Index k = 0; k < m; ++k)
                if (eig.eigenvalues()(k) > flatEigenvalue)
                    pinv += eig.eigenvectors().col(k) * eig.eigenvectors().col(k).transpose() /
                            eig.eigenvalues()(k);
            // Judges every parameter of s anew, replacing what the suspects' decomposition
            // decided. The negated comparison puts a NaN eigenvalue on the flat side.
            for (int32_t i = 0; i < m; ++i) {
                double flatWeight = 0.0;
                for (Eigen::Index k = 0; k < m; ++k)
                    if (!(eig.eigenvalues()(k) > flatEigenvalue))
                        flatWeight += eig.eigenvectors()(i, k) * eig.eigenvectors()(i, k);
                determined[size_t(i)] = flatWeight <= flatComponent;
                inverseDiag[size_t(i)] = pinv(i, i);
            }
            if (dense)
                inverse = pinv;
            haveInverse = true;
        }
    }

    // factor * inverse, unscaled, in h's order; Inf and NaN for the undetermined.
    std::vector<uint8_t> undetermined(static_cast<size_t>(n), 1);
    for (int32_t i = 0; i < m; ++i)
        if (determined[size_t(i)])
            undetermined[size_t(order[size_t(i)])] = 0;
    // Since s = h / (s_i s_j), the inverse of h is the inverse of s divided by the same products.
    // A lone diagonal of 4 has scale 2 and scaled inverse 1, giving factor * 1 / 4.
    for (int32_t i = 0; i < m; ++i)
        if (determined[size_t(i)])
            diagonal[order[size_t(i)]] =
                factor * inverseDiag[size_t(i)] / (scale[size_t(i)] * scale[size_t(i)]);
    for (int32_t i = 0; i < n; ++i)
        if (undetermined[size_t(i)])
            diagonal[i] = infinity;
    if (dense) {
        MatrixMap out(dense, n, n);
        // Values for undetermined parameters are written here too and overwritten just below.
        for (int32_t j = 0; j < m; ++j)
            for (int32_t i = 0; i < m; ++i)
                out(order[size_t(i)], order[size_t(j)]) =
                    factor * inverse(i, j) / (scale[size_t(i)] * scale[size_t(j)]);
        for (int32_t i = 0; i < n; ++i)
            if (undetermined[size_t(i)]) {
                out.row(i).setConstant(notANumber);
                out.col(i).setConstant(notANumber);
            }
        // Has to follow the NaN fill, which also covers the diagonal entry of each undetermined
        // parameter.
        for (int32_t i = 0; i < n; ++i)
            if (undetermined[size_t(i)])
                out(i, i) = infinity;
        // (cov + cov') / 2, entry by entry as the pair's mean.
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = j + 1; i < n; ++i) {
                const double mean = (out(i, j) + out(j, i)) / 2.0;
                out(i, j) = mean;
                out(j, i) = mean;
            }
        // Copied from the matrix so that the two outputs agree exactly, even where the variances
        // were computed by separate routes.
        for (int32_t i = 0; i < n; ++i)
            if (!undetermined[size_t(i)])
                diagonal[i] = out(i, i);
    }
    return true;
}

namespace {

// Follows parents to the element that is its own parent, pointing each visited element at its
// grandparent on the way to shorten later searches. In the chain 0 -> 1 -> 2 -> 3, a search from 0
// sets parent[0] to 2, then steps to 2 and on to the root 3.
int32_t findRoot(std::vector<int32_t>& parent, int32_t k) {
    while (parent[size_t(k)] != k) {
        parent[size_t(k)] = parent[size_t(parent[size_t(k)])];
        k = parent[size_t(k)];
    }
    return k;
}

} // namespace

// Groups spots that are coupled strongly enough, then copies the moving parameters' curvature into
// a clustered matrix. Parameters 0 and 1 are the globals, followed by peakStride parameters per
// spot. moving lists the parameters to include, and order receives, for each position in h, an
// index into moving rather than a parameter number. Throws std::bad_alloc for an oversized
// cluster.
void clusterCurvature(const SparseCurvature& curv, int32_t numParams, int32_t peakStride,
                      const std::vector<int32_t>& moving, ClusteredMatrix& h,
                      std::vector<int32_t>& order) {
    const int32_t stride = peakStride;
    const int64_t blockSize = int64_t(stride) * stride;
    const int32_t peakCount = (numParams - 2) / stride;
    auto spotDiagonal = [&](int32_t k) {
        // Once largest is NaN it stays NaN, because no later value compares greater. A spot with a
        // NaN on its diagonal is thus joined to each spot it is paired with.
        double largest = 0.0;
        for (int32_t a = 0; a < stride; ++a) {
            const double v = std::fabs(curv.spotBlocks[k * blockSize + a + a * stride]);
            if (std::isnan(v) || v > largest)
                largest = v;
        }
        return largest;
    };
    // Spots joined by the pairs whose block matters.
    std::vector<int32_t> parent(size_t(std::max(peakCount, 0)));
    for (int32_t k = 0; k < peakCount; ++k)
        parent[size_t(k)] = k;
    // Runs over all pairs, whether or not their spots are in moving, so a spot that is held fixed
    // can still link two moving ones into one cluster.
    for (int64_t p = 0; p < curv.pairCount; ++p) {
        const int32_t k = curv.pairSpots[2 * p];
        const int32_t l = curv.pairSpots[2 * p + 1];
        double largest = 0.0;
        for (int64_t e = 0; e < blockSize; ++e) {
            const double v = std::fabs(curv.pairBlocks[p * blockSize + e]);
            if (std::isnan(v) || v > largest)
                largest = v;
        }
        // Measures the pair's largest entry against the geometric mean of the spots' largest
        // diagonals. The negated <= joins on NaN, while a zero block between zero diagonals does
        // not join. A weak pair is dropped only if its spots end up in different clusters; when a
        // third spot links them, its block is still copied.
        if (!(largest <= negligibleCoupling * std::sqrt(spotDiagonal(k) * spotDiagonal(l))))
            parent[size_t(findRoot(parent, k))] = findRoot(parent, l);
    }
    // Globals first, then the clusters in the order of their first spot.
    std::vector<int32_t> globals;
    // Maps a root to its cluster number, -1 until a moving parameter of that cluster is met.
    // Clusters made only of fixed spots therefore never get a number or any storage.
    std::vector<int32_t> clusterOfRoot(parent.size(), -1);
    std::vector<std::vector<int32_t>> members;
    // Stores a, the position in moving, not the parameter i itself; the source list at the end
    // converts back.
    for (size_t a = 0; a < moving.size(); ++a) {
        const int32_t i = moving[a];
        if (i < 2) {
            globals.push_back(int32_t(a));
            continue;
        }
        const int32_t root = findRoot(parent, (i - 2) / stride);
        if (clusterOfRoot[size_t(root)] < 0) {
            clusterOfRoot[size_t(root)] = int32_t(members.size());
            members.emplace_back();
        }
        members[size_t(clusterOfRoot[size_t(root)])].push_back(int32_t(a));
    }
    order = globals;
    // The size limit is tested before any block is allocated: a cluster of 11585 parameters passes
    // and one of 11586 is refused.
    std::vector<int32_t> sizes;
    for (const auto& m : members) {
        // A cluster's block is dense: past 2^27 values it is refused as out of memory.
        if (int64_t(m.size()) * int64_t(m.size()) > (int64_t(1) << 27))
            throw std::bad_alloc();
        sizes.push_back(int32_t(m.size()));
        order.insert(order.end(), m.begin(), m.end());
    }
    shapeClustered(h, int32_t(globals.size()), sizes);
    // CURV between two spot entries: the spot's block, or a pair's (found by bisection,
    // the pairs being in increasing order), or 0.
    auto pairIndex = [&](int32_t k, int32_t l) -> int64_t {
        // Expects k < l and finds the first pair not below (k, l), comparing the first spot and
        // then the second. Among (0,1), (0,3), (2,3), a search for (0,3) tries index 1, then 0,
        // and ends at low = 1, which matches. A missing pair gives -1, read as a zero entry.
        int64_t low = 0, high = curv.pairCount;
        while (low < high) {
            const int64_t mid = low + (high - low) / 2;
            const int32_t mk = curv.pairSpots[2 * mid], ml = curv.pairSpots[2 * mid + 1];
            if (mk < k || (mk == k && ml < l))
                low = mid + 1;
            else
                high = mid;
        }
        if (low < curv.pairCount && curv.pairSpots[2 * low] == k && curv.pairSpots[2 * low + 1] == l)
            return low;
        return -1;
    };
    // CURV(i, j) for parameters i, j of P: the global rows, else the spots' blocks.
    auto entry = [&](int32_t i, int32_t j) {
        // globalRows holds two values per parameter, so entry (i, j) sits at i + 2 * j; a global
        // in second place is read through symmetry.
        if (i < 2)
            return curv.globalRows[i + 2 * int64_t(j)];
        if (j < 2)
            return curv.globalRows[j + 2 * int64_t(i)];
        // Splits a parameter into spot and offset within the spot: with a stride of 4, parameter
        // 11 gives 9 / 4 = spot 2 and offset 1.
        const int32_t k = (i - 2) / stride, a = (i - 2) % stride;
        const int32_t l = (j - 2) / stride, b = (j - 2) % stride;
        if (k == l)
            return curv.spotBlocks[k * blockSize + a + b * stride];
        if (k < l) {
            const int64_t p = pairIndex(k, l);
            return p < 0 ? 0.0 : curv.pairBlocks[p * blockSize + a + b * stride];
        }
        // Pairs are stored with the lower spot first and its parameters as rows, so here the block
        // is looked up as (l, k) and read transposed.
        const int64_t p = pairIndex(l, k);
        return p < 0 ? 0.0 : curv.pairBlocks[p * blockSize + b + a * stride];
    };
    // Turns positions in h into parameter numbers, going through order and then moving, because
    // entry works on parameter numbers.
    std::vector<int32_t> source(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        source[i] = moving[size_t(order[i])];
    fillClustered(h, source, entry);
}
