// Coverage-guided fuzzing of spotlocalize's entry through the stand-in host. Each input is a
// few calls: small movies of every class (logical, single, the integer types) with D 1 to 3,
// frames of 0 to 24 points a side (6 in 3-D) and 0 to 4 frames (2 in 3-D), their values
// spot-like bumps over a background (so that localisations happen), any bytes, or any
// doubles (NaN, Inf, the extremes); SETTINGS mostly sensible, at times a field missing, of
// another class or shape, out of range, or no 1-by-1 struct at all; now and then a hostile
// argument list.
// After each call:
//   - it was accepted exactly when its arguments keep the entry's contract;
//   - a refusal assigned no output and printed nothing; call-scoped memory is gone;
//   - fault is 2 exactly when sigma exceeds the frame's largest size, else 1 exactly when a
//     converted value, (MOVIE - CameraOffset) / Gain with values below 0 set to 0 for the
//     Poisson measures, is NaN or Inf (or may be, with read noise); L and info are then empty;
//   - otherwise L has its fields and sizes (K rows, K-by-D positions and their stderr),
//     frames whole and non-decreasing in 1 .. numFrames, every position inside its frame,
//     exit flags of fits that ran, whole dof, p-values in [0, 1] (NaN for mse), the width
//     held at WIDTH unless fitted; info's figures add up to K;
//   - the same call on 1 and on 2 threads, with other chunks of frames, gives the same
//     L and info bit for bit (for movies of two frames or more).
// AddressSanitizer and UndefinedBehaviorSanitizer watch every call.
#include "fuzz_input.h"

#include <algorithm>
#include <cctype>
#include <cfloat>

extern "C" void spotlocalizeMexFunction(int, mxArray**, int, const mxArray**);

namespace {

enum { maxSteps = 4, maxFrames = 4, numSettings = 14 };

struct Session {
    ArrayPool pool;
    int callNumber = 0;
};

struct Outcome {
    bool failed;
    std::string error;
    std::string printed;
    std::vector<mxArray*> outputs;
};

Outcome run(Session& session, int numOutputs, const std::vector<const mxArray*>& inputs) {
    ++session.callNumber;
    std::vector<mxArray*> slots(size_t(std::max(numOutputs, 1)), nullptr);
    standinClearPrinted();
    Outcome outcome;
    outcome.failed =
        standinCall(spotlocalizeMexFunction, numOutputs, slots.data(), int(inputs.size()),
                    const_cast<const mxArray**>(inputs.data())) != 0;
    outcome.error = standinLastError();
    outcome.printed = standinPrinted();
    traceCall(session.callNumber, int(inputs.size()), numOutputs, outcome.failed,
              outcome.error.c_str());
    for (mxArray* slot : slots)
        if (slot)
            session.pool.keep(slot);
    outcome.outputs = slots;
    if (standinLiveBlocks() != 0)
        fuzzFault("call %d: call-scoped memory outlived the call", session.callNumber);
    if (outcome.failed) {
        for (mxArray* output : outcome.outputs)
            if (output)
                fuzzFault("call %d: a refused call assigned an output", session.callNumber);
        if (outcome.error.empty() || !outcome.printed.empty())
            fuzzFault("call %d: a refusal without a message, or with a printed line",
                      session.callNumber);
    }
    return outcome;
}

// Values as the classes store them: rounded and saturated for the integer types (NaN to
// 0), 0 or 1 for logical, overflowing to Inf for single.
template <class T> T saturated(double v) {
    if (std::isnan(v))
        return T(0);
    const double r = std::round(v);
    if (r <= double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (r >= double(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(r);
}

void storeValue(mxArray* array, size_t i, double v) {
    void* raw = mxGetData(array);
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        static_cast<double*>(raw)[i] = v;
        break;
    case mxSINGLE_CLASS:
        static_cast<float*>(raw)[i] = std::isfinite(v) && std::fabs(v) > double(FLT_MAX)
                                          ? (v > 0 ? INFINITY : -INFINITY)
                                          : float(v);
        break;
    case mxLOGICAL_CLASS:
        static_cast<uint8_t*>(raw)[i] = v != 0.0 && !std::isnan(v);
        break;
    case mxCHAR_CLASS:
        static_cast<uint16_t*>(raw)[i] = saturated<uint8_t>(v);
        break;
    case mxINT8_CLASS:
        static_cast<int8_t*>(raw)[i] = saturated<int8_t>(v);
        break;
    case mxUINT8_CLASS:
        static_cast<uint8_t*>(raw)[i] = saturated<uint8_t>(v);
        break;
    case mxINT16_CLASS:
        static_cast<int16_t*>(raw)[i] = saturated<int16_t>(v);
        break;
    case mxUINT16_CLASS:
        static_cast<uint16_t*>(raw)[i] = saturated<uint16_t>(v);
        break;
    case mxINT32_CLASS:
        static_cast<int32_t*>(raw)[i] = saturated<int32_t>(v);
        break;
    case mxUINT32_CLASS:
        static_cast<uint32_t*>(raw)[i] = saturated<uint32_t>(v);
        break;
    case mxINT64_CLASS:
        static_cast<int64_t*>(raw)[i] = saturated<int64_t>(v);
        break;
    case mxUINT64_CLASS:
        static_cast<uint64_t*>(raw)[i] = saturated<uint64_t>(v);
        break;
    default:
        break;
    }
}

// A stored value as a double, whatever the numeric class.
double storedValue(const mxArray* array, size_t i) {
    const void* raw = mxGetData(array);
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        return static_cast<const double*>(raw)[i];
    case mxSINGLE_CLASS:
        return static_cast<const float*>(raw)[i];
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS:
        return static_cast<const uint8_t*>(raw)[i];
    case mxINT8_CLASS:
        return static_cast<const int8_t*>(raw)[i];
    case mxINT16_CLASS:
        return static_cast<const int16_t*>(raw)[i];
    case mxUINT16_CLASS:
        return static_cast<const uint16_t*>(raw)[i];
    case mxINT32_CLASS:
        return static_cast<const int32_t*>(raw)[i];
    case mxUINT32_CLASS:
        return static_cast<const uint32_t*>(raw)[i];
    case mxINT64_CLASS:
        return double(static_cast<const int64_t*>(raw)[i]);
    case mxUINT64_CLASS:
        return double(static_cast<const uint64_t*>(raw)[i]);
    default:
        return 0.0;
    }
}

bool isRealNumericArray(const mxArray* array) {
    const int id = mxGetClassID(array);
    return (id == mxLOGICAL_CLASS || (id >= mxDOUBLE_CLASS && id <= mxUINT64_CLASS)) &&
           !mxIsComplex(array) && !mxIsSparse(array);
}

// A real numeric scalar's value; false for any other array.
bool scalarValue(const mxArray* array, double& value) {
    if (!array || !isRealNumericArray(array) || valueCount(array) != 1)
        return false;
    value = storedValue(array, 0);
    return true;
}

mxArray* numeric(Session& session, int classId, std::vector<int> dims,
                 const std::vector<double>& values, int complexity = mxREAL, int sparse = 0) {
    mxArray* array = session.pool.keep(
        standinNewArray(classId, complexity, sparse, int(dims.size()), dims.data()));
    for (size_t i = 0; i < values.size() && i < valueCount(array); ++i)
        storeValue(array, i, values[i]);
    return array;
}

mxArray* scalar(Session& session, double value) {
    return numeric(session, mxDOUBLE_CLASS, {1, 1}, {value});
}

// A scalar argument or setting: b < 224 the sensible value table[b % 8]; 240 to 247 any
// double; 248 and up a power of ten from the next byte, 1e-320 to 1e315 either sign (the
// extremes a range takes); in between a form of its own, taking its value from the next
// byte: missing (null), text, complex, empty, two values, logical, an integer class,
// single, sparse, NaN, Inf, negated, half a step off, any array.
mxArray* scalarArgument(Session& session, InputBytes& in, const double* table) {
    const uint8_t b = in.byte();
    if (b < 224)
        return scalar(session, table[b % 8]);
    if (b >= 248) {
        const uint8_t p = in.byte();
        return scalar(session, (p & 1 ? -1.0 : 1.0) * std::pow(10.0, (p >> 1) * 5 - 320));
    }
    if (b >= 240)
        return scalar(session, in.number());
    if (b == 239)
        return anyArray(session.pool, in);
    const double v = table[in.byte() % 8];
    switch (b - 224) {
    case 0:
        return nullptr;
    case 1:
        return numeric(session, mxCHAR_CLASS, {1, 1}, {'0' + v});
    case 2:
        return numeric(session, mxDOUBLE_CLASS, {1, 1}, {v}, mxCOMPLEX);
    case 3:
        return numeric(session, mxDOUBLE_CLASS, {0, 0}, {});
    case 4:
        return numeric(session, mxDOUBLE_CLASS, {1, 2}, {v, v});
    case 5:
        return numeric(session, mxLOGICAL_CLASS, {1, 1}, {v});
    case 6:
        return numeric(session, mxINT32_CLASS, {1, 1}, {v});
    case 7:
        return numeric(session, mxUINT8_CLASS, {1, 1}, {v});
    case 8:
        return numeric(session, mxSINGLE_CLASS, {1, 1}, {v});
    case 9:
        return numeric(session, mxINT64_CLASS, {1, 1}, {v});
    case 10:
        return numeric(session, mxDOUBLE_CLASS, {1, 1}, {v}, mxREAL, 1);
    case 11:
        return scalar(session, std::numeric_limits<double>::quiet_NaN());
    case 12:
        return scalar(session, INFINITY);
    case 13:
        return scalar(session, -v);
    default:
        return scalar(session, v + 0.5);
    }
}

// SETTINGS' fields: name, sensible values, the range the entry takes, whether whole.
struct SettingRule {
    const char* name;
    double table[8];
    double low, high;
    bool whole;
};

// (The camera settings may also be maps of a frame's size; these are scalars.)
const SettingRule settingRules[numSettings] = {
    {"Gain", {1, 1, 1, 2, 0.5, 2.2, 4, 0.25}, 0, DBL_MAX, false},
    {"CameraOffset", {0, 0, 0, 10, 100, -3, 1.5, 50}, -DBL_MAX, DBL_MAX, false},
    {"ReadNoise", {0, 0, 0, 0, 1, 2, 0.5, 3}, 0, DBL_MAX, false},
    {"Method", {1, 0, 2, 1, 0, 2, 1, 1}, 0, 2, true},
    {"FitWidth", {0, 1, 0, 1, 0, 0, 1, 0}, 0, 1, true},
    {"Threshold", {5, 3, 4, 2, 6, 8, 1, 5}, -DBL_MAX, DBL_MAX, false},
    {"MinDistance", {1.3, 0, 1, 2, 0.5, 3, 1.3, 5}, 0, DBL_MAX, false},
    {"ResidualPass", {1, 0, 1, 1, 0, 1, 1, 0}, 0, 1, true},
    {"OutlierTest", {0, 1, 0, 0, 1, 0, 1, 0}, 0, 1, true},
    {"LikelihoodRatio", {25, 10, 0, 50, 25, -1, 5, 100}, -DBL_MAX, DBL_MAX, false},
    {"MaxIterations", {30, 1, 5, 10, 30, 100, 2, 20}, 1, 2147483647.0, true},
    {"Threads", {1, 2, 1, 2, 0, 3, 8, 1}, 0, DBL_MAX, true},
    {"Display", {0, 0, 1, 2, 0, 1, 0, 0}, 0, 2, true},
    {"ChunkFrames", {0, 1, 2, 3, 0, 1, 5, 1e15}, 0, 1e15, true},
};

enum {
    gainField,
    offsetField,
    readNoiseField,
    methodField,
    fitWidthField,
    thresholdField,
    minDistanceField,
    residualField,
    outlierField,
    ratioField,
    iterationsField,
    threadsField,
    displayField,
    chunkField
};

// SETTINGS as built: its fields in order (a null value: the field left out) and its form.
struct Settings {
    std::vector<std::pair<std::string, const mxArray*>> fields;
    int rows = 1, columns = 1;
    const mxArray* replaced = nullptr; // no struct at all
};

// A copy for a struct's field, which the struct then owns (the imaginary part stays 0).
mxArray* copyOf(const mxArray* array) {
    mxArray* copy =
        standinNewArray(mxGetClassID(array), mxIsComplex(array) ? mxCOMPLEX : mxREAL,
                        mxIsSparse(array), standinNumDimsOf(array), standinDimsOf(array));
    const size_t bytes = valueCount(copy) * standinBytesPerValue(mxGetClassID(copy));
    if (bytes > 0)
        std::memcpy(mxGetData(copy), mxGetData(array), bytes);
    return copy;
}

const mxArray* settingsArray(Session& session, const Settings& s) {
    if (s.replaced)
        return s.replaced;
    std::vector<const char*> names;
    std::vector<const mxArray*> values;
    for (const auto& field : s.fields)
        if (field.second) {
            names.push_back(field.first.c_str());
            values.push_back(field.second);
        }
    mxArray* array = session.pool.keep(
        mxCreateStructMatrix_700(s.rows, s.columns, int(names.size()), names.data()));
    if (s.rows * s.columns > 0)
        for (size_t f = 0; f < values.size(); ++f)
            mxSetFieldByNumber_700(array, 0, int(f), copyOf(values[f]));
    return array;
}

Settings buildSettings(Session& session, InputBytes& in) {
    Settings s;
    for (const SettingRule& rule : settingRules)
        s.fields.push_back({rule.name, scalarArgument(session, in, rule.table)});
    // Its form: plain, with an unknown field, in another order, a name in other case,
    // 1-by-2 or empty, any array.
    const uint8_t form = in.byte();
    if (form >= 128 && form < 192)
        s.fields.push_back({"Verbose", scalar(session, 1.0)});
    else if (form >= 192 && form < 224)
        std::reverse(s.fields.begin(), s.fields.end());
    else if (form >= 224 && form < 232) {
        std::string& name = s.fields[form % numSettings].first;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    } else if (form >= 232 && form < 240)
        s.columns = 2;
    else if (form >= 240 && form < 248)
        s.rows = s.columns = 0;
    else if (form >= 248)
        s.replaced = anyArray(session.pool, in);
    return s;
}

// Replaces a field's value (SETTINGS as given, then a rerun's Threads or ChunkFrames).
void setField(Settings& s, const char* name, const mxArray* value) {
    for (auto& field : s.fields)
        if (field.first == name)
            field.second = value;
}

// A field's value as a number when it is a real numeric scalar, else fallback.
double fieldNumber(const Settings& s, const char* name, double fallback) {
    double value = fallback;
    for (const auto& field : s.fields)
        if (field.first == name && field.second && scalarValue(field.second, value))
            return value;
    return fallback;
}

// What the call is, as built.
struct LocalizeCall {
    int dims = 2;
    double width = 1.0;
    std::vector<const mxArray*> args; // MOVIE, D, WIDTH, SETTINGS, as passed
    Settings settings;
    int numOutputs = 3;
};

// A setting's value when the entry takes it: a real finite scalar in its range.
bool settingValue(const mxArray* settings, const SettingRule& rule, double& value) {
    return scalarValue(mxGetField_700(settings, 0, rule.name), value) && std::isfinite(value) &&
           value >= rule.low && value <= rule.high && (!rule.whole || value == std::trunc(value)) &&
           (std::string(rule.name) != "Gain" || value > 0.0);
}

// Whether the entry must take the call: four arguments, at most three outputs, MOVIE real
// numeric with nothing past dimension D + 1 but sizes of 1, D 1, 2 or 3, WIDTH positive
// and finite, SETTINGS a 1-by-1 struct of settings in range.
bool keepsContract(const std::vector<const mxArray*>& args, int numOutputs, double* values) {
    if (args.size() != 4 || numOutputs > 3)
        return false;
    double d = 0.0, width = 0.0;
    if (!isRealNumericArray(args[0]) || !scalarValue(args[1], d) || !(d == 1 || d == 2 || d == 3) ||
        !scalarValue(args[2], width) || !(width > 0.0) || !std::isfinite(width))
        return false;
    const int numDims = standinNumDimsOf(args[0]);
    for (int i = int(d) + 1; i < numDims; ++i)
        if (standinDimsOf(args[0])[i] != 1)
            return false;
    const mxArray* settings = args[3];
    if (mxGetClassID(settings) != mxSTRUCT_CLASS || mxGetNumberOfElements(settings) != 1)
        return false;
    for (int i = 0; i < numSettings; ++i)
        if (!settingValue(settings, settingRules[i], values[i]))
            return false;
    return true;
}

// Noise from a seed byte: a small generator, so that a frame's noise costs one byte.
struct Noise {
    uint32_t state;
    double next() { // about normal: sum of four uniforms, centred, unit variance
        double sum = 0.0;
        for (int i = 0; i < 4; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            sum += double(state) / 4294967296.0;
        }
        return (sum - 2.0) * std::sqrt(3.0);
    }
};

// MOVIE's values as doubles, frame after frame: spot-like bumps (counts = offset + gain *
// photons, with noise), the bumps with a few values replaced by any double, one value per
// byte, any doubles, or a constant.
std::vector<double> movieValues(InputBytes& in, const int64_t* sizes, int numFrames, int dims,
                                double width, double gain, double offset) {
    int64_t perFrame = 1;
    for (int d = 0; d < dims; ++d)
        perFrame *= sizes[d];
    const size_t count = size_t(perFrame) * size_t(numFrames);
    std::vector<double> values(count, 0.0);
    const uint8_t kind = in.byte() % 8;
    if (kind == 4) {
        for (double& v : values)
            v = double(in.byte()) - 40.0;
        return values;
    }
    if (kind == 5) {
        for (double& v : values)
            v = in.number();
        return values;
    }
    if (kind == 7) {
        std::fill(values.begin(), values.end(), in.number());
        return values;
    }
    const double background = in.byte() % 40;
    const uint8_t noiseByte = in.byte();
    Noise noise{0x9e3779b9u ^ (uint32_t(noiseByte) * 2654435761u)};
    const double noiseLevel = noiseByte % 4 / 2.0;
    for (int f = 0; f < numFrames; ++f) {
        std::vector<double> photons(size_t(perFrame), background);
        const int numSpots = in.byte() % 4;
        for (int s = 0; s < numSpots; ++s) {
            const double amplitude = 10.0 + 2.0 * in.byte();
            double centre[3] = {0, 0, 0};
            for (int d = 0; d < dims; ++d)
                centre[d] = double(in.byte()) / 255.0 * double(std::max<int64_t>(sizes[d] - 1, 0));
            for (int64_t i = 0; i < perFrame; ++i) {
                int64_t rest = i;
                double r2 = 0.0;
                for (int d = 0; d < dims; ++d) {
                    const double x = double(rest % sizes[d]) - centre[d];
                    rest /= sizes[d];
                    r2 += x * x;
                }
                photons[size_t(i)] += amplitude * std::exp(-r2 / width);
            }
        }
        for (int64_t i = 0; i < perFrame; ++i) {
            const double p = photons[size_t(i)];
            const double noisy =
                std::max(0.0, p + noiseLevel * std::sqrt(std::max(p, 1.0)) * noise.next());
            values[size_t(f) * size_t(perFrame) + size_t(i)] = std::round(offset + gain * noisy);
        }
    }
    if (kind == 6 && count > 0) {
        const int specials = 1 + in.byte() % 3;
        for (int s = 0; s < specials; ++s) {
            const size_t at = (size_t(in.byte()) << 8 | in.byte()) % count;
            values[at] = in.number();
        }
    }
    return values;
}

LocalizeCall buildCall(Session& session, InputBytes& in) {
    static const int classes[16] = {mxDOUBLE_CLASS,  mxDOUBLE_CLASS, mxUINT16_CLASS, mxSINGLE_CLASS,
                                    mxLOGICAL_CLASS, mxINT8_CLASS,   mxUINT8_CLASS,  mxINT16_CLASS,
                                    mxUINT16_CLASS,  mxINT32_CLASS,  mxUINT32_CLASS, mxINT64_CLASS,
                                    mxUINT64_CLASS,  mxDOUBLE_CLASS, mxSINGLE_CLASS, mxUINT8_CLASS};
    static const double widths[8] = {3.38, 2, 1, 4.5, 8, 0.5, 2, 12};
    LocalizeCall c;
    const uint8_t shape = in.byte();
    c.dims = 1 + shape % 3;
    const int classId = classes[shape / 3 % 16];
    int64_t sizes[3] = {1, 1, 1};
    for (int d = 0; d < c.dims; ++d)
        sizes[d] = in.byte() % (c.dims == 3 ? 7 : 25);
    // 3-D frames cost the most to localise (regions of up to 5 spots fitted over most of
    // the frame): smaller ones, two of them at most.
    const int numFrames = std::min(in.byte() % (maxFrames + 1), c.dims == 3 ? 2 : maxFrames);
    const double dValues[8] = {double(c.dims), double(c.dims), double(c.dims), double(c.dims),
                               double(c.dims), double(c.dims), double(c.dims), double(c.dims)};
    const mxArray* d = scalarArgument(session, in, dValues);
    const mxArray* width = scalarArgument(session, in, widths);
    double w = 0.0;
    c.width = scalarValue(width, w) && w > 0.0 && std::isfinite(w) ? w : 1.0;
    c.settings = buildSettings(session, in);
    // Bumps in counts of the camera the settings describe, when they describe one.
    double gain = fieldNumber(c.settings, "Gain", 1.0);
    double offset = fieldNumber(c.settings, "CameraOffset", 0.0);
    if (!(gain > 0.0 && gain < 1e6))
        gain = 1.0;
    if (!(std::fabs(offset) < 1e6))
        offset = 0.0;
    const std::vector<double> values =
        movieValues(in, sizes, numFrames, c.dims, c.width, gain, offset);
    std::vector<int> dims(sizes, sizes + c.dims);
    dims.push_back(numFrames);
    mxArray* movie = numeric(session, classId, dims, values);
    c.args = {movie, d ? d : numeric(session, mxDOUBLE_CLASS, {0, 0}, {}),
              width ? width : numeric(session, mxDOUBLE_CLASS, {0, 0}, {}),
              settingsArray(session, c.settings)};
    static const int outputCounts[8] = {3, 3, 3, 2, 1, 0, 3, 3};
    c.numOutputs = outputCounts[in.byte() % 8];
    // Hostile variants: MOVIE of another kind or with a dimension past D + 1, other
    // argument or output counts.
    const uint8_t hostile = in.byte();
    if (hostile >= 192) {
        switch (hostile % 8) {
        case 0:
            c.args[0] = anyArray(session.pool, in);
            break;
        case 1: {
            const size_t count = in.byte() % 7;
            while (c.args.size() < count)
                c.args.push_back(scalar(session, 1.0));
            c.args.resize(count);
            break;
        }
        case 2:
            c.numOutputs = 4 + in.byte() % 3;
            break;
        case 3:
            dims.push_back(in.byte() % 3);
            c.args[0] = numeric(session, classId, dims, values);
            break;
        case 4:
            c.args[0] = numeric(session, mxDOUBLE_CLASS, dims, values, mxCOMPLEX);
            break;
        case 5:
            c.args[0] = numeric(session, mxDOUBLE_CLASS, dims, values, mxREAL, 1);
            break;
        case 6:
            c.args[0] = numeric(session, mxCHAR_CLASS, dims, values);
            break;
        default:
            c.args[0] = session.pool.keep(mxCreateStructMatrix_700(1, 1, 0, nullptr));
            break;
        }
    }
    return c;
}

const mxArray* field(const mxArray* s, const char* name, int call) {
    const mxArray* value = mxGetField_700(s, 0, name);
    if (!value)
        fuzzFault("call %d: no field %s", call, name);
    if (mxGetClassID(value) != mxDOUBLE_CLASS || mxIsComplex(value) || mxIsSparse(value))
        fuzzFault("call %d: field %s is not real double", call, name);
    return value;
}

const mxArray* column(const mxArray* L, const char* name, size_t rows, size_t columns, int call) {
    const mxArray* value = field(L, name, call);
    if (standinNumDimsOf(value) != 2 || mxGetM(value) != rows || mxGetN(value) != columns)
        fuzzFault("call %d: L.%s is %zux%zu, expected %zux%zu", call, name, mxGetM(value),
                  mxGetN(value), rows, columns);
    return value;
}

bool whole(double v) {
    return std::isfinite(v) && v == std::trunc(v);
}

// Whether a converted value, (counts - offset) / gain with values below 0 set to 0 for
// the Poisson measures, is NaN or Inf somewhere.
bool conversionFaults(const mxArray* movie, double gain, double offset, bool poisson) {
    for (size_t i = 0; i < valueCount(movie); ++i) {
        double p = (storedValue(movie, i) - offset) / gain;
        if (poisson && p < 0.0)
            p = 0.0;
        if (!std::isfinite(p))
            return true;
    }
    return false;
}

const char* const lColumns[] = {
    "frame",        "position",       "position_stderr", "amplitude",     "amplitude_stderr",
    "photons",      "photons_stderr", "offset",          "offset_stderr", "width",
    "width_stderr", "deviance",       "exitflag",        "dof",           "pvalue"};
const char* const infoFields[] = {
    "candidates", "residualCandidates", "added", "rejected", "regions", "outside"};
enum { numInfoFields = 6 };

// Checks an accepted call's outputs; returns the frames localised (0 after a fault).
double checkResults(const Session& session, const LocalizeCall& c, const Outcome& outcome,
                    const double* settings) {
    const int call = session.callNumber;
    const mxArray* movie = c.args[0];
    double dValue = 0.0, width = 0.0;
    scalarValue(c.args[1], dValue);
    scalarValue(c.args[2], width);
    const int dims = int(dValue);
    const bool poisson = settings[methodField] != 0.0;
    const bool fitWidth = settings[fitWidthField] != 0.0;
    const mxArray* L = outcome.outputs[0];
    const mxArray* info = outcome.outputs.size() > 1 ? outcome.outputs[1] : nullptr;
    if (!L || (c.numOutputs > 1 && !info) || (c.numOutputs > 2 && !outcome.outputs[2]))
        fuzzFault("call %d: an accepted call left an output unassigned", call);
    if (settings[displayField] != 2.0 && !outcome.printed.empty())
        fuzzFault("call %d: printed with Display %g: %s", call, settings[displayField],
                  outcome.printed.c_str());

    // A frame is MOVIE's first D dimensions; the ones after count frames.
    const int numDims = standinNumDimsOf(movie);
    const int* movieDims = standinDimsOf(movie);
    double frameSizes[3] = {1, 1, 1};
    double numFrames = 1;
    for (int d = 0; d < numDims; ++d) {
        if (d < dims)
            frameSizes[d] = movieDims[d];
        else
            numFrames *= movieDims[d];
    }

    // fault 2: a sigma wider than the frame's largest size; else 1 when the conversion is not
    // finite (read noise, added under the Poisson measures, may take a value past the
    // doubles besides).
    double largest = 1.0;
    for (int d = 0; d < dims; ++d)
        largest = std::max(largest, frameSizes[d]);
    const bool empty = valueCount(movie) == 0;
    const bool tooWide = !empty && !(std::sqrt(width / 2.0) <= largest);
    const bool notFinite =
        !empty && !tooWide &&
        conversionFaults(movie, settings[gainField], settings[offsetField], poisson);
    const bool fault = tooWide || notFinite;
    // (noise / gain)^2 past the doubles is refused under every measure
    const double noiseOverGain = settings[readNoiseField] / settings[gainField];
    const bool readNoiseMay =
        !empty && !tooWide && settings[readNoiseField] != 0.0 &&
        (poisson || !std::isfinite(noiseOverGain * noiseOverGain));
    if (c.numOutputs > 2) {
        double flag = -1.0;
        const double expected = tooWide ? 2.0 : notFinite ? 1.0 : 0.0;
        if (!scalarValue(outcome.outputs[2], flag) ||
            mxGetClassID(outcome.outputs[2]) != mxDOUBLE_CLASS ||
            !(flag == expected || (readNoiseMay && flag == 1.0)))
            fuzzFault("call %d: fault %g, expected %g", call, flag, expected);
    }
    if (!fault && readNoiseMay && mxGetClassID(L) == mxDOUBLE_CLASS && valueCount(L) == 0)
        return 0.0; // a fault of the read noise
    if (fault) {
        if (mxGetClassID(L) != mxDOUBLE_CLASS || valueCount(L) != 0 ||
            (info && (mxGetClassID(info) != mxDOUBLE_CLASS || valueCount(info) != 0)))
            fuzzFault("call %d: a movie that does not convert gave a table", call);
        return 0.0;
    }
    if (mxGetClassID(L) != mxSTRUCT_CLASS || mxGetNumberOfElements(L) != 1)
        fuzzFault("call %d: L is not a 1-by-1 struct", call);
    if (mxGetNumberOfFields(L) != (fitWidth ? 15 : 14) ||
        (mxGetField_700(L, 0, "width_stderr") != nullptr) != fitWidth)
        fuzzFault("call %d: L has %d fields (FitWidth %d)", call, mxGetNumberOfFields(L),
                  fitWidth ? 1 : 0);
    const size_t K = mxGetM(field(L, "frame", call));
    for (const char* name : lColumns) {
        if (!fitWidth && std::string(name) == "width_stderr")
            continue;
        const bool perDim =
            std::string(name) == "position" || std::string(name) == "position_stderr";
        column(L, name, K, perDim ? size_t(dims) : 1, call);
    }
    const double* frame = mxGetPr(field(L, "frame", call));
    const double* position = mxGetPr(field(L, "position", call));
    const double* positionStderr = mxGetPr(field(L, "position_stderr", call));
    const double* amplitude = mxGetPr(field(L, "amplitude", call));
    const double* widths = mxGetPr(field(L, "width", call));
    const double* deviance = mxGetPr(field(L, "deviance", call));
    const double* exitflag = mxGetPr(field(L, "exitflag", call));
    const double* dof = mxGetPr(field(L, "dof", call));
    const double* pvalue = mxGetPr(field(L, "pvalue", call));
    const double sigma = std::sqrt(width / 2.0);
    for (size_t k = 0; k < K; ++k) {
        if (!whole(frame[k]) || frame[k] < 1.0 || frame[k] > numFrames ||
            (k > 0 && frame[k] < frame[k - 1]))
            fuzzFault("call %d: row %zu: frame %g of %g, after %g", call, k + 1, frame[k],
                      numFrames, k > 0 ? frame[k - 1] : 0.0);
        for (int d = 0; d < dims; ++d) {
            const double x = position[k + size_t(d) * K];
            if (!(x >= 0.5 && x <= frameSizes[d] + 0.5))
                fuzzFault("call %d: row %zu: position %g outside 0.5 .. %g in dimension %d", call,
                          k + 1, x, frameSizes[d] + 0.5, d + 1);
            // Positions less precise than sigma are dropped.
            const double e = positionStderr[k + size_t(d) * K];
            if (!(e >= 0.0 && e <= sigma))
                fuzzFault("call %d: row %zu: position stderr %g (sigma %g)", call, k + 1, e, sigma);
        }
        if (!(amplitude[k] >= 0.0) || !std::isfinite(amplitude[k]))
            fuzzFault("call %d: row %zu: amplitude %g", call, k + 1, amplitude[k]);
        if (!fitWidth && std::memcmp(&widths[k], &width, sizeof width) != 0)
            fuzzFault("call %d: row %zu: width %.17g, held at %.17g", call, k + 1, widths[k],
                      width);
        if (fitWidth && !(widths[k] > 0.0 && std::isfinite(widths[k])))
            fuzzFault("call %d: row %zu: fitted width %g", call, k + 1, widths[k]);
        if (!whole(exitflag[k]) || exitflag[k] < 0.0 || exitflag[k] > 2.0)
            fuzzFault("call %d: row %zu: exitflag %g", call, k + 1, exitflag[k]);
        if (!whole(dof[k]))
            fuzzFault("call %d: row %zu: dof %g", call, k + 1, dof[k]);
        if (!std::isnan(pvalue[k]) && !(pvalue[k] >= 0.0 && pvalue[k] <= 1.0))
            fuzzFault("call %d: row %zu: pvalue %g", call, k + 1, pvalue[k]);
        if (!poisson && (!std::isnan(pvalue[k]) || !std::isnan(deviance[k])))
            fuzzFault("call %d: row %zu: mse with deviance %g, pvalue %g", call, k + 1, deviance[k],
                      pvalue[k]);
    }
    const double framesLocalized = valueCount(movie) > 0 ? numFrames : 0.0;
    if (!info)
        return framesLocalized;
    if (mxGetClassID(info) != mxSTRUCT_CLASS || mxGetNumberOfElements(info) != 1 ||
        mxGetNumberOfFields(info) != numInfoFields)
        fuzzFault("call %d: info is not a 1-by-1 struct of %d fields", call, numInfoFields);
    double counts[numInfoFields];
    for (int i = 0; i < numInfoFields; ++i) {
        const mxArray* value = field(info, infoFields[i], call);
        if (valueCount(value) != 1 || !whole(counts[i] = mxGetPr(value)[0]) || counts[i] < 0.0)
            fuzzFault("call %d: info.%s is no count", call, infoFields[i]);
    }
    // The table is the first pass's candidates and the residual's additions less the
    // rejections and the spots outside the frame; the residual adds what it found only,
    // and only when it runs.
    if (double(K) != counts[0] + counts[2] - counts[3] - counts[5] || counts[2] > counts[1] ||
        (settings[residualField] == 0.0 && counts[1] != 0.0) || counts[4] < counts[0])
        fuzzFault("call %d: %zu rows from info %g %g %g %g %g %g", call, K, counts[0], counts[1],
                  counts[2], counts[3], counts[4], counts[5]);
    static const bool tracing = std::getenv("FUZZ_TRACE") != nullptr;
    if (tracing)
        std::fprintf(stderr,
                     "call %d: %zu localisations; %g candidates, %g in the residuals, %g added, "
                     "%g rejected, %g regions, %g outside\n",
                     call, K, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
    return framesLocalized;
}

bool sameArray(const mxArray* a, const mxArray* b) {
    if (mxGetClassID(a) != mxGetClassID(b) || standinNumDimsOf(a) != standinNumDimsOf(b) ||
        std::memcmp(standinDimsOf(a), standinDimsOf(b),
                    sizeof(int) * size_t(standinNumDimsOf(a))) != 0)
        return false;
    if (mxGetClassID(a) == mxSTRUCT_CLASS) {
        if (mxGetNumberOfFields(a) != mxGetNumberOfFields(b))
            return false;
        for (int f = 0; f < mxGetNumberOfFields(a); ++f)
            if (std::string(mxGetFieldNameByNumber(a, f)) != mxGetFieldNameByNumber(b, f) ||
                !sameArray(mxGetFieldByNumber_700(a, 0, f), mxGetFieldByNumber_700(b, 0, f)))
                return false;
        return true;
    }
    const size_t bytes = valueCount(a) * standinBytesPerValue(mxGetClassID(a));
    return bytes == 0 || std::memcmp(mxGetData(a), mxGetData(b), bytes) == 0;
}

void localizeCall(Session& session, InputBytes& in) {
    LocalizeCall c = buildCall(session, in);
    double settings[numSettings];
    const bool valid = keepsContract(c.args, c.numOutputs, settings);
    static const bool tracing = std::getenv("FUZZ_TRACE") != nullptr;
    if (tracing && valid) {
        double d = 0.0, width = 0.0;
        scalarValue(c.args[1], d);
        scalarValue(c.args[2], width);
        std::fprintf(stderr, "call %d: MOVIE class %d, sizes", session.callNumber + 1,
                     mxGetClassID(c.args[0]));
        for (int size : dimsOf(c.args[0]))
            std::fprintf(stderr, " %d", size);
        std::fprintf(stderr, ", D %g, WIDTH %g, SETTINGS", d, width);
        for (int i = 0; i < numSettings; ++i)
            std::fprintf(stderr, " %s %g", settingRules[i].name, settings[i]);
        if (valueCount(c.args[0]) <= 64) {
            std::fprintf(stderr, ", values");
            for (size_t i = 0; i < valueCount(c.args[0]); ++i)
                std::fprintf(stderr, " %.17g", storedValue(c.args[0], i));
        }
        std::fprintf(stderr, "\n");
    }
    const Outcome outcome = run(session, c.numOutputs, c.args);
    const int call = session.callNumber;
    if (outcome.failed) {
        if (valid)
            fuzzFault("call %d: refused a call that keeps the contract: %s", call,
                      outcome.error.c_str());
        return;
    }
    if (!valid)
        fuzzFault("call %d: took a call that breaks the contract", call);
    if (checkResults(session, c, outcome, settings) < 2)
        return;

    // The same call on another number of threads, in other chunks of frames: the same
    // table and figures, bit for bit.
    static const double chunks[4] = {0, 1, 2, 3};
    const double threads = settings[threadsField] == 1.0 ? 2.0 : 1.0;
    setField(c.settings, "Threads", scalar(session, threads));
    setField(c.settings, "ChunkFrames", scalar(session, chunks[in.byte() % 4]));
    setField(c.settings, "Display", scalar(session, 0.0));
    c.args[3] = settingsArray(session, c.settings);
    double again[numSettings];
    if (!keepsContract(c.args, 3, again))
        fuzzFault("call %d: the rerun's settings break the contract", call);
    const Outcome rerun = run(session, 3, c.args);
    if (rerun.failed)
        fuzzFault("call %d: refused on %g threads: %s", call, threads, rerun.error.c_str());
    if (!sameArray(outcome.outputs[0], rerun.outputs[0]))
        fuzzFault("call %d: L differs on %g threads, ChunkFrames %g", call, threads,
                  again[chunkField]);
    if (c.numOutputs > 1 && !sameArray(outcome.outputs[1], rerun.outputs[1]))
        fuzzFault("call %d: info differs on %g threads, ChunkFrames %g", call, threads,
                  again[chunkField]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Session session;
    InputBytes in{data, size};
    for (int step = 0; step < maxSteps && !in.done(); ++step) {
        localizeCall(session, in);
        session.pool.clear();
    }
    session.pool.clear();
    if (standinLiveArrays() != 0)
        fuzzFault("%d arrays outlived the calls that made them", standinLiveArrays());
    return 0;
}
