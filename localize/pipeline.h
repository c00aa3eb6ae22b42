// spotlocalize's pipeline: a movie of camera counts to a table of localisations, frame by
// frame, on plain records with no host calls. Frames are read in the movie's own type and
// converted one at a time, so memory grows with the threads and the table, not the movie.
// Every frame is localised on its own, so the table is the same doubles whatever the
// threads and chunks. The entry checks every argument first; this only localises.
#ifndef LOCALIZE_PIPELINE_H
#define LOCALIZE_PIPELINE_H

#include "detect.h"

#include <cstdint>
#include <vector>

// The movie: numFrames frames of one shape. Value (i, j, k) of frame f lies at
// data + i s0 + j s1 + k s2 + f s3 (in values) for steps s = steps; all steps 0: the frames
// back to back, column-major.
struct LocalizeMovie {
    const void* data;
    int32_t dataType;       // a DetectValueType
    int32_t dims;           // D: 1, 2 or 3
    int64_t frameSizes[3];  // a frame's sizes, 1 past D
    int64_t numFrames;
    int64_t steps[4] = {0, 0, 0, 0};
};

struct LocalizeProgress {
    int64_t framesDone;
    int64_t numFrames;
    int64_t localizations; // kept so far (before the last rejections of each frame's end)
    double seconds;        // since the start
};

struct LocalizeOptions {
    double width = 0.0;           // spotcost's width, 2 sigma^2, > 0
    double gain = 1.0;            // counts per photon, > 0
    double cameraOffset = 0.0;    // counts at zero light
    // sCMOS: a map of a frame's size (one value per pixel, column-major) in place of the
    // scalar above, each null when not given. Read noise is in counts rms, >= 0: a pixel of
    // read-noise variance var counts^2 has v = var / gain^2 photons^2 added to its photons
    // and, as a known background, to the model of the Poisson fits (Huang et al., 2013), so
    // a noisy pixel weighs as little as its noise says; the detection takes photons + v as
    // its noise. With no read noise (0 and no map) every frame is localised as before.
    const double* gainMap = nullptr;
    const double* offsetMap = nullptr;
    double readNoise = 0.0;
    const double* readNoiseMap = nullptr;
    int32_t method = 1;           // an ErrorMeasure: MSE, IDIV (default), FIDIV
    bool fitWidth = false;        // width fitted in each region, else held at width
    double threshold = 5.0;       // detection threshold, noise units
    double minDistance = 0.0;     // least distance between two spots of a frame, pixels
    bool residualPass = true;
    double likelihoodRatio = 25.0; // least deviance drop that keeps a spot of the residual
    // A fitted spot better told as one outlying pixel (a hot pixel, a spike) is dropped; see
    // outlierBeatsSpot in frame_localize.cpp.
    bool outlierTest = true;
    int32_t maxIterations = 30;
    int32_t threads = 1;          // >= 1
    int64_t chunkFrames = 0;      // frames a worker takes at a time; 0: chosen here
    // Called from the calling thread only, about every progressSeconds while frames remain;
    // null: never. Returning false stops the work (localizeInterrupted).
    bool (*progress)(void* context, const LocalizeProgress& state) = nullptr;
    void* progressContext = nullptr;
    double progressSeconds = 3.0;
};

// One localisation. Positions are zero-based pixel coordinates in the frame (D used).
struct Localization {
    int64_t frame; // zero-based
    double position[3];
    double positionStderr[3];
    double amplitude, amplitudeStderr;
    double offset, offsetStderr;
    double width, widthStderr;
    double photons, photonsStderr; // the spot's integral, amplitude * (pi * width)^(D/2)
    double covWidthAmplitude; // with fitWidth: cov(width, amplitude), else 0
    double deviance;          // of its region: Poisson measures, else NaN
    double dof;               // its region's points less its free parameters
    double pValue;            // chi-square upper tail of deviance on dof; NaN for mse
    int32_t exitflag;
};

struct LocalizeCounts {
    int64_t candidates = 0;         // first pass
    int64_t residualCandidates = 0; // found in the residuals
    int64_t added = 0;              // kept from the residuals
    int64_t rejected = 0;           // failed fits, spots fitted twice, imprecise positions
    int64_t regions = 0;            // regions fitted in all
    int64_t outside = 0;            // fitted centred just outside the frame: not reported
};

enum LocalizeStatus : int32_t {
    localizeOk = 0,
    localizeDataNotFinite = 1, // a converted value is NaN or Inf
    localizeOutOfMemory = 2,
    localizeInterrupted = 3, // the progress routine asked to stop
    localizeWidthTooLarge = 4 // spots wider than the frame: sigma above its largest size
};

// What the movie shows of the settings, for warnings when they do not fit the data.
struct LocalizeChecks {
    // The background's scatter over what photon counts (plus the read noise given) would
    // give, from the squared differences of neighbouring pixels along the first dimension
    // against their sum, on up to 16 frames spread over the movie, away from bright pixels:
    // about 1 for photons, 2 under an EM-CCD's excess noise; NaN when too few pairs.
    double scatter;
    double medianPhotons; // the median converted value over those frames (no read noise)
    bool belowOffset;     // medianPhotons below 0 by more than 1 photon and 3 read-noise sd
    int64_t scatterPairs; // pixel pairs judged
    // The median width of the brightest isolated localisations (up to 40) fitted again
    // with the width free; NaN when fewer than 5 were found.
    double fittedWidth;
    int32_t widthSpots;
};

// Localises every frame into table (by frame, brightest first within a frame). On any
// status other than localizeOk the table is left empty. checks, when given, receives the
// figures above (never used by the table, which stays the same doubles).
int32_t localizeMovie(const LocalizeMovie& movie, const LocalizeOptions& options,
                      std::vector<Localization>& table, LocalizeCounts& counts,
                      LocalizeChecks* checks = nullptr);

#endif
