// What a movie shows of the camera settings and WIDTH it was localised with: the scatter of
// its background against photon counts, and the width of its brightest isolated spots.
// Measured apart from the localisation, so the table never depends on them.
#ifndef LOCALIZE_CHECKS_H
#define LOCALIZE_CHECKS_H

#include "conversion.h"
#include "frame_localize.h"
#include "pipeline.h"

#include <vector>

// The scatter figures of checks (scatter, medianPhotons, scatterPairs). c converts without
// clipping; variance is each pixel's read-noise variance (empty: none).
void measureScatter(const LocalizeMovie& movie, const FrameGeometry& g,
                    const conversion::Conversion& c, const std::vector<double>& variance,
                    LocalizeChecks& checks);

// The width figures of checks (fittedWidth, widthSpots) from the table's brightest isolated
// rows, their frames converted by c (as the pipeline converts them) and fitted again with
// the width free.
void measureWidth(const LocalizeMovie& movie, const FrameGeometry& g, const LocalizeOptions& o,
                  const conversion::Conversion& c, const std::vector<Localization>& table,
                  LocalizeChecks& checks);

#endif
