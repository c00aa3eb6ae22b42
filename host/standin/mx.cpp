// Stand-in libmx: arrays of any class and number of dimensions, and call-scoped memory.
#define STANDIN_BUILDING
#include "standin.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Implements a small matrix API on the C++ heap, with global sets recording who must free what.
// newArray builds and registers arrays for all the creators; the mx ones also enter them in
// callArrays while a call is open, whereas the standin ones leave them to the test. Setting an
// array into a struct or cell hands it to that parent, which destroys it along with itself. A call
// runs from standinBeginCall to standinEndCall, which frees the remaining mxCalloc blocks and the
// arrays not kept.
struct mxArray_tag {
    int classId;
    bool complex;
    bool sparse;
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
// mxCalloc adds blocks here whether or not a call is open, so one taken between calls lasts until
// the next standinEndCall.
std::set<void*> callBlocks;
std::set<mxArray*> callArrays;
// Includes arrays held in slots. Membership shows whether a pointer is still an array without
// reading through it.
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
    // At least two sizes are kept, so {5} becomes 5 by 1 and no sizes at all become 1 by 1; mxGetM
    // can then read dims[0] unchecked.
    while (array->dims.size() < 2)
        array->dims.push_back(1);
    // Trailing sizes of 1 past the second dimension are dropped, as hosts do.
    while (array->dims.size() > 2 && array->dims.back() == 1)
        array->dims.pop_back();
    // Without values the product is not even formed here, so sizes too large to hold cost no value
    // storage.
    const size_t bytes = withValues ? countOf(array->dims) * elementSize(classId) : 0;
    array->real.assign(bytes, 0);
    if (array->complex)
        array->imag.assign(bytes, 0);
    // Cells get their slots even when withValues is false: mxCreateCellMatrix_700 passes false and
    // relies on this.
    if (classId == mxCELL_CLASS)
        array->slots.assign(countOf(array->dims), nullptr);
    liveArrays.insert(array);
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
    return size_t(array->dims[0]);
}

// Dimensions past the first are folded together: a 4 by 3 by 2 array has 6 columns.
size_t mxGetN(const mxArray* array) {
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
    // A zero count or size still yields a real block, so null can only mean failure.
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

// Returns 1 for a wrong class or no room, leaving buffer untouched, and also when the text is cut:
// 5 characters into a buffer of 4 give 3 characters, the terminator and 1.
int mxGetString_700(const mxArray* array, char* buffer, int bufferLength) {
    if (array->classId != mxCHAR_CLASS || bufferLength <= 0)
        return 1;
    const size_t count = countOf(array->dims);
    const uint16_t* chars = reinterpret_cast<const uint16_t*>(array->real.data());
    const size_t copied = std::min(count, size_t(bufferLength - 1));
    for (size_t i = 0; i < copied; ++i)
        buffer[i] = char(chars[i]);
    buffer[copied] = '\0';
    return copied < count ? 1 : 0;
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
    // No value bytes are needed; the slots wait until the number of fields is known.
    mxArray* array = newArray(mxSTRUCT_CLASS, mxREAL, 0, 2, dims, false);
    for (int f = 0; f < numFields; ++f)
        array->fieldNames.push_back(fieldNames[f]);
    array->slots.assign(countOf(array->dims) * size_t(numFields > 0 ? numFields : 0), nullptr);
    return tracked(array);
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
    return tracked(newArray(mxCELL_CLASS, mxREAL, 0, 2, dims, false));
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
    // Going through uint8_t keeps bytes above 127 in 128..255; where char is signed, -23 would
    // otherwise become 65513 instead of 233.
    for (size_t i = 0; i < length; ++i)
        chars[i] = uint8_t(text[i]);
    return tracked(array);
}

mxArray* mxCreateLogicalMatrix_700(int rows, int columns) {
    const int dims[2] = {rows, columns};
    return tracked(newArray(mxLOGICAL_CLASS, mxREAL, 0, 2, dims));
}

} // extern "C"

mxArray* standinNewArray(int classId, int complexity, int sparse, int numDims, const int* dims) {
    return newArray(classId, complexity, sparse, numDims, dims);
}

mxArray* standinNewShapeOnly(int classId, int numDims, const int* dims) {
    return newArray(classId, 0, 0, numDims, dims, false);
}

size_t standinBytesPerValue(int classId) {
    return elementSize(classId);
}

void standinDestroyArray(mxArray* array) {
    // Unregistering comes first and doubles as the check: null, or a pointer no longer registered,
    // is ignored.
    if (!array || !liveArrays.erase(array))
        return;
    for (mxArray* slot : array->slots)
        standinDestroyArray(slot);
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
    // Kept arrays leave the set before the sweep and are then the caller's to destroy.
    for (int i = 0; i < numKept; ++i)
        callArrays.erase(kept[i]);
    // Destroying an array does not touch callArrays, so the loop's iterator stays valid.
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
