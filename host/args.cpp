/*
 * Sorts host arrays by class and storage, and turns their values into doubles so callers handle
 * one type. Copying reads the raw data by class alone, so isRealNumeric must hold and count must
 * not exceed numberOfValues beforehand. Text with embedded NULs is made printable separately.
 */
#include "args.h"

#include <cstdint>
#include <cstring>

namespace {

bool isNumericClass(int classId) {
    // Classes 6 to 15 are double, single and the integers; logical is 3, and char, at 4, stays
    // out.
    return classId == mxLOGICAL_CLASS || (classId >= mxDOUBLE_CLASS && classId <= mxUINT64_CLASS);
}

template <class T> void convert(const void* raw, double* out, size_t count) {
    const T* in = static_cast<const T*>(raw);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<double>(in[i]);
}

} // namespace

bool isRealNumeric(const mxArray* array) {
    return isNumericClass(mxGetClassID(array)) && !mxIsComplex(array) && !mxIsSparse(array);
}

bool isRealDouble(const mxArray* array) {
    return mxGetClassID(array) == mxDOUBLE_CLASS && !mxIsComplex(array) && !mxIsSparse(array);
}

bool isCharArray(const mxArray* array) {
    return mxGetClassID(array) == mxCHAR_CLASS;
}

size_t numberOfValues(const mxArray* array) {
    return mxGetM(array) * mxGetN(array);
}

void copyAsDoubles(const mxArray* array, double* out, size_t count) {
    const void* raw = mxGetData(array);
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        // An empty array may have a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (count > 0)
            std::memcpy(out, raw, count * sizeof(double));
        break;
    case mxSINGLE_CLASS:
        convert<float>(raw, out, count);
        break;
    case mxLOGICAL_CLASS:
        convert<uint8_t>(raw, out, count);
        break;
    case mxINT8_CLASS:
        convert<int8_t>(raw, out, count);
        break;
    case mxUINT8_CLASS:
        convert<uint8_t>(raw, out, count);
        break;
    case mxINT16_CLASS:
        convert<int16_t>(raw, out, count);
        break;
    case mxUINT16_CLASS:
        convert<uint16_t>(raw, out, count);
        break;
    case mxINT32_CLASS:
        convert<int32_t>(raw, out, count);
        break;
    case mxUINT32_CLASS:
        convert<uint32_t>(raw, out, count);
        break;
    case mxINT64_CLASS:
        // Beyond 2^53 neighbouring integers can merge: 9007199254740993 becomes 9007199254740992.
        convert<int64_t>(raw, out, count);
        break;
    case mxUINT64_CLASS:
        convert<uint64_t>(raw, out, count);
        break;
    // Other classes leave out untouched, so firstValueAsDouble returns its initial 0.0.
    default:
        break;
    }
}

double firstValueAsDouble(const mxArray* array) {
    double value = 0.0;
    copyAsDoubles(array, &value, 1);
    return value;
}

const char* printableText(const char* text, size_t length) {
    // Sized for all NULs, two characters each, plus the terminator the zeroed block supplies: a,
    // NUL, b gets 7 bytes and fills 4.
    char* shown = static_cast<char*>(mxCalloc(2 * length + 1, 1));
    size_t j = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') {
            shown[j++] = '\\';
            shown[j++] = '0';
        } else {
            shown[j++] = text[i];
        }
    }
    return shown;
}
