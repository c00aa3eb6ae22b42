// Drift of the stage over a movie, from its table of localisations, by redundant
// cross-correlation: the movie is cut into time segments, each drawn as an image, every
// pair of segment images is cross-correlated, and the segments' displacements are the
// least-squares solution over all pairs; a smooth curve through them gives each frame's.
// Plain records, no host calls; the entry checks every argument first.
#ifndef POST_DRIFT_H
#define POST_DRIFT_H

#include <cstdint>

// The table: count localisations, positions in 1-based camera pixels (row, column, plane),
// as spotlocalize gives them.
struct DriftProblem {
    int64_t count;
    int32_t dims;           // D: 2 or 3
    const double* frame;    // count: 1-based frame of each, a whole number
    const double* position; // count x D, column-major
    int64_t numFrames;      // frames 1 to numFrames; localisations of other frames are left out
    double frameSize[3];    // the camera frame (D used): positions outside [0.5, size + 0.5)
                            // are left out of the images
    int32_t segments;       // time segments, 2 to numFrames
    double bin;             // the images' pixel, camera px, > 0
    double maxDrift;        // largest displacement between two segments searched, camera px
    double maxError;        // a pair whose shift misses the solution by more is left out, px
};

// Arrays the caller owns; segmentFrame and segmentDrift may be null.
struct DriftResults {
    double* drift;        // numFrames x D, column-major: frame f's displacement from frame 1
    double* segmentFrame; // segments: the mean frame of each segment's localisations (NaN
                          // for a segment without any)
    double* segmentDrift; // segments x D: each segment's displacement from frame 1 (NaN)
    int32_t pairs;        // pairs of segments in the solution (of the rows and columns)
    int32_t rejected;     // pairs left out: no peak within maxDrift, or a shift off by
                          // more than maxError
};

enum DriftStatus : int32_t {
    driftOk = 0,
    driftTooFewSegments = 1, // fewer than two segments hold localisations
    driftNotConnected = 2,   // the pairs with a peak do not join every segment
    driftImageTooLarge = 3,  // an image of more than 2^26 pixels (frame size over bin)
    driftOutOfMemory = 4
};

// Segments: segment s (zero-based) holds frames floor(s * F / S) + 1 to
// floor((s + 1) * F / S), F = numFrames, S = segments. A view is an image over two of the
// dimensions (rows and columns; with D = 3 also rows and planes, for the planes'
// displacement): each segment's localisations are drawn as Gaussians of standard deviation
// one bin (see render.h), and for segments i < j the cross-correlation of their images
// (by FFT, the images padded so that shifts up to maxDrift do not wrap) has its highest
// value within maxDrift; a Gaussian through that value and its two neighbours along each
// axis gives the shift to a fraction of a bin (a parabola where a value is not > 0). The
// displacements d of the segments minimise the sum over the pairs of |shift_ij - (d_j -
// d_i)|^2; pairs whose shift then misses by more than maxError are left out and the
// solution is worked out again, unless that would leave a segment unjoined. A segment's
// displacement belongs to its mean frame; a natural cubic spline through them (straight
// lines past the first and last, along the spline's end slopes) gives every frame's, and
// its value at frame 1 is subtracted.
//
// Deterministic: the same inputs give the same doubles (no threads). On any status other
// than driftOk the results hold nothing meaningful.
int32_t estimateDrift(const DriftProblem& problem, DriftResults& results);

#endif
