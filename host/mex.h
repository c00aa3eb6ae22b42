// The MEX host interface as our plug-ins see it, declared here from what the
// host provides: the entry each plug-in exports and the host operations it calls.
// Dimension counts and sizes are the host's compatible (signed 32-bit) forms.
#ifndef HOST_MEX_H
#define HOST_MEX_H

#include <cstddef>

#if defined(_WIN32)
#define MEX_EXPORT extern "C" __declspec(dllexport)
#else
#define MEX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

extern "C" {

// Opaque handle to a host array.
typedef struct mxArray_tag mxArray;

// The host's array classes, numbered as the host numbers them.
enum {
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15
};
enum { mxREAL = 0, mxCOMPLEX = 1 };

// libmex: the call ends with the message as its error; control never comes back.
[[noreturn]] void mexErrMsgTxt(const char* message);
int mexPrintf(const char* format, ...);
// A warning under an identifier the user can turn off (warning('off', id)); the call goes
// on. format is printf's: pass "%s" and the text, never a text as the format.
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
// Calls the host's function `name` on host arrays; its results are host arrays of the call.
// Returns 0; should the function fail, the call ends with its error.
int mexCallMATLAB(int numOutputs, mxArray* outputs[], int numInputs, mxArray* inputs[],
                  const char* name);

// Interruption (Ctrl-C) of a running call, where the host offers it: whether the user
// has asked the call to stop (cheap; callable often), and the host's own way to end the
// call for it, never returning. GNU Octave's binding checks Octave's pending interrupt
// and ends the call as Octave ends any interrupted command. MATLAB documents no way for a
// MEX file to see Ctrl-C: there (and under the stand-in host) no interruption is ever
// pending. Our own names, resolved inside the plug-in (host/octave/binding.cpp,
// host/no_interrupt.cpp), never imported from the host's libraries.
int hostInterruptPending(void);
[[noreturn]] void hostInterrupt(void);

// libmx.
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
double* mxGetPr(const mxArray* array);
int mxGetNumberOfDimensions_700(const mxArray* array);
const int* mxGetDimensions_700(const mxArray* array);
void* mxCalloc(size_t count, size_t size); // call-scoped, reclaimed when the call ends
void mxFree(void* block);
int mxGetString_700(const mxArray* array, char* buffer, int bufferLength);
mxArray* mxCreateDoubleMatrix_700(int rows, int columns, int complexity);
mxArray* mxCreateNumericArray_700(int numDims, const int* dims, int classId, int complexity);

// Needed to check what callers pass in.
int mxGetClassID(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
void* mxGetData(const mxArray* array); // raw values of any class

// Structs and cells: options read by name, results handed back as named fields and
// lists of texts. Element indices are the compatible (signed 32-bit) forms; a created
// field or cell element belongs to its struct or cell from then on.
size_t mxGetNumberOfElements(const mxArray* array);
int mxGetNumberOfFields(const mxArray* array);
const char* mxGetFieldNameByNumber(const mxArray* array, int fieldNumber);
mxArray* mxGetFieldByNumber_700(const mxArray* array, int index, int fieldNumber);
mxArray* mxGetField_700(const mxArray* array, int index, const char* fieldName);
mxArray* mxGetCell_700(const mxArray* array, int index);
mxArray* mxCreateStructMatrix_700(int rows, int columns, int numFields, const char** fieldNames);
void mxSetFieldByNumber_700(mxArray* array, int index, int fieldNumber, mxArray* value);
mxArray* mxCreateCellMatrix_700(int rows, int columns);
void mxSetCell_700(mxArray* array, int index, mxArray* value);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateLogicalMatrix_700(int rows, int columns);

} // extern "C"

// The entry every plug-in exports.
MEX_EXPORT void mexFunction(int numOutputs, mxArray* outputs[], int numInputs,
                            const mxArray* inputs[]);

#endif
