// Entry of the compiled parts of spotrender, spotdrift and spotlink, called by them once
// their arguments and options are checked (every array double, every column K long):
//   IMG = spotpost_internal('render', ROWS, COLUMNS, ROWSIGMA, COLUMNSIGMA, ORIGIN, PIXEL,
//                           SIZE)
//   LIMITS = spotpost_internal('limits', IMG, PERCENTILES)
//   PICTURE = spotpost_internal('picture', IMG, LIMITS, MAP)
//   [DRIFT, info, fault] = spotpost_internal('drift', FRAME, POSITION, NUMFRAMES,
//                           FRAMESIZE, SEGMENTS, BIN, MAXDRIFT, MAXERROR)
//   [MOLECULE, POSITION, STDERR, FIRST, LENGTH, COUNT, PHOTONS, PHOTONSSTDERR] =
//       spotpost_internal('link', FRAME, POSITION, STDERR, PHOTONS, PHOTONSSTDERR,
//                         MAXDISTANCE, MAXDARK)
// ROWSIGMA and COLUMNSIGMA are [] for a histogram, PHOTONS and PHOTONSSTDERR [] for none,
// MAXDISTANCE NaN for each pair's own. fault is a DriftStatus: spotdrift raises it under
// its own name. Every refusal comes before any work, and the cores take no host memory,
// so nothing here is owned across the host's error routine.
#include "drift.h"
#include "link.h"
#include "render.h"

#include "../host/args.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Shown for a wrong number of inputs or outputs or an unknown command, and put before the array
// messages of doublesOf.
const char* usage = "internal to spotrender, spotdrift and spotlink: call those instead";

// Makes a real matrix, filled with zeros by the host, and points values at its data. The sizes are
// narrowed to int, so they must not exceed 2^31 - 1.
mxArray* doubleMatrix(int64_t rows, int64_t columns, double*& values) {
    mxArray* array = mxCreateDoubleMatrix_700(int(rows), int(columns), mxREAL);
    values = mxGetPr(array);
    return array;
}

// The common check on arrays: real double with exactly count values, whatever the shape. Where the
// caller took count from the same array, only the type is really tested. An empty array gives
// null, so a caller must not read through the pointer when count is 0.
double* doublesOf(const mxArray* array, size_t count, const char* name) {
    if (!isRealDouble(array) || numberOfValues(array) != count) {
        // Static, so the text does not live on a stack frame that mexErrMsgTxt leaves; that call
        // does not return.
        static char message[160];
        std::snprintf(message, sizeof message, "%s: %s must be a real double array of %zu values",
                      usage, name, count);
        mexErrMsgTxt(message);
    }
    return count > 0 ? mxGetPr(array) : nullptr;
}

// Asking for exactly one value means the pointer is not null when it is read.
double numberOf(const mxArray* array, const char* name) {
    return *doublesOf(array, 1, name);
}

// A column of K values, or [] (null).
const double* optionalColumn(const mxArray* array, size_t count, const char* name) {
    // An empty array of another type is not taken as absent: it goes on to doublesOf, which
    // refuses it.
    if (mxGetNumberOfElements(array) == 0 && isRealDouble(array))
        return nullptr;
    return doublesOf(array, count, name);
}

// Checks the arguments of 'render' and draws straight into the output array. inputs[0] is the
// command, so the eight inputs are the command and seven arguments; the length of ROWS sets K for
// the other columns.
void render(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 8 || numOutputs > 1)
        mexErrMsgTxt(usage);
    const size_t count = numberOfValues(inputs[1]);
    RenderProblem problem{};
    problem.count = int64_t(count);
    problem.rows = doublesOf(inputs[1], count, "ROWS");
    problem.columns = doublesOf(inputs[2], count, "COLUMNS");
    problem.rowSigma = optionalColumn(inputs[3], count, "ROWSIGMA");
    problem.columnSigma = optionalColumn(inputs[4], count, "COLUMNSIGMA");
    // With K = 0 both are null whichever way they were given, and there is nothing to draw.
    if ((problem.rowSigma == nullptr) != (problem.columnSigma == nullptr))
        mexErrMsgTxt("ROWSIGMA and COLUMNSIGMA must both be given or both be []");
    const double* origin = doublesOf(inputs[5], 2, "ORIGIN");
    problem.origin[0] = origin[0];
    problem.origin[1] = origin[1];
    problem.pixel = numberOf(inputs[6], "PIXEL");
    const double* size = doublesOf(inputs[7], 2, "SIZE");
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well.
    if (!std::isfinite(origin[0]) || !std::isfinite(origin[1]) || !(problem.pixel > 0.0) ||
        !std::isfinite(problem.pixel))
        mexErrMsgTxt("ORIGIN must be finite and PIXEL positive and finite");
    for (int d = 0; d < 2; ++d) {
        if (!(size[d] >= 1.0 && size[d] <= 2147483647.0) || size[d] != std::floor(size[d]))
            mexErrMsgTxt("SIZE must hold two whole numbers from 1 to 2^31 - 1");
        problem.size[d] = int64_t(size[d]);
    }
    // Each side may pass alone and the product still be too large: 50000 by 50000 is 2.5e9 pixels.
    // The product is taken in double, where it cannot overflow.
    if (double(problem.size[0]) * double(problem.size[1]) > 2147483647.0)
        mexErrMsgTxt("the picture would have more than 2^31 - 1 pixels");
    double* image = nullptr;
    // Set even when no output was asked for: the host keeps room for one, which it shows as ans.
    outputs[0] = doubleMatrix(problem.size[0], problem.size[1], image);
    renderImage(problem, image);
}

// Finds the contrast limits of an image. An image without values > 0, an empty one included, gives
// [0 0], which 'picture' refuses, so its caller has to choose other limits in that case.
void limits(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 3 || numOutputs > 1)
        mexErrMsgTxt(usage);
    const size_t count = numberOfValues(inputs[1]);
    const double* image = doublesOf(inputs[1], count, "IMG");
    const double* percent = doublesOf(inputs[2], 2, "PERCENTILES");
    if (!(percent[0] >= 0.0 && percent[1] <= 100.0 && percent[0] <= percent[1]))
        mexErrMsgTxt("PERCENTILES must be [low high], 0 <= low <= high <= 100");
    double* values = nullptr;
    double found[2] = {0.0, 0.0};
    // The result goes to a local pair first, and the output is made once nothing can throw. The
    // copy of the values is freed as the exception unwinds, before the error is raised.
    try {
        contrastLimits(image, int64_t(count), percent[0], percent[1], found);
    } catch (const std::bad_alloc&) {
        mexErrMsgTxt("Out of memory: spotrender's contrast needs a copy of the picture's values.");
    }
    outputs[0] = doubleMatrix(1, 2, values);
    values[0] = found[0];
    values[1] = found[1];
}

// Colours an image into an M-by-N-by-3 array of bytes. The image must have two dimensions because
// mxGetN multiplies together the sizes past the first, which would flatten a larger array.
void picture(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 4 || numOutputs > 1 || mxGetNumberOfDimensions_700(inputs[1]) != 2)
        mexErrMsgTxt(usage);
    const size_t count = numberOfValues(inputs[1]);
    const double* image = doublesOf(inputs[1], count, "IMG");
    const double* limits = doublesOf(inputs[2], 2, "LIMITS");
    // Equal limits would make the scale in colourImage 1 / 0.
    if (!(limits[1] > limits[0]) || !std::isfinite(limits[0]) || !std::isfinite(limits[1]))
        mexErrMsgTxt("LIMITS must be finite, [low high] with high > low");
    const size_t mapSize = mxGetM(inputs[3]);
    // A map without rows passes this count with 0 values and a null pointer; the test on mapSize
    // below refuses it before it is read.
    const double* map = doublesOf(inputs[3], mapSize * 3, "MAP");
    if (mapSize < 1 || mxGetN(inputs[3]) != 3)
        mexErrMsgTxt("MAP must be n-by-3");
    // The third dimension varies slowest, which matches the planes colourImage writes at offsets
    // 0, count and 2 * count.
    const int dims[3] = {int(mxGetM(inputs[1])), int(mxGetN(inputs[1])), 3};
    mxArray* out = mxCreateNumericArray_700(3, dims, mxUINT8_CLASS, mxREAL);
    colourImage(image, int64_t(count), limits, map, int64_t(mapSize),
                static_cast<uint8_t*>(mxGetData(out)));
    outputs[0] = out;
}

// Checks the arguments of 'drift', runs estimateDrift into local arrays and copies them out on
// success. Running out of memory is raised here; the other failures go back as the third output,
// with the first two empty.
void drift(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 9 || numOutputs > 3)
        mexErrMsgTxt(usage);
    const size_t count = numberOfValues(inputs[1]);
    DriftProblem problem{};
    problem.count = int64_t(count);
    problem.frame = doublesOf(inputs[1], count, "FRAME");
    const size_t positions = numberOfValues(inputs[2]);
    // The division drops any remainder, but the row test below makes it exact: K rows hold a whole
    // multiple of K values. An empty table has nothing to divide by, so its column count is used
    // and 0-by-2 passes.
    problem.dims = count > 0 ? int32_t(positions / count) : int32_t(mxGetN(inputs[2]));
    if (!(problem.dims == 2 || problem.dims == 3) || mxGetM(inputs[2]) != count)
        mexErrMsgTxt("POSITION must be K-by-2 or K-by-3");
    problem.position = doublesOf(inputs[2], positions, "POSITION");
    const double numFrames = numberOf(inputs[3], "NUMFRAMES");
    if (!(numFrames >= 1.0 && numFrames <= 2147483647.0) || numFrames != std::floor(numFrames))
        mexErrMsgTxt("NUMFRAMES must be a whole number from 1 to 2^31 - 1");
    problem.numFrames = int64_t(numFrames);
    const double* frameSize = doublesOf(inputs[4], size_t(problem.dims), "FRAMESIZE");
    for (int d = 0; d < problem.dims; ++d) {
        if (!(frameSize[d] > 0.0) || !std::isfinite(frameSize[d]))
            mexErrMsgTxt("FRAMESIZE must be positive and finite");
        problem.frameSize[d] = frameSize[d];
    }
    const double segments = numberOf(inputs[5], "SEGMENTS");
    // The upper bound gives each segment at least one frame, and also refuses a movie of a single
    // frame.
    if (!(segments >= 2.0 && segments <= numFrames) || segments != std::floor(segments))
        mexErrMsgTxt("SEGMENTS must be a whole number from 2 to NUMFRAMES");
    problem.segments = int32_t(segments);
    problem.bin = numberOf(inputs[6], "BIN");
    problem.maxDrift = numberOf(inputs[7], "MAXDRIFT");
    problem.maxError = numberOf(inputs[8], "MAXERROR");
    // MAXERROR may be infinite, unlike the other two: then no pair is left out for missing the
    // solution.
    if (!(problem.bin > 0.0) || !std::isfinite(problem.bin) || !(problem.maxDrift > 0.0) ||
        !std::isfinite(problem.maxDrift) || !(problem.maxError > 0.0))
        mexErrMsgTxt("BIN and MAXDRIFT must be positive and finite, MAXERROR positive");

    std::vector<double> drift(size_t(problem.numFrames) * size_t(problem.dims));
    std::vector<double> segmentFrame(size_t(problem.segments));
    std::vector<double> segmentDrift(size_t(problem.segments) * size_t(problem.dims));
    // In the order of the struct's fields: the three arrays, then the two counts that
    // estimateDrift sets.
    DriftResults results{drift.data(), segmentFrame.data(), segmentDrift.data(), 0, 0};
    const int32_t status = estimateDrift(problem, results);
    if (status == driftOutOfMemory)
        mexErrMsgTxt("Out of memory: spotdrift needs room for the spectra of every segment "
                     "image; a larger bin (a smaller Zoom) or fewer segments need less.");
    double* values = nullptr;
    if (status != driftOk) {
        // Optional outputs are written only when asked for, since the host's array has no room for
        // more than numOutputs.
        outputs[0] = doubleMatrix(0, 0, values);
        if (numOutputs > 1)
            outputs[1] = doubleMatrix(0, 0, values);
    } else {
        outputs[0] = doubleMatrix(problem.numFrames, problem.dims, values);
        std::memcpy(values, drift.data(), drift.size() * sizeof(double));
        if (numOutputs > 1) {
            const char* fields[] = {"segmentFrame", "segmentDrift", "pairs", "rejectedPairs"};
            mxArray* info = mxCreateStructMatrix_700(1, 1, 4, fields);
            // The struct takes over each matrix, so none is destroyed here. Each doubleMatrix call
            // points values at the new matrix, so its data must be filled before the next call.
            // The field numbers follow the order of fields.
            mxSetFieldByNumber_700(info, 0, 0, doubleMatrix(problem.segments, 1, values));
            std::memcpy(values, segmentFrame.data(), segmentFrame.size() * sizeof(double));
            mxSetFieldByNumber_700(info, 0, 1,
                                   doubleMatrix(problem.segments, problem.dims, values));
            std::memcpy(values, segmentDrift.data(), segmentDrift.size() * sizeof(double));
            mxSetFieldByNumber_700(info, 0, 2, doubleMatrix(1, 1, values));
            *values = results.pairs;
            mxSetFieldByNumber_700(info, 0, 3, doubleMatrix(1, 1, values));
            *values = results.rejected;
            outputs[1] = info;
        }
    }
    if (numOutputs > 2) {
        outputs[2] = doubleMatrix(1, 1, values);
        *values = status;
    }
}

// Checks the arguments of 'link', then works in two steps: linkLocalisations finds how many
// molecules there are, which sets the size of the outputs that mergeMolecules fills.
void link(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 8 || numOutputs > 8)
        mexErrMsgTxt(usage);
    const size_t count = numberOfValues(inputs[1]);
    LinkProblem problem{};
    problem.count = int64_t(count);
    problem.frame = doublesOf(inputs[1], count, "FRAME");
    const size_t positions = numberOfValues(inputs[2]);
    problem.dims = count > 0 ? int32_t(positions / count) : int32_t(mxGetN(inputs[2]));
    if (problem.dims < 1 || problem.dims > 3 || mxGetM(inputs[2]) != count)
        mexErrMsgTxt("POSITION must be K-by-D, D from 1 to 3");
    problem.position = doublesOf(inputs[2], positions, "POSITION");
    problem.positionStderr = doublesOf(inputs[3], positions, "STDERR");
    problem.photons = optionalColumn(inputs[4], count, "PHOTONS");
    problem.photonsStderr = optionalColumn(inputs[5], count, "PHOTONSSTDERR");
    problem.maxDistance = numberOf(inputs[6], "MAXDISTANCE");
    const double maxDark = numberOf(inputs[7], "MAXDARK");
    if (!(std::isnan(problem.maxDistance) || problem.maxDistance >= 0.0) || !(maxDark >= 0.0) ||
        maxDark != std::floor(maxDark))
        mexErrMsgTxt("MAXDISTANCE must be NaN or >= 0, MAXDARK a whole number >= 0");
    // An infinite MAXDARK equals its own floor and gets this far, but cannot be converted to an
    // integer. The cap keeps the conversion defined, and so large a number of frames still acts as
    // no limit for ordinary movies.
    problem.maxDark = maxDark > 1e15 ? int64_t(1e15) : int64_t(maxDark);
    // The sort and the grouping by frame in linkLocalisations both rely on this: NaN has no place
    // in an order and is not equal to itself.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(problem.frame[i]))
            mexErrMsgTxt("FRAME must hold finite values");

    std::vector<int64_t> molecule(count);
    LinkResults results{};
    results.molecule = molecule.data();
    if (linkLocalisations(problem, results) != linkOk)
        mexErrMsgTxt("Out of memory: spotlink needs room for a few copies of the table's index.");
    const int64_t m = results.numMolecules;
    const int dims = problem.dims;
    double* values = nullptr;
    outputs[0] = doubleMatrix(int64_t(count), 1, values);
    // The cores count molecules from 0, the host's tables from 1.
    for (size_t i = 0; i < count; ++i)
        values[i] = double(molecule[i] + 1);
    double* slots[7] = {};
    const int64_t columns[7] = {dims, dims, 1, 1, 1, 1, 1};
    // Makes just the outputs asked for: with numOutputs = 3 the position and its standard error
    // get arrays, and the other slots stay null, which mergeMolecules skips.
    for (int k = 0; k < 7 && k + 1 < numOutputs; ++k)
        outputs[k + 1] = doubleMatrix(m, columns[k], slots[k]);
    results.position = slots[0];
    results.positionStderr = slots[1];
    results.firstFrame = slots[2];
    results.length = slots[3];
    results.count = slots[4];
    // Without photons in the input the pointer is null even if the output was made, so that output
    // keeps the zeros it was created with.
    results.photons = problem.photons ? slots[5] : nullptr;
    results.photonsStderr = problem.photonsStderr ? slots[6] : nullptr;
    mergeMolecules(problem, results);
}

} // namespace

// Picks the handler by the command, which is the first input; each handler checks its own number
// of inputs and outputs.
void mexFunction(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    char command[8] = {};
    // The buffer holds seven characters and the closing zero, just enough for "picture"; a longer
    // command name needs a larger buffer. Longer text is refused before it is copied.
    if (numInputs < 1 || !isCharArray(inputs[0]) || numberOfValues(inputs[0]) >= sizeof command ||
        mxGetString_700(inputs[0], command, int(sizeof command)) != 0)
        mexErrMsgTxt(usage);
    if (std::strcmp(command, "render") == 0)
        render(numOutputs, outputs, numInputs, inputs);
    else if (std::strcmp(command, "limits") == 0)
        limits(numOutputs, outputs, numInputs, inputs);
    else if (std::strcmp(command, "picture") == 0)
        picture(numOutputs, outputs, numInputs, inputs);
    else if (std::strcmp(command, "drift") == 0)
        drift(numOutputs, outputs, numInputs, inputs);
    else if (std::strcmp(command, "link") == 0)
        link(numOutputs, outputs, numInputs, inputs);
    else
        mexErrMsgTxt(usage);
}
