// The Python module spotcost._core: the engine's plain records from numpy arrays and back.
// It only converts: every check a user sees as a message is made in the package's Python
// code, which calls these with arguments it has resolved. The work runs without the GIL;
// the pipeline's progress routine takes it back on the calling thread to report and to
// see a pending Ctrl-C.
#include "detect.h"
#include "drift.h"
#include "engine.h"
#include "link.h"
#include "render.h"
#include "pipeline.h"
#include "sweeps.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The kind letter alone does not tell the width, so kind and item size together choose the
// engine's tag: 'u' with 2 bytes gives valueUint16, 'i' with 2 bytes valueInt16. The movie is then
// read in place in its own type, without a converted copy.
int32_t valueTypeOf(const py::dtype& type) {
    const char kind = type.kind();
    const py::ssize_t size = type.itemsize();
    if (kind == 'f' && size == 8)
        return valueDouble;
    if (kind == 'f' && size == 4)
        return valueSingle;
    // numpy keeps a bool as one byte of 0 or 1, so it can be read as uint8.
    if (kind == 'b' && size == 1)
        return valueUint8;
    if (kind == 'i' || kind == 'u') {
        const bool u = kind == 'u';
        switch (size) {
        case 1:
            return u ? valueUint8 : valueInt8;
        case 2:
            return u ? valueUint16 : valueInt16;
        case 4:
            return u ? valueUint32 : valueInt32;
        case 8:
            return u ? valueUint64 : valueInt64;
        }
    }
    // Reached by types of other kinds, such as complex or object, and by widths without a tag,
    // such as float16.
    throw py::type_error("the movie must hold numbers: bool, (u)int8-64, float32 or float64");
}

// The progress routine: reports to the caller's callable at most every interval, and stops
// the work when it raises (a KeyboardInterrupt among others), keeping the exception.
struct Progress {
    // May be None: nothing is reported then, but signals are still looked at.
    py::object callback;
    // Both stay None until reportProgress catches something; localize reads them only after the
    // engine has returned and the GIL is held again.
    py::object pendingType; // the exception raised, to raise again once the work stopped
    py::object pending;
};

// Called by the engine while localize has the GIL released, so the GIL is taken before any Python
// object is touched. A Python exception is caught here rather than thrown through the engine: it
// is stored in the context, and the return value false asks for the stop.
bool reportProgress(void* context, const LocalizeProgress& state) {
    Progress& p = *static_cast<Progress*>(context);
    py::gil_scoped_acquire gil;
    try {
        // Runs the Python handlers of signals that have arrived; nonzero means that one of them
        // raised, as Ctrl-C does. Throwing here moves that error into the same catch as an error
        // from the callback.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (!p.callback.is_none())
            p.callback(state.framesDone, state.numFrames, state.localizations, state.seconds);
    } catch (py::error_already_set& e) {
        // These take their own references, so the exception outlives e. The GIL is still held,
        // since its guard was declared outside the try block.
        p.pendingType = e.type();
        p.pending = e.value();
        return false;
    }
    return true;
}

// The values are not initialised: the caller has to write every row.
py::array_t<double> column(size_t rows) {
    return py::array_t<double>(py::ssize_t(rows));
}

// Localises a movie whose axis 0 counts frames and the next D axes are a frame (any
// steps, as numpy holds it). Returns the table's columns (positions zero-based, in the
// frame's axis order) and the pipeline's counts.
py::dict localize(py::array movie, int dims, double width, double gain, double offset,
                  double readNoise, py::object gainMap, py::object offsetMap,
                  py::object readNoiseMap, int method, bool fitWidth, double threshold,
                  double minDistance, bool residualPass, bool outlierTest,
                  double likelihoodRatio, int maxIterations, int threads, int64_t chunkFrames,
                  py::object progress, double progressSeconds) {
    // Must come first: the shape and stride lookups below use axes 1 to D.
    if (movie.ndim() != dims + 1)
        throw py::value_error("the movie must have D + 1 axes: frames, then a frame's");
    // Starts from zeros, so the steps of axes the frame lacks stay 0.
    LocalizeMovie m{};
    m.data = movie.data();
    m.dataType = valueTypeOf(movie.dtype());
    m.dims = dims;
    const py::ssize_t item = movie.itemsize();
    // Axes beyond D get size 1, so a 64 x 48 frame becomes 64 x 48 x 1 and products of the three
    // sizes still hold.
    for (int d = 0; d < 3; ++d)
        m.frameSizes[d] = d < dims ? movie.shape(d + 1) : 1;
    m.numFrames = movie.shape(0);
    for (int d = 0; d < dims; ++d) {
        // numpy counts strides in bytes, the engine in values. A C-ordered uint16 movie of 100 x
        // 64 x 48 has strides 6144, 96 and 2, which become steps[3] = 3072, steps[0] = 48 and
        // steps[1] = 1. A view of one field of a structured array can have a stride that is no
        // multiple of the item, which the division would silently round.
        if (movie.strides(d + 1) % item != 0)
            throw py::value_error("the movie's steps must be whole values");
        m.steps[d] = movie.strides(d + 1) / item;
    }
    if (movie.strides(0) % item != 0)
        throw py::value_error("the movie's steps must be whole values");
    // The step between frames has the last slot whatever D is; slots between D and 3 stay 0.
    m.steps[3] = movie.strides(0) / item;
    // steps all 0 would mean the default layout: a single frame of one value has none
    if (m.steps[0] == 0 && m.steps[1] == 0 && m.steps[2] == 0 && m.steps[3] == 0)
        m.steps[3] = 1;

    LocalizeOptions o;
    o.width = width;
    o.gain = gain;
    o.cameraOffset = offset;
    o.readNoise = readNoise;
    // maps: one value per pixel of a frame, the frame's first axis fastest (as converted)
    py::array_t<double, py::array::c_style | py::array::forcecast> maps[3];
    // given and slots run in parallel: entry i of one is the Python argument for the option that
    // entry i of the other points to. An argument of None leaves its option as LocalizeOptions set
    // it.
    const py::object given[3] = {gainMap, offsetMap, readNoiseMap};
    const double** slots[3] = {&o.gainMap, &o.offsetMap, &o.readNoiseMap};
    for (int i = 0; i < 3; ++i)
        if (!given[i].is_none()) {
            // The cast may make a converted copy. Keeping it in maps, declared outside the loop,
            // holds that memory until localizeMovie has finished with the raw pointer.
            maps[i] = given[i].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
            *slots[i] = maps[i].data();
        }
    o.outlierTest = outlierTest;
    o.method = method;
    o.fitWidth = fitWidth;
    o.threshold = threshold;
    o.minDistance = minDistance;
    o.residualPass = residualPass;
    o.likelihoodRatio = likelihoodRatio;
    o.maxIterations = maxIterations;
    // Zero or a negative number asks for as many threads as there are cores available.
    o.threads = threads > 0 ? threads : availableCores();
    o.chunkFrames = chunkFrames;
    // Lives on this stack frame and is handed to the engine by address, so it must stay in scope
    // until localizeMovie returns.
    Progress report{progress, py::none(), py::none()};
    o.progress = reportProgress;
    o.progressContext = &report;
    o.progressSeconds = progressSeconds;

    std::vector<Localization> table;
    LocalizeCounts counts;
    int32_t status;
    {
        // No Python object may be touched in this block except through reportProgress, which takes
        // the GIL back. The buffers stay alive because movie and maps hold references to them. The
        // block ends before the status is looked at, since raising needs the GIL.
        py::gil_scoped_release release;
        status = localizeMovie(m, o, table, counts);
    }
    // Puts the stored exception back as Python's current error, which error_already_set then picks
    // up, so the caller sees the very exception that was raised (a KeyboardInterrupt stays one)
    // and no partial table.
    if (status == localizeInterrupted) {
        PyErr_SetObject(report.pendingType.ptr(), report.pending.ptr());
        throw py::error_already_set();
    }
    // pybind11 turns this into Python's MemoryError, and py::value_error into ValueError.
    if (status == localizeOutOfMemory)
        throw std::bad_alloc();
    if (status == localizeDataNotFinite)
        throw py::value_error("MOVIE must hold finite values only");
    if (status == localizeWidthTooLarge)
        throw py::value_error("sigma is too large for the frame: spots wider than the frame "
                              "cannot be told from its background");

    const size_t K = table.size();
    py::dict out;
    // Turns the engine's records into one array per field: value picks the field from a record,
    // and the loop writes it for all K rows. The unchecked view does no bounds tests, so k must
    // stay below K. An empty table gives arrays of length 0, with every key still present.
    auto add = [&](const char* name, auto value) {
        py::array_t<double> a = column(K);
        auto v = a.mutable_unchecked<1>();
        for (size_t k = 0; k < K; ++k)
            v(py::ssize_t(k)) = value(table[k]);
        out[name] = a;
    };
    // Whole-number fields such as this one and exitflag are cast to double, so that all the
    // table's columns share one dtype.
    add("frame", [](const Localization& r) { return double(r.frame); });
    // One pair of columns per axis, numbered from zero: D = 2 gives position0, position_stderr0,
    // position1 and position_stderr1.
    for (int d = 0; d < dims; ++d) {
        const std::string n = std::to_string(d);
        add(("position" + n).c_str(), [d](const Localization& r) { return r.position[d]; });
        add(("position_stderr" + n).c_str(),
            [d](const Localization& r) { return r.positionStderr[d]; });
    }
    add("amplitude", [](const Localization& r) { return r.amplitude; });
    add("amplitude_stderr", [](const Localization& r) { return r.amplitudeStderr; });
    add("photons", [](const Localization& r) { return r.photons; });
    add("photons_stderr", [](const Localization& r) { return r.photonsStderr; });
    // The engine's field is called offset, the column background: it is the fitted offset of the
    // record, not the camera offset passed as an argument.
    add("background", [](const Localization& r) { return r.offset; });
    add("background_stderr", [](const Localization& r) { return r.offsetStderr; });
    add("width", [](const Localization& r) { return r.width; });
    add("width_stderr", [](const Localization& r) { return r.widthStderr; });
    add("deviance", [](const Localization& r) { return r.deviance; });
    add("dof", [](const Localization& r) { return r.dof; });
    add("pvalue", [](const Localization& r) { return r.pValue; });
    add("exitflag", [](const Localization& r) { return double(r.exitflag); });
    // Totals of the whole run rather than values per row, so they go in a dict of their own and
    // the other entries all have length K.
    py::dict c;
    c["candidates"] = counts.candidates;
    c["residual_candidates"] = counts.residualCandidates;
    c["added"] = counts.added;
    c["rejected"] = counts.rejected;
    c["regions"] = counts.regions;
    c["outside"] = counts.outside;
    out["counts"] = c;
    return out;
}

// The engine's allocation hook for find. It gives a zero-filled block, or null on failure; the
// first argument is the context, which find sets to null. Blocks come from the C heap, so they can
// be taken without the GIL and must be given back with std::free.
void* heapAllocate(void*, size_t bytes) {
    return std::calloc(bytes, 1);
}

void heapRelease(void*, void* block) {
    std::free(block);
}

// Detects candidates in frames of one shape, back to back, column-major (double), with a
// variance of the same layout or none. Returns candidates' columns and per-frame figures.
using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// frames and variance: C-contiguous arrays whose memory holds the frames as the engine reads
// them (the caller lays them out).
py::dict find(CArray frames, int dims,
              int64_t numFrames, std::vector<int64_t> sizes, double width, double threshold,
              double minDistance, int64_t maxSpots, py::object variance) {
    // Zeroed first, so variance stays null when the caller passes None.
    DetectProblem problem{};
    problem.data = frames.data();
    problem.dataType = valueDouble;
    problem.dims = dims;
    // sizes must hold at least dims entries; the length is not tested here.
    for (int d = 0; d < 3; ++d)
        problem.frameSizes[d] = d < dims ? sizes[size_t(d)] : 1;
    problem.numFrames = numFrames;
    problem.width = width;
    problem.threshold = threshold;
    problem.minDistance = minDistance;
    problem.maxSpots = maxSpots;
    // Declared outside the if, so that a converted copy lives until detectSpots has read it.
    CArray varianceArray;
    if (!variance.is_none()) {
        varianceArray = variance.cast<CArray>();
        problem.variance = varianceArray.data();
        problem.varianceType = valueDouble;
        // A single value stands for the whole data unless the data are a single value too, when it
        // is simply an array of the same size. One variance for 4096 values is a scalar; one for
        // one value is not.
        problem.varianceScalar = varianceArray.size() == 1 && frames.size() != 1;
    }
    // At least one element, so that data() is a usable pointer even with no frames.
    std::vector<double> background(size_t(numFrames > 0 ? numFrames : 1));
    std::vector<double> scatter(background.size());
    DetectResults results{};
    results.background = background.data();
    results.scatter = scatter.data();
    // results.spots is allocated through these hooks, whose calloc is what the std::free further
    // down pairs with.
    const DetectMemory memory{heapAllocate, heapRelease, nullptr};
    int32_t status;
    {
        py::gil_scoped_release release;
        status = detectSpots(problem, memory, results);
    }
    if (status == detectOutOfMemory)
        throw std::bad_alloc();
    if (status == detectDataNotFinite)
        throw py::value_error("DATA must hold finite values only");
    if (status == detectVarianceNotFinite)
        throw py::value_error("option Variance must be a finite scalar or an array of DATA's size");
    if (status == detectWidthTooLarge)
        throw py::value_error("sigma is too large for the frame: spots wider than the frame "
                              "cannot be told from its background");
    const size_t K = size_t(results.count);
    py::dict out;
    // One array per field of a spot, filled below; centre has a row per spot and a column per
    // axis.
    py::array_t<double> frame(K), score(K), noise(K), amplitude(K);
    py::array_t<double> centre({py::ssize_t(K), py::ssize_t(dims)});
    for (size_t k = 0; k < K; ++k) {
        const DetectedSpot& s = results.spots[k];
        frame.mutable_at(k) = double(s.frame);
        score.mutable_at(k) = s.score;
        noise.mutable_at(k) = s.noise;
        amplitude.mutable_at(k) = s.amplitude;
        for (int d = 0; d < dims; ++d)
            centre.mutable_at(k, d) = s.centre[d];
    }
    // Only after the loop, which reads the spots; from here on, only the numpy copies are used.
    std::free(results.spots);
    out["frame"] = frame;
    out["centre"] = centre;
    out["score"] = score;
    out["noise"] = noise;
    out["amplitude"] = amplitude;
    // Given a pointer and no owner, the constructor copies the values, so the vectors may go when
    // the function returns. The length is numFrames and not the vector's size, which is 1 when
    // there are no frames.
    out["background"] = py::array_t<double>(py::ssize_t(numFrames), background.data());
    out["scatter"] = py::array_t<double>(py::ssize_t(numFrames), scatter.data());
    return out;
}

using FArray = py::array_t<double, py::array::f_style | py::array::forcecast>;

// Fits K regions of one grid (data: grid x K, column-major) from P0 (numParams x K), with
// masks and bounds of numParams values or numParams x K (perRegion).
py::dict fit(FArray data, std::vector<int32_t> grid, int method, int fitDims, FArray start,
             py::object fixed, py::object lower, py::object upper, int maxIterations,
             double functionTolerance, double stepTolerance, int threads, bool withCov) {
    // P0 is numParams x K, one column per region; a one-dimensional P0 is a single region.
    const int32_t numParams = int32_t(start.shape(0));
    const int32_t K = int32_t(start.ndim() > 1 ? start.shape(1) : 1);
    FitProblem problem;
    problem.data = data.data();
    int64_t points = 1;
    // points is the number of values in one region, and so the distance between the starts of
    // consecutive regions: a 7 x 7 grid gives 49, and region 2 starts at value 98. The data must
    // hold points * K values, which is not tested here.
    for (int d = 0; d < 3; ++d) {
        problem.gridSizes[d] = d < int(grid.size()) ? grid[size_t(d)] : 1;
        points *= problem.gridSizes[d];
    }
    problem.regionStride = points;
    problem.method = method;
    problem.fitDims = fitDims;
    problem.numParams = numParams;
    problem.numRegions = K;
    problem.start = start.data();
    FitOptions options;
    options.maxIterations = maxIterations;
    options.functionTolerance = functionTolerance;
    options.stepTolerance = stepTolerance;
    options.threads = threads > 0 ? threads : availableCores();
    options.modelError = K > 1; // the batch form, as spotfit's
    py::array_t<uint8_t, py::array::f_style | py::array::forcecast> fixedArray;
    // These holders, like fixedArray, keep converted copies alive while options points into them.
    FArray lowerArray, upperArray;
    if (!fixed.is_none()) {
        fixedArray = fixed.cast<decltype(fixedArray)>();
        options.fixed = fixedArray.data();
        // Two or more columns mean one mask per region; a vector or a numParams x 1 array is
        // shared by all regions. The bounds below follow the same rule.
        options.fixedPerRegion = fixedArray.ndim() > 1 && fixedArray.shape(1) > 1;
    }
    if (!lower.is_none()) {
        lowerArray = lower.cast<FArray>();
        options.lower = lowerArray.data();
        options.lowerPerRegion = lowerArray.ndim() > 1 && lowerArray.shape(1) > 1;
    }
    if (!upper.is_none()) {
        upperArray = upper.cast<FArray>();
        options.upper = upperArray.data();
        options.upperPerRegion = upperArray.ndim() > 1 && upperArray.shape(1) > 1;
    }
    // Only free parameters have a row and column in the covariance: with 5 parameters and one
    // fixed, cov is 4 x 4 x K.
    int32_t numFree = 0;
    for (int32_t i = 0; i < numParams; ++i)
        numFree += !(options.fixed && options.fixed[i]);
    // A single fit raises its fault as an exception before any work is done. With more regions
    // nothing is raised for one of them, so that a bad region does not cost the others their
    // results.
    if (K == 1) {
        const int32_t fault = regionFault(problem, options, 0);
        if (fault == exitDataNotFinite)
            throw py::value_error("DATA must hold finite values only");
        if (fault == exitDataNegative)
            throw py::value_error("DATA must not be negative under 'idiv' and 'fidiv' (photon counts)");
        if (fault == exitStartInvalid)
            throw py::value_error("the model at P0 must be positive everywhere under 'idiv' and "
                                  "'fidiv', and its error finite");
    }
    // Column-major like the engine's results, so that fitRegions writes straight into the arrays
    // that are returned, column k for region k.
    FArray params({py::ssize_t(numParams), py::ssize_t(K)});
    FArray stderrs({py::ssize_t(numParams), py::ssize_t(K)});
    // When not wanted, cov is still returned, with no elements (0 x 0 x K), and the engine gets a
    // null pointer for it.
    FArray cov(withCov ? std::vector<py::ssize_t>{numFree, numFree, K}
                       : std::vector<py::ssize_t>{0, 0, K});
    py::array_t<int32_t> iterations(K), evaluations(K), exitflag(K);
    py::array_t<double> err(K), deviance(K), dof(K), pValue(K), variance(K);
    FitResults results{};
    results.params = params.mutable_data();
    results.stderrs = stderrs.mutable_data();
    results.cov = withCov ? cov.mutable_data() : nullptr;
    results.iterations = iterations.mutable_data();
    results.evaluations = evaluations.mutable_data();
    results.exitflag = exitflag.mutable_data();
    results.err = err.mutable_data();
    results.deviance = deviance.mutable_data();
    results.dof = dof.mutable_data();
    results.pValue = pValue.mutable_data();
    results.residualVariance = variance.mutable_data();
    // The pointers into the numpy arrays were all taken above, with the GIL held; the fit itself
    // only uses plain memory.
    bool complete;
    {
        py::gil_scoped_release release;
        complete = fitRegions(problem, options, results);
    }
    if (!complete)
        throw std::bad_alloc();
    py::dict out;
    out["P"] = params;
    out["stderr"] = stderrs;
    out["cov"] = cov;
    out["iterations"] = iterations;
    out["evaluations"] = evaluations;
    out["exitflag"] = exitflag;
    out["err"] = err;
    out["deviance"] = deviance;
    out["dof"] = dof;
    out["pvalue"] = pValue;
    out["variance"] = variance;
    return out;
}

// spotcost's evaluation: data (column-major, float64) of the given sizes (up to 3, the
// grid), a measure, D, and P; the outputs asked for: ERR always, and the model, the
// per-point errors, the gradient and the curvature.
py::dict cost(FArray data, std::vector<int32_t> sizes, int method, int fitDims, CArray params,
              bool wantModel, bool wantElements, bool wantGradient, bool wantCurvature) {
    // Axes not given count as 1, so numElements is the product of the sizes that are.
    int32_t dimSizes[3] = {1, 1, 1};
    int64_t numElements = 1;
    for (size_t d = 0; d < sizes.size() && d < 3; ++d) {
        dimSizes[d] = sizes[d];
        numElements *= sizes[d];
    }
    // P holds two leading values and then one group of 1 + D values per peak. With D = 2 the
    // stride is 3, so 8 parameters make (8 - 2) / 3 = 2 peaks.
    const int32_t numParams = int32_t(params.size());
    const int32_t stride = fitDims + 1;
    const int32_t n = (numParams - 2) / stride;
    // n can be negative for a P that is too short: none at all with D = 1 gives -2 / 2 = -1. Cast
    // to size_t unguarded, that would ask for a huge vector.
    std::vector<double> peaks(size_t(n > 0 ? n : 0) * size_t(stride));
    const double* P = params.data();
    // Copies each peak's group, moving its positions from offsets about the middle of the grid to
    // grid coordinates: along an axis of 7 points an offset of 0.25 becomes floor(3.5) + 0.25 =
    // 3.25, and along one of 8 points 4.25. P itself is left as it is and goes to the sweep as
    // well.
    for (int32_t k = 0; k < n; ++k) {
        const int64_t b = int64_t(k) * stride;
        peaks[size_t(b)] = P[2 + b];
        for (int32_t d = 0; d < fitDims; ++d)
            peaks[size_t(b + 1 + d)] = std::floor(double(dimSizes[d]) / 2.0) + P[2 + b + 1 + d];
    }
    // Outputs not asked for are made with no elements, so the result has the same keys whatever is
    // wanted; the sweep gets a null pointer for each of them.
    std::vector<py::ssize_t> shape(sizes.begin(), sizes.end());
    FArray model(wantModel ? shape : std::vector<py::ssize_t>{0});
    FArray elements(wantElements ? shape : std::vector<py::ssize_t>{0});
    py::array_t<double> gradient(wantGradient ? numParams : 0);
    FArray curvature(wantCurvature ? std::vector<py::ssize_t>{numParams, numParams}
                                   : std::vector<py::ssize_t>{0, 0});
    SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    out.modelOut = wantModel ? model.mutable_data() : nullptr;
    out.elementOut = wantElements ? elements.mutable_data() : nullptr;
    out.gradOut = wantGradient ? gradient.mutable_data() : nullptr;
    out.curvOut = wantCurvature ? curvature.mutable_data() : nullptr;
    // New numpy arrays are not initialised. On an empty grid no sweep runs, and these zeros are
    // then what the caller gets, here and for the curvature.
    if (wantGradient)
        std::fill(out.gradOut, out.gradOut + numParams, 0.0);
    if (wantCurvature)
        std::fill(out.curvOut, out.curvOut + int64_t(numParams) * numParams, 0.0);
    std::vector<double> scratchValues;
    std::vector<int32_t> scratchIndices;
    // Scratch space is needed for derivatives only. The vectors must not be resized once their
    // pointers are in out.scratch.
    if (wantGradient || wantCurvature) {
        scratchValues.resize(size_t(derivativeScratchValues(n, numParams, stride)));
        scratchIndices.resize(size_t(derivativeScratchIndices(n)));
        out.scratch = {scratchValues.data(), scratchIndices.data(), false};
    }
    const SweepInput in{data.data(), dimSizes, peaks.data(), stride, n, P, numParams};
    double total = 0.0;
    {
        py::gil_scoped_release release;
        // An empty grid skips the sweep and leaves the error at 0.
        if (numElements > 0) {
            // 0 is mse and 1 is idiv; every other value falls to fidiv, so the caller must have
            // resolved the method.
            if (method == 0)
                total = sweepMse(in, out);
            else if (method == 1)
                total = sweepIdiv(in, out);
            else
                total = sweepFidiv(in, out);
        }
    }
    py::dict result;
    result["err"] = total;
    result["model"] = model;
    result["elements"] = elements;
    result["gradient"] = gradient;
    result["curvature"] = curvature;
    return result;
}

// The picture of localisations at 1-based camera coordinates: a grid of size rows by
// columns of output pixels `pixel` camera pixels wide from origin; sigmas None: histogram.
FArray renderTable(CArray rows, CArray columns, py::object rowSigma, py::object columnSigma,
              std::vector<double> origin, double pixel, std::vector<int64_t> size) {
    // Zeroed, so both sigma pointers stay null, which makes renderImage draw a histogram. The
    // count comes from rows alone: columns, and the sigmas if given, must be as long.
    RenderProblem p{};
    p.count = rows.size();
    p.rows = rows.data();
    p.columns = columns.data();
    CArray rs, cs;
    // Only rowSigma is tested, so the two sigmas must be given together. rs and cs sit outside the
    // if to keep converted copies alive through the drawing.
    if (!rowSigma.is_none()) {
        rs = rowSigma.cast<CArray>();
        cs = columnSigma.cast<CArray>();
        p.rowSigma = rs.data();
        p.columnSigma = cs.data();
    }
    // Coordinates are measured from this corner: with origin 0.5 and pixel 0.25, camera coordinate
    // 1 lies (1 - 0.5) / 0.25 = 2 output pixels in, at the start of output pixel 2.
    p.origin[0] = origin[0];
    p.origin[1] = origin[1];
    p.pixel = pixel;
    p.size[0] = size[0];
    p.size[1] = size[1];
    // Column-major, as renderImage addresses it: row r, column c at r + c * rows.
    FArray image({py::ssize_t(size[0]), py::ssize_t(size[1])});
    std::fill(image.mutable_data(), image.mutable_data() + image.size(), 0.0);
    {
        py::gil_scoped_release release;
        renderImage(p, image.mutable_data());
    }
    return image;
}

// The drift of every frame (numFrames x D) from the table's 1-based frames and positions
// (count x D, column-major); status as estimateDrift's.
py::dict driftTable(CArray frame, FArray position, int64_t numFrames, std::vector<double> frameSize,
               int segments, double bin, double maxDrift, double maxError) {
    // position must have two axes, since D is read from its second one. Entries of frameSize that
    // are not given stay 0.
    DriftProblem p{};
    p.count = frame.size();
    p.dims = int32_t(position.shape(1));
    p.frame = frame.data();
    p.position = position.data();
    p.numFrames = numFrames;
    for (size_t d = 0; d < 3 && d < frameSize.size(); ++d)
        p.frameSize[d] = frameSize[d];
    p.segments = segments;
    p.bin = bin;
    p.maxDrift = maxDrift;
    p.maxError = maxError;
    // The engine writes directly into these arrays: a row per frame in the drift, a row per
    // segment in the other two.
    FArray out({py::ssize_t(numFrames), py::ssize_t(p.dims)});
    FArray segmentDrift({py::ssize_t(segments), py::ssize_t(p.dims)});
    py::array_t<double> segmentFrame(segments);
    DriftResults r{};
    r.drift = out.mutable_data();
    r.segmentFrame = segmentFrame.mutable_data();
    r.segmentDrift = segmentDrift.mutable_data();
    int32_t status;
    {
        py::gil_scoped_release release;
        status = estimateDrift(p, r);
    }
    // Only running out of memory is raised here. Any other status is returned in the dict beside
    // the arrays, so the caller must look at it before using the drift.
    if (status == driftOutOfMemory)
        throw std::bad_alloc();
    py::dict d;
    d["status"] = status;
    d["drift"] = out;
    d["segment_frame"] = segmentFrame;
    d["segment_drift"] = segmentDrift;
    d["pairs"] = r.pairs;
    d["rejected"] = r.rejected;
    return d;
}

// Molecules from the table's 1-based frames, positions and their errors (count x D,
// column-major), photons optional; maxDistance NaN: from the errors.
py::dict linkTable(CArray frame, FArray position, FArray stderrs, py::object photons,
              py::object photonsStderr, double maxDistance, int64_t maxDark) {
    // Works in two passes that share r. linkLocalisations labels each localisation with its
    // molecule and counts the molecules; only then can the result arrays be sized, and
    // mergeMolecules fills them from the labels. The order cannot be changed.
    LinkProblem p{};
    p.count = frame.size();
    p.dims = int32_t(position.shape(1));
    p.frame = frame.data();
    p.position = position.data();
    p.positionStderr = stderrs.data();
    // Hold converted copies for both passes; photons and their errors are each optional, and a
    // null pointer marks the one left out.
    CArray ph, phs;
    if (!photons.is_none()) {
        ph = photons.cast<CArray>();
        p.photons = ph.data();
    }
    if (!photonsStderr.is_none()) {
        phs = photonsStderr.cast<CArray>();
        p.photonsStderr = phs.data();
    }
    p.maxDistance = maxDistance;
    p.maxDark = maxDark;
    // One label per localisation, with at least one element so that the pointer is usable for an
    // empty table.
    std::vector<int64_t> molecule(size_t(p.count > 0 ? p.count : 1));
    LinkResults r{};
    r.molecule = molecule.data();
    int32_t status;
    {
        py::gil_scoped_release release;
        status = linkLocalisations(p, r);
    }
    if (status != linkOk)
        throw std::bad_alloc();
    // Known only after the first pass. r must be kept as it is until the second, which also needs
    // its molecule pointer.
    const py::ssize_t M = py::ssize_t(r.numMolecules);
    FArray mPosition({M, py::ssize_t(p.dims)}), mStderr({M, py::ssize_t(p.dims)});
    py::array_t<double> first(M), length(M), count(M), mPhotons(M), mPhotonsStderr(M);
    r.position = mPosition.mutable_data();
    r.positionStderr = mStderr.mutable_data();
    r.firstFrame = first.mutable_data();
    r.length = length.mutable_data();
    r.count = count.mutable_data();
    r.photons = p.photons ? mPhotons.mutable_data() : nullptr;
    r.photonsStderr = p.photonsStderr ? mPhotonsStderr.mutable_data() : nullptr;
    {
        py::gil_scoped_release release;
        mergeMolecules(p, r);
    }
    // Copies p.count labels and not the whole vector, which has one spare element when the table
    // is empty.
    py::array_t<int64_t> ids(py::ssize_t(p.count));
    std::copy(molecule.begin(), molecule.begin() + p.count, ids.mutable_data());
    py::dict d;
    d["molecule"] = ids;
    d["position"] = mPosition;
    d["position_stderr"] = mStderr;
    d["frame"] = first;
    d["length"] = length;
    d["count"] = count;
    d["photons"] = mPhotons;
    d["photons_stderr"] = mPhotonsStderr;
    return d;
}

} // namespace

// No argument names are registered, so Python must pass everything by position, and the order of
// each C++ signature is part of the interface: changing one means changing its callers in the
// package. Lists become std::vector through pybind11/stl.h.
PYBIND11_MODULE(_core, m) {
    m.doc() = "spotcost's compiled engine; use the functions of the spotcost package";
    m.def("localize", &localize);
    m.def("find", &find);
    m.def("fit", &fit);
    m.def("cost", &cost);
    m.def("render", &renderTable);
    m.def("drift", &driftTable);
    m.def("link", &linkTable);
    m.def("available_cores", &availableCores);
}
