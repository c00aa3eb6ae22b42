// One frame from photons to localisations: detection, regions fitted with their
// neighbours, rounds of the residual pass, and the rejection of spots fitted twice and of
// imprecise positions. Uses the process heap; throws std::bad_alloc when it runs out.
#ifndef LOCALIZE_FRAME_LOCALIZE_H
#define LOCALIZE_FRAME_LOCALIZE_H

#include "pipeline.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// What every frame of a movie shares.
struct FrameGeometry {
    int32_t dims;
    int64_t frameSizes[3];
    int64_t perFrame;
    int64_t strides[3];
    int64_t radius;         // neighbours up to 3 sigma + 1 px away share a region
    int64_t regionSizes[3]; // 2 * radius + 1, smaller where the frame is
    int64_t regionPoints;
    double holdReach;       // a spot whose light reaches this near a region is in its model
    double edgeMargin;      // how far outside the frame a fitted spot may end, pixels
};

FrameGeometry frameGeometry(const LocalizeMovie& movie, const LocalizeOptions& options);

// Blocks the detection gave back, kept for its next frame: a worker reuses them instead
// of taking fresh memory (and fresh pages) for every frame.
struct BlockPool {
    std::vector<std::pair<void*, size_t>> live;  // taken by the detection, with their sizes
    std::vector<std::pair<void*, size_t>> spare; // given back, to be taken again
    // Under read noise: the frame the detection searches and its variance.
    std::vector<double> detectData, detectVariance;
    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();
};

// Localises one frame of photons (perFrame values) and appends its rows to table (sorted
// by amplitude, brightest first; frame set to `frame`). Adds its figures to counts.
// readVariance (null: none) is each pixel's read-noise variance v in photons^2; under the
// Poisson measures photons then holds photons + v (clipped at 0), fitted with v as a known
// background. Returns false when the detection ran out of memory.
bool localizeFrame(const FrameGeometry& geometry, const LocalizeOptions& options,
                   const double* photons, const double* readVariance, int64_t frame,
                   std::vector<Localization>& table, LocalizeCounts& counts, BlockPool& pool);

#endif
