// Entry of spotfind's compiled detection, called by spotfind.m once its arguments and
// options are checked:
//   [P0, info, fault] = spotfind_internal(DATA, D, WIDTH, THRESHOLD, MINDISTANCE,
//                                         MAXSPOTS, VARIANCE)
// VARIANCE is [] for none. fault is 0, or 1 when DATA holds NaN or Inf, 2 when VARIANCE
// does, 4 when WIDTH's sigma exceeds the frame's largest size (P0 and info are then
// empty): spotfind.m raises those errors under its own name.
// Every other refusal comes before any work; scratch is call-scoped (mxCalloc), so nothing
// here owns memory across the host's error routine.
#include "detect.h"

#include "../host/args.h"

#include <cmath>
#include <cstdint>

namespace {

enum { numInputs = 7, maxOutputs = 3 };

// The unused first parameter is the context pointer, which mexFunction sets to null. mxCalloc also
// zero-fills the block, and the host reclaims it when the call ends, even if hostRelease never
// runs.
void* hostAllocate(void*, size_t bytes) {
    return mxCalloc(bytes, 1);
}

void hostRelease(void*, void* block) {
    mxFree(block);
}

// Logical values are stored one byte each, so they are read as uint8. Any class not listed falls
// through to uint64, so callers must have passed the array through isRealNumeric first; both uses
// below do.
int32_t valueTypeOf(const mxArray* array) {
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        return valueDouble;
    case mxSINGLE_CLASS:
        return valueSingle;
    case mxINT8_CLASS:
        return valueInt8;
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS:
        return valueUint8;
    case mxINT16_CLASS:
        return valueInt16;
    case mxUINT16_CLASS:
        return valueUint16;
    case mxINT32_CLASS:
        return valueInt32;
    case mxUINT32_CLASS:
        return valueUint32;
    case mxINT64_CLASS:
        return valueInt64;
    default:
        return valueUint64;
    }
}

// A real scalar of a numeric class, as a double; false otherwise.
bool readNumber(const mxArray* value, double& number) {
    if (!isRealNumeric(value) || numberOfValues(value) != 1)
        return false;
    number = firstValueAsDouble(value);
    return true;
}

// The values pointer refers to the new matrix's own storage, so writing through it fills the
// output directly. Storage is column-major and starts as zeros, and both sizes are narrowed to int
// for the host's interface.
mxArray* doubleMatrix(int64_t rows, int64_t columns, double*& values) {
    mxArray* array = mxCreateDoubleMatrix_700(int(rows), int(columns), mxREAL);
    values = mxGetPr(array);
    return array;
}

// The names are paired with the arrays in mexFunction's fields list purely by index, so the two
// lists must keep the same order and length.
const char* infoFields[] = {"position", "frame",      "score",  "noise",
                            "amplitude", "background", "scatter"};

} // namespace

void mexFunction(int numOutputs, mxArray* outputs[], int numArgs, const mxArray* inputs[]) {
    // mexErrMsgTxt does not return, so the code after each check can rely on the condition having
    // held.
    if (numArgs != numInputs || numOutputs > maxOutputs)
        mexErrMsgTxt("internal to spotfind: [P0, info, fault] = spotfind_internal(DATA, D, "
                      "WIDTH, THRESHOLD, MINDISTANCE, MAXSPOTS, VARIANCE); call spotfind");
    const mxArray* data = inputs[0];
    if (!isRealNumeric(data))
        mexErrMsgTxt("DATA must be a real numeric array (not complex, sparse or text)");
    double number = 0.0;
    // The accepted values are compared exactly, before the conversion to int, so 2.5 and NaN are
    // refused rather than truncated.
    if (!readNumber(inputs[1], number) || !(number == 1.0 || number == 2.0 || number == 3.0))
        mexErrMsgTxt("D must be 1, 2 or 3");
    const int dims = int(number);
    double width = 0.0;
    // The comparison is negated rather than written as width <= 0 because every comparison with
    // NaN is false; this form refuses NaN too.
    if (!readNumber(inputs[2], width) || !(width > 0.0) || !std::isfinite(width))
        mexErrMsgTxt("WIDTH must be a positive finite number");
    double threshold = 0.0;
    if (!readNumber(inputs[3], threshold) || !std::isfinite(threshold))
        mexErrMsgTxt("THRESHOLD must be a finite real number");
    double minDistance = 0.0;
    if (!readNumber(inputs[4], minDistance) || !(minDistance >= 0.0) || !std::isfinite(minDistance))
        mexErrMsgTxt("MINDISTANCE must be a non-negative number");
    double maxSpots = 0.0;
    // Inf is let through and means no whole-number test is made; NaN already fails the >= 0
    // comparison.
    if (!readNumber(inputs[5], maxSpots) || !(maxSpots >= 0.0) ||
        (std::isfinite(maxSpots) && maxSpots != std::trunc(maxSpots)))
        mexErrMsgTxt("MAXSPOTS must be a non-negative whole number or Inf");

    // A frame is DATA's first D dimensions; the ones after count frames.
    const int numDataDims = mxGetNumberOfDimensions_700(data);
    const int* sizes = mxGetDimensions_700(data);
    DetectProblem problem{};
    problem.dims = dims;
    int64_t numValues = 1;
    // Dimensions beyond D or beyond those DATA has count as 1: a 5-by-7 array with D = 3 is one
    // frame of 5 by 7 by 1, while with D = 1 it is 7 frames of 5 values.
    for (int d = 0; d < 3; ++d)
        problem.frameSizes[d] = d < dims && d < numDataDims ? sizes[d] : 1;
    problem.numFrames = 1;
    for (int d = dims; d < numDataDims; ++d)
        problem.numFrames *= sizes[d];
    for (int d = 0; d < numDataDims; ++d)
        numValues *= sizes[d];
    // Once this loop passes, the product taken for numFrames is just the size along dimension D +
    // 1, or 1 where DATA has no such dimension.
    for (int d = dims + 1; d < numDataDims; ++d)
        if (sizes[d] != 1)
            mexErrMsgTxt("DATA may have at most D + 1 dimensions (frames along D + 1)");

    const mxArray* variance = inputs[6];
    const size_t varianceCount = mxGetNumberOfElements(variance);
    if (varianceCount > 0) {
        bool sameShape = mxGetNumberOfDimensions_700(variance) == numDataDims;
        const int* varianceSizes = mxGetDimensions_700(variance);
        // The sizes are compared only when the dimension counts agree, which keeps the index
        // within varianceSizes.
        for (int d = 0; d < numDataDims && sameShape; ++d)
            sameShape = varianceSizes[d] == sizes[d];
        if (!isRealNumeric(variance) || !(varianceCount == 1 || sameShape))
            mexErrMsgTxt("VARIANCE must be [], a real scalar or a real array of DATA's size");
    }

    problem.data = mxGetData(data);
    problem.dataType = valueTypeOf(data);
    problem.width = width;
    problem.threshold = threshold;
    problem.minDistance = minDistance;
    // Inf and anything from 9e18 up become -1, because converting a double beyond the int64 range
    // (about 9.22e18) is undefined. A MAXSPOTS of 0 stays 0.
    problem.maxSpots = std::isfinite(maxSpots) && maxSpots < 9e18 ? int64_t(maxSpots) : -1;
    problem.variance = varianceCount > 0 ? mxGetData(variance) : nullptr;
    problem.varianceType = varianceCount > 0 ? valueTypeOf(variance) : valueDouble;
    // When DATA itself holds a single value, a single variance already has DATA's size and is
    // passed as an array, not as a scalar.
    problem.varianceScalar = varianceCount == 1 && numValues != 1;

    const int64_t numFrames = problem.numFrames;
    DetectResults results{};
    // At least one element is requested, so a DATA with zero frames still gets a real block and
    // does not trip the null check below.
    results.background = static_cast<double*>(mxCalloc(size_t(numFrames > 0 ? numFrames : 1),
                                                       sizeof(double)));
    results.scatter = static_cast<double*>(mxCalloc(size_t(numFrames > 0 ? numFrames : 1),
                                                    sizeof(double)));
    if (!results.background || !results.scatter)
        mexErrMsgTxt("Out of memory: no room for spotfind's figures per frame.");
    const DetectMemory memory{hostAllocate, hostRelease, nullptr};
    const int32_t status = detectSpots(problem, memory, results);
    if (status == detectOutOfMemory)
        mexErrMsgTxt("Out of memory: spotfind needs room for a few copies of a frame in single "
                     "precision.");
    // The remaining status values are handed to spotfind.m unchanged as fault, so their numbers
    // are part of the contract between the two.
    if (status != detectOk) {
        double* unused = nullptr;
        outputs[0] = doubleMatrix(0, 0, unused);
        if (numOutputs > 1)
            outputs[1] = doubleMatrix(0, 0, unused);
        // Only the outputs the caller asked for have a slot in the array, so the second and third
        // are written only after checking numOutputs.
        if (numOutputs > 2) {
            double* fault = nullptr;
            outputs[2] = doubleMatrix(1, 1, fault);
            *fault = status;
        }
        return;
    }

    // P0: a column per frame, [background; WIDTH; amplitude, centre (spotcost's,
    // from the middle of each dimension) per spot]; a cell of them for several frames.
    const int64_t count = results.count;
    const DetectedSpot* spots = results.spots;
    const int64_t perSpot = dims + 1;
    double middle[3];
    // Integer division puts the middle at zero-based index 2 for a size of 4 or 5 alike; in
    // either, a centre of 2.5 is reported in P0 as 0.5.
    for (int d = 0; d < 3; ++d)
        middle[d] = double(problem.frameSizes[d] / 2);
    // Builds the column for spots first to last - 1. With D = 2 and 3 spots it has 2 + 3 * 3 = 11
    // rows; an empty range gives just background and WIDTH.
    auto startOf = [&](int64_t frame, int64_t first, int64_t last) {
        double* p = nullptr;
        mxArray* column = doubleMatrix(2 + (last - first) * perSpot, 1, p);
        p[0] = results.background[frame];
        p[1] = width;
        for (int64_t i = first; i < last; ++i) {
            double* record = p + 2 + (i - first) * perSpot;
            record[0] = spots[i].amplitude;
            for (int d = 0; d < dims; ++d)
                record[1 + d] = spots[i].centre[d] - middle[d];
        }
        return column;
    };
    if (numFrames == 1) {
        outputs[0] = startOf(0, 0, count);
    } else {
        mxArray* cell = mxCreateCellMatrix_700(1, int(numFrames));
        int64_t at = 0;
        // One pass suffices because the spots are expected in ascending frame order. Spots in
        // frames 0, 0, 2 give the ranges 0-2, 2-2 and 2-3; a spot out of order would stop the walk
        // and be left out with all that follow. Zero frames give a 1-by-0 cell.
        for (int64_t f = 0; f < numFrames; ++f) {
            const int64_t first = at;
            while (at < count && spots[at].frame == f)
                ++at;
            mxSetCell_700(cell, int(f), startOf(f, first, at));
        }
        outputs[0] = cell;
    }
    if (numOutputs > 1) {
        double *position, *frame, *score, *noise, *amplitude, *background, *scatter;
        mxArray* fields[] = {doubleMatrix(count, dims, position), doubleMatrix(count, 1, frame),
                             doubleMatrix(count, 1, score),       doubleMatrix(count, 1, noise),
                             doubleMatrix(count, 1, amplitude),
                             doubleMatrix(1, numFrames, background),
                             doubleMatrix(1, numFrames, scatter)};
        for (int64_t i = 0; i < count; ++i) {
            // Positions are one-based array coordinates, unlike P0's offsets from the middle. Each
            // dimension is a column: with 3 spots, spot 1 in dimension 1 goes to element 1 + 1 * 3
            // = 4.
            for (int d = 0; d < dims; ++d)
                position[i + d * count] = spots[i].centre[d] + 1.0;
            frame[i] = double(spots[i].frame + 1);
            score[i] = spots[i].score;
            noise[i] = spots[i].noise;
            amplitude[i] = spots[i].amplitude;
        }
        // The per-frame figures are copied because the results arrays are scratch that ends with
        // the call.
        for (int64_t f = 0; f < numFrames; ++f) {
            background[f] = results.background[f];
            scatter[f] = results.scatter[f];
        }
        mxArray* info = mxCreateStructMatrix_700(1, 1, 7, infoFields);
        // Setting a field hands the array over to the struct, so the arrays must not be destroyed
        // separately afterwards.
        for (int i = 0; i < 7; ++i)
            mxSetFieldByNumber_700(info, 0, i, fields[i]);
        outputs[1] = info;
    }
    if (numOutputs > 2) {
        double* fault = nullptr;
        outputs[2] = doubleMatrix(1, 1, fault);
        *fault = 0.0;
    }
}
