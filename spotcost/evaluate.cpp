// One-input mode: score a parameter vector against the submitted data.
#include "fit_state.h"
#include "sweeps.h"

#include "../host/args.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// ERR, MODEL, ELEMENTS, GRAD, CURV.
const int maxOutputs = 5;

// Makes room in peakTable for `needed` doubles. The table grows by at least 100 peaks
// and at least doubles, and is replaced only once the new block is in hand.
void reservePeakTable(FitState& state, int64_t needed, int32_t peakStride) {
    if (needed <= state.peakCapacity)
        return;
    int64_t capacity = needed + 100 * int64_t(peakStride);
    if (capacity < 2 * int64_t(state.peakCapacity))
        capacity = 2 * int64_t(state.peakCapacity);
    if (capacity > INT32_MAX)
        capacity = INT32_MAX;
    double* table = static_cast<double*>(std::calloc(size_t(capacity), sizeof(double)));
    if (!table)
        mexErrMsgTxt("Out of memory: no room for the peaks.");
    std::free(state.peakTable);
    state.peakTable = table;
    state.peakCapacity = int32_t(capacity);
}

void unpackPeaks(FitState& state, const double* params, int32_t n, int32_t fitDims) {
    for (int32_t k = 0; k < n; ++k) {
        const int64_t b = int64_t(k) * (fitDims + 1);
        state.peakTable[b] = params[2 + b];
        for (int32_t d = 0; d < fitDims; ++d)
            state.peakTable[b + 1 + d] =
                std::floor(double(state.dimSizes[d]) / 2.0) + params[2 + b + 1 + d];
    }
}

double* createDataShapedOutput(const FitState& state, mxArray*& slot) {
    slot = mxCreateNumericArray_700(state.numDims, state.dimSizes, mxDOUBLE_CLASS, mxREAL);
    return mxGetPr(slot);
}

// The curvature is numel(P)^2 values: at most as many as one array may hold here, and
// only when the process can find that much memory, so that the host is never asked for
// more than it can give.
void checkCurvatureFits(int32_t numParams) {
    const int64_t count = int64_t(numParams) * numParams;
    if (count > INT32_MAX || uint64_t(count) > SIZE_MAX / sizeof(double) / 2)
        mexErrMsgTxt("The curvature (output 5) would need numel(P)^2 values: too many for one "
                     "array. Request at most 4 outputs.");
    void* probe = std::malloc(size_t(count) * sizeof(double));
    if (!probe)
        mexErrMsgTxt("Out of memory: no room for the curvature (output 5).");
    std::free(probe);
}

// A count of values as the host's allocator takes it: one it cannot give stays one it
// cannot give (no wrap-around where size_t has 32 bits).
size_t allocationCount(int64_t count, size_t valueSize) {
    const uint64_t largest = uint64_t(SIZE_MAX / valueSize);
    return uint64_t(count) > largest ? size_t(largest) : size_t(count);
}

// Call-scoped scratch for the derivative outputs, sized by the parameters alone.
DerivativeScratch derivativeScratch(int32_t peakCount, int32_t numParams, int32_t peakStride) {
    DerivativeScratch scratch;
    scratch.values = static_cast<double*>(mxCalloc(
        allocationCount(derivativeScratchValues(peakCount, numParams, peakStride), sizeof(double)),
        sizeof(double)));
    scratch.indices = static_cast<int32_t*>(mxCalloc(
        allocationCount(derivativeScratchIndices(peakCount), sizeof(int32_t)), sizeof(int32_t)));
    scratch.exact = false;
    return scratch;
}

} // namespace

void evaluateFit(FitState& state, int numOutputs, mxArray* outputs[], const mxArray* paramsInput) {
    if (numOutputs > maxOutputs)
        mexErrMsgTxt("Too many outputs: spotcost(P) returns at most 5 (ERR, MODEL, ELEMENTS, GRAD, "
                     "CURV).");
    if (!isRealDouble(paramsInput))
        mexErrMsgTxt("The parameters must be a real double vector.");
    const int32_t numRows = int32_t(mxGetM(paramsInput));
    const size_t numColumns = mxGetN(paramsInput);
    if (numColumns > 1)
        mexErrMsgTxt("All parameters should be in a single vector.");
    const int32_t fitDims = state.fitDims;
    if ((numRows - 2) % (fitDims + 1) != 0)
        mexErrMsgTxt("Number of parameters (2 globals and rest) does not match with number of "
                     "dimensions to fit.");
    if (numRows == 0 || numColumns == 0)
        mexErrMsgTxt("The parameter vector holds no values.");
    if (numOutputs > 4)
        checkCurvatureFits(numRows);
    const int32_t n = (numRows - 2) / (fitDims + 1);
    const int32_t peakStride = fitDims + 1;
    const double* params = mxGetPr(paramsInput);
    if (n > 0)
        reservePeakTable(state, int64_t(n) * peakStride, peakStride);
    if (!state.data)
        mexErrMsgTxt("Please provide just the data matrix first");
    unpackPeaks(state, params, n, fitDims);

    SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    out.modelOut = numOutputs > 1 ? createDataShapedOutput(state, outputs[1]) : nullptr;
    out.elementOut = numOutputs > 2 ? createDataShapedOutput(state, outputs[2]) : nullptr;
    if (numOutputs > 3) {
        outputs[3] = mxCreateDoubleMatrix_700(numRows, 1, mxREAL);
        out.gradOut = mxGetPr(outputs[3]);
    }
    if (numOutputs > 4) {
        outputs[4] = mxCreateDoubleMatrix_700(numRows, numRows, mxREAL);
        out.curvOut = mxGetPr(outputs[4]);
    }
    if (out.gradOut || out.curvOut)
        out.scratch = derivativeScratch(n, numRows, peakStride);
    const SweepInput in{state.data, state.dimSizes, state.peakTable, peakStride,
                        n,          params,         numRows};

    // With a size of 0 past the third dimension the arrays hold nothing: visit no point.
    double total = 0.0;
    if (state.numElements > 0) {
        switch (state.method) {
        case MSE:
            total = sweepMse(in, out);
            break;
        case IDIV:
            total = sweepIdiv(in, out);
            break;
        case FIDIV:
            total = sweepFidiv(in, out);
            break;
        }
    }
    if (numOutputs > 0) {
        outputs[0] = mxCreateDoubleMatrix_700(1, 1, mxREAL);
        *mxGetPr(outputs[0]) = total;
    }
}
