// Stand-in libmx: arrays of any class and number of dimensions, and call-scoped memory.
#define STANDIN_BUILDING
#include "standin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

struct mxArray_tag {
    int classId;
    bool complex;
    bool sparse;
    // For an array whose compatible sizes a host cut to 32 bits: its full-width counts.
    bool cut = false;
    size_t fullRows = 0, fullColumns = 0;
    std::vector<int> dims;
    // Raw bytes, elementSize(classId) per value; stays empty for structs, for cells from
    // mxCreateCellMatrix_700 and for shapes without values.
    std::vector<unsigned char> real;
    std::vector<unsigned char> imag;
    // Structs: field names, and one slot per element and field (element-major).
    // Cells: one slot per element. A slot's array belongs to this one.
    std::vector<std::string> fieldNames;
    std::vector<mxArray*> slots;
    bool owned = false; // set into a struct or cell
};

namespace {

bool inCall = false;
std::map<void*, size_t> callBlocks; // each block's bytes
std::set<mxArray*> callArrays;
// Includes arrays held in slots. Membership shows whether a pointer is still an array without
// reading through it.
std::set<mxArray*> liveArrays;

// What the host holds for plug-ins: the bytes of mxCalloc blocks and of array values, now
// and at most since the last reset; and the arrays made through the create operations.
size_t liveBytes = 0;
size_t peakBytes = 0;
long arraysMade = 0;

void taken(size_t bytes) {
    liveBytes += bytes;
    peakBytes = std::max(peakBytes, liveBytes);
}

size_t valueBytes(const mxArray* array) {
    return array->real.size() + array->imag.size();
}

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
    // One-byte integers and logicals, and also cells and structs, whose contents live in slots.
    default:
        return 1;
    }
}

// The empty product is 1, and a size of 0 in any dimension makes the count 0.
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
    if (classId == mxCELL_CLASS)
        array->slots.assign(countOf(array->dims), nullptr);
    liveArrays.insert(array);
    taken(valueBytes(array));
    return array;
}

// An array made by a plug-in through one of the create operations.
mxArray* made(mxArray* array) {
    ++arraysMade;
    return array;
}

// Arrays made during a call are reclaimed with it, unless kept or set into another.
mxArray* tracked(mxArray* array) {
    if (inCall)
        callArrays.insert(array);
    return array;
}

// Puts value in a struct's or cell's slot, which then owns it; the slot's earlier array
// goes with it.
void setSlot(mxArray* array, size_t slot, mxArray* value) {
    if (slot >= array->slots.size())
        std::abort(); // outside the struct or cell: a plug-in fault
    if (value) {
        if (value->owned || !liveArrays.count(value))
            std::abort(); // one array in two places, or one never made
        value->owned = true;
        // The parent answers for the array now. Left in callArrays, it would be destroyed at the
        // end of the call even when its parent is kept, leaving a dangling slot.
        callArrays.erase(value);
    }
    standinDestroyArray(array->slots[slot]);
    array->slots[slot] = value;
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

// The pointer leads into the array's own storage, which is not resized after creation, so it holds
// until the array is destroyed. A shape without values has nothing to read behind it.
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
    callBlocks[block] = count * size;
    taken(count * size);
    return block;
}

void mxFree(void* block) {
    if (!block)
        return;
    const auto found = callBlocks.find(block);
    if (found == callBlocks.end())
        std::abort(); // freeing what mxCalloc did not give is a plug-in fault
    liveBytes -= found->second;
    callBlocks.erase(found);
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
    return made(array);
}

mxArray* mxCreateNumericArray_700(int numDims, const int* dims, int classId, int complexity) {
    mxArray* array = newArray(classId, complexity, 0, numDims, dims);
    if (inCall)
        callArrays.insert(array);
    return made(array);
}

// Structs and cells.
size_t mxGetNumberOfElements(const mxArray* array) {
    return countOf(array->dims);
}

int mxGetNumberOfFields(const mxArray* array) {
    return int(array->fieldNames.size());
}

const char* mxGetFieldNameByNumber(const mxArray* array, int fieldNumber) {
    if (fieldNumber < 0 || size_t(fieldNumber) >= array->fieldNames.size())
        return nullptr;
    return array->fieldNames[size_t(fieldNumber)].c_str();
}

mxArray* mxGetFieldByNumber_700(const mxArray* array, int index, int fieldNumber) {
    const size_t numFields = array->fieldNames.size();
    if (array->classId != mxSTRUCT_CLASS || index < 0 || fieldNumber < 0 ||
        size_t(fieldNumber) >= numFields || size_t(index) >= countOf(array->dims))
        return nullptr;
    // With 3 fields, field 1 of element 2 is slot 2 * 3 + 1 = 7. A field never set gives null,
    // just as an index out of range does.
    return array->slots[size_t(index) * numFields + size_t(fieldNumber)];
}

mxArray* mxGetField_700(const mxArray* array, int index, const char* fieldName) {
    for (size_t f = 0; f < array->fieldNames.size(); ++f)
        if (array->fieldNames[f] == fieldName)
            return mxGetFieldByNumber_700(array, index, int(f));
    return nullptr;
}

mxArray* mxGetCell_700(const mxArray* array, int index) {
    if (array->classId != mxCELL_CLASS || index < 0 || size_t(index) >= array->slots.size())
        return nullptr;
    return array->slots[size_t(index)];
}

mxArray* mxCreateStructMatrix_700(int rows, int columns, int numFields, const char** fieldNames) {
    const int dims[2] = {rows, columns};
    mxArray* array = newArray(mxSTRUCT_CLASS, mxREAL, 0, 2, dims, false);
    for (int f = 0; f < numFields; ++f)
        array->fieldNames.push_back(fieldNames[f]);
    array->slots.assign(countOf(array->dims) * size_t(numFields > 0 ? numFields : 0), nullptr);
    return made(tracked(array));
}

void mxSetFieldByNumber_700(mxArray* array, int index, int fieldNumber, mxArray* value) {
    const size_t numFields = array->fieldNames.size();
    if (array->classId != mxSTRUCT_CLASS || index < 0 || fieldNumber < 0 ||
        size_t(fieldNumber) >= numFields)
        std::abort();
    // The upper bound of index is left to setSlot: as fieldNumber is below numFields, the slot is
    // in range exactly when index is below the number of elements.
    setSlot(array, size_t(index) * numFields + size_t(fieldNumber), value);
}

mxArray* mxCreateCellMatrix_700(int rows, int columns) {
    const int dims[2] = {rows, columns};
    return made(tracked(newArray(mxCELL_CLASS, mxREAL, 0, 2, dims, false)));
}

void mxSetCell_700(mxArray* array, int index, mxArray* value) {
    if (array->classId != mxCELL_CLASS || index < 0)
        std::abort();
    setSlot(array, size_t(index), value);
}

mxArray* mxCreateString(const char* text) {
    const size_t length = std::strlen(text);
    const int dims[2] = {1, int(length)};
    mxArray* array = newArray(mxCHAR_CLASS, mxREAL, 0, 2, dims);
    uint16_t* chars = reinterpret_cast<uint16_t*>(array->real.data());
    for (size_t i = 0; i < length; ++i)
        chars[i] = uint8_t(text[i]);
    return made(tracked(array));
}

mxArray* mxCreateLogicalMatrix_700(int rows, int columns) {
    const int dims[2] = {rows, columns};
    return made(tracked(newArray(mxLOGICAL_CLASS, mxREAL, 0, 2, dims)));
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
    if (!array || !liveArrays.erase(array))
        return;
    for (mxArray* slot : array->slots)
        standinDestroyArray(slot);
    liveBytes -= valueBytes(array);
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
    for (const auto& block : callBlocks) {
        liveBytes -= block.second;
        std::free(block.first);
    }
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
// Nested arrays count too: a cell holding two plain arrays counts as 3.
int standinLiveArrays(void) {
    return int(liveArrays.size());
}

void standinResetCounts(void) {
    peakBytes = liveBytes;
    arraysMade = 0;
}
size_t standinLiveBytes(void) {
    return liveBytes;
}
size_t standinPeakBytes(void) {
    return peakBytes;
}
long standinArraysMade(void) {
    return arraysMade;
}

size_t standinBytesOf(const mxArray* array) {
    if (!array)
        return 0;
    size_t bytes = valueBytes(array);
    for (const mxArray* slot : array->slots)
        bytes += standinBytesOf(slot);
    return bytes;
}

// A copy of a numeric, logical or text array (the host's own work: not counted as made).
static mxArray* copyOf(const mxArray* source) {
    if (source->classId == mxCELL_CLASS || source->classId == mxSTRUCT_CLASS)
        std::abort(); // the stand-in copies values only
    mxArray* copy = newArray(source->classId, source->complex, source->sparse,
                             int(source->dims.size()), source->dims.data());
    copy->real = source->real;
    copy->imag = source->imag;
    return copy;
}

mxArray* standinIndexCell(const mxArray* cell, const mxArray* index) {
    if (cell->classId != mxCELL_CLASS)
        return nullptr;
    const size_t count = countOf(index->dims);
    std::vector<double> at(count);
    for (size_t i = 0; i < count; ++i) {
        switch (index->classId) {
        case mxDOUBLE_CLASS:
            at[i] = reinterpret_cast<const double*>(index->real.data())[i];
            break;
        case mxUINT8_CLASS:
            at[i] = index->real[i];
            break;
        default:
            return nullptr;
        }
        if (!(at[i] >= 1.0 && at[i] <= double(cell->slots.size())) || at[i] != std::floor(at[i]))
            return nullptr;
        if (!cell->slots[size_t(at[i]) - 1])
            return nullptr;
    }
    mxArray* result = tracked(newArray(mxCELL_CLASS, mxREAL, 0, int(index->dims.size()),
                                       index->dims.data(), false));
    for (size_t i = 0; i < count; ++i)
        setSlot(result, i, tracked(copyOf(cell->slots[size_t(at[i]) - 1])));
    return result;
}
