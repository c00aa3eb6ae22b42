// Where the peaks can still change the model: a bound that lets a sweep skip the
// exponentials whose terms provably leave every running sum as it is.
#ifndef SPOTCOST_REACH_H
#define SPOTCOST_REACH_H

#include <cstdint>

struct PeakReach {
    bool applies;   // false: the bound does not hold, walk every peak at every point
    bool noneReach; // true: no peak can change any model value
    double radius2; // squared distance beyond which a peak's term changes nothing
    double radius;  // a little more than its square root: the half-side of each peak's box
};

// The bound holds when the offset is finite and positive, the width finite and positive,
// every amplitude finite and non-negative and every centre finite, with 1 to 3 centre
// coordinates: the model then never drops below the offset.
PeakReach peakReach(const double* peakTable, int32_t peakStride, int32_t peakCount,
                    const double* params);

#endif
