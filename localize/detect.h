// spotfind's detection: candidate spots in frames of photon counts, by a difference-of-
// Gaussians filter with a threshold in units of the response's noise, on plain records
// and with no host calls. The entry checks every argument first; this only detects.
#ifndef LOCALIZE_DETECT_H
#define LOCALIZE_DETECT_H

#include <cstddef>
#include <cstdint>

// How the values of the data (and of a given variance) are stored.
enum DetectValueType : int32_t {
    valueDouble,
    valueSingle,
    valueInt8,
    valueUint8, // also logical
    valueInt16,
    valueUint16,
    valueInt32,
    valueUint32,
    valueInt64,
    valueUint64
};

// What is searched: numFrames frames of one shape, back to back, column-major.
struct DetectProblem {
    const void* data;
    int32_t dataType;         // a DetectValueType
    int32_t dims;             // D: 1, 2 or 3
    int64_t frameSizes[3];    // a frame's sizes, 1 past D
    int64_t numFrames;
    double width;             // spotcost's width, 2 sigma^2, > 0
    double threshold;         // least score, in units of the noise
    double minDistance;       // least distance between two candidates of a frame, pixels
    int64_t maxSpots;         // most candidates a frame, < 0: no limit
    const void* variance;     // null: the data's own (photon counts)
    int32_t varianceType;     // a DetectValueType
    bool varianceScalar;      // one value for every point; else one per data point
};

// Memory for scratch and results. allocate returns zeroed memory or null; both are only
// called from the calling thread, and every block taken is given back before return,
// except the results' spots.
struct DetectMemory {
    void* (*allocate)(void* context, size_t bytes);
    void (*release)(void* context, void* block);
    void* context;
};

// One candidate. centre: zero-based pixel coordinates in the frame, fractional (D used).
struct DetectedSpot {
    double centre[3];
    double amplitude; // height above the background: the response over its peak response
    double score;     // the response over its noise
    double noise;     // the noise of the response there
    int64_t frame;    // zero-based
};

// Candidates by frame, brightest first within a frame (ties: first in storage order).
// background and scatter: one value per frame, arrays the caller provides.
struct DetectResults {
    DetectedSpot* spots; // taken from DetectMemory; null when count is 0
    int64_t count;
    double* background;  // numFrames: the median of a fixed sample of the frame
    double* scatter;     // numFrames: the factor applied to the Poisson noise, >= 1
};

enum DetectStatus : int32_t {
    detectOk = 0,
    detectDataNotFinite = 1,
    detectVarianceNotFinite = 2,
    detectOutOfMemory = 3,
    detectWidthTooLarge = 4 // spots wider than the frame: sigma above its largest size
};

// Detects the candidates of every frame. On any status other than detectOk the results
// hold nothing (spots null, count 0) and all memory has been given back. A width whose
// sigma exceeds the frame's largest size is refused before any work: the filters grow
// with sigma, and such spots cannot be told from the background.
int32_t detectSpots(const DetectProblem& problem, const DetectMemory& memory,
                    DetectResults& results);

#endif
