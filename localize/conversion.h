// Camera counts to photons, frame by frame in the movie's own type, and each pixel's
// read-noise variance: shared by the pipeline and its checks of the settings.
#ifndef LOCALIZE_CONVERSION_H
#define LOCALIZE_CONVERSION_H

#include "pipeline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace conversion {

// Camera counts to photons: (counts - offset) / gain, pixel by pixel where a map is given;
// for the Poisson measures the pixel's read-noise variance v (photons^2) is added, and
// values below 0 (read noise) become 0.
struct Conversion {
    bool scale; // false: counts are photons already
    double offset;
    double gain;
    bool clip;
    const double* offsetMap = nullptr;    // per pixel of a frame; null: offset
    const double* gainMap = nullptr;      // per pixel of a frame; null: gain
    const double* readVariance = nullptr; // v per pixel, added under clip; null: none

    double operator()(double counts, int64_t pixel) const {
        double p = counts;
        if (offsetMap || gainMap)
            p = (counts - (offsetMap ? offsetMap[pixel] : offset)) /
                (gainMap ? gainMap[pixel] : gain);
        else if (scale)
            p = (counts - offset) / gain;
        if (clip && readVariance)
            p = p + readVariance[pixel];
        return clip && p < 0.0 ? 0.0 : p;
    }
};

// Where each value of the movie lies, in values from data.
struct Layout {
    int64_t sizes[3];
    int64_t steps[4];
};

inline Layout layoutOf(const LocalizeMovie& movie) {
    Layout l{};
    const bool given = movie.steps[0] || movie.steps[1] || movie.steps[2] || movie.steps[3];
    int64_t step = 1;
    for (int d = 0; d < 3; ++d) {
        l.sizes[d] = d < movie.dims ? movie.frameSizes[d] : 1;
        l.steps[d] = given ? (d < movie.dims ? movie.steps[d] : 0) : step;
        step *= l.sizes[d];
    }
    l.steps[3] = given ? movie.steps[3] : step;
    return l;
}

// Frame f in photons, column-major (pixel i of the frame at out[i]), from the movie's own
// type and layout.
template <class T>
void convertTyped(const T* values, const Layout& l, int64_t f, const Conversion& c, double* out) {
    const T* frame = values + f * l.steps[3];
    if (l.steps[0] == 1 && l.steps[1] == l.sizes[0] && l.steps[2] == l.sizes[0] * l.sizes[1]) {
        const int64_t count = l.sizes[0] * l.sizes[1] * l.sizes[2];
        for (int64_t i = 0; i < count; ++i)
            out[i] = c(double(frame[i]), i);
        return;
    }
    int64_t pixel = 0;
    for (int64_t k = 0; k < l.sizes[2]; ++k)
        for (int64_t j = 0; j < l.sizes[1]; ++j) {
            const T* line = frame + j * l.steps[1] + k * l.steps[2];
            for (int64_t i = 0; i < l.sizes[0]; ++i, ++pixel)
                out[pixel] = c(double(line[i * l.steps[0]]), pixel);
        }
}

inline void convertFrame(const LocalizeMovie& movie, const Layout& l, int64_t f,
                         const Conversion& c, double* out) {
    const void* data = movie.data;
    switch (movie.dataType) {
    case valueDouble:
        return convertTyped(static_cast<const double*>(data), l, f, c, out);
    case valueSingle:
        return convertTyped(static_cast<const float*>(data), l, f, c, out);
    case valueInt8:
        return convertTyped(static_cast<const int8_t*>(data), l, f, c, out);
    case valueUint8:
        return convertTyped(static_cast<const uint8_t*>(data), l, f, c, out);
    case valueInt16:
        return convertTyped(static_cast<const int16_t*>(data), l, f, c, out);
    case valueUint16:
        return convertTyped(static_cast<const uint16_t*>(data), l, f, c, out);
    case valueInt32:
        return convertTyped(static_cast<const int32_t*>(data), l, f, c, out);
    case valueUint32:
        return convertTyped(static_cast<const uint32_t*>(data), l, f, c, out);
    case valueInt64:
        return convertTyped(static_cast<const int64_t*>(data), l, f, c, out);
    default:
        return convertTyped(static_cast<const uint64_t*>(data), l, f, c, out);
    }
}

inline bool isIntegerType(int32_t type) {
    return type != valueDouble && type != valueSingle;
}

// The range of an integer type's values, as doubles.
inline void integerRange(int32_t type, double& low, double& high) {
    low = 0.0;
    switch (type) {
    case valueInt8:
        low = INT8_MIN, high = INT8_MAX;
        break;
    case valueUint8:
        high = UINT8_MAX;
        break;
    case valueInt16:
        low = INT16_MIN, high = INT16_MAX;
        break;
    case valueUint16:
        high = UINT16_MAX;
        break;
    case valueInt32:
        low = INT32_MIN, high = INT32_MAX;
        break;
    case valueUint32:
        high = UINT32_MAX;
        break;
    case valueInt64:
        low = double(INT64_MIN), high = double(INT64_MAX);
        break;
    default:
        high = double(UINT64_MAX);
    }
}

// Whether every converted value is finite. The conversion of a pixel is monotonic in its
// counts, so integer counts are finite when the type's extremes convert finitely at every
// pixel; only otherwise, and for floating-point movies, are the values read.
inline bool allFinite(const LocalizeMovie& movie, const Layout& l, int64_t numFrames,
                      int64_t perFrame, const Conversion& c) {
    if (isIntegerType(movie.dataType)) {
        double low, high;
        integerRange(movie.dataType, low, high);
        const bool maps = c.offsetMap || c.gainMap || c.readVariance;
        bool finite = true;
        for (int64_t i = 0; i < (maps ? perFrame : 1) && finite; ++i)
            finite = std::isfinite(c(low, i)) && std::isfinite(c(high, i));
        if (finite)
            return true;
    }
    std::vector<double> frame(static_cast<size_t>(perFrame));
    for (int64_t f = 0; f < numFrames; ++f) {
        convertFrame(movie, l, f, c, frame.data());
        for (double p : frame)
            if (!std::isfinite(p))
                return false;
    }
    return true;
}

// The read-noise variance of each pixel in photons^2, (noise / gain)^2; empty when every
// pixel's is 0.
inline std::vector<double> readVariance(const LocalizeOptions& o, int64_t perFrame) {
    std::vector<double> v;
    if (!o.readNoiseMap && !(o.readNoise > 0.0))
        return v;
    v.resize(size_t(perFrame));
    bool any = false;
    for (int64_t i = 0; i < perFrame; ++i) {
        const double noise = o.readNoiseMap ? o.readNoiseMap[i] : o.readNoise;
        const double gain = o.gainMap ? o.gainMap[i] : o.gain;
        const double s = noise / gain;
        v[size_t(i)] = s * s;
        any = any || s * s > 0.0;
    }
    if (!any)
        v.clear();
    return v;
}

} // namespace conversion

#endif
