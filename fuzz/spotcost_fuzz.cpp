// Coverage-guided fuzzing of spotcost through the stand-in host. Each input is a sequence
// of calls: submissions of every class and shape, evaluations with every parameter shape
// and output count, calls with the wrong number of inputs, and unloads. After each call:
//   - the outcome (accepted, or which message and printed line) is the one the README's
//     order of checks gives, worked out here from a record of what was accepted so far;
//   - after a refusal, an evaluation shows the state as it was;
//   - an accepted evaluation equals the plain reference bit for bit (any NaN matching
//     any NaN), elements past the first three dimensions staying +0, and its GRAD and
//     CURV lie within 1e-12 of the absolute sum of each entry's terms of the plain sum.
// AddressSanitizer and UndefinedBehaviorSanitizer watch every call.
#include "fuzz_input.h"

#include "../bench/reference_sweep.h"
#include "../spotcost/available_memory.h"

#include <algorithm>
#include <climits>

void spotcostFuzzReset();

namespace {

const char* const inputCountError = "1 or 3 inputs required";
const char* const noOutputError = "When submitting data, no output is returned!";
const char* const methodKindError = "The method must be given as text: 'mse', 'idiv' or 'fidiv'";
const char* const invalidMethodError =
    "Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv'";
const char* const fitDimsKindError = "The number of dimensions to fit must be a real number.";
const char* const fitDimsRangeError = "The number of dimensions to fit must be 0, 1, 2 or 3.";
const char* const dataKindError =
    "The data must be a real numeric array (not complex, sparse or text).";
const char* const tooManyDimsError = "The data may have at most 100 dimensions.";
const char* const tooManyValuesError = "The data may hold at most 2147483647 values.";
const char* const paramsKindError = "The parameters must be a real double vector.";
const char* const shapeError = "All parameters should be in a single vector.";
const char* const countError =
    "Number of parameters (2 globals and rest) does not match with number of dimensions to fit.";
const char* const noValuesError = "The parameter vector holds no values.";
const char* const noDataError = "Please provide just the data matrix first";
const char* const tooManyOutputsError =
    "Too many outputs: spotcost(P) returns at most 5 (ERR, MODEL, ELEMENTS, GRAD, CURV).";
const char* const curvatureSizeError = "The curvature (output 5) would need numel(P)^2 values: "
                                       "too many for one array. Request at most 4 outputs.";
const char* const tooManyParamsError = "The parameter vector may hold at most 2147483647 values.";

enum { maxCalls = 48, maxDataValues = 2048, numOutputsWithValues = 3 };

// What the plug-in should hold: the last accepted submission, as the host handed it over.
struct Accepted {
    bool hasData = false;
    std::vector<int> dims;      // the host's sizes of the data
    std::vector<double> values; // the data converted to double
    ReferenceMeasure measure = referenceMse;
    int fitDims = 0;
};

// The outcome a call should have: accepted (error null) or refused with this message,
// after printing `printed`.
struct Expected {
    const char* error = nullptr;
    std::string printed;
    size_t comparedLength = std::string::npos; // of the message: where a figure may differ
};

struct Outcome {
    bool failed;
    std::string error;
    std::string printed;
    std::vector<mxArray*> outputs;
};

struct Session {
    ArrayPool pool;
    Accepted accepted;
    int callNumber = 0;
};

Outcome run(Session& session, int numOutputs, std::vector<const mxArray*> inputs) {
    ++session.callNumber;
    std::vector<mxArray*> slots(size_t(std::max(numOutputs, 1)), nullptr);
    standinClearPrinted();
    Outcome outcome;
    outcome.failed =
        standinCall(mexFunction, numOutputs, slots.data(), int(inputs.size()), inputs.data()) != 0;
    outcome.error = standinLastError();
    outcome.printed = standinPrinted();
    traceCall(session.callNumber, int(inputs.size()), numOutputs, outcome.failed,
              outcome.error.c_str());
    for (int i = 0; i < numOutputs; ++i)
        if (slots[size_t(i)])
            session.pool.keep(slots[size_t(i)]);
    outcome.outputs.assign(slots.begin(), slots.begin() + numOutputs);
    if (standinLiveBlocks() != 0)
        fuzzFault("call %d: call-scoped memory outlived the call", session.callNumber);
    if (outcome.failed)
        for (mxArray* output : outcome.outputs)
            if (output)
                fuzzFault("call %d: a refused call assigned an output", session.callNumber);
    return outcome;
}

void expectOutcome(const Session& session, const Outcome& outcome, const Expected& expected) {
    const int call = session.callNumber;
    if (!expected.error && outcome.failed)
        fuzzFault("call %d: refused with \"%s\", expected to be accepted", call,
                  outcome.error.c_str());
    if (expected.error && !outcome.failed)
        fuzzFault("call %d: accepted, expected \"%s\"", call, expected.error);
    if (expected.error &&
        outcome.error.compare(0, expected.comparedLength, expected.error,
                              std::min(expected.comparedLength, std::strlen(expected.error))) != 0)
        fuzzFault("call %d: refused with \"%s\", expected \"%s\"", call, outcome.error.c_str(),
                  expected.error);
    if (outcome.printed != expected.printed)
        fuzzFault("call %d: printed \"%s\", expected \"%s\"", call, outcome.printed.c_str(),
                  expected.printed.c_str());
}

bool isNumericClass(int classId) {
    return classId == mxLOGICAL_CLASS || (classId >= mxDOUBLE_CLASS && classId <= mxUINT64_CLASS);
}

bool isRealNumericArray(const mxArray* array) {
    return isNumericClass(mxGetClassID(array)) && !mxIsComplex(array) && !mxIsSparse(array);
}

// Value i of a real numeric array as a double.
double valueAsDouble(const mxArray* array, size_t i) {
    const void* raw = mxGetData(array);
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        return static_cast<const double*>(raw)[i];
    case mxSINGLE_CLASS:
        return double(static_cast<const float*>(raw)[i]);
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS:
        return double(static_cast<const uint8_t*>(raw)[i]);
    case mxINT8_CLASS:
        return double(static_cast<const int8_t*>(raw)[i]);
    case mxINT16_CLASS:
        return double(static_cast<const int16_t*>(raw)[i]);
    case mxUINT16_CLASS:
        return double(static_cast<const uint16_t*>(raw)[i]);
    case mxINT32_CLASS:
        return double(static_cast<const int32_t*>(raw)[i]);
    case mxUINT32_CLASS:
        return double(static_cast<const uint32_t*>(raw)[i]);
    case mxINT64_CLASS:
        return double(static_cast<const int64_t*>(raw)[i]);
    case mxUINT64_CLASS:
        return double(static_cast<const uint64_t*>(raw)[i]);
    default:
        fuzzFault("no numeric class");
    }
}

// --- Building the inputs -------------------------------------------------------------

// Data sizes: mostly small, at times a size that spans several tiles, at times one so
// large that only its shape can exist (the product then has a 0 or passes 2^31 - 1).
int dataSize(InputBytes& in) {
    static const int medium[] = {16, 33, 100, 511, 512, 513, 700, 1025};
    static const int large[] = {65536, 32768, 2147483647, 46341, 1 << 20, 65537};
    const uint8_t b = in.byte();
    if (b < 200)
        return b % 8;
    if (b < 240)
        return medium[b % 8];
    return large[b % 6];
}

// The data array: any class (complex, sparse and text at times), 0 to 6 dimensions or 101.
mxArray* dataArray(Session& session, InputBytes& in) {
    static const int classes[] = {mxDOUBLE_CLASS, mxDOUBLE_CLASS,  mxDOUBLE_CLASS, mxDOUBLE_CLASS,
                                  mxSINGLE_CLASS, mxLOGICAL_CLASS, mxINT8_CLASS,   mxUINT8_CLASS,
                                  mxINT16_CLASS,  mxUINT16_CLASS,  mxINT32_CLASS,  mxUINT32_CLASS,
                                  mxINT64_CLASS,  mxUINT64_CLASS,  mxCHAR_CLASS,   mxDOUBLE_CLASS};
    const uint8_t kind = in.byte();
    const int classId = classes[kind % 16];
    const int complexity = kind >= 240 && kind % 2 ? mxCOMPLEX : mxREAL;
    const int sparse = kind >= 240 && kind % 2 == 0;
    const uint8_t dimsChoice = in.byte();
    std::vector<int> dims;
    if (dimsChoice == 255) { // 101 dimensions, the last one not 1
        dims.assign(100, 1);
        dims.push_back(in.byte() % 3);
    } else {
        dims.resize(dimsChoice % 7);
        for (int& size : dims)
            size = dataSize(in);
    }
    // Sizes whose product has no room in memory: a shape without values, for the
    // refusal (and for the empty data any size of 0 makes).
    double product = 1.0;
    bool anyZero = false;
    for (int size : dims) {
        product *= double(size);
        anyZero = anyZero || size == 0;
    }
    if (anyZero || product > double(INT32_MAX))
        return session.pool.keep(standinNewShapeOnly(classId, int(dims.size()), dims.data()));
    while (product > maxDataValues) {
        int& largest = *std::max_element(dims.begin(), dims.end());
        product = product / largest * (largest / 2);
        largest /= 2;
    }
    mxArray* array = session.pool.keep(
        standinNewArray(classId, complexity, sparse, int(dims.size()), dims.data()));
    // Values: each from the input, a ramp, a constant, or a short pattern repeated.
    const size_t count = valueCount(array);
    const size_t width = standinBytesPerValue(classId);
    unsigned char* raw = static_cast<unsigned char*>(mxGetData(array));
    const uint8_t fill = in.byte() % 4;
    std::vector<double> pattern;
    const size_t patternLength = fill == 0 ? count : fill == 3 ? 1 + in.byte() % 8 : 2;
    for (size_t i = 0; i < patternLength && i < count; ++i)
        pattern.push_back(in.number());
    for (size_t i = 0; i < count; ++i) {
        double value = 0.0;
        if (fill == 1 && pattern.size() == 2)
            value = pattern[0] + pattern[1] * double(i);
        else if (!pattern.empty())
            value = pattern[fill == 2 ? 0 : i % pattern.size()];
        unsigned char* at = raw + i * width;
        if (classId == mxDOUBLE_CLASS) {
            std::memcpy(at, &value, width);
        } else if (classId == mxSINGLE_CLASS) {
            const float f =
                std::fabs(value) <= 3.4e38 || !std::isfinite(value) ? float(value) : 3.4e38f;
            std::memcpy(at, &f, width);
        } else {
            // Integer classes: the bits of the value's integer part, cut to the width.
            const int64_t bits =
                std::isfinite(value) && std::fabs(value) < 9e18 ? int64_t(value) : INT64_MIN;
            std::memcpy(at, &bits, width);
            if (classId == mxLOGICAL_CLASS)
                *at &= 1;
            if (classId == mxCHAR_CLASS)
                at[1] = 0;
        }
    }
    return array;
}

// The method: mostly a valid name, else a near miss (a NUL inside, another case, a
// character more or less, two rows), any short text, or no text at all.
mxArray* methodArray(Session& session, InputBytes& in) {
    static const char* const names[] = {"mse", "idiv", "fidiv"};
    const uint8_t b = in.byte();
    std::string name = names[b % 3];
    const int variant = (b / 3) % 12;
    if (variant == 6) { // a NUL or another byte put in
        const size_t at = in.byte() % (name.size() + 1);
        const uint8_t code = in.byte();
        name.insert(at, 1, char(code % 4 == 0 ? 0 : code));
    } else if (variant == 7) {
        const size_t at = in.byte() % name.size();
        name[at] = char(in.byte());
    } else if (variant == 8) {
        name.erase(in.byte() % name.size(), 1);
    } else if (variant == 9) { // two rows of two columns, read column-major
        std::string codes;
        for (int i = 0; i < 4; ++i)
            codes += char(in.byte());
        return charArray(session.pool, 2, 2, codes);
    } else if (variant == 10) {
        std::string codes;
        for (int length = in.byte() % 9; length > 0; --length)
            codes += char(in.byte());
        return charArray(session.pool, 1, int(codes.size()), codes);
    } else if (variant == 11) {
        return anyArray(session.pool, in);
    }
    return charArray(session.pool, 1, int(name.size()), name);
}

// D: mostly 0 to 3 as a double, else any number, or any class and shape.
mxArray* fitDimsArray(Session& session, InputBytes& in) {
    const uint8_t b = in.byte();
    const int one[2] = {1, 1};
    if (b < 200) {
        mxArray* array = session.pool.keep(standinNewArray(mxDOUBLE_CLASS, mxREAL, 0, 2, one));
        *mxGetPr(array) = b < 160 ? double(b % 4) : in.number();
        return array;
    }
    return anyArray(session.pool, in);
}

// --- What the README says the plug-in does -------------------------------------------

std::string printableMethod(const std::string& text) {
    std::string shown;
    for (char c : text)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

Expected expectedSubmission(int numOutputs, const mxArray* data, const mxArray* method,
                            const mxArray* fitDims, Accepted& next) {
    Expected expected;
    if (numOutputs != 0) {
        expected.error = noOutputError;
        return expected;
    }
    if (mxGetClassID(method) != mxCHAR_CLASS) {
        expected.error = methodKindError;
        return expected;
    }
    const std::string text = charsOf(method);
    if (text == "mse")
        next.measure = referenceMse;
    else if (text == "idiv")
        next.measure = referenceIdiv;
    else if (text == "fidiv")
        next.measure = referenceFidiv;
    else {
        expected.printed = "Requested method was " + printableMethod(text) + "\n";
        expected.error = invalidMethodError;
        return expected;
    }
    if (!isRealNumericArray(fitDims) || valueCount(fitDims) == 0) {
        expected.error = fitDimsKindError;
        return expected;
    }
    const double d = valueAsDouble(fitDims, 0);
    if (!(d > -1.0 && d < 4.0)) {
        expected.error = fitDimsRangeError;
        return expected;
    }
    next.fitDims = int(d);
    if (!isRealNumericArray(data)) {
        expected.error = dataKindError;
        return expected;
    }
    next.dims = dimsOf(data);
    if (next.dims.size() > 100) {
        expected.error = tooManyDimsError;
        return expected;
    }
    double product = 1.0;
    for (int size : next.dims)
        product *= double(size);
    if (product > double(INT32_MAX)) {
        expected.error = tooManyValuesError;
        return expected;
    }
    next.values.resize(valueCount(data));
    for (size_t i = 0; i < next.values.size(); ++i)
        next.values[i] = valueAsDouble(data, i);
    next.hasData = true;
    return expected;
}

std::string megabytesOrGigabytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1000000000u)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
    return text;
}

// The bytes of the outputs requested, twice over (the host's copy), when they pass the
// 16 MiB below which the machine is not asked; else 0.
uint64_t bytesToAskFor(int numOutputs, int64_t numParams, const Accepted& accepted) {
    const uint64_t numElements = accepted.hasData ? accepted.values.size() : 1;
    const uint64_t values = uint64_t(numOutputs > 0) + uint64_t(numOutputs > 1) * numElements +
                            uint64_t(numOutputs > 2) * numElements +
                            uint64_t(numOutputs > 3) * uint64_t(numParams) +
                            uint64_t(numOutputs > 4) * uint64_t(numParams * numParams);
    return 16 * values > (uint64_t(1) << 24) ? 16 * values : 0;
}

Expected expectedEvaluation(int numOutputs, const mxArray* params, const Accepted& accepted) {
    static std::string memoryError;
    Expected expected;
    const int64_t numRows = int64_t(mxGetM(params));
    if (numOutputs > 5)
        expected.error = tooManyOutputsError;
    else if (mxGetClassID(params) != mxDOUBLE_CLASS || mxIsComplex(params) || mxIsSparse(params))
        expected.error = paramsKindError;
    else if (mxGetN(params) > 1)
        expected.error = shapeError;
    else if ((numRows - 2) % (accepted.fitDims + 1) != 0)
        expected.error = countError;
    else if (numRows == 0 || mxGetN(params) == 0)
        expected.error = noValuesError;
    else if (numRows > INT32_MAX)
        expected.error = tooManyParamsError;
    else if (numOutputs == 5 && numRows > 46340)
        expected.error = curvatureSizeError;
    else if (const uint64_t needed = bytesToAskFor(numOutputs, numRows, accepted);
             needed > 0 && needed > availableMemoryBytes()) {
        // The machine's figure may have moved by the time the plug-in reads it.
        memoryError = "Out of memory: the " + std::to_string(numOutputs) +
                      " outputs requested need " + megabytesOrGigabytes(needed) +
                      ", counting the copy the host makes, and the machine has ";
        expected.error = memoryError.c_str();
        expected.comparedLength = memoryError.size();
    } else if (!accepted.hasData)
        expected.error = noDataError;
    return expected;
}

bool sameValue(double got, double want) {
    if (std::isnan(want))
        return std::isnan(got);
    return std::memcmp(&got, &want, sizeof got) == 0;
}

// An output holding the data's shape: the first values as given, the rest +0.
void expectDataShaped(const Session& session, const mxArray* output,
                      const std::vector<double>& first, const char* what) {
    const int call = session.callNumber;
    if (!output)
        fuzzFault("call %d: %s not assigned", call, what);
    if (mxGetClassID(output) != mxDOUBLE_CLASS || mxIsComplex(output) ||
        dimsOf(output) != session.accepted.dims)
        fuzzFault("call %d: %s is not a real double array of the data's size", call, what);
    const double* values = mxGetPr(output);
    for (size_t i = 0; i < valueCount(output); ++i) {
        const double want = i < first.size() ? first[i] : 0.0;
        if (!sameValue(values[i], want))
            fuzzFault("call %d: %s(%zu) is %.17g, the reference %.17g", call, what, i + 1,
                      values[i], want);
    }
}

// A derivative entry against the plain sum: within 1e-12 of the absolute sum of its terms;
// a NaN or an infinity of the plain sum is matched exactly.
bool withinTolerance(double got, double want, double absTerms) {
    if (std::isnan(want) || std::isinf(want))
        return sameValue(got, want);
    return sameValue(got, want) || std::fabs(got - want) <= 1e-12 * absTerms;
}

// Outputs 4 (GRAD) and 5 (CURV) against the plain derivatives.
void expectDerivativeOutputs(const Session& session, const std::vector<mxArray*>& outputs,
                             const std::vector<double>& params, const int32_t dimSizes[3],
                             const std::vector<double>& peaks, int32_t numPeaks) {
    if (outputs.size() <= numOutputsWithValues)
        return;
    const Accepted& accepted = session.accepted;
    const int call = session.callNumber;
    const int32_t n = int32_t(params.size());
    // The plain derivatives cost points x numel(P)^2: compared where that stays small, so
    // that the fuzzer keeps its pace; the shapes and the symmetry are checked everywhere.
    const double walked = accepted.values.empty()
                              ? 0.0
                              : double(dimSizes[0]) * double(dimSizes[1]) * double(dimSizes[2]);
    const bool compare = walked * double(n) * double(n) <= 2e5;
    std::vector<double> grad(size_t(n), 0.0), curv(size_t(n) * size_t(n), 0.0);
    std::vector<double> gradTerms(size_t(n), 0.0), curvTerms(size_t(n) * size_t(n), 0.0);
    if (compare && !accepted.values.empty())
        referenceDerivatives(accepted.measure, accepted.values.data(), dimSizes, peaks.data(),
                             accepted.fitDims + 1, numPeaks, params.data(), n, grad.data(),
                             curv.data(), gradTerms.data(), curvTerms.data());
    const mxArray* gradOut = outputs[3];
    if (!gradOut || mxGetClassID(gradOut) != mxDOUBLE_CLASS ||
        dimsOf(gradOut) != std::vector<int>{n, 1})
        fuzzFault("call %d: GRAD is not a real double column of numel(P) values", call);
    for (int32_t j = 0; j < n && compare; ++j)
        if (!withinTolerance(mxGetPr(gradOut)[j], grad[size_t(j)], gradTerms[size_t(j)]))
            fuzzFault("call %d: GRAD(%d) is %.17g, the plain sum %.17g (terms %.17g)", call, j + 1,
                      mxGetPr(gradOut)[j], grad[size_t(j)], gradTerms[size_t(j)]);
    if (outputs.size() <= 4)
        return;
    const mxArray* curvOut = outputs[4];
    if (!curvOut || mxGetClassID(curvOut) != mxDOUBLE_CLASS ||
        dimsOf(curvOut) != std::vector<int>{n, n})
        fuzzFault("call %d: CURV is not a real double numel(P)-by-numel(P) array", call);
    const double* values = mxGetPr(curvOut);
    for (int32_t c = 0; c < n; ++c)
        for (int32_t r = 0; r < n; ++r) {
            const size_t upper = size_t(std::min(r, c)) + size_t(std::max(r, c)) * size_t(n);
            if (!sameValue(values[size_t(r + c * n)], values[size_t(c + r * n)]))
                fuzzFault("call %d: CURV is not symmetric at (%d, %d)", call, r + 1, c + 1);
            if (compare &&
                !withinTolerance(values[size_t(r + c * n)], curv[upper], curvTerms[upper]))
                fuzzFault("call %d: CURV(%d, %d) is %.17g, the plain sum %.17g (terms %.17g)", call,
                          r + 1, c + 1, values[size_t(r + c * n)], curv[upper], curvTerms[upper]);
        }
}

// An accepted evaluation against the plain reference.
void expectReferenceValues(const Session& session, const Outcome& outcome,
                           const std::vector<double>& params) {
    const Accepted& accepted = session.accepted;
    const int32_t stride = accepted.fitDims + 1;
    const int32_t numPeaks = (int32_t(params.size()) - 2) / stride;
    int32_t dimSizes[3];
    for (int d = 0; d < 3; ++d)
        dimSizes[d] = d < int(accepted.dims.size()) ? accepted.dims[size_t(d)] : 1;
    std::vector<double> peaks;
    for (int32_t k = 0; k < numPeaks; ++k) {
        peaks.push_back(params[size_t(2 + k * stride)]);
        for (int32_t d = 0; d < accepted.fitDims; ++d)
            peaks.push_back(std::floor(double(dimSizes[d]) / 2.0) +
                            params[size_t(2 + k * stride + 1 + d)]);
    }
    // Data of no values (any size 0, the first three sizes as large as they like) has
    // no point to walk.
    const size_t walked = accepted.values.empty()
                              ? 0
                              : size_t(dimSizes[0]) * size_t(dimSizes[1]) * size_t(dimSizes[2]);
    std::vector<double> model(walked), elements(walked);
    double total = 0.0;
    if (!accepted.values.empty())
        total = referenceSweep(accepted.measure, accepted.values.data(), dimSizes, peaks.data(),
                               stride, numPeaks, params.data(), model.data(), elements.data());
    const std::vector<mxArray*>& outputs = outcome.outputs;
    if (!outputs.empty()) {
        const mxArray* err = outputs[0];
        if (!err || mxGetClassID(err) != mxDOUBLE_CLASS || dimsOf(err) != std::vector<int>{1, 1})
            fuzzFault("call %d: ERR is not a 1-by-1 double", session.callNumber);
        if (!sameValue(*mxGetPr(err), total))
            fuzzFault("call %d: ERR is %.17g, the reference %.17g", session.callNumber,
                      *mxGetPr(err), total);
    }
    if (outputs.size() > 1)
        expectDataShaped(session, outputs[1], model, "MODEL");
    if (outputs.size() > 2)
        expectDataShaped(session, outputs[2], elements, "ELEMENTS");
    expectDerivativeOutputs(session, outputs, params, dimSizes, peaks, numPeaks);
}

// --- The calls -----------------------------------------------------------------------

void evaluateAndCheck(Session& session, int numOutputs, const mxArray* params) {
    const Expected expected = expectedEvaluation(numOutputs, params, session.accepted);
    const Outcome outcome = run(session, numOutputs, {params});
    expectOutcome(session, outcome, expected);
    if (!outcome.failed) {
        std::vector<double> values(mxGetPr(params), mxGetPr(params) + valueCount(params));
        expectReferenceValues(session, outcome, values);
    }
}

// After a refusal: the next valid evaluation (one peak at the grid centre, all outputs)
// still sees the state as it was.
void probeState(Session& session) {
    const int32_t length = 2 + session.accepted.fitDims + 1;
    const int dims[2] = {length, 1};
    mxArray* params = session.pool.keep(standinNewArray(mxDOUBLE_CLASS, mxREAL, 0, 2, dims));
    double* values = mxGetPr(params);
    values[0] = 1.5;
    values[1] = 2.0;
    values[2] = 3.0;
    for (int32_t d = 0; d < session.accepted.fitDims; ++d)
        values[3 + d] = 0.25 * (d + 1);
    evaluateAndCheck(session, 5, params);
}

void submission(Session& session, InputBytes& in) {
    const uint8_t outputChoice = in.byte();
    const int numOutputs = outputChoice < 224 ? 0 : outputChoice % 4;
    const mxArray* data = dataArray(session, in);
    const mxArray* method = methodArray(session, in);
    const mxArray* fitDims = fitDimsArray(session, in);
    Accepted next;
    const Expected expected = expectedSubmission(numOutputs, data, method, fitDims, next);
    const Outcome outcome = run(session, numOutputs, {data, method, fitDims});
    expectOutcome(session, outcome, expected);
    if (outcome.failed)
        probeState(session);
    else
        session.accepted = next;
}

// The parameters: mostly a column of 2 + n(D+1) values for the current D, else a length
// one off, another shape (row, matrix, empty, three dimensions) or another class.
mxArray* paramsArray(Session& session, InputBytes& in) {
    const uint8_t shape = in.byte();
    const uint8_t peaksChoice = in.byte();
    const int stride = session.accepted.fitDims + 1;
    int numPeaks = peaksChoice < 240 ? peaksChoice % 24 : 100 + (peaksChoice % 16) * 16;
    int length = 2 + numPeaks * stride;
    const uint8_t lengthChoice = in.byte();
    if (lengthChoice >= 224)
        length = std::max(0, length + lengthChoice % 5 - 2);
    std::vector<int> dims = {length, 1};
    switch (shape % 16) {
    case 10:
        dims = {1, length};
        break;
    case 11:
        dims = {length, 2};
        break;
    case 12:
        dims = {0, shape / 16 % 3};
        break;
    case 13:
        dims = {length, 0};
        break;
    case 14:
        dims = {length, 1, 2};
        break;
    case 15:
        return anyArray(session.pool, in);
    default:
        break;
    }
    mxArray* params = session.pool.keep(
        standinNewArray(mxDOUBLE_CLASS, mxREAL, 0, int(dims.size()), dims.data()));
    double* values = mxGetPr(params);
    const size_t count = valueCount(params);
    for (size_t i = 0; i < count; ++i) {
        const bool centre = i >= 2 && (i - 2) % size_t(stride) != 0;
        // Centres mostly in eighths around the grid centre; the rest any number.
        const uint8_t b = centre ? in.byte() : 255;
        values[i] = b < 192 ? (double(b) - 96.0) / 8.0 : in.number();
    }
    return params;
}

void evaluation(Session& session, InputBytes& in) {
    const int numOutputs = in.byte() % 7;
    const mxArray* params = paramsArray(session, in);
    const bool refusalExpected =
        expectedEvaluation(numOutputs, params, session.accepted).error != nullptr;
    evaluateAndCheck(session, numOutputs, params);
    if (refusalExpected)
        probeState(session);
}

// A call with 0, 2, 4 or 5 inputs of any kind.
void wrongInputCount(Session& session, InputBytes& in) {
    static const int counts[] = {0, 2, 4, 5};
    const uint8_t b = in.byte();
    const int numInputs = counts[b % 4];
    const int numOutputs = (b / 4) % 4;
    std::vector<const mxArray*> inputs;
    for (int i = 0; i < numInputs; ++i)
        inputs.push_back(anyArray(session.pool, in));
    Expected expected;
    expected.error = inputCountError;
    expected.printed = "Nr of parameters: " + std::to_string(numInputs) + "\n";
    expectOutcome(session, run(session, numOutputs, inputs), expected);
    probeState(session);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    spotcostFuzzReset();
    Session session;
    InputBytes in{data, size};
    for (int calls = 0; calls < maxCalls && !in.done(); ++calls) {
        switch (in.byte() % 8) {
        case 0:
        case 1:
        case 2:
            submission(session, in);
            break;
        case 3:
        case 4:
        case 5:
            evaluation(session, in);
            break;
        case 6:
            wrongInputCount(session, in);
            break;
        default: // unload and load again: the state starts afresh
            spotcostFuzzReset();
            session.accepted = Accepted();
            probeState(session);
            break;
        }
        session.pool.clear();
    }
    session.pool.clear();
    if (standinLiveArrays() != 0)
        fuzzFault("%d arrays outlived the calls that made them", standinLiveArrays());
    return 0;
}
