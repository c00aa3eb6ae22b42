// Binding of our host interface to GNU Octave's MEX API. Octave provides most
// operations under the same names; this file adds the compatible-dimensions (_700)
// forms, whose counts and sizes are signed 32-bit where Octave's are 64-bit.
// Octave's error routine unwinds with a C++ exception, so nothing here owns memory
// across a call to it: conversions use call-scoped blocks the host reclaims.
#include <mex.h>
#include <quit.h>

#include <climits>
#include <cstdint>

namespace {

// Sizes past 2^31 - 1 cannot be told to the plug-in: refuse, never truncate.
int checkedInt(mwSize value) {
    if (value < 0 || value > INT_MAX)
        mexErrMsgTxt("Array sizes above 2147483647 are not supported.");
    return int(value);
}

// Octave's sizes for ours, in a call-scoped block.
mwSize* octaveSizes(int numDims, const int* dims) {
    mwSize* sizes =
        static_cast<mwSize*>(mxCalloc(size_t(numDims > 0 ? numDims : 1), sizeof(mwSize)));
    for (int i = 0; i < numDims; ++i)
        sizes[i] = dims[i];
    return sizes;
}

} // namespace

extern "C" {

__attribute__((visibility("hidden"))) int mxGetNumberOfDimensions_700(const mxArray* array) {
    return checkedInt(mxGetNumberOfDimensions(array));
}

__attribute__((visibility("hidden"))) const int* mxGetDimensions_700(const mxArray* array) {
    const mwSize numDims = mxGetNumberOfDimensions(array);
    const mwSize* sizes = mxGetDimensions(array);
    int* dims = static_cast<int*>(mxCalloc(size_t(numDims > 0 ? numDims : 1), sizeof(int)));
    for (mwSize i = 0; i < numDims; ++i)
        dims[i] = checkedInt(sizes[i]);
    return dims;
}

__attribute__((visibility("hidden"))) int mxGetString_700(const mxArray* array, char* buffer,
                                                          int bufferLength) {
    return mxGetString(array, buffer, mwSize(bufferLength));
}

__attribute__((visibility("hidden"))) mxArray* mxCreateDoubleMatrix_700(int rows, int columns,
                                                                        int complexity) {
    return mxCreateDoubleMatrix(mwSize(rows), mwSize(columns), mxComplexity(complexity));
}

__attribute__((visibility("hidden"))) mxArray*
mxCreateNumericArray_700(int numDims, const int* dims, int classId, int complexity) {
    return mxCreateNumericArray(mwSize(numDims), octaveSizes(numDims, dims), mxClassID(classId),
                                mxComplexity(complexity));
}

} // extern "C"

// Structs and cells: the compatible (signed 32-bit) index forms. The names without a
// suffix (mxCreateString, mxGetNumberOfFields, ...) Octave provides as they are.
extern "C" {

__attribute__((visibility("hidden"))) mxArray* mxGetFieldByNumber_700(const mxArray* array,
                                                                      int index, int fieldNumber) {
    return mxGetFieldByNumber(array, mwIndex(index), fieldNumber);
}

__attribute__((visibility("hidden"))) mxArray* mxGetField_700(const mxArray* array, int index,
                                                              const char* fieldName) {
    return mxGetField(array, mwIndex(index), fieldName);
}

__attribute__((visibility("hidden"))) mxArray* mxGetCell_700(const mxArray* array, int index) {
    return mxGetCell(array, mwIndex(index));
}

__attribute__((visibility("hidden"))) mxArray*
mxCreateStructMatrix_700(int rows, int columns, int numFields, const char** fieldNames) {
    return mxCreateStructMatrix(mwSize(rows), mwSize(columns), numFields, fieldNames);
}

__attribute__((visibility("hidden"))) void mxSetFieldByNumber_700(mxArray* array, int index,
                                                                  int fieldNumber, mxArray* value) {
    mxSetFieldByNumber(array, mwIndex(index), fieldNumber, value);
}

__attribute__((visibility("hidden"))) mxArray* mxCreateCellMatrix_700(int rows, int columns) {
    return mxCreateCellMatrix(mwSize(rows), mwSize(columns));
}

__attribute__((visibility("hidden"))) void mxSetCell_700(mxArray* array, int index,
                                                         mxArray* value) {
    mxSetCell(array, mwIndex(index), value);
}

__attribute__((visibility("hidden"))) mxArray* mxCreateLogicalMatrix_700(int rows, int columns) {
    return mxCreateLogicalMatrix(mwSize(rows), mwSize(columns));
}

} // extern "C"

// Ctrl-C: Octave's signal handler raises octave_interrupt_state (any thread may read it);
// octave_quit() then answers it as Octave answers an interrupt anywhere, by unwinding to
// the prompt. Should the interrupt have been taken back meanwhile, the call still ends.
extern "C" {

__attribute__((visibility("hidden"))) int hostInterruptPending(void) {
    return octave_interrupt_state > 0;
}

__attribute__((visibility("hidden"))) void hostInterrupt(void) {
    octave_quit();
    mexErrMsgTxt("Interrupted.");
}

} // extern "C"
