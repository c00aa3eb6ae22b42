// Named checks on what callers pass in, shared by the plug-ins.
#ifndef HOST_ARGS_H
#define HOST_ARGS_H

#include "mex.h"

#include <cstddef>

// True for a non-sparse, non-complex array of a numeric or logical class.
bool isRealNumeric(const mxArray* array);
// True for a non-sparse, non-complex double array.
bool isRealDouble(const mxArray* array);
bool isCharArray(const mxArray* array);
// Number of values: rows times columns, the columns covering every later dimension.
size_t numberOfValues(const mxArray* array);
// The first value of a non-empty real numeric array as a double, whatever its class.
double firstValueAsDouble(const mxArray* array);
// Copies the first count values of a real numeric array into out as doubles.
void copyAsDoubles(const mxArray* array, double* out, size_t count);
// The text for a printed line or a message, in a call-scoped block: every NUL shown as \0,
// since printing stops at the first NUL and would show a valid name for one that is not.
const char* printableText(const char* text, size_t length);

#endif
