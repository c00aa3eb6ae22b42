// A frame's curvature by its structure, and its solves by block elimination.
// The global parameters (offset, width) couple to every other; each spot couples only to
// the spots it overlaps, so the spot parameters fall into clusters that couple among
// themselves alone. The clusters are eliminated first, a small system over the globals
// (the Schur complement) is solved, and the clusters are back-substituted: the work and
// memory are linear in the number of spots, and the diagonal of the inverse comes from
// the same blocks. A cluster is a dense block up to sparseClusterFrom parameters; a larger
// one (a dense frame, where every spot has a neighbour within reach) keeps only the
// entries of the pairs of spots that couple and is factored by a sparse Cholesky
// factorisation (fill-reducing order), so its work and memory grow with the couplings
// rather than with the cube and square of its size.
#ifndef FIT_CLUSTERED_H
#define FIT_CLUSTERED_H

#include <cstdint>
#include <memory>
#include <vector>

struct SparseCurvature;

// Clusters of more parameters than this keep their block sparse. Up to it the dense block
// is cheaper, and it keeps the doubles of the dense factorisation.
const int32_t sparseClusterFrom = 500;

// A large cluster's block as a symmetric sparse matrix: compressed columns holding both
// triangles, the rows of a column increasing, every diagonal entry present.
struct SparseBlock {
    std::vector<int32_t> columnStart; // size + 1 offsets into rows and values
    std::vector<int32_t> rows;
    std::vector<double> values;
};

// A symmetric matrix over n = numGlobal + numLocal parameters, ordered globals first, then
// cluster 0's parameters, cluster 1's, ...; entries between different clusters are 0.
struct ClusteredMatrix {
    int32_t numGlobal = 0;              // 0 to a few
    std::vector<int32_t> clusterStart;  // numClusters + 1 offsets into the local parameters
    std::vector<double> globalBlock;    // numGlobal x numGlobal, column-major
    std::vector<double> coupling;       // numGlobal x numLocal, column-major
    std::vector<int64_t> blockStart;    // numClusters + 1 offsets into blocks (none: sparse)
    std::vector<double> blocks;         // each dense cluster's block, column-major, back to back
    std::vector<int32_t> sparseIndex;   // per cluster: -1 (dense block) or its index in sparse
    std::vector<SparseBlock> sparse;    // the sparse clusters' blocks
};

inline int32_t numClusters(const ClusteredMatrix& h) {
    return h.clusterStart.empty() ? 0 : int32_t(h.clusterStart.size()) - 1;
}
inline int32_t numLocal(const ClusteredMatrix& h) {
    return h.clusterStart.empty() ? 0 : h.clusterStart.back();
}
inline int32_t clusteredSize(const ClusteredMatrix& h) {
    return h.numGlobal + numLocal(h);
}

inline bool isSparseCluster(const ClusteredMatrix& h, int32_t c) {
    return !h.sparseIndex.empty() && h.sparseIndex[size_t(c)] >= 0;
}

// Sizes the blocks of h for the given globals and cluster sizes, all entries 0. Clusters
// flagged in sparse (empty: none) get a sparse block without entries, for the caller to
// fill (columnStart sized, all 0).
void shapeClustered(ClusteredMatrix& h, int32_t numGlobal, const std::vector<int32_t>& sizes,
                    const std::vector<uint8_t>& sparse = {});

// A sparse cluster's Cholesky factor (defined where it is used).
struct SparseFactor;

// The Cholesky factors of h + diag(damping) by block elimination.
struct ClusteredFactor {
    int32_t numGlobal = 0;
    std::vector<int32_t> clusterStart;
    std::vector<int64_t> blockStart;
    std::vector<int32_t> sparseIndex;
    std::vector<double> lower; // each dense cluster's lower Cholesky factor L_c
    // W_c = L_c^-1 B_c' (a sparse cluster's in its factor's order), stored as B is:
    // numGlobal x numLocal.
    std::vector<double> reduced;
    std::vector<double> schur;     // lower Cholesky factor of the Schur complement
    // The sparse clusters' factors; a factor whose pattern is unchanged keeps its ordering
    // and symbolic analysis from one factorisation to the next.
    std::vector<std::shared_ptr<SparseFactor>> sparse;
};

// Factors h + diag(damping) (damping: n values, or null for none). Returns false when the
// matrix is not numerically positive definite.
bool factorClustered(const ClusteredMatrix& h, const double* damping, ClusteredFactor& f);

// x = (h + diag(damping))^-1 * rhs from its factor; x and rhs may be the same array.
void solveClustered(const ClusteredFactor& f, const double* rhs, double* x);

// y = h * x.
void multiplyClustered(const ClusteredMatrix& h, const double* x, double* y);

// The diagonal of the inverse, n values.
void inverseDiagonal(const ClusteredFactor& f, double* diagonal);

// The whole inverse, n x n column-major: only when the caller asks for the covariance.
void inverseDense(const ClusteredFactor& f, double* inverse);

// The covariance's diagonal with the rules for undetermined parameters: factor * h^-1 over
// the parameters h determines; Inf where h's diagonal is 0 or where a flat direction of h
// (scaled to unit diagonal, eigenvalue below 1e-10) has a component; the others get the
// diagonal of the pseudo-inverse. With `dense` non-null the whole covariance is written
// there as well (NaN in the rows and columns of undetermined parameters). Returns false
// when memory or the factorisation gave out (then every entry is NaN).
bool clusteredCovariance(const ClusteredMatrix& h, double factor, double* diagonal, double* dense);

// A pair of spots whose coupling is below this fraction of the geometric mean of the two
// spots' diagonal entries is not joined into one cluster: its effect on the inverse is
// below the rounding of the entries themselves (the coupling falls as
// exp(-distance^2 / (2 width)), so only spots within about 8.6 sqrt(width) join).
const double negligibleCoupling = 1e-17;

// Cluster c's own Newton step, the globals and the other clusters held:
// step = -(B + relativeDamping diag(B))^-1 g for the cluster's block B (g and step: the
// cluster's values, in h's order), and the decrease -(g' step + step' B step / 2) it
// predicts. False when the damped block is not numerically positive definite or the step
// is not finite.
bool clusterStep(const ClusteredMatrix& h, int32_t c, double relativeDamping, const double* g,
                 double* step, double& decrease);

// The curvature over the parameters `moving` (indices into P, increasing) as clusters of
// spots joined by non-negligible pair blocks, the offset and width among them global.
// order receives, for each parameter of h, its position in `moving`. Throws std::bad_alloc
// when a dense cluster's block would pass 2^27 values.
void clusterCurvature(const SparseCurvature& curv, int32_t numParams, int32_t peakStride,
                      const std::vector<int32_t>& moving, ClusteredMatrix& h,
                      std::vector<int32_t>& order);

#endif
