// What spotcost keeps from one call to the next.
#ifndef SPOTCOST_FIT_STATE_H
#define SPOTCOST_FIT_STATE_H

#include <cstdint>

enum ErrorMeasure : int32_t { MSE = 0, IDIV = 1, FIDIV = 2 };

enum { maxDims = 100, maxFitDims = 3 };

struct FitState {
    int32_t numDims;           // dimension count of the submitted data
    int32_t numElements;       // product of the first numDims sizes
    int32_t dimSizes[maxDims]; // sizes, then 1 past numDims
    double* data;              // heap copy of the data; null until the first submission
    int32_t method;            // an ErrorMeasure
    int32_t fitDims;           // D, centre coordinates per peak, 0 to 3
    double* peakTable;         // heap block of peak records, amplitude then D centres
    int32_t peakCapacity;      // room in peakTable, counted in doubles
};

// The values a freshly loaded plug-in starts from.
constexpr FitState initialFitState() {
    return FitState{1, 1, {}, nullptr, MSE, 0, nullptr, 0};
}

struct mxArray_tag;
typedef struct mxArray_tag mxArray;

void submitData(FitState& state, int numOutputs, const mxArray* dataInput,
                const mxArray* methodInput, const mxArray* fitDimsInput);
void evaluateFit(FitState& state, int numOutputs, mxArray* outputs[], const mxArray* paramsInput);

#endif
