// Coverage-guided fuzzing of spotfit through the stand-in host. Each input is a sequence of
// steps: spotcost submissions (spotcost's state, which spotfit must never touch) and spotfit
// calls in the frame and batch forms with any options, bounds and masks, now and then with
// hostile arguments (any class or shape, text as a method, sizes too large to hold).
// After each spotfit call:
//   - spotcost answers as before the call, bit for bit;
//   - a refusal assigned no output and printed nothing; call-scoped memory is gone;
//   - an accepted call's P and info have the promised sizes, fixed parameters kept their
//     start bit for bit, free ones lie within their bounds, exit flags are known ones
//     (the frame form never reports a data or start fault: it refuses it);
//   - in the batch form, one region fitted again alone in the frame form gives the
//     same doubles (or is refused, when the batch reported a data or start fault).
// AddressSanitizer and UndefinedBehaviorSanitizer watch every call.
#include "fuzz_input.h"

#include <algorithm>
#include <climits>
#include <cmath>

// Runs at the start of every input. spotcost keeps state between calls, so without this an input's
// outcome could depend on the inputs run before it, and a failure would not replay alone.
void spotcostFuzzReset();
extern "C" void spotfitMexFunction(int, mxArray**, int, const mxArray**);

namespace {

// With three spots in three fitted dimensions a region has the most parameters a call can reach: 2
// + 3 * (3 + 1) = 14.
enum { maxSteps = 12, maxRegions = 4, maxSpots = 3 };

// State that lives for one input. The pool owns the arrays of the current step and is emptied
// after each step, so nothing taken from it may be kept here.
struct Session {
    ArrayPool pool;
    int callNumber = 0;
    // Made outside the pool because it must survive the clearing between steps; it is destroyed by
    // hand when replaced and at the end of the input.
    mxArray* probe = nullptr; // spotcost's P for the state check
    // Set only after a submission. Empty means that there is no probe yet or that spotcost refused
    // it, and later answers must then be empty too.
    std::vector<double> spotcostAnswer;
};

// The outputs are borrowed from the session's pool and dangle once the step ends; the strings are
// copies.
struct Outcome {
    bool failed;
    std::string error;
    std::string printed;
    std::vector<mxArray*> outputs;
};

// All calls to either plug-in go through here, so the memory and refusal checks below hold for
// both. At least one output slot is passed even when none is asked for, since the MEX convention
// lets a function assign its first output in that case.
Outcome run(Session& session, void (*entry)(int, mxArray**, int, const mxArray**),
            int numOutputs, const std::vector<const mxArray*>& inputs) {
    ++session.callNumber;
    std::vector<mxArray*> slots(size_t(std::max(numOutputs, 1)), nullptr);
    // Cleared just before the call, so that the text read afterwards belongs to this call alone.
    standinClearPrinted();
    Outcome outcome;
    outcome.failed = standinCall(entry, numOutputs, slots.data(), int(inputs.size()),
                                 const_cast<const mxArray**>(inputs.data())) != 0;
    outcome.error = standinLastError();
    outcome.printed = standinPrinted();
    traceCall(session.callNumber, int(inputs.size()), numOutputs, outcome.failed,
              outcome.error.c_str());
    // Outputs enter the pool before the checks, so a refused call's outputs have an owner as well.
    for (mxArray* slot : slots)
        if (slot)
            session.pool.keep(slot);
    outcome.outputs.assign(slots.begin(), slots.begin() + std::max(numOutputs, 1));
    if (standinLiveBlocks() != 0)
        fuzzFault("call %d: call-scoped memory outlived the call", session.callNumber);
    if (outcome.failed)
        for (mxArray* output : outcome.outputs)
            if (output)
                fuzzFault("call %d: a refused call assigned an output", session.callNumber);
    return outcome;
}

// Copies the values out, so the result stays usable after the array is gone. The array must hold
// doubles, as the data is read through mxGetPr.
std::vector<double> valuesOf(const mxArray* array) {
    const double* values = mxGetPr(array);
    return std::vector<double>(values, values + valueCount(array));
}

// Stricter than ==: a NaN equals itself if its bits match, while 0.0 and -0.0 differ. The test for
// empty comes first because an empty vector's data pointer may be null, which memcmp must not be
// given.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The dims decide the size: surplus values are dropped, and with too few the tail stays as the new
// array came.
mxArray* doubles(Session& session, std::vector<int> dims, const std::vector<double>& values) {
    mxArray* array = session.pool.keep(
        standinNewArray(mxDOUBLE_CLASS, mxREAL, 0, int(dims.size()), dims.data()));
    std::copy(values.begin(), values.begin() + std::min(values.size(), valueCount(array)),
              mxGetPr(array));
    return array;
}

mxArray* text(Session& session, const std::string& line) {
    return charArray(session.pool, 1, int(line.size()), line);
}

// What spotcost answers to the probe now: ERR and MODEL, or nothing before any data.
std::vector<double> spotcostAnswer(Session& session) {
    // Before any submission both sides of the comparison are empty, so spotfit calls can come
    // first in an input.
    if (!session.probe)
        return {};
    const Outcome outcome = run(session, mexFunction, 2, {session.probe});
    if (outcome.failed)
        return {};
    std::vector<double> answer = valuesOf(outcome.outputs[0]);
    const std::vector<double> model = valuesOf(outcome.outputs[1]);
    // ERR and MODEL are joined into one vector, so that one bitwise comparison covers both.
    answer.insert(answer.end(), model.begin(), model.end());
    return answer;
}

// A spotcost submission: small data of any measure, and the probe that reads it back.
void submitToSpotcost(Session& session, InputBytes& in) {
    // The number of fitted dimensions, 0 to 3, while the data stays a 4 x 3 array.
    const int d = in.byte() % 4;
    std::vector<double> values(12);
    for (double& v : values)
        v = std::fabs(in.number());
    static const char* const methods[] = {"mse", "idiv", "fidiv"};
    const mxArray* inputs[] = {doubles(session, {4, 3}, values),
                               text(session, methods[in.byte() % 3]),
                               doubles(session, {1, 1}, {double(d)})};
    // The outcome is not looked at: a refused submission is a valid step too, and the answer
    // recorded below is the reference either way.
    run(session, mexFunction, 0, {inputs[0], inputs[1], inputs[2]});
    std::vector<double> p = {1.0, 2.0};
    // One spot after offset 1 and width 2: its amplitude, then d centres. For d = 2 the probe is
    // 1, 2, 1, 1.5, 2.
    for (int i = 0; i <= d; ++i)
        p.push_back(0.5 * i + 1.0);
    if (session.probe)
        standinDestroyArray(session.probe);
    session.probe = standinNewArray(mxDOUBLE_CLASS, mxREAL, 0, 2, std::vector<int>{int(p.size()), 1}.data());
    std::copy(p.begin(), p.end(), mxGetPr(session.probe));
    // Must come after both the submission and the new probe, since the reference depends on the
    // two together.
    session.spotcostAnswer = spotcostAnswer(session);
}

// The model over a region's grid, for data near a fit.
void addModel(std::vector<double>& values, const int* sizes, int fitDims,
              const std::vector<double>& p, size_t first) {
    // Adds to what is there, starting at index first. p[1] divides the squared distance, so the
    // caller must make sure that it is positive.
    const size_t count = size_t(sizes[0]) * size_t(sizes[1]) * size_t(sizes[2]);
    for (size_t i = 0; i < count; ++i) {
        // Undoes column-major order, first size fastest. With sizes 4, 3, 2, index 17 becomes (1,
        // 1, 1), as 1 + 4 * 1 + 12 * 1 = 17.
        const int coord[3] = {int(i % size_t(sizes[0])), int(i / size_t(sizes[0]) % size_t(sizes[1])),
                              int(i / (size_t(sizes[0]) * size_t(sizes[1])))};
        double m = p[0];
        // Steps over whole spots of an amplitude and fitDims centres. With fitDims 2 and 8
        // parameters, b is 2 and then 5; at 8 the condition ends the loop.
        for (size_t b = 2; b + size_t(fitDims) < p.size(); b += size_t(fitDims) + 1) {
            double s = 0.0;
            // Dimensions past fitDims do not enter the distance, so the model repeats along them.
            // With fitDims 0 each spot is a constant added everywhere.
            for (int d = 0; d < fitDims; ++d) {
                // Centres are offsets from the zero-based middle pixel, found by integer division:
                // pixel 4 for size 9, pixel 2 for size 4.
                const double c = double(sizes[d] / 2) + p[b + 1 + size_t(d)];
                s += (coord[d] - c) * (coord[d] - c);
            }
            m += p[b] * std::exp(-s / p[1]);
        }
        values[first + i] += m;
    }
}

// What one spotfit call is made of, kept to check the results and to call a region again.
struct FitCall {
    int fitDims = 2;
    int numRegions = 1;
    int numParams = 2;
    // Sizes that are not drawn stay 1, so the product of all three is a region's point count in
    // either form.
    int sizes[3] = {1, 1, 1};
    std::vector<double> data;  // every region, back to back
    std::vector<double> start; // numParams x K
    std::string method = "idiv";
    // Masks and bounds: empty when not given; numParams or numParams x K values.
    std::vector<double> fixed, lower, upper;
    bool structForm = false;
    // The arrays belong to the session's pool, and a name can occur twice.
    std::vector<std::pair<std::string, mxArray*>> otherOptions; // MaxIterations, Threads, ...
};

// Startable numbers: offsets, widths and amplitudes from bytes, at times any double.
double parameterValue(InputBytes& in, int role) {
    // Eight of the 256 byte values give way to an arbitrary double. The rest give offsets from 0
    // to 30.875, widths from 0.25 to 15.6875, amplitudes from -40 to 454 and centres within about
    // 5.3 of the middle.
    const uint8_t b = in.byte();
    if (b >= 248)
        return in.number();
    switch (role) {
    case 0:
        return b / 8.0;           // offset
    case 1:
        return 0.25 + b / 16.0;   // width
    case 2:
        return b * 2.0 - 40.0;    // amplitude
    default:
        return (b - 128) / 24.0;  // centre
    }
}

// Builds a well-formed call (which the engine may still find faults in).
FitCall buildCall(InputBytes& in) {
    FitCall c;
    // One byte picks three things. For example 46 gives 1 + 46 % 4 = 3 regions, 1 + 11 % 3 = 3
    // fitted dimensions and method 2, fidiv.
    const uint8_t shape = in.byte();
    c.numRegions = 1 + shape % maxRegions;
    // Zero fitted dimensions are drawn only for a single region; a batch gets 1 to 3.
    c.fitDims = c.numRegions > 1 ? 1 + (shape / 4) % 3 : (shape / 4) % 4;
    static const char* const methods[] = {"mse", "idiv", "fidiv"};
    c.method = methods[(shape / 16) % 3];
    // A batch's grid has just the fitted dimensions, because the next one counts the regions. A
    // single frame always gets three sizes, fitted or not.
    const int gridDims = c.numRegions > 1 ? c.fitDims : 3;
    for (int d = 0; d < gridDims; ++d)
        c.sizes[d] = 1 + in.byte() % (d == 2 ? 5 : 9);
    const int numSpots = in.byte() % (maxSpots + 1);
    c.numParams = 2 + numSpots * (c.fitDims + 1);
    c.start.resize(size_t(c.numParams) * size_t(c.numRegions));
    for (int k = 0; k < c.numRegions; ++k)
        for (int i = 0; i < c.numParams; ++i) {
            // The first two parameters are offset and width, then each spot is an amplitude
            // followed by its centres. With fitDims 2, indices 2 and 5 are amplitudes and 3, 4, 6
            // and 7 are centres.
            const int role = i < 2 ? i : ((i - 2) % (c.fitDims + 1) == 0 ? 2 : 3);
            c.start[size_t(k * c.numParams + i)] = parameterValue(in, role);
        }
    // Data: the model at a nearby point plus byte noise, or any numbers at all.
    const size_t points = size_t(c.sizes[0]) * size_t(c.sizes[1]) * size_t(c.sizes[2]);
    c.data.assign(points * size_t(c.numRegions), 0.0);
    const uint8_t dataKind = in.byte();
    for (int k = 0; k < c.numRegions; ++k) {
        // Kinds 0 and 1 are model data without negative values for idiv and fidiv, kind 2 keeps
        // the signs, and kind 3 is arbitrary numbers. For mse the signs always stay.
        if (dataKind % 4 != 3) {
            std::vector<double> truth(c.start.begin() + k * c.numParams,
                                      c.start.begin() + (k + 1) * c.numParams);
            for (double& v : truth)
                v += (in.byte() - 128) / 64.0;
            // The shift of up to 2 can push the width to zero or below, and an arbitrary start can
            // make it NaN. The model is then left out and the data is noise alone.
            if (truth[1] > 0.0)
                addModel(c.data, c.sizes, c.fitDims, truth, points * size_t(k));
            for (size_t i = 0; i < points; ++i) {
                double& v = c.data[points * size_t(k) + i];
                v = std::round(v + (in.byte() % 16) - 8.0);
                if (c.method != "mse" && dataKind % 4 != 2)
                    v = std::fabs(v);
            }
        } else {
            for (size_t i = 0; i < points; ++i)
                c.data[points * size_t(k) + i] = in.number();
        }
    }
    // Options.
    c.structForm = in.byte() % 2;
    const uint8_t which = in.byte();
    const size_t shared = size_t(c.numParams);
    const size_t all = shared * size_t(c.numRegions);
    // Bits 1, 4 and 8 turn on the mask, the lower and the upper bound; bits 2, 16 and 32 give them
    // one column per region. So 37 = 32 + 4 + 1 means a shared mask and a shared lower bound, with
    // 32 idle because 8 is off.
    if (which & 1) {
        c.fixed.resize(which & 2 ? all : shared);
        const uint8_t bits = in.byte();
        // The bit depends only on the parameter's row, so all columns are alike. Rows from 8 on
        // reuse the bits: row 9 takes bit 1.
        for (size_t i = 0; i < c.fixed.size(); ++i)
            c.fixed[i] = (bits >> (i % shared % 8)) & 1; // same count free in every column
    }
    for (int bound = 0; bound < 2; ++bound) {
        if (!(which & (4 << bound)))
            continue;
        std::vector<double>& values = bound == 0 ? c.lower : c.upper;
        values.resize(which & (16 << bound) ? all : shared);
        for (size_t i = 0; i < values.size(); ++i) {
            // A shared bound is built around the first region's start, so the starts of other
            // regions can lie outside it.
            const double p = c.start[i % all];
            // The low six bits set the distance in sixteenths: 16 puts the lower bound at p - 1 or
            // the upper at p + 1, and 0 puts it on the start itself.
            const uint8_t b = in.byte();
            // Mostly around the start (inside or on it), at times none, at times crossed.
            values[i] = b >= 240 ? (bound == 0 ? -INFINITY : INFINITY)
                                 : p + (bound == 0 ? -1.0 : 1.0) * (b % 64) / 16.0 -
                                       (b >= 224 ? (bound == 0 ? -2.0 : 2.0) : 0.0);
        }
    }
    return c;
}

mxArray* optionValue(Session& session, const std::vector<double>& values, int rows, int numRegions,
                     bool logical) {
    // Shared values make one column, per-region values one for each region: with 5 rows, 5 values
    // give 5 x 1 and 15 give 5 x 3.
    const int columns = int(values.size()) / rows;
    const int dims[2] = {rows, columns > 1 ? numRegions : 1};
    mxArray* array = session.pool.keep(
        standinNewArray(logical ? mxLOGICAL_CLASS : mxDOUBLE_CLASS, mxREAL, 0, 2, dims));
    for (size_t i = 0; i < values.size(); ++i) {
        if (logical)
            static_cast<uint8_t*>(mxGetData(array))[i] = uint8_t(values[i]);
        else
            mxGetPr(array)[i] = values[i];
    }
    return array;
}

// The call's arguments for region `only` (-1: the call as built).
std::vector<const mxArray*> arguments(Session& session, const FitCall& c, int only) {
    // The lone region is cut from the same FitCall, so both calls see identical doubles, which the
    // bitwise comparison relies on.
    const int K = only < 0 ? c.numRegions : 1;
    const size_t points = size_t(c.sizes[0]) * size_t(c.sizes[1]) * size_t(c.sizes[2]);
    const size_t first = only < 0 ? 0 : size_t(only);
    // For a region of a batch only the fitted sizes are listed; the region count is added just
    // when several regions are passed.
    std::vector<int> dims(c.sizes, c.sizes + (c.numRegions > 1 ? c.fitDims : 3));
    if (K > 1)
        dims.push_back(K);
    const std::vector<double> data(c.data.begin() + long(points * first),
                                   c.data.begin() + long(points * (first + size_t(K))));
    const std::vector<double> start(c.start.begin() + long(size_t(c.numParams) * first),
                                    c.start.begin() + long(size_t(c.numParams) * (first + size_t(K))));
    std::vector<const mxArray*> args = {doubles(session, dims, data), text(session, c.method),
                                        doubles(session, {1, 1}, {double(c.fitDims)}),
                                        doubles(session, {c.numParams, K}, start)};
    std::vector<std::pair<std::string, mxArray*>> options = c.otherOptions;
    // Picks the region's column from per-region values. Shared values, known by their length of
    // numParams, pass unchanged.
    auto column = [&](const std::vector<double>& values) {
        if (only < 0 || values.size() == size_t(c.numParams))
            return values;
        return std::vector<double>(values.begin() + long(size_t(c.numParams) * first),
                                   values.begin() + long(size_t(c.numParams) * (first + 1)));
    };
    if (!c.fixed.empty())
        options.push_back({"Fixed", optionValue(session, column(c.fixed), c.numParams, K, true)});
    if (!c.lower.empty())
        options.push_back({"lower", optionValue(session, column(c.lower), c.numParams, K, false)});
    if (!c.upper.empty())
        options.push_back({"UPPER", optionValue(session, column(c.upper), c.numParams, K, false)});
    if (c.structForm) {
        // A struct holds each field name once: a repeated name keeps its first value.
        std::vector<std::pair<std::string, mxArray*>> unique;
        for (const auto& option : options)
            if (std::none_of(unique.begin(), unique.end(),
                             [&](const auto& u) { return u.first == option.first; }))
                unique.push_back(option);
        options = unique;
        std::vector<const char*> names;
        for (const auto& option : options)
            names.push_back(option.first.c_str());
        mxArray* s = session.pool.keep(
            mxCreateStructMatrix_700(1, 1, int(names.size()), names.data()));
        for (size_t i = 0; i < options.size(); ++i) {
            // A struct owns its field values and frees them with itself, while the originals
            // belong to the pool. Handing those over would free them twice, hence the copy.
            mxArray* copy = standinNewArray(mxGetClassID(options[i].second), mxREAL, 0,
                                            standinNumDimsOf(options[i].second),
                                            standinDimsOf(options[i].second));
            const size_t bytes = valueCount(copy) * standinBytesPerValue(mxGetClassID(copy));
            if (bytes > 0)
                std::memcpy(mxGetData(copy), mxGetData(options[i].second), bytes);
            mxSetFieldByNumber_700(s, 0, int(i), copy);
        }
        args.push_back(s);
    } else {
        for (const auto& option : options) {
            args.push_back(text(session, option.first));
            args.push_back(option.second);
        }
    }
    return args;
}

// MaxIterations, Threads, tolerances, Display: mostly sensible, at times any array.
void otherOptions(Session& session, InputBytes& in, FitCall& c) {
    static const char* const names[] = {"MaxIterations", "maxiter", "TolFun",  "StepTolerance",
                                        "Threads",       "Display", "Damping", "FunctionTolerance"};
    // Zero to two options. The same name can be drawn twice, which the name and value form passes
    // on as it is.
    const int count = in.byte() % 3;
    for (int i = 0; i < count; ++i) {
        const uint8_t b = in.byte();
        const std::string name = names[b % 8];
        mxArray* value = nullptr;
        if (b >= 224) {
            value = anyArray(session.pool, in);
        } else if (name == "Display") {
            static const char* const displays[] = {"off", "iter", "final", "ITER", "all"};
            value = text(session, displays[in.byte() % 5]);
        } else if (name == "Threads") {
            value = doubles(session, {1, 1}, {double(in.byte() % 4)});
        } else if (name == "MaxIterations" || name == "maxiter") {
            // At most 39 iterations, which keeps a single fit short.
            value = doubles(session, {1, 1}, {double(in.byte() % 40)});
        } else {
            value = doubles(session, {1, 1}, {in.number()});
        }
        c.otherOptions.push_back({name, value});
    }
}

const mxArray* field(const mxArray* info, const char* name) {
    const mxArray* value = mxGetField_700(info, 0, name);
    if (!value)
        fuzzFault("info has no field %s", name);
    return value;
}

void checkResults(const Session& session, const FitCall& c, const Outcome& outcome) {
    const int call = session.callNumber;
    const std::vector<double> p = valuesOf(outcome.outputs[0]);
    const size_t n = size_t(c.numParams);
    const size_t K = size_t(c.numRegions);
    if (p.size() != n * K)
        fuzzFault("call %d: P holds %zu values, expected %zu", call, p.size(), n * K);
    const mxArray* info = outcome.outputs.size() > 1 ? outcome.outputs[1] : nullptr;
    // Without info every region counts as fitted, and its parameters are all checked.
    std::vector<double> flags(K, 1.0);
    if (info) {
        flags = valuesOf(field(info, "exitflag"));
        if (flags.size() != K || valueCount(field(info, "stderr")) != n * K)
            fuzzFault("call %d: info's sizes do not match the regions", call);
        for (const char* name : {"iterations", "evaluations", "err", "deviance", "dof", "pvalue",
                                 "variance"})
            if (valueCount(field(info, name)) != K)
                fuzzFault("call %d: info.%s is not one value per region", call, name);
        const mxArray* messages = field(info, "message");
        // The messages must be a cell array exactly when there are several regions.
        if ((K > 1) != (mxGetClassID(messages) == mxCELL_CLASS))
            fuzzFault("call %d: info.message of the wrong class", call);
    }
    for (size_t k = 0; k < K; ++k) {
        const double flag = flags[k];
        // Written as a negated condition so that a NaN flag fails as well.
        if (!(flag >= -5.0 && flag <= 2.0 && flag == std::trunc(flag)))
            fuzzFault("call %d: exit flag %g", call, flag);
        if (K == 1 && flag <= -3.0)
            fuzzFault("call %d: the frame form reported fault %g instead of refusing", call, flag);
        // Flags -3 to -5 are data or start faults: the region was not fitted, so nothing is asked
        // of its parameters.
        if (flag <= -3.0)
            continue;
        for (size_t i = 0; i < n; ++i) {
            const double value = p[k * n + i];
            const double start = c.start[k * n + i];
            // Reads a mask or bound in either layout: by row if one column is shared, otherwise by
            // row and region.
            auto at = [&](const std::vector<double>& v) { return v[v.size() == n ? i : k * n + i]; };
            const bool fixed = !c.fixed.empty() && at(c.fixed) != 0.0;
            if (fixed && std::memcmp(&value, &start, sizeof value) != 0)
                fuzzFault("call %d: fixed P(%zu, %zu) moved", call, i + 1, k + 1);
            // The negated comparison also catches a NaN parameter. Bounds are checked for fixed
            // parameters too.
            if (!c.lower.empty() && !(value >= at(c.lower)))
                fuzzFault("call %d: P(%zu, %zu) = %g below its bound", call, i + 1, k + 1, value);
            if (!c.upper.empty() && !(value <= at(c.upper)))
                fuzzFault("call %d: P(%zu, %zu) = %g above its bound", call, i + 1, k + 1, value);
            if (i == 1 && !(value > 0.0))
                fuzzFault("call %d: width %g", call, value);
        }
    }
}

void spotfitCall(Session& session, InputBytes& in) {
    // Bytes are consumed in the order of these calls, so adding or moving a read changes what
    // every saved input means.
    FitCall c = buildCall(in);
    otherOptions(session, in, c);
    const int numOutputs = in.byte() % 4;
    std::vector<const mxArray*> args = arguments(session, c, -1);
    // Hostile variants: one argument replaced, arguments dropped, or data too large to hold.
    const uint8_t hostile = in.byte();
    bool wellFormed = true;
    // One call in four. Slots 0 to 3 always exist, so one of them is replaced. Slots 4 and 5 hit
    // an option if there is one; otherwise 4 cuts the list to 0 to 3 arguments and 5 passes a huge
    // shape.
    if (hostile >= 192) {
        wellFormed = false;
        const size_t slot = hostile % 6;
        if (slot < args.size())
            args[slot] = anyArray(session.pool, in);
        else if (slot == 4)
            args.resize(size_t(in.byte() % 4));
        else {
            // The first product is 2^32 and the second 2147488281, just past the largest 32-bit
            // int. The third is empty despite its large last size.
            static const int huge[][3] = {{65536, 32768, 2}, {46341, 46341, 1}, {3, 0, 65536}};
            const int* dims = huge[in.byte() % 3];
            args[0] = session.pool.keep(standinNewShapeOnly(mxDOUBLE_CLASS, 3, dims));
            // Offset and width alone, the shortest start vector a well-formed call uses.
            args[3] = doubles(session, {2, 1}, {1.0, 1.0});
        }
    }
    const Outcome outcome = run(session, spotfitMexFunction, numOutputs, args);
    // Comes before the refusal is handled, so refused calls must leave spotcost's state alone too.
    if (!sameBits(spotcostAnswer(session), session.spotcostAnswer))
        fuzzFault("call %d: spotfit changed what spotcost answers", session.callNumber);
    if (outcome.failed) {
        if (outcome.error.empty() || !outcome.printed.empty())
            fuzzFault("call %d: a refusal without a message, or with a printed line",
                      session.callNumber);
        return;
    }
    // The FitCall no longer describes what was passed, so an accepted hostile call cannot be
    // measured against it.
    if (!wellFormed)
        return;
    checkResults(session, c, outcome);
    // One region of a batch, alone in the frame form: the same doubles.
    if (c.numRegions < 2 || numOutputs < 2)
        return;
    const int k = in.byte() % c.numRegions;
    const Outcome alone = run(session, spotfitMexFunction, 2, arguments(session, c, k));
    const double flag = valuesOf(field(outcome.outputs[1], "exitflag"))[size_t(k)];
    // The two forms must agree on faults: what the batch flags, the frame form has to refuse, and
    // what the batch fitted it must accept.
    if (flag <= -3.0) {
        if (!alone.failed)
            fuzzFault("call %d: region %d was not fitted in the batch but alone", session.callNumber,
                      k + 1);
        return;
    }
    if (alone.failed)
        fuzzFault("call %d: region %d alone refused: %s", session.callNumber, k + 1,
                  alone.error.c_str());
    const size_t n = size_t(c.numParams);
    const std::vector<double> batchP = valuesOf(outcome.outputs[0]);
    const std::vector<double> p(batchP.begin() + long(n * size_t(k)),
                                batchP.begin() + long(n * size_t(k + 1)));
    if (!sameBits(p, valuesOf(alone.outputs[0])))
        fuzzFault("call %d: region %d differs from its frame fit", session.callNumber, k + 1);
    // The batch's ERR comes from the fast path's model: within 1e-12 of the frame's exact one.
    for (const char* name : {"err", "iterations", "exitflag", "deviance"}) {
        const double a = valuesOf(field(outcome.outputs[1], name))[size_t(k)];
        const double b = valuesOf(field(alone.outputs[1], name))[0];
        const bool approximate = std::strcmp(name, "err") == 0 || std::strcmp(name, "deviance") == 0;
        // The plain equality covers equal infinities, whose difference would be NaN. The tolerance
        // is relative, so a zero from the frame fit demands a zero from the batch. Iterations and
        // exit flag must match bit for bit.
        const bool close = approximate
                               ? (std::isnan(a) && std::isnan(b)) || a == b ||
                                     std::fabs(a - b) <= 1e-12 * std::fabs(b)
                               : std::memcmp(&a, &b, sizeof a) == 0;
        if (!close)
            fuzzFault("call %d: region %d's info.%s differs from its frame fit", session.callNumber,
                      k + 1, name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    spotcostFuzzReset();
    Session session;
    InputBytes in{data, size};
    // Ends when the bytes run out or after maxSteps, so a long input cannot make one run
    // unbounded.
    for (int step = 0; step < maxSteps && !in.done(); ++step) {
        if (in.byte() % 4 == 0)
            submitToSpotcost(session, in);
        else
            spotfitCall(session, in);
        session.pool.clear();
    }
    session.pool.clear();
    if (session.probe)
        standinDestroyArray(session.probe);
    // Meaningful only once the pool and the probe are gone: whatever is still alive was made
    // during a call and never handed back or freed.
    if (standinLiveArrays() != 0)
        fuzzFault("%d arrays outlived the calls that made them", standinLiveArrays());
    return 0;
}
