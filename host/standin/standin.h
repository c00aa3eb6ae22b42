// Test-side controls of the stand-in host (our own libmx/libmex). Never part of a deliverable.
#ifndef HOST_STANDIN_H
#define HOST_STANDIN_H

#include "../mex.h"

#if defined(_WIN32)
#if defined(STANDIN_BUILDING)
#define STANDIN_API extern "C" __declspec(dllexport)
#else
#define STANDIN_API extern "C" __declspec(dllimport)
#endif
#else
#define STANDIN_API extern "C" __attribute__((visibility("default")))
#endif

typedef void (*MexEntry)(int, mxArray**, int, const mxArray**);

// libmx: arrays made by the test live until standinDestroyArray.
STANDIN_API mxArray* standinNewArray(int classId, int complexity, int sparse, int numDims,
                                     const int* dims);
// An array with sizes but no values behind them, for inputs a plug-in must refuse
// unread (sizes too large to hold).
STANDIN_API mxArray* standinNewShapeOnly(int classId, int numDims, const int* dims);
// A shape without values as a host that cuts sizes to 32 bits hands it over: its compatible
// sizes are dims, its full-width row and column counts (mxGetM, mxGetN) rows and columns.
STANDIN_API mxArray* standinNewCutShape(int classId, size_t rows, size_t columns, int numDims,
                                        const int* dims);
STANDIN_API void standinDestroyArray(mxArray* array);
// Bytes per value of a class, as the stand-in host stores it.
STANDIN_API size_t standinBytesPerValue(int classId);
STANDIN_API int standinNumDimsOf(const mxArray* array);
STANDIN_API const int* standinDimsOf(const mxArray* array);
// Call scope: memory and arrays taken during a call are reclaimed when it ends,
// except the arrays the caller keeps (the outputs).
STANDIN_API void standinBeginCall(void);
STANDIN_API void standinEndCall(mxArray* const* kept, int numKept);
STANDIN_API int standinLiveBlocks(void); // mxCalloc blocks not yet reclaimed
STANDIN_API int standinLiveArrays(void); // arrays not yet destroyed
// What plug-ins cost the host: the bytes of live mxCalloc blocks and array values, their
// most since the last reset, and the arrays made through the create operations since then
// (the host's own work, as in standinIndexCell, is not counted as made).
STANDIN_API void standinResetCounts(void);
STANDIN_API size_t standinLiveBytes(void);
STANDIN_API size_t standinPeakBytes(void);
STANDIN_API long standinArraysMade(void);
// The value bytes of an array and of everything in it.
STANDIN_API size_t standinBytesOf(const mxArray* array);
// cell(index) as the host's indexing gives it (index double or uint8, within the cell), a
// new cell holding copies; null for anything else.
STANDIN_API mxArray* standinIndexCell(const mxArray* cell, const mxArray* index);

// libmex: runs one call of a plug-in's entry. Returns 0 when it ends normally, 1 when it
// ends through mexErrMsgTxt (the message is then in standinLastError).
STANDIN_API int standinCall(MexEntry entry, int numOutputs, mxArray** outputs, int numInputs,
                            const mxArray** inputs);
STANDIN_API const char* standinLastError(void);
STANDIN_API const char* standinPrinted(void); // everything mexPrintf printed since the last clear
STANDIN_API void standinClearPrinted(void);
// Every warning since the last clear, one line each: "identifier: message".
STANDIN_API const char* standinWarned(void);
STANDIN_API void standinClearWarned(void);

#endif
