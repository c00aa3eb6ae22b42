// Stand-in libmx: arrays of any class and number of dimensions, and call-scoped memory.
#define STANDIN_BUILDING
#include "standin.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

struct mxArray_tag {
    int classId;
    bool complex;
    bool sparse;
    // For an array whose compatible sizes a host cut to 32 bits: its full-width counts.
    bool cut = false;
    size_t fullRows = 0, fullColumns = 0;
    std::vector<int> dims;
    std::vector<unsigned char> real;
    std::vector<unsigned char> imag;
};

namespace {

bool inCall = false;
std::set<void*> callBlocks;
std::set<mxArray*> callArrays;
std::set<mxArray*> liveArrays;

size_t elementSize(int classId) {
    switch (classId) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
        return 2;
    default:
        return 1;
    }
}

size_t countOf(const std::vector<int>& dims) {
    size_t count = 1;
    for (int size : dims)
        count *= size_t(size);
    return count;
}

mxArray* newArray(int classId, int complexity, int sparse, int numDims, const int* dims,
                  bool withValues = true) {
    mxArray* array = new mxArray_tag;
    array->classId = classId;
    array->complex = complexity != 0;
    array->sparse = sparse != 0;
    array->dims.assign(dims, dims + numDims);
    while (array->dims.size() < 2)
        array->dims.push_back(1);
    // Trailing sizes of 1 past the second dimension are dropped, as hosts do.
    while (array->dims.size() > 2 && array->dims.back() == 1)
        array->dims.pop_back();
    const size_t bytes = withValues ? countOf(array->dims) * elementSize(classId) : 0;
    array->real.assign(bytes, 0);
    if (array->complex)
        array->imag.assign(bytes, 0);
    liveArrays.insert(array);
    return array;
}

} // namespace

extern "C" {

size_t mxGetM(const mxArray* array) {
    return array->cut ? array->fullRows : size_t(array->dims[0]);
}

size_t mxGetN(const mxArray* array) {
    if (array->cut)
        return array->fullColumns;
    size_t columns = 1;
    for (size_t i = 1; i < array->dims.size(); ++i)
        columns *= size_t(array->dims[i]);
    return columns;
}

double* mxGetPr(const mxArray* array) {
    return reinterpret_cast<double*>(const_cast<unsigned char*>(array->real.data()));
}

void* mxGetData(const mxArray* array) {
    return const_cast<unsigned char*>(array->real.data());
}

int mxGetNumberOfDimensions_700(const mxArray* array) {
    return int(array->dims.size());
}

const int* mxGetDimensions_700(const mxArray* array) {
    return array->dims.data();
}

int mxGetClassID(const mxArray* array) {
    return array->classId;
}
bool mxIsComplex(const mxArray* array) {
    return array->complex;
}
bool mxIsSparse(const mxArray* array) {
    return array->sparse;
}

void* mxCalloc(size_t count, size_t size) {
    void* block = std::calloc(count ? count : 1, size ? size : 1);
    if (!block)
        std::abort(); // the host ends the call on exhaustion; tests never get here
    callBlocks.insert(block);
    return block;
}

void mxFree(void* block) {
    if (!block)
        return;
    if (callBlocks.erase(block) == 0)
        std::abort(); // freeing what mxCalloc did not give is a plug-in fault
    std::free(block);
}

// As the stricter host does (GNU Octave): text that does not fit is not copied at all,
// where MATLAB copies what fits; both return 1.
int mxGetString_700(const mxArray* array, char* buffer, int bufferLength) {
    const size_t count = countOf(array->dims);
    if (array->classId != mxCHAR_CLASS || bufferLength <= 0 || count >= size_t(bufferLength))
        return 1;
    const uint16_t* chars = reinterpret_cast<const uint16_t*>(array->real.data());
    for (size_t i = 0; i < count; ++i)
        buffer[i] = char(chars[i]);
    buffer[count] = '\0';
    return 0;
}

mxArray* mxCreateDoubleMatrix_700(int rows, int columns, int complexity) {
    const int dims[2] = {rows, columns};
    mxArray* array = newArray(mxDOUBLE_CLASS, complexity, 0, 2, dims);
    if (inCall)
        callArrays.insert(array);
    return array;
}

mxArray* mxCreateNumericArray_700(int numDims, const int* dims, int classId, int complexity) {
    mxArray* array = newArray(classId, complexity, 0, numDims, dims);
    if (inCall)
        callArrays.insert(array);
    return array;
}

} // extern "C"

mxArray* standinNewArray(int classId, int complexity, int sparse, int numDims, const int* dims) {
    return newArray(classId, complexity, sparse, numDims, dims);
}

mxArray* standinNewShapeOnly(int classId, int numDims, const int* dims) {
    return newArray(classId, 0, 0, numDims, dims, false);
}

mxArray* standinNewCutShape(int classId, size_t rows, size_t columns, int numDims,
                            const int* dims) {
    mxArray* array = newArray(classId, 0, 0, numDims, dims, false);
    array->cut = true;
    array->fullRows = rows;
    array->fullColumns = columns;
    return array;
}

size_t standinBytesPerValue(int classId) {
    return elementSize(classId);
}

void standinDestroyArray(mxArray* array) {
    if (liveArrays.erase(array))
        delete array;
}

int standinNumDimsOf(const mxArray* array) {
    return int(array->dims.size());
}
const int* standinDimsOf(const mxArray* array) {
    return array->dims.data();
}

void standinBeginCall(void) {
    inCall = true;
}

void standinEndCall(mxArray* const* kept, int numKept) {
    for (void* block : callBlocks)
        std::free(block);
    callBlocks.clear();
    for (int i = 0; i < numKept; ++i)
        callArrays.erase(kept[i]);
    for (mxArray* array : callArrays)
        standinDestroyArray(array);
    callArrays.clear();
    inCall = false;
}

int standinLiveBlocks(void) {
    return int(callBlocks.size());
}
int standinLiveArrays(void) {
    return int(liveArrays.size());
}
