// Entry of spotfit: reads and checks every argument, then hands the fit to the engine and
// its results back to the host as P and info. Every refusal comes before any work; the
// host's error routine never returns, so nothing here owns memory across it: scratch is
// call-scoped (mxCalloc) and the outputs are host arrays.
#include "engine.h"

#include "../host/args.h"
#include "../spotcost/fit_state.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// maxThreads caps both the Threads option and the default taken from the number of cores.
enum { maxOutputs = 2, maxThreads = 256 };
// displayIter prints a line per iteration only when there is one region; displayFinal prints one
// summary after the fit, for a single region or a batch.
enum Display { displayOff, displayIter, displayFinal };

// Indexed by the method code: readMethod runs over MSE to FIDIV and measureName looks names up
// here, so the order must follow those codes.
const char* const methodNames[] = {"mse", "idiv", "fidiv"};

// The message, formatted into a call-scoped block, as the call's error.
[[noreturn]] void refuse(const char* format, ...) {
    // The text is formatted twice: vsnprintf into a one-byte probe returns the length the whole
    // text needs, then the second pass writes it into a block of that size. The argument list is
    // used up by the first pass, so it must be started again for the second.
    va_list args;
    va_start(args, format);
    char probe[1];
    const int length = std::vsnprintf(probe, sizeof probe, format, args);
    va_end(args);
    // A negative length (a formatting error) counts as 0, so the block still has room for the
    // terminating NUL.
    char* message = static_cast<char*>(mxCalloc(size_t(length > 0 ? length : 0) + 1, 1));
    va_start(args, format);
    std::vsnprintf(message, size_t(length > 0 ? length : 0) + 1, format, args);
    va_end(args);
    // The host ends the call here and releases the mxCalloc blocks itself, so message needs no
    // free and callers need no return after refuse.
    mexErrMsgTxt(message);
}

// Everything the call asks for, read from the arguments.
struct Request {
    // DATA
    int numDataDims;
    // Points at the host's own list of numDataDims sizes, each at least 1 once readData has
    // passed.
    const int* dataSizes;
    // The product of all DATA's sizes, including dimensions past the fitted grid; the background
    // is checked over this many values.
    int64_t numValues;
    // Unused dimensions hold 1, so the product of the three is the number of points in a region.
    int32_t gridSizes[3];
    // Points per region; region k's values start at k * regionStride in the data.
    int64_t regionStride;
    // METHOD, D
    int32_t method;
    int32_t fitDims;
    // P0
    int32_t numParams;
    // 1 means the frame form, more than 1 the batch form; most of the choices below turn on this
    // number.
    int32_t numRegions;
    // P0 came as a row, so P and info.stderr are handed back as rows too.
    bool asRow;
    const double* start; // numParams x K: the host's own values when doubles, else call-scoped
    // options
    int32_t maxIterations;
    double functionTolerance;
    double stepTolerance;
    int32_t threads;
    // One byte per parameter, nonzero where it is held; numParams entries, or numParams x K column
    // by column when fixedPerRegion is set.
    uint8_t* fixed; // null: none
    bool fixedPerRegion;
    double* lower; // null: -Inf everywhere
    bool lowerPerRegion;
    double* upper; // null: +Inf everywhere
    bool upperPerRegion;
    int display;
    int covariance; // a CovarianceMode
    // The same in every region, which checkOptions enforces; info.cov is sized from it.
    int32_t numFree;
    double* background; // laid out like DATA, call-scoped; null: none
};

// The host drops trailing sizes of 1, so a dimension past the last counts as 1. For DATA of 9 x 9,
// sizeOf(request, 2) is 1.
int64_t sizeOf(const Request& request, int dim) {
    return dim < request.numDataDims ? request.dataSizes[dim] : 1;
}

// Only a 1-by-N char array passes. A char matrix does not, nor does '', which is 0-by-0.
bool isCharRow(const mxArray* array) {
    return isCharArray(array) && mxGetNumberOfDimensions_700(array) == 2 && mxGetM(array) == 1;
}

// A char array's text in a call-scoped block; length is its number of characters. A text
// the host cannot hand over whole (a multi-byte encoding) comes back as null.
const char* readText(const mxArray* array, size_t& length) {
    length = numberOfValues(array);
    // The host takes the buffer's size as an int, and length + 1 must fit in one.
    if (length >= size_t(INT_MAX))
        return nullptr;
    char* text = static_cast<char*>(mxCalloc(length + 1, 1));
    // A nonzero return means the text did not fit in length + 1 bytes, as when some characters
    // take more than one byte.
    if (mxGetString_700(array, text, int(length) + 1) != 0)
        return nullptr;
    return text;
}

// Whether all `length` characters of text spell name, ignoring case: a NUL inside
// the text is a character like any other, so it matches no name.
bool sameNameIgnoringCase(const char* text, size_t length, const char* name) {
    // A null text matches no name, so callers can pass on readText's result without testing it
    // first.
    if (!text || length != std::strlen(name))
        return false;
    // The casts to unsigned char matter: tolower is undefined for a negative char, which bytes
    // above 127 are where char is signed.
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// ---- DATA, METHOD, P0, D --------------------------------------------------------------

void readData(Request& request, const mxArray* dataInput) {
    if (!isRealNumeric(dataInput))
        refuse("DATA must be a real numeric array (not complex, sparse or text).");
    request.numDataDims = mxGetNumberOfDimensions_700(dataInput);
    if (request.numDataDims > maxDims)
        refuse("DATA may have at most 100 dimensions.");
    request.dataSizes = mxGetDimensions_700(dataInput);
    // This must come before the product below, whose overflow test divides by each size.
    for (int i = 0; i < request.numDataDims; ++i)
        if (request.dataSizes[i] == 0)
            refuse("DATA holds no values: there is nothing to fit.");
    int64_t count = 1;
    for (int i = 0; i < request.numDataDims; ++i) {
        // Dividing the limit keeps the test itself from overflowing. With count at 2^40 and a next
        // size of 2^23, 2^62 / 2^23 = 2^39 is below count, so DATA is refused before the product
        // could reach 2^63.
        if (count > (int64_t(1) << 62) / request.dataSizes[i])
            refuse("DATA holds more values than this process can hold.");
        count *= request.dataSizes[i];
    }
    request.numValues = count;
}

// Sets request.method to the code whose name matches in length and in every byte. Unlike option
// names and their text values, the case counts: 'MSE' is refused.
void readMethod(Request& request, const mxArray* methodInput) {
    if (!isCharArray(methodInput))
        refuse("The method must be given as text: 'mse', 'idiv' or 'fidiv'");
    size_t length = 0;
    // A char matrix or an unreadable text leaves text null, so the loop matches nothing and
    // control reaches the refusal at the end.
    const char* text = isCharRow(methodInput) ? readText(methodInput, length) : nullptr;
    for (int32_t m = MSE; m <= FIDIV; ++m)
        if (text && length == std::strlen(methodNames[m]) &&
            std::memcmp(text, methodNames[m], length) == 0) {
            request.method = m;
            return;
        }
    refuse("Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv' (one row of text, "
           "matched exactly)");
}

// Takes a vector in either direction as one region and any other matrix as one region per column.
// A 1 x 8 or 8 x 1 P0 is one region of 8 parameters; 5 x 200 is 200 regions of 5.
void readStart(Request& request, const mxArray* startInput) {
    if (!isRealNumeric(startInput) || numberOfValues(startInput) == 0 ||
        mxGetNumberOfDimensions_700(startInput) != 2)
        refuse("P0 must be a non-empty real numeric vector, or a matrix of one column per "
               "region");
    const size_t rows = mxGetM(startInput);
    const size_t columns = mxGetN(startInput);
    request.asRow = rows == 1 && columns > 1;
    const size_t numParams = request.asRow || columns == 1 ? rows * columns : rows;
    const size_t numRegions = request.asRow ? 1 : columns;
    // Both counts are narrowed to int32_t further down, so the limit has to be checked while they
    // are still size_t.
    if (numParams > size_t(INT32_MAX) || numRegions > size_t(INT32_MAX))
        refuse("P0 holds more values than spotfit can take.");
    const size_t count = numParams * numRegions;
    // A batch's P0 is as large as P: doubles are read where the host holds them.
    const double* start = mxGetPr(startInput);
    // Other numeric classes are converted into a call-scoped copy, so the rest of the code sees
    // doubles whatever the host passed.
    if (mxGetClassID(startInput) != mxDOUBLE_CLASS) {
        double* copy = static_cast<double*>(mxCalloc(count, sizeof(double)));
        if (!copy)
            refuse("Out of memory: no room for P0.");
        copyAsDoubles(startInput, copy, count);
        start = copy;
    }
    // checkOptions relies on this: a NaN start would pass both of its comparisons with the bounds,
    // since any ordered comparison with NaN is false.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(start[i]))
            refuse("P0 must hold finite values only");
    // Only a 1-by-1 P0 gets here with fewer than 2 parameters, because a longer row counts as one
    // region; hence the fixed "1 value" in the message.
    if (numParams < 2)
        refuse("P0 holds 1 value; it must hold the offset and the width at least");
    request.numParams = int32_t(numParams);
    request.numRegions = int32_t(numRegions);
    request.start = start;
}

// Needs P0 already read: it checks the parameter count against D and the width in each of P0's
// columns.
void readFitDims(Request& request, const mxArray* fitDimsInput) {
    if (!isRealNumeric(fitDimsInput) || numberOfValues(fitDimsInput) == 0)
        refuse("The number of dimensions to fit must be a real number.");
    // The value is read before the element count is tested, which the non-empty check above
    // allows. The range test is written as a negation so that NaN is refused with the rest.
    const double value = firstValueAsDouble(fitDimsInput);
    if (numberOfValues(fitDimsInput) != 1 || !(value >= 0.0 && value <= double(maxFitDims)) ||
        value != std::trunc(value))
        refuse("The number of dimensions to fit must be 0, 1, 2 or 3.");
    request.fitDims = int32_t(value);
    const int32_t d = request.fitDims;
    const int32_t K = request.numRegions;
    // With D = 0 a slice along dimension D + 1 would be a single value, so several columns need at
    // least one fitted dimension.
    if (K > 1 && d == 0)
        refuse("The batch form (P0 of %d columns) needs D = 1, 2 or 3: region k is DATA's "
               "slice k along dimension D + 1.",
               K);
    // After the offset and width, each spot takes D + 1 values. With D = 2, 8 parameters give 6 %
    // 3 = 0, two spots; 7 give 5 % 3 = 2 and are refused. Exactly 2 parameters pass: a model
    // without spots.
    if ((request.numParams - 2) % (d + 1) != 0)
        refuse("P0 %s %d values; %s 2 + n*(D+1) = 2 + n*%d (offset, width, then an amplitude "
               "and %d centre coordinates per spot)",
               K > 1 ? "has columns of" : "holds", request.numParams,
               K > 1 ? "each must hold" : "it must hold", d + 1, d);
    // The width is the second value of each column, at k * numParams + 1. The model divides
    // squared distances by it, so zero cannot be let through.
    for (int32_t k = 0; k < K; ++k)
        if (!(request.start[int64_t(k) * request.numParams + 1] > 0.0)) {
            if (K > 1)
                refuse("P0(2, %d), the width, must be positive", k + 1);
            refuse("P0(2), the width, must be positive");
        }
}

// The grid each region is fitted on. Frame form: the first three data dimensions.
// Batch form: the first D, region k being the slice k along dimension D + 1.
void readRegions(Request& request) {
    // Needs DATA, P0 and D. A DATA of 9 x 9 x 500 with D = 2 and 500 columns in P0 gives a grid of
    // 9 x 9 x 1, a stride of 81 and region k at offset 81 k.
    const int32_t K = request.numRegions;
    // The frame form takes three dimensions whatever D is: with D = 2 a third data dimension is
    // still part of the one region.
    const int d = K > 1 ? request.fitDims : 3;
    // The product cannot overflow: readData has bounded the product of all sizes by 2^62 and no
    // size is below 1.
    int64_t points = 1;
    for (int i = 0; i < 3; ++i) {
        request.gridSizes[i] = i < d ? int32_t(sizeOf(request, i)) : 1;
        points *= request.gridSizes[i];
    }
    if (points > INT32_MAX)
        refuse("DATA's %s hold more than 2147483647 points: too many for one %s.",
               K > 1 ? "regions" : "first three dimensions", K > 1 ? "region" : "fit");
    request.regionStride = points;
    // The checks below concern slices, which the frame form does not have; dimensions of DATA past
    // the third are left out of its grid.
    if (K == 1)
        return;
    // Dimension D + 1, index d, counts the regions, so the product starts one past it. For 9 x 9 x
    // 500 x 2 with D = 2, later is 2 and the call is refused.
    int64_t later = 1;
    for (int i = d + 1; i < request.numDataDims; ++i)
        later *= request.dataSizes[i];
    if (later != 1)
        refuse("DATA has sizes other than 1 past dimension %d (D + 1): the batch form takes "
               "the regions as its slices along dimension D + 1 alone.",
               d + 1);
    // Equality is needed both ways: fewer slices than columns would read past the data, more would
    // leave slices without a start.
    if (sizeOf(request, d) != K)
        refuse("DATA's size along dimension %d (D + 1) is %lld, but P0 has %d columns: the "
               "batch form takes one region per slice along dimension D + 1.",
               d + 1, static_cast<long long>(sizeOf(request, d)), K);
}

// ---- options --------------------------------------------------------------------------

// When info.cov is formed: up to a size (the default), always, or never. It grows with the
// square of the free parameters, where everything else grows linearly.
enum CovarianceMode { covarianceAuto, covarianceFull, covarianceNone };
// At 2000 free parameters the covariance is 4,000,000 doubles, 32 MB for one region.
const int32_t autoCovarianceLimit = 2000;

// The values index optionNames and optionAliases, so a new option needs its entry at the same
// place in both arrays, before numOptions.
enum Option {
    optMaxIterations,
    optFunctionTolerance,
    optStepTolerance,
    optFixed,
    optDisplay,
    optThreads,
    optLower,
    optUpper,
    optCovariance,
    optBackground,
    numOptions
};
const char* const optionNames[numOptions] = {
    "MaxIterations", "FunctionTolerance", "StepTolerance", "Fixed", "Display", "Threads", "Lower",
    "Upper",         "Covariance",        "Background"};
// Alternative spellings for the option at the same index; the three given are optimset's names.
const char* const optionAliases[numOptions] = {"MaxIter", "TolFun", "TolX", "", "",
                                               "",        "",       "",     "", ""};

// Returns an index into optionNames or does not return at all, so callers use the result without a
// check.
int findOption(const char* name, size_t length) {
    for (int i = 0; i < numOptions; ++i)
        if (sameNameIgnoringCase(name, length, optionNames[i]) ||
            (optionAliases[i][0] && sameNameIgnoringCase(name, length, optionAliases[i])))
            return i;
    // A null name is one the host could not hand over, so there is no text to quote and the
    // message leaves it out.
    if (!name)
        refuse("unknown option; the options are MaxIterations, FunctionTolerance, "
               "StepTolerance, Fixed, Display, Threads, Lower, Upper, Covariance and "
               "Background");
    refuse("unknown option \"%s\"; the options are MaxIterations, FunctionTolerance, "
           "StepTolerance, Fixed, Display, Threads, Lower, Upper, Covariance and Background",
           printableText(name, length));
}

// A real scalar of a numeric class (not logical), as a double; false otherwise.
bool readNumber(const mxArray* value, double& number) {
    // On false, number is left as it was. NaN and Inf count as numbers here; each caller applies
    // its own range, written as !(number >= ...) so that NaN fails it.
    if (!isRealNumeric(value) || mxGetClassID(value) == mxLOGICAL_CLASS ||
        numberOfValues(value) != 1)
        return false;
    number = firstValueAsDouble(value);
    return true;
}

// Expects a number that is not negative. Converting a double beyond int32_t's range is undefined,
// so larger ones, Inf included, become INT32_MAX: 1e10 gives 2147483647.
int32_t clampedCount(double number) {
    return number >= double(INT32_MAX) ? INT32_MAX : int32_t(number);
}

// How a mask or bound is laid out: shared (numParams values), per region (numParams x K),
// or neither.
enum Layout { layoutShared, layoutPerRegion, layoutWrong };

// With 5 parameters and 200 regions, 5 values in any shape are shared by all regions and 5 x 200
// is per region; 200 x 5 or 1000 x 1 fits neither.
Layout layoutOf(const Request& request, const mxArray* value) {
    const size_t count = numberOfValues(value);
    if (count == size_t(request.numParams))
        return layoutShared;
    // The exact shape is required, since a transposed matrix has the same number of elements but
    // would mix up parameters and regions.
    if (request.numRegions > 1 && mxGetNumberOfDimensions_700(value) == 2 &&
        mxGetM(value) == size_t(request.numParams) && mxGetN(value) == size_t(request.numRegions))
        return layoutPerRegion;
    return layoutWrong;
}

// The per-region shape is offered in the message only where there is more than one region.
[[noreturn]] void refuseLayout(const Request& request, const char* name, const mxArray* value) {
    if (request.numRegions > 1)
        refuse("option %s has %llu elements; it must have one per parameter (%d, as P0), or "
               "%d-by-%d (one column per region)",
               name, static_cast<unsigned long long>(numberOfValues(value)), request.numParams,
               request.numParams, request.numRegions);
    refuse("option %s has %llu elements; it must have one per parameter (%d, as P0)", name,
           static_cast<unsigned long long>(numberOfValues(value)), request.numParams);
}

// Turns the mask into bytes of 0 and 1. A numeric mask may hold only 0 and 1; NaN differs from
// both and is refused too.
void readFixed(Request& request, const mxArray* value) {
    const bool logical = mxGetClassID(value) == mxLOGICAL_CLASS;
    if (!isRealNumeric(value))
        refuse("option Fixed must be a logical mask");
    const size_t count = numberOfValues(value);
    double* values = static_cast<double*>(mxCalloc(count, sizeof(double)));
    copyAsDoubles(value, values, count);
    uint8_t* mask = static_cast<uint8_t*>(mxCalloc(count, 1));
    for (size_t i = 0; i < count; ++i) {
        if (!logical && values[i] != 0.0 && values[i] != 1.0)
            refuse("option Fixed must be a logical mask");
        mask[i] = values[i] != 0.0;
    }
    // The layout is judged last, so a mask with both a bad value and a wrong size is reported for
    // its value.
    const Layout layout = layoutOf(request, value);
    if (layout == layoutWrong)
        refuseLayout(request, "Fixed", value);
    // Stored only once every check has passed, together with the flag that says how to index it.
    request.fixed = mask;
    request.fixedPerRegion = layout == layoutPerRegion;
}

// Reads Lower or Upper into call-scoped doubles and reports through perRegion how they are laid
// out. The first letter of name picks the infinity its messages suggest, so it must be one of
// those two names.
double* readBound(Request& request, const mxArray* value, const char* name, bool& perRegion) {
    if (!isRealNumeric(value) || mxGetClassID(value) == mxLOGICAL_CLASS)
        refuse("option %s must be real numbers (%s for no bound)", name,
               name[0] == 'L' ? "-Inf" : "Inf");
    const size_t count = numberOfValues(value);
    double* bound = static_cast<double*>(mxCalloc(count, sizeof(double)));
    copyAsDoubles(value, bound, count);
    // Infinities are accepted as no bound. NaN has to be refused here, because in checkOptions it
    // would compare false with everything and act as no bound without a word.
    for (size_t i = 0; i < count; ++i)
        if (std::isnan(bound[i]))
            refuse("option %s must not hold NaN (%s for no bound)", name,
                   name[0] == 'L' ? "-Inf" : "Inf");
    const Layout layout = layoutOf(request, value);
    if (layout == layoutWrong)
        refuseLayout(request, name, value);
    perRegion = layout == layoutPerRegion;
    return bound;
}

// A known background: real, finite, >= 0, of DATA's size (trailing sizes of 1 aside).
void readBackground(Request& request, const mxArray* value) {
    bool sameSize = isRealNumeric(value) && mxGetClassID(value) != mxLOGICAL_CLASS;
    if (sameSize) {
        const int numDims = mxGetNumberOfDimensions_700(value);
        const int* sizes = mxGetDimensions_700(value);
        // Runs to the longer of the two size lists and counts missing sizes as 1. Against DATA of
        // 9 x 9 x 500, a 9 x 9 background fails at the third size, 1 against 500: one background
        // is not spread over the regions.
        const int most = numDims > request.numDataDims ? numDims : request.numDataDims;
        for (int i = 0; i < most && sameSize; ++i)
            sameSize = (i < numDims ? sizes[i] : 1) == sizeOf(request, i);
    }
    if (!sameSize)
        refuse("option Background must be a real numeric array of DATA's size");
    // Covers all of DATA, so a bad value is refused even where it lies outside the fitted grid.
    const size_t count = size_t(request.numValues);
    if (uint64_t(count) > SIZE_MAX / sizeof(double))
        refuse("Out of memory: no room for the background as doubles.");
    double* background = static_cast<double*>(mxCalloc(count, sizeof(double)));
    if (!background)
        refuse("Out of memory: no room for the background as doubles.");
    copyAsDoubles(value, background, count);
    // The negated form also catches NaN, for which both comparisons are false.
    for (size_t i = 0; i < count; ++i)
        if (!(background[i] >= 0.0 && background[i] < INFINITY))
            refuse("option Background must hold finite values >= 0 (a known background of "
                   "photons per point)");
    request.background = background;
}

// Checks one option's value and stores it. Masks, bounds and the background are measured against
// DATA and P0, so those must have been read before.
void readOption(Request& request, int option, const mxArray* value) {
    // optimset's empty value keeps the default; empty text is a value.
    if (!isCharArray(value) && mxGetNumberOfElements(value) == 0)
        return;
    double number = 0.0;
    switch (option) {
    case optMaxIterations:
        // Inf passes the whole-number test, since trunc leaves it unchanged, and is then clamped
        // to the largest count. 0 is accepted.
        if (!readNumber(value, number) || !(number >= 0.0) || number != std::trunc(number))
            refuse("option MaxIterations must be a non-negative whole number");
        request.maxIterations = clampedCount(number);
        break;
    // Both tolerances share one rule, and the conditional below picks the field that is assigned.
    // 0 is allowed, and so is Inf.
    case optFunctionTolerance:
    case optStepTolerance:
        if (!readNumber(value, number) || !(number >= 0.0))
            refuse("option %s must be a non-negative real number", optionNames[option]);
        (option == optFunctionTolerance ? request.functionTolerance : request.stepTolerance) =
            number;
        break;
    case optThreads:
        if (!readNumber(value, number) || !(number >= 1.0) || number != std::trunc(number))
            refuse("option Threads must be a positive whole number");
        // The cap is applied before the conversion, so Inf or 1e12 becomes 256 instead of an
        // undefined cast.
        request.threads = number >= maxThreads ? int32_t(maxThreads) : int32_t(number);
        break;
    case optDisplay: {
        size_t length = 0;
        // A value that is not a row of text leaves text null, which matches none of the names and
        // ends in the refusal.
        const char* text = isCharRow(value) ? readText(value, length) : nullptr;
        if (sameNameIgnoringCase(text, length, "off"))
            request.display = displayOff;
        else if (sameNameIgnoringCase(text, length, "iter"))
            request.display = displayIter;
        else if (sameNameIgnoringCase(text, length, "final"))
            request.display = displayFinal;
        else
            refuse("option Display must be 'off', 'iter' or 'final'");
        break;
    }
    case optCovariance: {
        size_t length = 0;
        // Handled as for Display: null text falls through to the refusal, and case is ignored.
        const char* text = isCharRow(value) ? readText(value, length) : nullptr;
        if (sameNameIgnoringCase(text, length, "auto"))
            request.covariance = covarianceAuto;
        else if (sameNameIgnoringCase(text, length, "full"))
            request.covariance = covarianceFull;
        else if (sameNameIgnoringCase(text, length, "none"))
            request.covariance = covarianceNone;
        else
            refuse("option Covariance must be 'auto', 'full' or 'none'");
        break;
    }
    case optFixed:
        readFixed(request, value);
        break;
    case optLower:
        request.lower = readBound(request, value, "Lower", request.lowerPerRegion);
        break;
    case optUpper:
        request.upper = readBound(request, value, "Upper", request.upperPerRegion);
        break;
    case optBackground:
        readBackground(request, value);
        break;
    default:
        break;
    }
}

// Options: one 1-by-1 struct (optimset style) or name/value pairs; names ignore case.
void readOptions(Request& request, int numArgs, const mxArray* const* args) {
    // Every default is set before any argument is looked at, so an option left out or given as an
    // empty array keeps its default.
    request.maxIterations = 100;
    request.functionTolerance = 1e-9;
    request.stepTolerance = 1e-8;
    // The default goes through the same cap as a given Threads value.
    request.threads = availableCores();
    if (request.threads > maxThreads)
        request.threads = maxThreads;
    request.fixed = nullptr;
    request.fixedPerRegion = false;
    request.lower = nullptr;
    request.lowerPerRegion = false;
    request.upper = nullptr;
    request.upperPerRegion = false;
    request.display = displayOff;
    request.covariance = covarianceAuto;
    request.background = nullptr;
    if (numArgs == 0)
        return;
    if (numArgs == 1 && mxGetClassID(args[0]) == mxSTRUCT_CLASS) {
        const mxArray* options = args[0];
        // A struct array would hold several values per field, with no rule for choosing among
        // them.
        if (mxGetNumberOfElements(options) != 1)
            refuse("the options struct must be 1-by-1");
        const int numFields = mxGetNumberOfFields(options);
        for (int f = 0; f < numFields; ++f) {
            const char* name = mxGetFieldNameByNumber(options, f);
            // The name is looked up before the value, so an unknown field is refused even when it
            // is empty or unset.
            const int option = findOption(name, name ? std::strlen(name) : 0);
            const mxArray* value = mxGetFieldByNumber_700(options, 0, f);
            // The host returns null for a field that was never assigned; it is treated as not
            // given.
            if (value)
                readOption(request, option, value);
        }
        return;
    }
    // A lone argument that is not a struct ends here too, since 1 is odd.
    if (numArgs % 2 != 0)
        refuse("options must be a struct or name/value pairs");
    // Pairs are taken from left to right, so a repeated name takes the last value given, except
    // that an empty array leaves the earlier one in place.
    for (int i = 0; i < numArgs; i += 2) {
        if (!isCharRow(args[i]))
            refuse("option names must be text");
        size_t length = 0;
        const char* name = readText(args[i], length);
        readOption(request, findOption(name, length), args[i + 1]);
    }
}

// Free parameters per region, the same in every region; the start inside the bounds.
void checkOptions(Request& request) {
    // Runs after readOptions, when the masks and bounds are known to fit P0's layout.
    const int32_t n = request.numParams;
    const int32_t K = request.numRegions;
    int32_t firstFree = -1;
    // A shared mask, or none, gives every region the same count, so one pass is enough. Per
    // region, with 5 parameters, a first column holding one fixed leaves 4 free, and a later
    // column holding two leaves 3 and is refused.
    for (int32_t k = 0; k < (request.fixedPerRegion ? K : 1); ++k) {
        int32_t free = 0;
        // Without a mask, every parameter counts as free.
        for (int32_t i = 0; i < n; ++i)
            free += !(request.fixed && request.fixed[int64_t(k) * n + i]);
        // firstFree is -1 until the first column is counted; a count is never negative, so 0 free
        // is still told apart from not yet counted.
        if (firstFree < 0)
            firstFree = free;
        else if (free != firstFree)
            refuse("option Fixed leaves %d parameters free in column 1 but %d in column %d: "
                   "every region must leave as many free (info.cov is numFree-by-numFree-by-K); "
                   "fit such regions in separate calls",
                   firstFree, free, k + 1);
    }
    request.numFree = firstFree;
    for (int32_t k = 0; k < K; ++k)
        for (int32_t i = 0; i < n; ++i) {
            // A shared bound is indexed by i alone, a per-region one by k * n + i; without a bound
            // the limit is infinite and cannot refuse a finite start.
            const double low =
                request.lower ? request.lower[(request.lowerPerRegion ? int64_t(k) * n : 0) + i]
                              : -INFINITY;
            const double high =
                request.upper ? request.upper[(request.upperPerRegion ? int64_t(k) * n : 0) + i]
                              : INFINITY;
            const double p = request.start[int64_t(k) * n + i];
            // Tested before the start, as no start could satisfy crossed bounds and the message
            // should name the bounds. Equal bounds pass, provided P0 holds that same value.
            if (low > high) {
                if (K > 1)
                    refuse("option Lower exceeds Upper for parameter %d of region %d", i + 1,
                           k + 1);
                refuse("option Lower exceeds Upper for parameter %d", i + 1);
            }
            // A start exactly on a bound is inside.
            if (p < low || p > high) {
                if (K > 1)
                    refuse("P0(%d, %d) = %g lies outside its bounds [%g, %g]; start inside "
                           "Lower and Upper",
                           i + 1, k + 1, p, low, high);
                refuse("P0(%d) = %g lies outside its bounds [%g, %g]; start inside Lower and "
                       "Upper",
                       i + 1, p, low, high);
            }
        }
}

// Whether info.cov is formed: only with info, and as the Covariance option says.
bool formsCovariance(const Request& request, bool withInfo) {
    // In 'auto' mode, 2000 free parameters still get a covariance and 2001 do not; 'full' lifts
    // that limit and leaves the size to checkSizes.
    if (!withInfo || request.covariance == covarianceNone)
        return false;
    return request.covariance == covarianceFull || request.numFree <= autoCovarianceLimit;
}

// The covariance is numFree^2 values per region, as one host array: refused when that
// is more than one array may hold or than the process can find memory for.
void checkSizes(const Request& request, bool formCov) {
    if (!formCov)
        return;
    // Widened to 64 bits before multiplying: 46341 free parameters already give 2147488281 values,
    // more than an int32_t holds.
    const int64_t perRegion = int64_t(request.numFree) * request.numFree;
    const int64_t count = perRegion * request.numRegions;
    // The limit applies to one region and to the whole batch. With 2000 free parameters, 536
    // regions give 2,144,000,000 values and pass; 537 give 2,148,000,000 and are refused.
    if (perRegion > INT32_MAX || count > INT32_MAX ||
        uint64_t(count) > SIZE_MAX / sizeof(double) / 2)
        refuse("P0 leaves %d parameters free: their covariance (%d-by-%d%s) is too large for one "
               "array. Fit fewer spots per call: regions around the spots (the batch form), or "
               "the frame in parts; or ask for none ('Covariance', 'none').",
               request.numFree, request.numFree, request.numFree,
               request.numRegions > 1 ? " per region" : "");
    // A trial allocation of the covariance's size, so that a shortage is reported here with the
    // parameter count instead of at the host's array creation. At least one element is asked for,
    // because malloc(0) may return null without any shortage. It must be freed at once, before a
    // later refusal could leave it behind.
    void* probe = std::malloc(size_t(count > 0 ? count : 1) * sizeof(double));
    if (!probe)
        refuse("Out of memory: no room for the covariance of %d free parameters.",
               request.numFree);
    std::free(probe);
}

// The data as doubles: the host's own values when they are doubles, else a call-scoped copy.
const double* dataAsDoubles(const Request& request, const mxArray* dataInput) {
    if (mxGetClassID(dataInput) == mxDOUBLE_CLASS)
        return mxGetPr(dataInput);
    // Only the fitted grid is converted: in the frame form this can be fewer values than DATA
    // holds, when it has more than three dimensions.
    const int64_t count = request.regionStride * request.numRegions;
    if (uint64_t(count) > SIZE_MAX / sizeof(double))
        refuse("Out of memory: no room for the data as doubles.");
    double* data = static_cast<double*>(mxCalloc(size_t(count), sizeof(double)));
    if (!data)
        refuse("Out of memory: no room for the data as doubles.");
    copyAsDoubles(dataInput, data, size_t(count));
    return data;
}

// The fit's sums hold squares and products of the data's values and of amplitudes of their
// size: past this magnitude they overflow, below its inverse they lose their digits.
const double largestDataScale = 1e100;

// Data whose finite values are all far from 1 in magnitude are refused: no fit of them
// means anything in doubles (all zeros are fine: there is a fit, and it is 0). Each
// region is judged alone, so a batch is refused exactly when one of its regions would be.
void checkDataScale(const Request& request, const double* data) {
    // Values that are not finite are skipped, so a region made of nothing else keeps largest at 0
    // and passes both tests.
    for (int32_t k = 0; k < request.numRegions; ++k) {
        const double* region = data + int64_t(k) * request.regionStride;
        double largest = 0.0;
        for (int64_t i = 0; i < request.regionStride; ++i)
            if (std::isfinite(region[i]))
                largest = std::max(largest, std::fabs(region[i]));
        // One value above the limit is enough to refuse a region, whereas the test below needs
        // every finite value to be tiny. A region of mostly 0 with a single 5 passes both.
        if (largest > largestDataScale)
            refuse("DATA holds values up to %g: beyond 1e100 in magnitude the fit's sums "
                   "overflow; scale the data (to photons, say) before fitting.",
                   largest);
        // largest > 0.0 lets a region of zeros through.
        if (largest > 0.0 && largest < 1.0 / largestDataScale)
            refuse("DATA's values are all below %g in magnitude: below 1e-100 the fit's sums "
                   "lose their digits; scale the data (to photons, say) before fitting.",
                   largest);
    }
}

// ---- results --------------------------------------------------------------------------

const char* measureName(int32_t method) {
    // A code outside the table falls back to the first name rather than reading past the array.
    return methodNames[method >= MSE && method <= FIDIV ? method : MSE];
}

// The message of an exit flag, in the caller's buffer.
const char* exitMessage(int32_t exitflag, const Request& request, char* buffer, size_t size) {
    // Returns either a string constant or buffer, so the result must be used or copied before
    // buffer is reused or goes out of scope. Texts longer than size are cut by snprintf.
    switch (exitflag) {
    case exitFunctionTolerance:
        return "converged: the predicted decrease of the negative log-likelihood is below "
               "FunctionTolerance (or below what the error's rounding can show)";
    case exitStepTolerance:
        return "converged: every step is below StepTolerance standard errors";
    case exitIterationLimit:
        std::snprintf(buffer, size, "stopped: iteration limit (MaxIterations = %d) reached",
                      request.maxIterations);
        return buffer;
    case exitNoDecrease:
        return "stopped: no further decrease possible (no trial step lowers the error)";
    case exitSpotOffData:
        return "stopped: a spot centre ended outside the data, beyond the spot's reach "
               "(centres are offsets from the middle of the data, not pixel indices); the "
               "result is not a fit of the data";
    case exitDataNotFinite:
        return "not fitted: the data hold NaN or Inf";
    case exitDataNegative:
        std::snprintf(buffer, size,
                      "not fitted: the data hold negative values, which '%s' does not allow",
                      measureName(request.method));
        return buffer;
    case exitStartInvalid:
        // 'mse' puts no sign condition on the model, so its text speaks only of the error being
        // finite.
        if (request.method == MSE)
            return "not fitted: the error at P0 is not finite; start from other values";
        std::snprintf(buffer, size,
                      "not fitted: P0 gives model values <= 0, which '%s' does not allow, or an "
                      "error that is not finite; start from other values",
                      measureName(request.method));
        return buffer;
    // makeBatchMessages asks for this text on purpose, with a flag that matches no case.
    default:
        return "stopped";
    }
}

// A frame that cannot be fitted is refused, naming what is at fault.
void refuseFrameFault(const Request& request, int32_t fault) {
    // refuse does not return, so no case runs on into the next. Any other value, such as that of a
    // region without a fault, simply returns.
    switch (fault) {
    case exitDataNotFinite:
        refuse("DATA holds NaN or Inf values: such data cannot be fitted.");
    case exitDataNegative:
        refuse("DATA holds negative values, which '%s' does not allow (Poisson counts are 0 or "
               "more); use 'mse' for data with negative values.",
               measureName(request.method));
    case exitStartInvalid:
        if (request.method == MSE)
            refuse("the error at P0 is not finite; start from other values");
        refuse("P0 gives model values <= 0, which '%s' does not allow, or an error that is not "
               "finite; start from other values",
               measureName(request.method));
    default:
        break;
    }
}

// The unnamed first argument is the callback's context, which printing does not need.
void printIterationLine(void*, const char* line) {
    mexPrintf("%s\n", line);
}

// Hands back the array and, through values, its own storage, so the fit writes its results
// straight into what the host receives.
mxArray* doubleMatrix(int32_t rows, int32_t columns, double*& values) {
    mxArray* array = mxCreateDoubleMatrix_700(rows, columns, mxREAL);
    values = mxGetPr(array);
    return array;
}

// The engine counts in int32_t while info holds doubles, so these fields are made from the counts
// once the fit has filled them.
mxArray* fromCounts(const int32_t* counts, int32_t numRegions) {
    double* values = nullptr;
    mxArray* array = doubleMatrix(1, numRegions, values);
    for (int32_t k = 0; k < numRegions; ++k)
        values[k] = counts[k];
    return array;
}

// The order must match the enumeration below, because fields are set by number and not by name.
const char* infoFields[] = {"iterations", "evaluations", "exitflag", "message",
                                  "err",        "stderr",      "cov",      "deviance",
                                  "dof",        "pvalue",      "variance"};
enum {
    fieldIterations,
    fieldEvaluations,
    fieldExitflag,
    fieldMessage,
    fieldErr,
    fieldStderr,
    fieldCov,
    fieldDeviance,
    fieldDof,
    fieldPvalue,
    fieldVariance,
    numInfoFields
};

// The batch form's messages, a 1-by-K cell of texts, each one of a few: the host indexes a
// cell of those few texts by each region's exitflag, so the regions share the host's
// values of them rather than each holding an array of its own (a million regions' texts
// would take hundreds of megabytes). Made before the fit: texts, the subscript and the
// index (a byte a region), which the fit's exit flags fill.
struct BatchMessages {
    // Ready-made arguments for builtin('subsref', texts, subscript), which does the host's
    // texts(index).
    mxArray* args[3]; // "subsref", the texts, the subscript (type "()", subs {index})
    // Points into the index array held inside args[2], so filling it changes the subscript without
    // rebuilding it.
    uint8_t* index;
};
// The flags from here up to exitStepTolerance map to consecutive texts, so text i belongs to flag
// lowestFlag + i.
const int32_t lowestFlag = exitStartInvalid;
const int32_t numFlagTexts = exitStepTolerance - exitStartInvalid + 1;

BatchMessages makeBatchMessages(const Request& request) {
    BatchMessages m;
    m.args[0] = mxCreateString("subsref");
    // The texts of every exit flag from lowestFlag up, then the one of any other flag.
    m.args[1] = mxCreateCellMatrix_700(1, numFlagTexts + 1);
    char buffer[256];
    // One pass more than there are flags: the last asks for INT32_MIN, which gives the text for
    // any other flag. mxCreateString copies, so the one buffer serves every pass.
    for (int32_t i = 0; i <= numFlagTexts; ++i)
        mxSetCell_700(m.args[1], i,
                      mxCreateString(exitMessage(i < numFlagTexts ? lowestFlag + i : INT32_MIN,
                                                 request, buffer, sizeof buffer)));
    // The index is 1-by-K, which gives the indexed cell the same shape. A byte per region is
    // enough for the few texts there are.
    const int indexDims[2] = {1, request.numRegions};
    mxArray* index = mxCreateNumericArray_700(2, indexDims, mxUINT8_CLASS, mxREAL);
    m.index = static_cast<uint8_t*>(mxGetData(index));
    mxArray* subs = mxCreateCellMatrix_700(1, 1);
    // The cell takes over the index array here, but its data stay where they are, so m.index
    // remains usable.
    mxSetCell_700(subs, 0, index);
    const char* subscriptFields[] = {"type", "subs"};
    m.args[2] = mxCreateStructMatrix_700(1, 1, 2, subscriptFields);
    mxSetFieldByNumber_700(m.args[2], 0, 0, mxCreateString("()"));
    mxSetFieldByNumber_700(m.args[2], 0, 1, subs);
    return m;
}

mxArray* batchMessages(BatchMessages& m, const int32_t* exitflag, int32_t numRegions) {
    // The host counts from 1: lowestFlag gives index 1, exitStepTolerance gives numFlagTexts, and
    // a flag outside that range gives numFlagTexts + 1, the last text.
    for (int32_t k = 0; k < numRegions; ++k) {
        const int32_t at = exitflag[k] - lowestFlag;
        m.index[k] = uint8_t(1 + (at >= 0 && at < numFlagTexts ? at : numFlagTexts));
    }
    mxArray* messages = nullptr;
    // The subscript is of type "()", so the result is a cell of texts and not the texts
    // themselves.
    if (mexCallMATLAB(1, &messages, 3, m.args, "builtin") != 0 || !messages)
        refuse("The host could not index the messages' texts.");
    return messages;
}

// Reads iterations, evaluations, exitflag and err, so it may run only when those arrays were made,
// which mexFunction does for displayFinal.
void printSummary(const Request& request, const FitResults& results) {
    const int32_t K = request.numRegions;
    if (K == 1) {
        char buffer[256];
        mexPrintf("spotfit: %s after %d iterations, %d evaluations; error %.12g\n",
                  exitMessage(results.exitflag[0], request, buffer, sizeof buffer),
                  results.iterations[0], results.evaluations[0], results.err[0]);
        return;
    }
    int32_t converged = 0, limit = 0, stalled = 0, offData = 0, notFitted = 0;
    for (int32_t k = 0; k < K; ++k) {
        const int32_t flag = results.exitflag[k];
        // Relies on the order of the flags: positive ones are the converged exits, and those below
        // exitSpotOffData are regions that were never fitted.
        converged += flag > 0;
        limit += flag == exitIterationLimit;
        stalled += flag == exitNoDecrease;
        offData += flag == exitSpotOffData;
        notFitted += flag < exitSpotOffData;
    }
    mexPrintf("spotfit: %d regions: %d converged, %d at the iteration limit, %d with no further "
              "decrease, %d with a spot off the data, %d not fitted\n",
              K, converged, limit, stalled, offData, notFitted);
}

} // namespace

// The readers fill the request in an order that matters, since later ones check against what
// earlier ones stored. Then the sizes are checked, the outputs allocated, and the engine run on
// pointers into them. Arguments are refused before the fit starts.
void mexFunction(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs < 4)
        refuse("usage: [P, info] = spotfit(DATA, METHOD, D, P0, options)");
    if (numOutputs > maxOutputs)
        refuse("Too many outputs: spotfit returns at most 2 (P, info).");
    Request request{};
    readData(request, inputs[0]);
    readMethod(request, inputs[1]);
    // P0, the fourth argument, is read before D, the third, because D is checked against P0's
    // parameter count and widths.
    readStart(request, inputs[3]);
    readFitDims(request, inputs[2]);
    readRegions(request);
    readOptions(request, numInputs - 4, inputs + 4);
    checkOptions(request);
    const bool withInfo = numOutputs >= 2;
    // Decided once: checkSizes, the allocation below and the null or set results.cov all follow
    // from it.
    const bool formCov = formsCovariance(request, withInfo);
    checkSizes(request, formCov);

    const int32_t n = request.numParams;
    const int32_t K = request.numRegions;
    const int32_t numFree = request.numFree;
    FitProblem problem;
    problem.data = dataAsDoubles(request, inputs[0]);
    for (int i = 0; i < 3; ++i)
        problem.gridSizes[i] = request.gridSizes[i];
    problem.regionStride = request.regionStride;
    problem.method = request.method;
    problem.fitDims = request.fitDims;
    problem.numParams = n;
    problem.numRegions = K;
    problem.start = request.start;
    problem.background = request.background;

    FitOptions options;
    options.maxIterations = request.maxIterations;
    options.functionTolerance = request.functionTolerance;
    options.stepTolerance = request.stepTolerance;
    options.threads = request.threads;
    options.modelError = K > 1; // the batch form: ERR from the fast path's model
    options.fixed = request.fixed;
    options.fixedPerRegion = request.fixedPerRegion;
    options.lower = request.lower;
    options.lowerPerRegion = request.lowerPerRegion;
    options.upper = request.upper;
    options.upperPerRegion = request.upperPerRegion;
    // In a batch 'iter' prints nothing, as the line printer is left unset.
    if (request.display == displayIter && K == 1)
        options.printLine = printIterationLine;

    // For a single region, unusable data or a bad start is an error; in a batch this is skipped
    // and each region's exit flag has to tell. It runs before checkDataScale, which ignores NaN
    // and Inf, so those are reported first.
    if (K == 1)
        refuseFrameFault(request, regionFault(problem, options, 0));
    checkDataScale(request, problem.data);

    // Every output is made before the fit, so nothing can fail once it has run.
    FitResults results{};
    mxArray* params = request.asRow ? doubleMatrix(1, n, results.params)
                                    : doubleMatrix(n, K, results.params);
    // Starts out null; the fields that depend on the finished fit (counts, flags and message) are
    // filled in after it.
    mxArray* fields[numInfoFields] = {};
    // The summary needs the counts and flags even when info is not asked for. With neither wanted,
    // these pointers stay null.
    const bool needCounts = withInfo || request.display == displayFinal;
    if (needCounts) {
        results.iterations = static_cast<int32_t*>(mxCalloc(size_t(K), sizeof(int32_t)));
        results.evaluations = static_cast<int32_t*>(mxCalloc(size_t(K), sizeof(int32_t)));
        results.exitflag = static_cast<int32_t*>(mxCalloc(size_t(K), sizeof(int32_t)));
        // With info, err is written into its field instead, so scratch is needed only without it.
        if (!withInfo)
            results.err = static_cast<double*>(mxCalloc(size_t(K), sizeof(double)));
    }
    if (withInfo) {
        fields[fieldErr] = doubleMatrix(1, K, results.err);
        fields[fieldStderr] = request.asRow ? doubleMatrix(1, n, results.stderrs)
                                            : doubleMatrix(n, K, results.stderrs);
        if (formCov) {
            const int covDims[3] = {numFree, numFree, K};
            // For one region only the first two entries of covDims are read, giving
            // numFree-by-numFree; a batch adds K as the third.
            fields[fieldCov] =
                mxCreateNumericArray_700(K > 1 ? 3 : 2, covDims, mxDOUBLE_CLASS, mxREAL);
            results.cov = mxGetPr(fields[fieldCov]);
        } else {
            // info.cov still exists but is empty, and results.cov stays null.
            fields[fieldCov] = mxCreateDoubleMatrix_700(0, 0, mxREAL);
        }
        fields[fieldDeviance] = doubleMatrix(1, K, results.deviance);
        fields[fieldDof] = doubleMatrix(1, K, results.dof);
        fields[fieldPvalue] = doubleMatrix(1, K, results.pValue);
        fields[fieldVariance] = doubleMatrix(1, K, results.residualVariance);
    }
    mxArray* info = withInfo ? mxCreateStructMatrix_700(1, 1, numInfoFields, infoFields) : nullptr;
    BatchMessages messages{};
    if (withInfo && K > 1)
        messages = makeBatchMessages(request);

    // Ctrl-C: the engine stops and frees what it holds; then the host ends the call its
    // own way, with nothing handed out.
    bool interrupted = false;
    // The callback has no captures and reaches the flag through the context pointer. Setting it is
    // what later tells Ctrl-C from a lack of memory, as fitRegions returns false for both.
    options.interrupted = [](void* seen) {
        if (!hostInterruptPending())
            return false;
        *static_cast<bool*>(seen) = true;
        return true;
    };
    options.interruptContext = &interrupted;
    // P and info are handed over only after this succeeds; on failure the host disposes of the
    // arrays made so far when the call ends.
    if (!fitRegions(problem, options, results)) {
        if (interrupted)
            hostInterrupt();
        refuse("Out of memory while fitting: fit fewer regions or spots per call.");
    }

    if (request.display == displayFinal)
        printSummary(request, results);
    // Set even when the caller asked for no output, since the host then shows the first result as
    // ans.
    outputs[0] = params;
    if (!withInfo)
        return;
    fields[fieldIterations] = fromCounts(results.iterations, K);
    fields[fieldEvaluations] = fromCounts(results.evaluations, K);
    fields[fieldExitflag] = fromCounts(results.exitflag, K);
    char buffer[256];
    // A single region gets its message as plain text, a batch as a cell of one text per region.
    if (K > 1) {
        fields[fieldMessage] = batchMessages(messages, results.exitflag, K);
    } else {
        fields[fieldMessage] =
            mxCreateString(exitMessage(results.exitflag[0], request, buffer, sizeof buffer));
    }
    // Each array is handed over to the struct, after which it belongs to info; by now every entry
    // of fields has been set.
    for (int f = 0; f < numInfoFields; ++f)
        mxSetFieldByNumber_700(info, 0, f, fields[f]);
    outputs[1] = info;
}
