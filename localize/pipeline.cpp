// Frames taken in chunks by the workers as each becomes free; each chunk's rows go to the
// chunk's own slot and the slots are joined in frame order, so neither the threads nor the
// chunk size change the table.
#include "pipeline.h"

#include "frame_localize.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>

namespace {

template <class T> double valueAt(const void* data, int64_t i) {
    return double(static_cast<const T*>(data)[i]);
}

double readValue(const void* data, int32_t type, int64_t i) {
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
    bool scale;   // false: counts are photons already
    double offset;
    double gain;
    bool clip;
    const double* offsetMap = nullptr; // per pixel of a frame; null: offset
    const double* gainMap = nullptr;   // per pixel of a frame; null: gain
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

void convertFrame(const LocalizeMovie& movie, int64_t first, int64_t count, const Conversion& c,
                  double* out) {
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

bool isIntegerType(int32_t type) {
    return type != valueDouble && type != valueSingle;
}

// Whether every converted value is finite. Integer counts stay finite unless a gain is
// absurdly small, so only then, or for floating-point movies, are the values read.
bool allFinite(const LocalizeMovie& movie, int64_t numValues, int64_t perFrame,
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
std::vector<double> readVariance(const LocalizeOptions& o, int64_t perFrame) {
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

} // namespace

int32_t localizeMovie(const LocalizeMovie& movie, const LocalizeOptions& options,
                      std::vector<Localization>& table, LocalizeCounts& counts) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    table.clear();
    counts = LocalizeCounts{};
    const FrameGeometry geometry = frameGeometry(movie, options);
    const int64_t numFrames = movie.numFrames;
    if (numFrames <= 0 || geometry.perFrame <= 0)
        return localizeOk;

    std::vector<double> variance;
    try {
        variance = readVariance(options, geometry.perFrame);
    } catch (const std::bad_alloc&) {
        return localizeOutOfMemory;
    }
    Conversion conversion;
    conversion.scale = options.cameraOffset != 0.0 || options.gain != 1.0;
    conversion.offset = options.cameraOffset;
    conversion.gain = options.gain;
    conversion.clip = options.method != 0;
    conversion.offsetMap = options.offsetMap;
    conversion.gainMap = options.gainMap;
    conversion.readVariance = variance.empty() ? nullptr : variance.data();
    if (!allFinite(movie, numFrames * geometry.perFrame, geometry.perFrame, conversion))
        return localizeDataNotFinite;

    const int32_t threads = std::max(1, options.threads);
    int64_t chunk = options.chunkFrames;
    if (chunk <= 0) // a few chunks a worker keeps them all busy to the end
        chunk = std::max<int64_t>(1, std::min<int64_t>(16, numFrames / (8 * int64_t(threads))));
    const int64_t numChunks = (numFrames + chunk - 1) / chunk;
    if (numChunks > INT32_MAX)
        return localizeOutOfMemory;

    try {
        std::vector<std::vector<Localization>> rows(static_cast<size_t>(numChunks));
        std::vector<LocalizeCounts> chunkCounts(static_cast<size_t>(numChunks));
        std::vector<std::vector<double>> photons(static_cast<size_t>(threads));
        std::vector<BlockPool> pools(static_cast<size_t>(threads));
        std::atomic<int64_t> framesDone(0);
        std::atomic<int64_t> rowsDone(0);
        std::atomic<bool> outOfMemory(false);
        Clock::time_point lastReport = started;
        const auto seconds = [&](Clock::time_point t) {
            return std::chrono::duration<double>(t - started).count();
        };

        runTasks(threads, int32_t(numChunks), [&](int32_t c, int32_t worker) {
            if (outOfMemory)
                return;
            std::vector<double>& frame = photons[size_t(worker)];
            frame.resize(size_t(geometry.perFrame));
            const int64_t first = int64_t(c) * chunk;
            const int64_t last = std::min(numFrames, first + chunk);
            for (int64_t f = first; f < last; ++f) {
                convertFrame(movie, f * geometry.perFrame, geometry.perFrame, conversion,
                             frame.data());
                const size_t before = rows[size_t(c)].size();
                if (!localizeFrame(geometry, options, frame.data(), conversion.readVariance, f,
                                   rows[size_t(c)], chunkCounts[size_t(c)],
                                   pools[size_t(worker)])) {
                    outOfMemory = true;
                    return;
                }
                rowsDone += int64_t(rows[size_t(c)].size() - before);
                ++framesDone;
                // Progress from the calling thread only: the host's printing is not
                // thread-safe.
                if (worker == 0 && options.progress) {
                    const Clock::time_point now = Clock::now();
                    if (seconds(now) - seconds(lastReport) >= options.progressSeconds &&
                        framesDone < numFrames) {
                        lastReport = now;
                        const LocalizeProgress state{framesDone, numFrames, rowsDone,
                                                     seconds(now)};
                        options.progress(options.progressContext, state);
                    }
                }
            }
        });
        if (outOfMemory)
            return localizeOutOfMemory;

        size_t total = 0;
        for (const auto& r : rows)
            total += r.size();
        table.reserve(total);
        for (int64_t c = 0; c < numChunks; ++c) {
            std::vector<Localization>& r = rows[size_t(c)];
            table.insert(table.end(), r.begin(), r.end());
            std::vector<Localization>().swap(r);
            const LocalizeCounts& k = chunkCounts[size_t(c)];
            counts.candidates += k.candidates;
            counts.residualCandidates += k.residualCandidates;
            counts.added += k.added;
            counts.rejected += k.rejected;
            counts.regions += k.regions;
            counts.outside += k.outside;
        }
    } catch (const std::bad_alloc&) {
        table.clear();
        table.shrink_to_fit();
        counts = LocalizeCounts{};
        return localizeOutOfMemory;
    }
    return localizeOk;
}
