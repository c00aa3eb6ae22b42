#include "reach.h"

#include <cmath>
#include <limits>

// The model starts at the offset b > 0 and only non-negative terms a * exp(q) are added,
// so it never drops below b and the gap to the next double above it is at least
// u = nextafter(b, inf) - b. A term below u / 4 rounds away. a * exp(q) <= amax * exp(q)
// is below u / 4 once q < log(u / (4 amax)); one unit of margin in q covers the
// rounding of exp and of the squared distance. Independently, exp(q) is exactly +0
// below about -745.13, and a finite amplitude times +0 adds nothing to a positive sum.
PeakReach peakReach(const double* peakTable, int32_t peakStride, int32_t peakCount,
                    const double* params) {
    PeakReach reach{false, false, 0.0, 0.0};
    const int32_t numCoords = peakStride - 1;
    if (peakCount <= 0 || numCoords < 1 || numCoords > 3)
        return reach;
    const double offset = params[0];
    const double width = params[1];
    if (!(offset > 0.0 && std::isfinite(offset) && width > 0.0 && std::isfinite(width)))
        return reach;
    double maxAmplitude = 0.0;
    for (int64_t k = 0; k < peakCount; ++k) {
        const double* peak = peakTable + k * peakStride;
        if (!(peak[0] >= 0.0 && std::isfinite(peak[0])))
            return reach;
        for (int32_t d = 0; d < numCoords; ++d)
            if (!std::isfinite(peak[1 + d]))
                return reach;
        if (peak[0] > maxAmplitude)
            maxAmplitude = peak[0];
    }
    reach.applies = true;
    double gap = std::nextafter(offset, std::numeric_limits<double>::infinity()) - offset;
    if (!std::isfinite(gap)) // the largest double: the sum overflows past half its own gap
        gap = offset - std::nextafter(offset, 0.0);
    double cutoff = std::log(gap / (4.0 * maxAmplitude)) - 1.0; // +inf when every amplitude is 0
    if (cutoff < -746.0)
        cutoff = -746.0;
    if (cutoff >= 0.0) {
        reach.noneReach = true; // exp(q) <= 1, so no term reaches u / 4 anywhere
        return reach;
    }
    // q = -(s / w) < cutoff  <=>  s > -cutoff * w; a little more keeps the rounding of s safe.
    reach.radius2 = -cutoff * width * (1.0 + 1e-9);
    reach.radius = std::sqrt(reach.radius2) * (1.0 + 1e-9) + 1e-9;
    return reach;
}
