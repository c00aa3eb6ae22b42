// Three-input mode: keep a copy of the data, the error measure and D.
// Every check runs before anything changes, so a refused call leaves the state as it was.
#include "fit_state.h"

#include "../host/args.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* const noOutputMessage = "When submitting data, no output is returned!";
const char* const invalidMethodMessage =
    "Invalid method. Valid methods are : 'mse', 'idiv' and 'fidiv'";

// True when the text, all `length` characters of it, is `name`: a NUL inside the text
// ends no comparison early, so "mse" followed by a NUL and more is no method.
bool textIs(const char* text, size_t length, const char* name) {
    return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
}

// Reads the method text into a call-scoped buffer and maps it to a measure.
// Returns the buffer so the caller can release it once the call has succeeded.
char* readMethod(const mxArray* methodInput, int32_t& method) {
    if (!isCharArray(methodInput))
        mexErrMsgTxt("The method must be given as text: 'mse', 'idiv' or 'fidiv'");
    const size_t numChars = numberOfValues(methodInput);
    if (numChars >= size_t(INT32_MAX))
        mexErrMsgTxt(invalidMethodMessage);
    const int32_t length = int32_t(numChars) + 1;
    char* text = static_cast<char*>(mxCalloc(size_t(length), 1));
    // A host that cannot fit the text in `length` bytes (a multi-byte encoding) cuts it
    // and says so: such a text is no method name.
    const bool whole = mxGetString_700(methodInput, text, length) == 0;
    if (whole && textIs(text, numChars, "mse"))
        method = MSE;
    else if (whole && textIs(text, numChars, "idiv"))
        method = IDIV;
    else if (whole && textIs(text, numChars, "fidiv"))
        method = FIDIV;
    else {
        mexPrintf("Requested method was %s\n", printableText(text, numChars));
        mexErrMsgTxt(invalidMethodMessage);
    }
    return text;
}

// D truncates toward zero and must land on 0 to 3.
int32_t readFitDims(const mxArray* fitDimsInput) {
    if (!isRealNumeric(fitDimsInput) || numberOfValues(fitDimsInput) == 0)
        mexErrMsgTxt("The number of dimensions to fit must be a real number.");
    const double value = firstValueAsDouble(fitDimsInput);
    if (!(value > -1.0 && value < double(maxFitDims + 1)))
        mexErrMsgTxt("The number of dimensions to fit must be 0, 1, 2 or 3.");
    return int32_t(value);
}

// The shape of the data array, read once.
struct DataShape {
    int numDims;
    const int* sizes;
    int32_t numElements;
};

// The host's full-width row and column counts against its compatible sizes: a host that
// cuts a size past 2^31 - 1 to 32 bits (2^32 + 2 rows to 2, 2^32 columns to 0) rather
// than refuse it, as the Octave binding does, is caught by the mismatch.
bool sizesWereCut(const mxArray* dataInput, const DataShape& shape) {
    if (shape.numDims < 1)
        return false;
    if (mxGetM(dataInput) != size_t(shape.sizes[0]))
        return true;
    bool anyZero = false, past = false;
    uint64_t columns = 1;
    for (int i = 1; i < shape.numDims; ++i) {
        anyZero = anyZero || shape.sizes[i] == 0;
        if (!past && columns > SIZE_MAX / uint64_t(INT32_MAX))
            past = true; // more than the host's count can hold: refused by the values check
        if (!past)
            columns *= uint64_t(shape.sizes[i]);
    }
    if (anyZero)
        return mxGetN(dataInput) != 0;
    return !past && mxGetN(dataInput) != size_t(columns);
}

// Checks the data array and reads its shape.
DataShape readDataShape(const mxArray* dataInput) {
    if (!isRealNumeric(dataInput))
        mexErrMsgTxt("The data must be a real numeric array (not complex, sparse or text).");
    DataShape shape{mxGetNumberOfDimensions_700(dataInput), nullptr, 0};
    if (shape.numDims > maxDims)
        mexErrMsgTxt("The data may have at most 100 dimensions.");
    shape.sizes = mxGetDimensions_700(dataInput);
    if (sizesWereCut(dataInput, shape))
        mexErrMsgTxt("Array sizes above 2147483647 are not supported.");
    // Any size of 0 makes the array empty, whatever the sizes before it multiply to.
    int64_t count = 1;
    for (int i = 0; i < shape.numDims; ++i)
        if (shape.sizes[i] == 0)
            count = 0;
    for (int i = 0; i < shape.numDims && count != 0; ++i) {
        count *= shape.sizes[i];
        if (count > INT32_MAX)
            mexErrMsgTxt("The data may hold at most 2147483647 values.");
    }
    shape.numElements = int32_t(count);
    return shape;
}

} // namespace

void submitData(FitState& state, int numOutputs, const mxArray* dataInput,
                const mxArray* methodInput, const mxArray* fitDimsInput) {
    if (numOutputs != 0)
        mexErrMsgTxt(noOutputMessage);
    int32_t method = MSE;
    char* methodText = readMethod(methodInput, method);
    const int32_t fitDims = readFitDims(fitDimsInput);
    const DataShape shape = readDataShape(dataInput);
    const int32_t numElements = shape.numElements;

    // Persistent copy from the process heap; at least one value so it is never null.
    double* data = static_cast<double*>(
        std::calloc(numElements > 0 ? size_t(numElements) : 1, sizeof(double)));
    if (!data)
        mexErrMsgTxt("Out of memory: the data cannot be stored.");
    copyAsDoubles(dataInput, data, size_t(numElements));

    state.numDims = shape.numDims;
    state.numElements = numElements;
    for (int i = 0; i < maxDims; ++i)
        state.dimSizes[i] = i < shape.numDims ? shape.sizes[i] : 1;
    std::free(state.data);
    state.data = data;
    state.method = method;
    state.fitDims = fitDims;
    mxFree(methodText);
}
