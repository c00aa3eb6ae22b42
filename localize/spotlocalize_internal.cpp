// Entry of spotlocalize's compiled pipeline, called by spotlocalize.m once its arguments
// and options are checked:
//   [L, info, fault] = spotlocalize_internal(MOVIE, D, WIDTH, SETTINGS)
// SETTINGS is a 1-by-1 struct: Gain, CameraOffset, ReadNoise (each a scalar or a map of a
// frame's size), Method (0 'mse', 1 'idiv', 2 'fidiv'), FitWidth, Threshold, MinDistance,
// ResidualPass, OutlierTest, LikelihoodRatio, MaxIterations, Threads, Display (0 'off',
// 1 'final', 2 'progress') and ChunkFrames (0: chosen by the pipeline).
// fault is 0, or 1 when the converted MOVIE holds NaN or Inf, 2 when WIDTH's sigma exceeds
// the frame's largest size (L and info are then empty): spotlocalize.m raises those errors
// under its own name. Every other refusal comes before
// any work. The table is made on the process heap (the pipeline's workers cannot take the
// host's memory) and copied into the outputs.
#include "pipeline.h"

#include "../host/args.h"
#include "engine.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

enum { numInputs = 4, maxOutputs = 3 };

// The background's scatter over that of photon counts outside which the settings are
// questioned (read noise not given raises it a little, an EM-CCD's excess noise doubles
// it: the message says so), and WIDTH's largest relative distance from the width the
// bright spots show.
const double lowestScatter = 0.67;
const double highestScatter = 1.5;
const double widthTolerance = 0.1;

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

bool readNumber(const mxArray* value, double& number) {
    if (!value || !isRealNumeric(value) || numberOfValues(value) != 1)
        return false;
    number = firstValueAsDouble(value);
    return true;
}

// A setting: a real finite scalar in [low, high], whole when asked.
double setting(const mxArray* settings, const char* name, double low, double high, bool whole) {
    double value = 0.0;
    if (!readNumber(mxGetField_700(settings, 0, name), value) || !std::isfinite(value) ||
        !(value >= low && value <= high) || (whole && value != std::trunc(value))) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "SETTINGS.%s is missing or out of range: call spotlocalize", name);
        mexErrMsgTxt(message);
    }
    return value;
}

// A camera setting: a scalar (into value, map left null) or a map of perFrame values in a
// call-scoped block, every value finite and in [low, high] (low excluded when open).
void cameraSetting(const mxArray* settings, const char* name, int64_t perFrame, double low,
                   bool open, double& value, const double*& map) {
    const mxArray* given = mxGetField_700(settings, 0, name);
    const size_t count = given && isRealNumeric(given) ? numberOfValues(given) : 0;
    bool good = count == 1 || (count > 1 && int64_t(count) == perFrame);
    double* values = nullptr;
    if (good) {
        values = static_cast<double*>(mxCalloc(count, sizeof(double)));
        copyAsDoubles(given, values, count);
        for (size_t i = 0; i < count && good; ++i)
            good = std::isfinite(values[i]) && (open ? values[i] > low : values[i] >= low);
    }
    if (!good) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "SETTINGS.%s is missing, out of range or not a scalar or a map of a "
                      "frame's size: call spotlocalize",
                      name);
        mexErrMsgTxt(message);
    }
    map = nullptr;
    value = values[0];
    if (count > 1) {
        map = values;
        value = 0.0;
    }
}

mxArray* doubleMatrix(int64_t rows, int64_t columns, double*& values) {
    mxArray* array = mxCreateDoubleMatrix_700(int(rows), int(columns), mxREAL);
    values = mxGetPr(array);
    return array;
}

mxArray* scalar(double value) {
    double* p = nullptr;
    mxArray* array = doubleMatrix(1, 1, p);
    *p = value;
    return array;
}

bool printProgress(void*, const LocalizeProgress& s) {
    const double rate = s.seconds > 0.0 ? double(s.localizations) / s.seconds : 0.0;
    const double left = s.framesDone > 0 ? s.seconds * double(s.numFrames - s.framesDone) /
                                               double(s.framesDone)
                                         : 0.0;
    mexPrintf("spotlocalize: %lld of %lld frames, %lld localisations, %.0f per second, "
              "about %.0f s left\n",
              static_cast<long long>(s.framesDone), static_cast<long long>(s.numFrames),
              static_cast<long long>(s.localizations), rate, left);
    return true;
}

// A setting's value for a message: the number, or "a map".
void describe(char* text, size_t size, double value, const double* map) {
    if (map)
        std::snprintf(text, size, "a map");
    else
        std::snprintf(text, size, "%g", value);
}

// Warnings when the movie does not look like the settings say, each at most once a call:
// spotlocalize:photons when the background does not scatter like photon counts, or most
// of it lies below CameraOffset; spotlocalize:width when the brightest isolated spots are
// far from WIDTH.
void warnAboutSettings(const LocalizeOptions& o, const LocalizeChecks& c) {
    char gain[40], offset[40], message[900];
    describe(gain, sizeof gain, o.gain, o.gainMap);
    describe(offset, sizeof offset, o.cameraOffset, o.offsetMap);
    if (c.belowOffset) {
        std::snprintf(message, sizeof message,
                      "spotlocalize: half the movie or more lies below CameraOffset: "
                      "photons = (MOVIE - CameraOffset) / Gain have a median of %.3g with "
                      "Gain %s and CameraOffset %s (counts). Is MOVIE in photons already "
                      "(give neither), or are Gain and CameraOffset swapped?",
                      c.medianPhotons, gain, offset);
        mexWarnMsgIdAndTxt("spotlocalize:photons", "%s", message);
    } else if (c.scatter < lowestScatter || c.scatter > highestScatter) {
        char fits[80] = "";
        if (!o.gainMap && c.scatter > 0.1 && c.scatter < 10.0)
            std::snprintf(fits, sizeof fits, " (a Gain of %.3g counts per photon fits it)",
                          o.gain * c.scatter);
        std::snprintf(message, sizeof message,
                      "spotlocalize: the background scatters %.3g times as much as photon "
                      "counts would%s: photons = (MOVIE - CameraOffset) / Gain with Gain %s "
                      "and CameraOffset %s. Check both: swapped? MOVIE in photons already "
                      "(give neither)? the gain in counts per photon? Read noise raises the "
                      "scatter where the background is low (give ReadNoise); an EM-CCD's "
                      "excess noise doubles it (expected: turn this warning off).",
                      c.scatter, fits, gain, offset);
        mexWarnMsgIdAndTxt("spotlocalize:photons", "%s", message);
    }
    if (c.widthSpots > 0 && !(std::fabs(c.fittedWidth / o.width - 1.0) <= widthTolerance)) {
        const double sigma = std::sqrt(c.fittedWidth / 2.0);
        std::snprintf(message, sizeof message,
                      "spotlocalize: the %d brightest isolated spots, fitted with the width "
                      "free, have a sigma of %.3g px, where WIDTH = %g means %.3g px; WIDTH = "
                      "%.3g fits them. WIDTH is 2 sigma^2 of the spots as sampled: for a PSF "
                      "of sigma s px integrated over pixels, 2 (s^2 + 1/12); or let FitWidth "
                      "measure it.",
                      c.widthSpots, sigma, o.width, std::sqrt(o.width / 2.0), c.fittedWidth);
        mexWarnMsgIdAndTxt("spotlocalize:width", "%s", message);
    }
}

struct Column {
    const char* name;
    int columns;          // 1, or D for the K-by-D ones
    bool fittedWidthOnly; // a column only when the width is fitted
};

} // namespace

void mexFunction(int numOutputs, mxArray* outputs[], int numArgs, const mxArray* inputs[]) {
    if (numArgs != numInputs || numOutputs > maxOutputs)
        mexErrMsgTxt("internal to spotlocalize: [L, info, fault] = spotlocalize_internal(MOVIE, "
                     "D, WIDTH, SETTINGS); call spotlocalize");
    const mxArray* data = inputs[0];
    if (!isRealNumeric(data))
        mexErrMsgTxt("MOVIE must be a real numeric array (not complex, sparse or text)");
    double number = 0.0;
    if (!readNumber(inputs[1], number) || !(number == 1.0 || number == 2.0 || number == 3.0))
        mexErrMsgTxt("D must be 1, 2 or 3");
    const int dims = int(number);
    double width = 0.0;
    if (!readNumber(inputs[2], width) || !(width > 0.0) || !std::isfinite(width))
        mexErrMsgTxt("WIDTH must be a positive finite number");
    const mxArray* settings = inputs[3];
    if (mxGetClassID(settings) != mxSTRUCT_CLASS || mxGetNumberOfElements(settings) != 1)
        mexErrMsgTxt("SETTINGS must be a 1-by-1 struct: call spotlocalize");

    // A frame is MOVIE's first D dimensions; the one after counts frames.
    const int numDataDims = mxGetNumberOfDimensions_700(data);
    const int* sizes = mxGetDimensions_700(data);
    LocalizeMovie movie{};
    movie.data = mxGetData(data);
    movie.dataType = valueTypeOf(data);
    movie.dims = dims;
    for (int d = 0; d < 3; ++d)
        movie.frameSizes[d] = d < dims && d < numDataDims ? sizes[d] : 1;
    movie.numFrames = 1;
    for (int d = dims; d < numDataDims; ++d)
        movie.numFrames *= sizes[d];
    for (int d = dims + 1; d < numDataDims; ++d)
        if (sizes[d] != 1)
            mexErrMsgTxt("MOVIE may have at most D + 1 dimensions (frames along D + 1)");
    const int64_t perFrame = movie.frameSizes[0] * movie.frameSizes[1] * movie.frameSizes[2];

    LocalizeOptions options;
    options.width = width;
    const double big = DBL_MAX; // any finite value
    cameraSetting(settings, "Gain", perFrame, 0.0, true, options.gain, options.gainMap);
    cameraSetting(settings, "CameraOffset", perFrame, -big, false, options.cameraOffset,
                  options.offsetMap);
    cameraSetting(settings, "ReadNoise", perFrame, 0.0, false, options.readNoise,
                  options.readNoiseMap);
    options.method = int32_t(setting(settings, "Method", 0, 2, true));
    options.fitWidth = setting(settings, "FitWidth", 0, 1, true) != 0.0;
    options.threshold = setting(settings, "Threshold", -big, big, false);
    options.minDistance = setting(settings, "MinDistance", 0, big, false);
    options.residualPass = setting(settings, "ResidualPass", 0, 1, true) != 0.0;
    options.outlierTest = setting(settings, "OutlierTest", 0, 1, true) != 0.0;
    options.likelihoodRatio = setting(settings, "LikelihoodRatio", -big, big, false);
    options.maxIterations = int32_t(setting(settings, "MaxIterations", 1, 2147483647.0, true));
    const double threads = setting(settings, "Threads", 0, big, true);
    const int display = int(setting(settings, "Display", 0, 2, true));
    options.chunkFrames = int64_t(setting(settings, "ChunkFrames", 0, 1e15, true));
    // 0: every core; more threads than cores only share them
    const int32_t cores = availableCores();
    options.threads = threads == 0.0 ? cores : threads > 4.0 * cores ? 4 * cores : int32_t(threads);
    if (display == 2)
        options.progress = printProgress;

    std::vector<Localization> table;
    LocalizeCounts counts;
    LocalizeChecks checks{};
    const int32_t status = localizeMovie(movie, options, table, counts, &checks);
    if (status == localizeOutOfMemory)
        mexErrMsgTxt("Out of memory: spotlocalize needs room for the table and a few copies of "
                     "a frame for each thread; use fewer Threads or localise the movie in parts.");
    if (status == localizeInterrupted) // no routine here asks to stop
        mexErrMsgTxt("spotlocalize was interrupted.");
    if (status == localizeDataNotFinite || status == localizeWidthTooLarge) {
        double* unused = nullptr;
        outputs[0] = doubleMatrix(0, 0, unused);
        if (numOutputs > 1)
            outputs[1] = doubleMatrix(0, 0, unused);
        if (numOutputs > 2)
            outputs[2] = scalar(status == localizeDataNotFinite ? 1.0 : 2.0);
        return;
    }

    // The table's columns; made before the rows are copied, the heap table given back
    // before any host routine that could end the call runs.
    const int64_t K = int64_t(table.size());
    const bool withWidthStderr = options.fitWidth;
    const Column all[] = {
        {"frame", 1, false},           {"position", dims, false},  {"position_stderr", dims, false},
        {"amplitude", 1, false},       {"amplitude_stderr", 1, false}, {"photons", 1, false},
        {"photons_stderr", 1, false},  {"offset", 1, false},       {"offset_stderr", 1, false},
        {"width", 1, false},           {"width_stderr", 1, true},  {"deviance", 1, false},
        {"exitflag", 1, false},        {"dof", 1, false},          {"pvalue", 1, false}};
    const int numAll = int(sizeof all / sizeof all[0]);
    const char* names[numAll];
    double* values[numAll] = {};
    mxArray* arrays[numAll] = {};
    int numFields = 0;
    for (int i = 0; i < numAll; ++i) {
        if (all[i].fittedWidthOnly && !withWidthStderr)
            continue;
        names[numFields] = all[i].name;
        arrays[numFields] = doubleMatrix(K, all[i].columns, values[numFields]);
        ++numFields;
    }
    mxArray* L = mxCreateStructMatrix_700(1, 1, numFields, names);
    for (int64_t k = 0; k < K; ++k) {
        const Localization& r = table[size_t(k)];
        int f = 0;
        values[f++][k] = double(r.frame + 1);
        for (int d = 0; d < dims; ++d)
            values[f][k + d * K] = r.position[d] + 1.0;
        ++f;
        for (int d = 0; d < dims; ++d)
            values[f][k + d * K] = r.positionStderr[d];
        ++f;
        values[f++][k] = r.amplitude;
        values[f++][k] = r.amplitudeStderr;
        values[f++][k] = r.photons;
        values[f++][k] = r.photonsStderr;
        values[f++][k] = r.offset;
        values[f++][k] = r.offsetStderr;
        values[f++][k] = r.width;
        if (withWidthStderr)
            values[f++][k] = r.widthStderr;
        values[f++][k] = r.deviance;
        values[f++][k] = double(r.exitflag);
        values[f++][k] = r.dof;
        values[f++][k] = r.pValue;
    }
    std::vector<Localization>().swap(table);
    warnAboutSettings(options, checks);
    for (int i = 0; i < numFields; ++i)
        mxSetFieldByNumber_700(L, 0, i, arrays[i]);
    outputs[0] = L;
    if (numOutputs > 1) {
        const char* infoNames[] = {"candidates", "residualCandidates", "added", "rejected",
                                   "regions", "outside"};
        const double infoValues[] = {double(counts.candidates), double(counts.residualCandidates),
                                     double(counts.added), double(counts.rejected),
                                     double(counts.regions), double(counts.outside)};
        mxArray* info = mxCreateStructMatrix_700(1, 1, 6, infoNames);
        for (int i = 0; i < 6; ++i)
            mxSetFieldByNumber_700(info, 0, i, scalar(infoValues[i]));
        outputs[1] = info;
    }
    if (numOutputs > 2)
        outputs[2] = scalar(0.0);
}
