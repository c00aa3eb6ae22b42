// Camera counts to photons, frame by frame in the movie's own type, and each pixel's
// read-noise variance: shared by the pipeline and its checks of the settings.
#ifndef LOCALIZE_CONVERSION_H
#define LOCALIZE_CONVERSION_H

#include "pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace conversion {

template <class T> double valueAt(const void* data, int64_t i) {
    return double(static_cast<const T*>(data)[i]);
}

inline double readValue(const void* data, int32_t type, int64_t i) {
    switch (type) {
    case valueDouble:
        return valueAt<double>(data, i);
    case valueSingle:
        return valueAt<float>(data, i);
    case valueInt8:
        return valueAt<int8_t>(data, i);
    case valueUint8:
        return valueAt<uint8_t>(data, i);
    case valueInt16:
        return valueAt<int16_t>(data, i);
    case valueUint16:
        return valueAt<uint16_t>(data, i);
    case valueInt32:
        return valueAt<int32_t>(data, i);
    case valueUint32:
        return valueAt<uint32_t>(data, i);
    case valueInt64:
        return valueAt<int64_t>(data, i);
    default:
        return valueAt<uint64_t>(data, i);
    }
}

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

// count values of one frame from its first pixel.
template <class T>
void convertTyped(const T* values, int64_t count, const Conversion& c, double* out) {
    for (int64_t i = 0; i < count; ++i)
        out[i] = c(double(values[i]), i);
}

inline void convertFrame(const LocalizeMovie& movie, int64_t first, int64_t count,
                         const Conversion& c, double* out) {
    const void* data = movie.data;
    switch (movie.dataType) {
    case valueDouble:
        return convertTyped(static_cast<const double*>(data) + first, count, c, out);
    case valueSingle:
        return convertTyped(static_cast<const float*>(data) + first, count, c, out);
    case valueInt8:
        return convertTyped(static_cast<const int8_t*>(data) + first, count, c, out);
    case valueUint8:
        return convertTyped(static_cast<const uint8_t*>(data) + first, count, c, out);
    case valueInt16:
        return convertTyped(static_cast<const int16_t*>(data) + first, count, c, out);
    case valueUint16:
        return convertTyped(static_cast<const uint16_t*>(data) + first, count, c, out);
    case valueInt32:
        return convertTyped(static_cast<const int32_t*>(data) + first, count, c, out);
    case valueUint32:
        return convertTyped(static_cast<const uint32_t*>(data) + first, count, c, out);
    case valueInt64:
        return convertTyped(static_cast<const int64_t*>(data) + first, count, c, out);
    default:
        return convertTyped(static_cast<const uint64_t*>(data) + first, count, c, out);
    }
}

inline bool isIntegerType(int32_t type) {
    return type != valueDouble && type != valueSingle;
}

// Whether every converted value is finite. Integer counts stay finite unless a gain is
// absurdly small, so only then, or for floating-point movies, are the values read.
inline bool allFinite(const LocalizeMovie& movie, int64_t numValues, int64_t perFrame,
                      const Conversion& c) {
    double smallestGain = c.scale ? c.gain : 1.0;
    if (c.gainMap)
        smallestGain = *std::min_element(c.gainMap, c.gainMap + perFrame);
    if (isIntegerType(movie.dataType) && !(smallestGain < 1e-280))
        return true;
    for (int64_t i = 0; i < numValues; ++i)
        if (!std::isfinite(c(readValue(movie.data, movie.dataType, i), i % perFrame)))
            return false;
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
