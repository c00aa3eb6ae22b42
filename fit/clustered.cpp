// Block elimination over clusters of spots, with the globals as the Schur complement.
#include "clustered.h"

#include "linear_solve.h"
#include "sweeps.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <utility>

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>;
using SparseLLT = Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int32_t>>;

// A sparse cluster's factor P A P' = L L' (P the fill-reducing order), with the pattern it
// was analysed for.
struct SparseFactor {
    std::vector<int32_t> columnStart, rows;
    SparseLLT llt;
};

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

double entryOf(const ClusteredMatrix& h, const std::vector<Where>& where, int32_t i, int32_t j) {
    const Where a = where[size_t(i)];
    const Where b = where[size_t(j)];
    if (a.cluster < 0 && b.cluster < 0)
        return h.globalBlock[size_t(a.index + b.index * h.numGlobal)];
    if (a.cluster < 0)
        return h.coupling[size_t(a.index + int64_t(j - h.numGlobal) * h.numGlobal)];
    if (b.cluster < 0)
        return h.coupling[size_t(b.index + int64_t(i - h.numGlobal) * h.numGlobal)];
    if (a.cluster != b.cluster)
        return 0.0;
    if (isSparseCluster(h, a.cluster)) {
        const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(a.cluster)])];
        const int32_t* first = s.rows.data() + s.columnStart[size_t(b.index)];
        const int32_t* last = s.rows.data() + s.columnStart[size_t(b.index) + 1];
        const int32_t* at = std::lower_bound(first, last, a.index);
        return at != last && *at == a.index ? s.values[size_t(at - s.rows.data())] : 0.0;
    }
    const int32_t n = h.clusterStart[size_t(a.cluster) + 1] - h.clusterStart[size_t(a.cluster)];
    return h.blocks[size_t(h.blockStart[size_t(a.cluster)] + a.index + int64_t(b.index) * n)];
}

// The sparse block of cluster c as Eigen's matrix, damping (the cluster's values, or null)
// added on its diagonal.
SparseMatrix sparseOf(const SparseBlock& s, const double* damping) {
    const int32_t n = int32_t(s.columnStart.size()) - 1;
    SparseMatrix m(n, n);
    m.resizeNonZeros(Eigen::Index(s.rows.size()));
    std::copy(s.columnStart.begin(), s.columnStart.end(), m.outerIndexPtr());
    std::copy(s.rows.begin(), s.rows.end(), m.innerIndexPtr());
    std::copy(s.values.begin(), s.values.end(), m.valuePtr());
    if (damping)
        for (int32_t j = 0; j < n; ++j) {
            const int32_t* first = s.rows.data() + s.columnStart[size_t(j)];
            const int32_t* last = s.rows.data() + s.columnStart[size_t(j) + 1];
            const int32_t* at = std::lower_bound(first, last, j);
            m.valuePtr()[at - s.rows.data()] += damping[j];
        }
    return m;
}

// Fills h, already shaped, from entry(i, j): the entry between the parameters at
// source[i] and source[j], for i and j positions in h's order.
template <class Entry>
void fillClustered(ClusteredMatrix& h, const std::vector<int32_t>& source, Entry entry) {
    const int32_t g = h.numGlobal;
    for (int32_t a = 0; a < g; ++a)
        for (int32_t b = 0; b < g; ++b)
            h.globalBlock[size_t(a + b * g)] = entry(source[size_t(a)], source[size_t(b)]);
    for (int32_t j = 0; j < numLocal(h); ++j)
        for (int32_t a = 0; a < g; ++a)
            h.coupling[size_t(a + int64_t(j) * g)] = entry(source[size_t(a)], source[size_t(g + j)]);
    for (int32_t c = 0; c < numClusters(h); ++c) {
        if (isSparseCluster(h, c))
            continue; // the caller fills the sparse blocks from their entries
        const int32_t first = g + h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - h.clusterStart[size_t(c)];
        double* block = h.blocks.data() + h.blockStart[size_t(c)];
        for (int32_t b = 0; b < n; ++b)
            for (int32_t a = 0; a < n; ++a)
                block[a + b * n] = entry(source[size_t(first + a)], source[size_t(first + b)]);
    }
}

// Whether a cluster of this many parameters keeps its block sparse.
bool sparseSize(int32_t size) {
    return size > sparseClusterFrom;
}

std::vector<uint8_t> sparseFlags(const std::vector<int32_t>& sizes) {
    std::vector<uint8_t> flags(sizes.size());
    for (size_t c = 0; c < sizes.size(); ++c)
        flags[c] = sparseSize(sizes[c]);
    return flags;
}

// An entry added to a regrouped matrix: between parameters i and j of the source.
struct Addition {
    int32_t i, j;
    double value;
};

// Fills sparse block `to` from its columns: column a holds the (row, value) pairs that
// entries(a, pairs) appends, rows in any order; equal rows are added in the order given.
template <class Entries> void fillSparse(SparseBlock& to, int32_t size, Entries entries) {
    to.columnStart.assign(size_t(size) + 1, 0);
    to.rows.clear();
    to.values.clear();
    std::vector<std::pair<int32_t, double>> column;
    for (int32_t a = 0; a < size; ++a) {
        column.clear();
        entries(a, column);
        std::stable_sort(column.begin(), column.end(),
                         [](const std::pair<int32_t, double>& x,
                            const std::pair<int32_t, double>& y) { return x.first < y.first; });
        for (size_t e = 0; e < column.size(); ++e) {
            if (e > 0 && column[e].first == column[e - 1].first) {
                to.values.back() += column[e].second;
                continue;
            }
            to.rows.push_back(column[e].first);
            to.values.push_back(column[e].second);
        }
        to.columnStart[size_t(a) + 1] = int32_t(to.rows.size());
    }
}

// The matrix over the parameters `keep` (indices into h, globals first), regrouped: kept
// globals stay global, and kept local parameters form the clusters `label` gives them
// (labels are compared for equality only), with `additions` (between kept parameters of
// one result cluster or a global) added onto their entries. order receives, for each
// parameter of the result, its index in h.
ClusteredMatrix regroup(const ClusteredMatrix& h, const std::vector<int32_t>& keep,
                        const std::vector<int32_t>& label, std::vector<int32_t>& order,
                        const std::vector<Addition>& additions = {}) {
    const std::vector<Where> where = locate(h);
    std::vector<int32_t> globals;
    std::map<int32_t, std::vector<int32_t>> groups;
    for (size_t k = 0; k < keep.size(); ++k) {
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
    shapeClustered(r, int32_t(globals.size()), sizes, sparseFlags(sizes));
    fillClustered(r, order, [&](int32_t i, int32_t j) { return entryOf(h, where, i, j); });
    const int32_t g = r.numGlobal;
    std::vector<int32_t> position(where.size(), -1); // each source parameter's place in r
    for (size_t i = 0; i < order.size(); ++i)
        position[size_t(order[i])] = int32_t(i);
    const std::vector<Where> whereR = locate(r);
    // The sparse clusters, from the source's entries of their columns.
    std::vector<std::vector<Addition>> sparseAdditions(r.sparse.size());
    for (const Addition& add : additions) {
        const Where wa = whereR[size_t(position[size_t(add.i)])];
        const Where wb = whereR[size_t(position[size_t(add.j)])];
        if (wa.cluster >= 0 && wa.cluster == wb.cluster && isSparseCluster(r, wa.cluster))
            sparseAdditions[size_t(r.sparseIndex[size_t(wa.cluster)])].push_back(add);
    }
    for (int32_t c = 0; c < numClusters(r); ++c) {
        if (!isSparseCluster(r, c))
            continue;
        const int32_t first = g + r.clusterStart[size_t(c)];
        const int32_t size = r.clusterStart[size_t(c) + 1] - r.clusterStart[size_t(c)];
        const std::vector<Addition>& extra = sparseAdditions[size_t(r.sparseIndex[size_t(c)])];
        std::vector<std::vector<const Addition*>> extraOf(static_cast<size_t>(size));
        for (const Addition& add : extra)
            extraOf[size_t(position[size_t(add.j)] - first)].push_back(&add);
        fillSparse(
            r.sparse[size_t(r.sparseIndex[size_t(c)])], size,
            [&](int32_t a, std::vector<std::pair<int32_t, double>>& column) {
                const int32_t j = order[size_t(first + a)];
                const Where wj = where[size_t(j)];
                const int32_t sourceFirst = h.numGlobal + h.clusterStart[size_t(wj.cluster)];
                const auto take = [&](int32_t sourceRow, double value) {
                    const int32_t at = position[size_t(sourceFirst + sourceRow)];
                    if (at >= first && at < first + size)
                        column.emplace_back(at - first, value);
                };
                if (isSparseCluster(h, wj.cluster)) {
                    const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(wj.cluster)])];
                    for (int32_t q = s.columnStart[size_t(wj.index)];
                         q < s.columnStart[size_t(wj.index) + 1]; ++q)
                        take(s.rows[size_t(q)], s.values[size_t(q)]);
                } else {
                    const int32_t n =
                        h.clusterStart[size_t(wj.cluster) + 1] - h.clusterStart[size_t(wj.cluster)];
                    const double* block =
                        h.blocks.data() + h.blockStart[size_t(wj.cluster)] + int64_t(wj.index) * n;
                    for (int32_t row = 0; row < n; ++row)
                        take(row, block[row]);
                }
                for (const Addition* add : extraOf[size_t(a)])
                    column.emplace_back(position[size_t(add->i)] - first, add->value);
            });
    }
    // The other additions onto the dense entries. A local row against a global column is
    // the coupling's entry, which its global row against the local column holds once.
    for (const Addition& add : additions) {
        const int32_t pa = position[size_t(add.i)], pb = position[size_t(add.j)];
        const Where wa = whereR[size_t(pa)];
        const Where wb = whereR[size_t(pb)];
        if (wa.cluster < 0 && wb.cluster < 0)
            r.globalBlock[size_t(wa.index + wb.index * g)] += add.value;
        else if (wa.cluster < 0)
            r.coupling[size_t(wa.index + int64_t(pb - g) * g)] += add.value;
        else if (wb.cluster >= 0 && !isSparseCluster(r, wa.cluster)) {
            const int32_t nc =
                r.clusterStart[size_t(wa.cluster) + 1] - r.clusterStart[size_t(wa.cluster)];
            r.blocks[size_t(r.blockStart[size_t(wa.cluster)] + wa.index +
                            int64_t(wb.index) * nc)] += add.value;
        }
    }
    return r;
}

// h with every entry divided by s_i s_j.
void scaleClustered(ClusteredMatrix& h, const std::vector<double>& s) {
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
        if (isSparseCluster(h, c)) {
            SparseBlock& sb = h.sparse[size_t(h.sparseIndex[size_t(c)])];
            for (int32_t b = 0; b < n; ++b)
                for (int32_t q = sb.columnStart[size_t(b)]; q < sb.columnStart[size_t(b) + 1]; ++q)
                    sb.values[size_t(q)] /=
                        s[size_t(first + sb.rows[size_t(q)])] * s[size_t(first + b)];
            continue;
        }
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

void shapeClustered(ClusteredMatrix& h, int32_t numGlobal, const std::vector<int32_t>& sizes,
                    const std::vector<uint8_t>& sparse) {
    h.numGlobal = numGlobal;
    h.clusterStart.assign(sizes.size() + 1, 0);
    h.blockStart.assign(sizes.size() + 1, 0);
    h.sparseIndex.assign(sizes.size(), -1);
    h.sparse.clear();
    for (size_t c = 0; c < sizes.size(); ++c) {
        const bool isSparse = !sparse.empty() && sparse[c];
        h.clusterStart[c + 1] = h.clusterStart[c] + sizes[c];
        h.blockStart[c + 1] = h.blockStart[c] + (isSparse ? 0 : int64_t(sizes[c]) * sizes[c]);
        if (isSparse) {
            h.sparseIndex[c] = int32_t(h.sparse.size());
            h.sparse.emplace_back();
            h.sparse.back().columnStart.assign(size_t(sizes[c]) + 1, 0);
        }
    }
    h.globalBlock.assign(size_t(numGlobal) * size_t(numGlobal), 0.0);
    h.coupling.assign(size_t(numGlobal) * size_t(h.clusterStart.back()), 0.0);
    h.blocks.assign(size_t(h.blockStart.back()), 0.0);
}

namespace {

// f's factor for sparse cluster s of h, analysed anew only when its pattern changed.
SparseFactor& sparseFactorFor(ClusteredFactor& f, const SparseBlock& block, int32_t s,
                              const SparseMatrix& damped) {
    if (f.sparse.size() <= size_t(s))
        f.sparse.resize(size_t(s) + 1);
    std::shared_ptr<SparseFactor>& slot = f.sparse[size_t(s)];
    if (!slot)
        slot = std::make_shared<SparseFactor>();
    SparseFactor& factor = *slot;
    if (factor.columnStart != block.columnStart || factor.rows != block.rows) {
        factor.llt.analyzePattern(damped);
        factor.columnStart = block.columnStart;
        factor.rows = block.rows;
    }
    return factor;
}

} // namespace

bool factorClustered(const ClusteredMatrix& h, const double* damping, ClusteredFactor& f) {
    const int32_t g = h.numGlobal;
    f.numGlobal = g;
    f.clusterStart = h.clusterStart;
    f.blockStart = h.blockStart;
    f.sparseIndex = h.sparseIndex;
    f.lower.assign(h.blocks.size(), 0.0);
    f.reduced.assign(h.coupling.size(), 0.0);
    Matrix schur = ConstMatrixMap(h.globalBlock.data(), g, g);
    for (int32_t a = 0; a < g; ++a)
        if (damping)
            schur(a, a) += damping[a];
    for (int32_t c = 0; c < numClusters(h); ++c) {
        const int32_t first = h.clusterStart[size_t(c)];
        const int32_t n = h.clusterStart[size_t(c) + 1] - first;
        if (isSparseCluster(h, c)) {
            const int32_t s = h.sparseIndex[size_t(c)];
            const SparseMatrix damped =
                sparseOf(h.sparse[size_t(s)], damping ? damping + g + first : nullptr);
            SparseFactor& factor = sparseFactorFor(f, h.sparse[size_t(s)], s, damped);
            factor.llt.factorize(damped);
            if (factor.llt.info() != Eigen::Success)
                return false;
            if (g > 0) {
                // W_c = L_c^-1 P_c B_c', in the factor's order.
                Matrix w = factor.llt.permutationP() *
                           ConstMatrixMap(h.coupling.data() + int64_t(first) * g, g, n).transpose();
                factor.llt.matrixL().solveInPlace(w);
                MatrixMap(f.reduced.data() + int64_t(first) * g, g, n) = w.transpose();
                schur.noalias() -= w.transpose() * w;
            }
            continue;
        }
        Matrix block = ConstMatrixMap(h.blocks.data() + h.blockStart[size_t(c)], n, n);
        if (damping)
            for (int32_t a = 0; a < n; ++a)
                block(a, a) += damping[g + first + a];
        Eigen::LLT<Matrix> llt(block);
        if (llt.info() != Eigen::Success)
            return false;
        const Matrix lowerFactor = llt.matrixL();
        MatrixMap(f.lower.data() + h.blockStart[size_t(c)], n, n) = lowerFactor;
        if (g > 0) {
            // W_c = L_c^-1 B_c', B_c' being the cluster's columns of the coupling, transposed.
            const Matrix couplingT =
                ConstMatrixMap(h.coupling.data() + int64_t(first) * g, g, n).transpose();
            const Matrix w = llt.matrixL().solve(couplingT);
            // Stored as g x n (row per global), like the coupling.
            MatrixMap(f.reduced.data() + int64_t(first) * g, g, n) = w.transpose();
            schur.noalias() -= w.transpose() * w;
        }
    }
    Eigen::LLT<Matrix> llt(schur);
    if (g > 0 && llt.info() != Eigen::Success)
        return false;
    f.schur.assign(size_t(g) * size_t(g), 0.0);
    if (g > 0)
        MatrixMap(f.schur.data(), g, g) = Matrix(llt.matrixL());
    return true;
}

namespace {

const SparseLLT& sparseFactorOf(const ClusteredFactor& f, int32_t c) {
    return f.sparse[size_t(f.sparseIndex[size_t(c)])]->llt;
}

bool factorIsSparse(const ClusteredFactor& f, int32_t c) {
    return !f.sparseIndex.empty() && f.sparseIndex[size_t(c)] >= 0;
}

} // namespace

void solveClustered(const ClusteredFactor& f, const double* rhs, double* x) {
    const int32_t g = f.numGlobal;
    const int32_t clusters = int32_t(f.clusterStart.size()) - 1;
    const int32_t local = f.clusterStart.back();
    Vector y = ConstVectorMap(rhs, g + local);
    // y_c = L_c^-1 r_c (a sparse cluster's in its factor's order); t = r_G - sum W_c' y_c.
    Vector t = y.head(g);
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        auto yc = y.segment(g + first, n);
        if (factorIsSparse(f, c)) {
            const SparseLLT& llt = sparseFactorOf(f, c);
            yc = llt.permutationP() * Vector(yc);
            llt.matrixL().solveInPlace(yc);
        } else {
            const ConstMatrixMap lower(f.lower.data() + f.blockStart[size_t(c)], n, n);
            lower.triangularView<Eigen::Lower>().solveInPlace(yc);
        }
        if (g > 0)
            t.noalias() -= ConstMatrixMap(f.reduced.data() + int64_t(first) * g, g, n) * yc;
    }
    if (g > 0) {
        const ConstMatrixMap schur(f.schur.data(), g, g);
        schur.triangularView<Eigen::Lower>().solveInPlace(t);
        schur.transpose().triangularView<Eigen::Upper>().solveInPlace(t);
    }
    // x_c = L_c^-T (y_c - W_c x_G).
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        auto yc = y.segment(g + first, n);
        if (g > 0)
            yc.noalias() -= ConstMatrixMap(f.reduced.data() + int64_t(first) * g, g, n).transpose() * t;
        if (factorIsSparse(f, c)) {
            const SparseLLT& llt = sparseFactorOf(f, c);
            llt.matrixU().solveInPlace(yc);
            yc = llt.permutationPinv() * Vector(yc);
        } else {
            const ConstMatrixMap lower(f.lower.data() + f.blockStart[size_t(c)], n, n);
            lower.transpose().triangularView<Eigen::Upper>().solveInPlace(yc);
        }
    }
    y.head(g) = t;
    VectorMap(x, g + local) = y;
}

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
        if (isSparseCluster(h, c)) {
            const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(c)])];
            for (int32_t b = 0; b < n; ++b) {
                const double xb = in(g + first + b);
                for (int32_t q = s.columnStart[size_t(b)]; q < s.columnStart[size_t(b) + 1]; ++q)
                    out(g + first + s.rows[size_t(q)]) += s.values[size_t(q)] * xb;
            }
            continue;
        }
        out.segment(g + first, n) +=
            ConstMatrixMap(h.blocks.data() + h.blockStart[size_t(c)], n, n) * in.segment(g + first, n);
    }
    VectorMap(y, g + local) = out;
}

bool clusterStep(const ClusteredMatrix& h, int32_t c, double relativeDamping, const double* g,
                 double* step, double& decrease) {
    const int32_t first = h.clusterStart[size_t(c)];
    const int32_t size = h.clusterStart[size_t(c) + 1] - first;
    std::vector<double> damping(static_cast<size_t>(size));
    for (int32_t a = 0; a < size; ++a) {
        double diagonal;
        if (isSparseCluster(h, c)) {
            const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(c)])];
            const int32_t* rows = s.rows.data();
            diagonal = s.values[size_t(std::lower_bound(rows + s.columnStart[size_t(a)],
                                                        rows + s.columnStart[size_t(a) + 1], a) -
                                       rows)];
        } else {
            diagonal = h.blocks[size_t(h.blockStart[size_t(c)] + a + int64_t(a) * size)];
        }
        damping[size_t(a)] = relativeDamping * diagonal;
    }
    double gs = 0.0, sHs = 0.0;
    if (isSparseCluster(h, c)) {
        const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(c)])];
        const SparseMatrix damped = sparseOf(s, damping.data());
        for (int32_t a = 0; a < size; ++a) // also catches NaN, which the factor would carry
            if (!(damped.coeff(a, a) > 0.0))
                return false;
        SparseLLT llt(damped);
        if (llt.info() != Eigen::Success)
            return false;
        VectorMap x(step, size);
        x = -llt.solve(ConstVectorMap(g, size));
        for (int32_t b = 0; b < size; ++b) {
            if (!std::isfinite(step[b]))
                return false;
            gs += g[b] * step[b];
            double column = 0.0;
            for (int32_t q = s.columnStart[size_t(b)]; q < s.columnStart[size_t(b) + 1]; ++q)
                column += s.values[size_t(q)] * step[s.rows[size_t(q)]];
            sHs += step[b] * column;
        }
    } else {
        const double* block = h.blocks.data() + h.blockStart[size_t(c)];
        std::vector<double> work(size_t(size) * size_t(size));
        if (!dampedSolve(block, size, damping.data(), g, step, work.data()))
            return false;
        for (int32_t b = 0; b < size; ++b) {
            gs += g[b] * step[b];
            double column = 0.0;
            for (int32_t a = 0; a < size; ++a)
                column += block[a + int64_t(b) * size] * step[a];
            sHs += step[b] * column;
        }
    }
    decrease = -(gs + 0.5 * sHs);
    return true;
}

namespace {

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
    if (factorIsSparse(f, c)) {
        const SparseLLT& llt = sparseFactorOf(f, c);
        llt.matrixU().solveInPlace(z);
        return llt.permutationPinv() * z;
    }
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

// The diagonal of (L L')^-1 for a sparse Cholesky factor L, in L's order, from the entries
// of the inverse on L's pattern alone (Takahashi's recurrence): with S_j the rows below
// the diagonal of L's column j, Z_ij = -sum_{k in S_j} L_kj Z_ki / L_jj for i in S_j and
// Z_jj = (1 / L_jj - sum_{k in S_j} L_kj Z_kj) / L_jj, the columns from the last. Every
// Z_ki needed lies on L's pattern (S_j less its first row lies in the pattern of the
// first's column), so the work is about that of the factorisation.
Vector selectedInverseDiagonal(const SparseLLT& llt) {
    const SparseMatrix& lower = llt.matrixL().nestedExpression();
    const int32_t n = int32_t(lower.cols());
    const int32_t* start = lower.outerIndexPtr();
    const int32_t* rows = lower.innerIndexPtr();
    const double* values = lower.valuePtr();
    // Z on L's pattern; each column of L holds its diagonal first, then rows increasing.
    std::vector<double> z(static_cast<size_t>(start[n]), 0.0);
    std::vector<int32_t> slot(static_cast<size_t>(n), -1); // row -> its place in column j
    std::vector<double> sum;
    for (int32_t j = n - 1; j >= 0; --j) {
        const int32_t first = start[j] + 1, last = start[j + 1];
        const int32_t count = last - first;
        sum.assign(size_t(count), 0.0);
        for (int32_t q = first; q < last; ++q)
            slot[size_t(rows[q])] = q - first;
        for (int32_t q = first; q < last; ++q) {
            const int32_t k = rows[q];
            const double lkj = values[q];
            sum[size_t(q - first)] += lkj * z[size_t(start[k])];
            // The pairs k < i in S_j: Z_ik lies in column k.
            for (int32_t r = start[k] + 1; r < start[k + 1]; ++r) {
                const int32_t at = slot[size_t(rows[r])];
                if (at < 0)
                    continue;
                sum[size_t(at)] += lkj * z[size_t(r)];
                sum[size_t(q - first)] += values[first + at] * z[size_t(r)];
            }
        }
        const double ljj = values[start[j]];
        double diagonal = 1.0 / ljj;
        for (int32_t q = first; q < last; ++q) {
            z[size_t(q)] = -sum[size_t(q - first)] / ljj;
            diagonal -= values[q] * z[size_t(q)];
            slot[size_t(rows[q])] = -1;
        }
        z[size_t(start[j])] = diagonal / ljj;
    }
    Vector diagonal(n);
    for (int32_t j = 0; j < n; ++j)
        diagonal(j) = z[size_t(start[j])];
    return diagonal;
}

} // namespace

void inverseDiagonal(const ClusteredFactor& f, double* diagonal) {
    const int32_t g = f.numGlobal;
    const Matrix schurInverse = schurInverseOf(f);
    for (int32_t a = 0; a < g; ++a)
        diagonal[a] = schurInverse(a, a);
    for (int32_t c = 0; c + 1 < int32_t(f.clusterStart.size()); ++c) {
        const int32_t first = f.clusterStart[size_t(c)];
        const int32_t n = f.clusterStart[size_t(c) + 1] - first;
        const Matrix z = zOf(f, c);
        const Matrix zs = z * schurInverse;
        if (factorIsSparse(f, c)) {
            // diag(D_c^-1) from the factor's pattern, back from its order; plus
            // diag(Z_c S^-1 Z_c').
            const SparseLLT& llt = sparseFactorOf(f, c);
            const Vector inner = selectedInverseDiagonal(llt);
            for (int32_t a = 0; a < n; ++a)
                diagonal[g + first + a] = inner(llt.permutationP().indices()(a)) +
                                          (g > 0 ? zs.row(a).dot(z.row(a)) : 0.0);
            continue;
        }
        // diag(D_c^-1) = column sums of squares of L_c^-1; plus diag(Z_c S^-1 Z_c').
        const Matrix lowerInverse = lowerInverseOf(f, c);
        for (int32_t a = 0; a < n; ++a)
            diagonal[g + first + a] =
                lowerInverse.col(a).squaredNorm() + (g > 0 ? zs.row(a).dot(z.row(a)) : 0.0);
    }
}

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
        out.block(g, g, local, local).noalias() = zsInv * z.transpose();
    }
    for (int32_t c = 0; c < clusters; ++c) {
        const int32_t first = g + f.clusterStart[size_t(c)];
        const int32_t nc = f.clusterStart[size_t(c) + 1] - f.clusterStart[size_t(c)];
        if (factorIsSparse(f, c)) {
            out.block(first, first, nc, nc) += sparseFactorOf(f, c).solve(Matrix::Identity(nc, nc));
            continue;
        }
        const Matrix lowerInverse = lowerInverseOf(f, c);
        out.block(first, first, nc, nc) += lowerInverse.transpose() * lowerInverse;
    }
}

namespace {

// Whether every entry of row i of h is finite: the globals' rows and the coupling, or the
// parameter's column of its cluster's block and of the coupling.
bool rowFinite(const ClusteredMatrix& h, const std::vector<Where>& where, int32_t i) {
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
    if (isSparseCluster(h, w.cluster)) {
        const SparseBlock& s = h.sparse[size_t(h.sparseIndex[size_t(w.cluster)])];
        for (int32_t q = s.columnStart[size_t(w.index)]; q < s.columnStart[size_t(w.index) + 1];
             ++q)
            if (!std::isfinite(s.values[size_t(q)]))
                return false;
        return true;
    }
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
        if (d > 0.0 && std::isfinite(d) && rowFinite(h, where, i)) {
            known.push_back(i);
            label.push_back(where[size_t(i)].cluster);
        }
    }
    std::vector<int32_t> order;
    ClusteredMatrix s = regroup(h, known, label, order);
    const int32_t m = clusteredSize(s);
    std::vector<double> scale(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i)
        scale[size_t(i)] = std::sqrt(entryOf(h, where, order[size_t(i)], order[size_t(i)]));
    scaleClustered(s, scale);

    // The inverse (pseudo-inverse) of s: its diagonal, and the whole of it only when the
    // covariance is asked for.
    std::vector<double> inverseDiag(static_cast<size_t>(m), 0.0);
    std::vector<uint8_t> determined(static_cast<size_t>(m), 1);
    Matrix inverse; // m x m, only with dense
    bool haveInverse = m == 0;
    ClusteredFactor f;
    const bool solved = m > 0 && factorClustered(s, nullptr, f);
    if (solved)
        inverseDiagonal(f, inverseDiag.data());
    const double largest = solved ? largestOf(inverseDiag) : 0.0;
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
            for (int32_t i = 0; i < m; ++i)
                if (!(inverseDiag[size_t(i)] <= inflatedVariance))
                    suspects.push_back(i);
        } else {
            std::vector<double> damping(static_cast<size_t>(m), shift);
            ClusteredFactor shifted;
            std::vector<double> shiftedDiag(static_cast<size_t>(m));
            const bool shiftSolved = factorClustered(s, damping.data(), shifted);
            if (shiftSolved)
                inverseDiagonal(shifted, shiftedDiag.data());
            for (int32_t i = 0; i < m; ++i)
                if (!shiftSolved || !(shiftedDiag[size_t(i)] <= inflatedVariance))
                    suspects.push_back(i);
        }
        if (int32_t(suspects.size()) > denseLimit)
            return false;
        const int32_t numSuspects = int32_t(suspects.size());
        const std::vector<Where> whereS = locate(s);
        // N over the suspects' rows only (the others are 0): suspects x flat directions.
        Matrix flat(numSuspects, 0);
        if (numSuspects > 0) {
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
                merged[size_t(i)] = c >= 0 && isSuspectCluster[size_t(c)] ? -2 : c;
            }
            std::vector<Addition> additions;
            additions.reserve(size_t(numSuspects) * size_t(numSuspects));
            for (int32_t a = 0; a < numSuspects; ++a)
                for (int32_t b = 0; b < numSuspects; ++b)
                    additions.push_back({suspects[size_t(a)], suspects[size_t(b)], nnT(a, b)});
            std::vector<int32_t> order2;
            const ClusteredMatrix t = regroup(s, all, merged, order2, additions);
            ClusteredFactor ft;
            if (factorClustered(t, nullptr, ft)) {
                haveInverse = true;
                std::vector<double> d(static_cast<size_t>(m));
                inverseDiagonal(ft, d.data());
                for (int32_t i = 0; i < m; ++i)
                    inverseDiag[size_t(order2[size_t(i)])] = d[size_t(i)];
                for (int32_t a = 0; a < numSuspects; ++a)
                    inverseDiag[size_t(suspects[size_t(a)])] -= nnT(a, a);
                if (dense) {
                    Matrix regrouped(m, m);
                    inverseDense(ft, regrouped.data());
                    inverse.resize(m, m);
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
        if (!haveInverse) {
            // The whole scaled matrix by its eigen decomposition, where it is small enough.
            if (m > denseLimit)
                return false;
            Eigen::SelfAdjointEigenSolver<Matrix> eig(denseOf(s));
            Matrix pinv = Matrix::Zero(m, m);
            for (Eigen::Index k = 0; k < m; ++k)
                if (eig.eigenvalues()(k) > flatEigenvalue)
                    pinv += eig.eigenvectors().col(k) * eig.eigenvectors().col(k).transpose() /
                            eig.eigenvalues()(k);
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
    for (int32_t i = 0; i < m; ++i)
        if (determined[size_t(i)])
            diagonal[order[size_t(i)]] =
                factor * inverseDiag[size_t(i)] / (scale[size_t(i)] * scale[size_t(i)]);
    for (int32_t i = 0; i < n; ++i)
        if (undetermined[size_t(i)])
            diagonal[i] = infinity;
    if (dense) {
        MatrixMap out(dense, n, n);
        for (int32_t j = 0; j < m; ++j)
            for (int32_t i = 0; i < m; ++i)
                out(order[size_t(i)], order[size_t(j)]) =
                    factor * inverse(i, j) / (scale[size_t(i)] * scale[size_t(j)]);
        for (int32_t i = 0; i < n; ++i)
            if (undetermined[size_t(i)]) {
                out.row(i).setConstant(notANumber);
                out.col(i).setConstant(notANumber);
            }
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

void clusterCurvature(const SparseCurvature& curv, int32_t numParams, int32_t peakStride,
                      const std::vector<int32_t>& moving, ClusteredMatrix& h,
                      std::vector<int32_t>& order) {
    const int32_t stride = peakStride;
    const int64_t blockSize = int64_t(stride) * stride;
    const int32_t peakCount = (numParams - 2) / stride;
    auto spotDiagonal = [&](int32_t k) {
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
    std::vector<uint8_t> joins(size_t(curv.pairCount), 0); // the pairs that matter
    for (int64_t p = 0; p < curv.pairCount; ++p) {
        const int32_t k = curv.pairSpots[2 * p];
        const int32_t l = curv.pairSpots[2 * p + 1];
        double largest = 0.0;
        for (int64_t e = 0; e < blockSize; ++e) {
            const double v = std::fabs(curv.pairBlocks[p * blockSize + e]);
            if (std::isnan(v) || v > largest)
                largest = v;
        }
        if (!(largest <= negligibleCoupling * std::sqrt(spotDiagonal(k) * spotDiagonal(l)))) {
            parent[size_t(findRoot(parent, k))] = findRoot(parent, l);
            joins[size_t(p)] = 1;
        }
    }
    // Globals first, then the clusters in the order of their first spot.
    std::vector<int32_t> globals;
    std::vector<int32_t> clusterOfRoot(parent.size(), -1);
    std::vector<std::vector<int32_t>> members;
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
    std::vector<int32_t> sizes;
    for (const auto& m : members) {
        sizes.push_back(int32_t(m.size()));
        order.insert(order.end(), m.begin(), m.end());
    }
    const std::vector<uint8_t> sparse = sparseFlags(sizes);
    // A dense cluster's block past 2^27 values is refused as out of memory.
    for (size_t c = 0; c < sizes.size(); ++c)
        if (!sparse[c] && int64_t(sizes[c]) * sizes[c] > (int64_t(1) << 27))
            throw std::bad_alloc();
    shapeClustered(h, int32_t(globals.size()), sizes, sparse);
    // CURV between two spot entries: the spot's block, or a pair's (found by bisection,
    // the pairs being in increasing order), or 0.
    auto pairIndex = [&](int32_t k, int32_t l) -> int64_t {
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
        if (i < 2)
            return curv.globalRows[i + 2 * int64_t(j)];
        if (j < 2)
            return curv.globalRows[j + 2 * int64_t(i)];
        const int32_t k = (i - 2) / stride, a = (i - 2) % stride;
        const int32_t l = (j - 2) / stride, b = (j - 2) % stride;
        if (k == l)
            return curv.spotBlocks[k * blockSize + a + b * stride];
        if (k < l) {
            const int64_t p = pairIndex(k, l);
            return p < 0 ? 0.0 : curv.pairBlocks[p * blockSize + a + b * stride];
        }
        const int64_t p = pairIndex(l, k);
        return p < 0 ? 0.0 : curv.pairBlocks[p * blockSize + b + a * stride];
    };
    std::vector<int32_t> source(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        source[i] = moving[size_t(order[i])];
    fillClustered(h, source, entry);
    if (h.sparse.empty())
        return;

    // The sparse clusters from the blocks themselves: each parameter's column holds its
    // spot's block and the blocks of the pairs that join it to the cluster's other spots.
    // The negligible pairs are left out, as between clusters: far apart spots of one
    // cluster (the sweeps list every pair whose reach overlaps) would fill it densely.
    const int32_t g = h.numGlobal;
    std::vector<int32_t> spotCluster(parent.size(), -1); // sparse cluster of each spot
    std::vector<int32_t> local(size_t(numParams), -1);   // P index -> place in its cluster
    for (int32_t c = 0; c < numClusters(h); ++c) {
        if (!isSparseCluster(h, c))
            continue;
        const int32_t first = g + h.clusterStart[size_t(c)];
        for (int32_t a = first; a < g + h.clusterStart[size_t(c) + 1]; ++a) {
            local[size_t(source[size_t(a)])] = a - first;
            spotCluster[size_t((source[size_t(a)] - 2) / stride)] = c;
        }
    }
    // Each spot's partners in its sparse cluster: (other spot, pair, whether the spot is
    // the pair's second).
    struct Partner {
        int32_t spot;
        int64_t pair;
        bool second;
    };
    std::vector<std::vector<Partner>> partners(parent.size());
    for (int64_t p = 0; p < curv.pairCount; ++p) {
        const int32_t k = curv.pairSpots[2 * p];
        const int32_t l = curv.pairSpots[2 * p + 1];
        if (joins[size_t(p)] && spotCluster[size_t(k)] >= 0 &&
            spotCluster[size_t(k)] == spotCluster[size_t(l)]) {
            partners[size_t(k)].push_back({l, p, false});
            partners[size_t(l)].push_back({k, p, true});
        }
    }
    for (int32_t c = 0; c < numClusters(h); ++c) {
        if (!isSparseCluster(h, c))
            continue;
        const int32_t first = g + h.clusterStart[size_t(c)];
        const int32_t size = h.clusterStart[size_t(c) + 1] - h.clusterStart[size_t(c)];
        fillSparse(h.sparse[size_t(h.sparseIndex[size_t(c)])], size,
                   [&](int32_t a, std::vector<std::pair<int32_t, double>>& column) {
                       const int32_t j = source[size_t(first + a)];
                       const int32_t k = (j - 2) / stride, ja = (j - 2) % stride;
                       const double* own = curv.spotBlocks + k * blockSize;
                       for (int32_t b = 0; b < stride; ++b) {
                           const int32_t at = local[size_t(2 + k * stride + b)];
                           if (at >= 0)
                               column.emplace_back(at, own[b + ja * stride]);
                       }
                       for (const Partner& q : partners[size_t(k)]) {
                           const double* block = curv.pairBlocks + q.pair * blockSize;
                           for (int32_t b = 0; b < stride; ++b) {
                               const int32_t at = local[size_t(2 + q.spot * stride + b)];
                               if (at >= 0)
                                   column.emplace_back(at, q.second ? block[b + ja * stride]
                                                                    : block[ja + b * stride]);
                           }
                       }
                   });
    }
}
