// The three error measures, each a sweep over the grid of the first three data dimensions.
#ifndef SPOTCOST_SWEEPS_H
#define SPOTCOST_SWEEPS_H

#include <cstdint>
#include <functional>

// What a sweep reads: the data and its grid, the unpacked peaks and the caller's vector.
struct SweepInput {
    const double* data;      // the submitted values, column-major
    const int32_t* dimSizes; // entries 0 to 2 are the grid walked
    const double* peakTable; // records of amplitude then absolute centres
    int32_t peakStride;      // D + 1
    int32_t peakCount;       // 0 or less: no peak
    const double* params;    // offset, width, then the caller's peak records
    int32_t numParams;       // length of params
    // The lines walked (line y + dimSizes[1] z): all when lineCount < 0, else lineFirst ..
    // lineFirst + lineCount - 1 only, and the total is then theirs alone. A walk of some
    // lines gives each of their points the same values as the whole walk. Callers asking
    // for derivatives walk the whole grid (in bands, see DerivativeBands).
    int64_t lineFirst = 0;
    int64_t lineCount = -1;
    // A known background laid out like the data, added to every point's model after the
    // offset and the peaks: m = (offset + peaks) + background. Null: none.
    const double* background = nullptr;
};

// Scratch the derivative outputs need, sized by the parameter count, never by the data:
// derivativeScratchValues(peakCount, numParams, peakStride) doubles and
// derivativeScratchIndices(peakCount) int32 values, any content. With `exact` every term
// that is not exactly zero is taken (the plain sum, bit for bit); without, terms are left
// out where bounds vouch that each entry stays within 1e-12 of its terms' absolute sum.
struct DerivativeScratch {
    double* values;
    int32_t* indices;
    bool exact;
};
int64_t derivativeScratchValues(int32_t peakCount, int32_t numParams, int32_t peakStride);
int64_t derivativeScratchIndices(int32_t peakCount);

// The curvature as blocks, for frames whose numParams^2 matrix is too large: with S = D + 1
// and spot k's entries at 2 + k S .. 2 + k S + S - 1,
//   globalRows: 2 x numParams, column-major: row r (0 the offset, 1 the width) holds
//               CURV(r, j) for every j, the 2 x 2 block of the globals included;
//   spotBlocks: peakCount blocks of S x S, column-major, block k at k S^2: CURV among the
//               entries of spot k (symmetric);
//   pairs:      pairCount pairs (k, l), k < l, in increasing (k, l): pairSpots[2p] = k,
//               pairSpots[2p + 1] = l, and pairBlocks at p S^2 the S x S block, column-major,
//               of CURV(entry a of k, entry b of l) at a + b S.
// Every entry of CURV not in a listed block is exactly 0, unless unlistedNotFinite is set:
// a NaN or Inf (a slope or weight that is not finite at some point) then reaches entries
// between unlisted pairs too, as in the dense curvature. The pair list is the caller's,
// filled beforehand by listCurvaturePairs for the same input: the pairs of spots close
// enough for a term between them to be nonzero. The sweep adds into the arrays, which
// start at 0, and sets unlistedNotFinite (which starts at 0) when it applies.
// With negligibleCoupling > 0, a pair block is left at 0 when a bound shows that each of
// its entries is at most negligibleCoupling times the geometric mean of the two spots'
// largest diagonal entries (for a solver that drops such couplings anyway); else every
// listed block holds its sum.
struct SparseCurvature {
    double* globalRows;
    double* spotBlocks;
    const int32_t* pairSpots;
    double* pairBlocks;
    int64_t pairCount;
    int32_t unlistedNotFinite;
    double negligibleCoupling = 0.0;
};
// Writes the pairs of the sparse curvature into pairSpots (2 per pair) when it has room for
// capacity pairs, and returns their number either way.
int64_t listCurvaturePairs(const SweepInput& in, int32_t* pairSpots, int64_t capacity);

// The derivative outputs summed in bands of lines, for callers that spread a large grid's
// walk over threads: band b covers lines firstLines[b] .. firstLines[b + 1] - 1 (line
// y + dimSizes[1] z, every line in some band) and is summed into destinations of its own,
// which are then added in band order. The sums depend on the cut alone, never on how the
// bands are run. run(count, job) must call job(t, worker) once for every t < count, at
// most `workers` at a time with distinct worker < workers, and return once all are done
// (rethrowing what a job threw); the bands are run through it, and so are the terms
// between pairs of spots summed after a culled walk (each pair into its own block). The
// returned total is the bands' totals added in band order. May throw std::bad_alloc.
struct DerivativeBands {
    int32_t count;
    const int64_t* firstLines; // count + 1 values
    int32_t workers;
    std::function<void(int32_t count, const std::function<void(int32_t task, int32_t worker)>& job)>
        run;
};

// Where a sweep writes; every destination may be null (not requested).
struct SweepOutput {
    double* modelOut;          // model value per point, laid out like the data
    double* elementOut;        // the measure's per-point value, laid out like the data
    double* gradOut;           // numParams values: d total / d params
    double* curvOut;           // numParams x numParams, column-major: Gauss-Newton curvature
    DerivativeScratch scratch; // needed when gradOut, curvOut or sparseCurv is present
    SparseCurvature* sparseCurv = nullptr;  // the curvature as blocks, when curvOut is null
    const DerivativeBands* bands = nullptr; // with derivatives: summed in these bands
};

// Each returns the running total of the per-point contributions in column-major order.
double sweepMse(const SweepInput& in, const SweepOutput& out);
double sweepIdiv(const SweepInput& in, const SweepOutput& out);
double sweepFidiv(const SweepInput& in, const SweepOutput& out);

#endif
