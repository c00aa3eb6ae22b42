// What the fuzz harnesses share: the input bytes read front to back as a sequence of
// choices, arrays of the stand-in host built from them, and one way to report a fault.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include "standin.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// A broken expectation: printed, then abort(), which libFuzzer records as a crash
// together with the input that led to it.
[[noreturn]] inline void fuzzFault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "FUZZ FAULT: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

// With FUZZ_TRACE set, each call's outcome is printed: for following an input by hand.
inline void traceCall(int call, int numInputs, int numOutputs, bool failed, const char* error) {
    static const bool tracing = std::getenv("FUZZ_TRACE") != nullptr;
    if (tracing)
        std::fprintf(stderr, "call %d: %d inputs, %d outputs: %s\n", call, numInputs, numOutputs,
                     failed ? error : "accepted");
}

// The input as choices, read front to back; past its end every read gives 0, so any
// prefix of an input is an input too, and a mutation changes only the choices it hits.
struct InputBytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return value;
    }
    uint64_t u64() { return uint64_t(u32()) << 32 | u32(); }
    double rawDouble() {
        const uint64_t bits = u64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    float rawFloat() {
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A double: mostly quarter steps around 0, else one of the values that break
    // arithmetic (signed zeros, NaN, infinities, the extremes), else any bit pattern.
    double number() {
        static const double special[] = {
            0.0,
            -0.0,
            1.0,
            -1.0,
            0.5,
            2.0,
            3.0,
            100.0,
            1e6,
            1e-3,
            1e-300,
            1e300,
            -1e300,
            5e-324,
            std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(),
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            65535.0,
            2147483647.0,
            4.0,
            25.0,
            0.1,
            7.5,
            -2.5,
            1e15,
        };
        const uint8_t b = byte();
        if (b < 112)
            return (double(b) - 40.0) / 4.0; // -10 .. 17.75
        if (b < 240)
            return special[(b - 112) % (sizeof special / sizeof special[0])];
        return rawDouble();
    }
};

// Destroys the arrays it holds when the input has been run.
struct ArrayPool {
    std::vector<mxArray*> arrays;
    mxArray* keep(mxArray* array) {
        arrays.push_back(array);
        return array;
    }
    void clear() {
        for (mxArray* array : arrays)
            standinDestroyArray(array);
        arrays.clear();
    }
};

inline size_t valueCount(const mxArray* array) {
    return mxGetM(array) * mxGetN(array);
}

inline std::vector<int> dimsOf(const mxArray* array) {
    const int* dims = standinDimsOf(array);
    return std::vector<int>(dims, dims + standinNumDimsOf(array));
}

// Char array of the given rows and columns from 8-bit codes, stored column-major.
inline mxArray* charArray(ArrayPool& pool, int rows, int columns, const std::string& codes) {
    const int dims[2] = {rows, columns};
    mxArray* array = pool.keep(standinNewArray(mxCHAR_CLASS, mxREAL, 0, 2, dims));
    uint16_t* chars = static_cast<uint16_t*>(mxGetData(array));
    for (size_t i = 0; i < valueCount(array) && i < codes.size(); ++i)
        chars[i] = uint8_t(codes[i]);
    return array;
}

// The text the host hands over for a char array: its codes, column-major, narrowed to
// bytes as the stand-in host's mxGetString does.
inline std::string charsOf(const mxArray* array) {
    const uint16_t* chars = static_cast<const uint16_t*>(mxGetData(array));
    std::string text;
    for (size_t i = 0; i < valueCount(array); ++i)
        text += char(chars[i]);
    return text;
}

// Any array: any class, complex or sparse at times, up to 4 dimensions of up to 3, any
// bytes as values.
inline mxArray* anyArray(ArrayPool& pool, InputBytes& in) {
    static const int classes[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxLOGICAL_CLASS, mxCHAR_CLASS,
                                  mxINT8_CLASS,   mxUINT8_CLASS,  mxINT16_CLASS,   mxUINT16_CLASS,
                                  mxINT32_CLASS,  mxUINT32_CLASS, mxINT64_CLASS,   mxUINT64_CLASS};
    const uint8_t kind = in.byte();
    const int classId = classes[kind % 12];
    const int complexity = (kind / 12) % 8 == 1 ? mxCOMPLEX : mxREAL;
    const int sparse = (kind / 12) % 8 == 2;
    const int numDims = in.byte() % 5;
    int dims[4];
    for (int d = 0; d < numDims; ++d)
        dims[d] = in.byte() % 4;
    mxArray* array = pool.keep(standinNewArray(classId, complexity, sparse, numDims, dims));
    unsigned char* raw = static_cast<unsigned char*>(mxGetData(array));
    const size_t bytes = valueCount(array) * standinBytesPerValue(classId);
    for (size_t i = 0; i < bytes; ++i)
        raw[i] = in.byte();
    if (classId == mxLOGICAL_CLASS)
        for (size_t i = 0; i < bytes; ++i)
            raw[i] &= 1;
    if (classId == mxCHAR_CLASS) // 8-bit codes: the stand-in host narrows wider ones
        for (size_t i = 1; i < bytes; i += 2)
            raw[i] = 0;
    return array;
}

#endif
