// The tests' view of a sparse curvature as the dense matrix it stands for.
#ifndef TESTS_SPARSE_DENSE_H
#define TESTS_SPARSE_DENSE_H

#include "sweeps.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// The sparse curvature, laid out again as a dense matrix: every block and its transpose,
// every other entry 0.
inline std::vector<double> denseFromSparse(const SparseCurvature& sparse, int32_t numParams,
                                           int32_t peakCount, int32_t stride) {
    const int64_t n = numParams;
    std::vector<double> dense(size_t(n * n), 0.0);
    const auto put = [&](int64_t r, int64_t c, double v) {
        dense[size_t(r + c * n)] = v;
        dense[size_t(c + r * n)] = v;
    };
    for (int64_t j = 0; j < n; ++j)
        for (int64_t r = 0; r < std::min<int64_t>(2, n); ++r)
            put(r, j, sparse.globalRows[r + 2 * j]);
    for (int64_t k = 0; k < peakCount; ++k)
        for (int64_t a = 0; a < stride; ++a)
            for (int64_t b = 0; b < stride; ++b)
                put(2 + k * stride + a, 2 + k * stride + b,
                    sparse.spotBlocks[k * stride * stride + a + b * stride]);
    for (int64_t p = 0; p < sparse.pairCount; ++p) {
        const int64_t k = sparse.pairSpots[2 * p], l = sparse.pairSpots[2 * p + 1];
        for (int64_t a = 0; a < stride; ++a)
            for (int64_t b = 0; b < stride; ++b)
                put(2 + k * stride + a, 2 + l * stride + b,
                    sparse.pairBlocks[p * stride * stride + a + b * stride]);
    }
    return dense;
}

// Zeroed arrays for a sparse curvature with the given pairs, and the view over them.
struct SparseBlocks {
    std::vector<double> globalRows, spotBlocks, pairBlocks;
    SparseCurvature view;
    SparseBlocks(int32_t numParams, int32_t peakCount, int32_t stride,
                 const std::vector<int32_t>& pairs, int64_t numPairs)
        : globalRows(size_t(2 * numParams), 0.0),
          spotBlocks(size_t(peakCount * stride * stride), 0.0),
          pairBlocks(size_t(numPairs * stride * stride) + 1, 0.0),
          view{globalRows.data(), spotBlocks.data(), pairs.data(), pairBlocks.data(), numPairs, 0} {
    }
};

#endif
