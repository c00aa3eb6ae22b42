// Frames taken in chunks by the workers as each becomes free; each chunk's rows go to the
// chunk's own slot and the slots are joined in frame order, so neither the threads nor the
// chunk size change the table.
#include "pipeline.h"

#include "frame_localize.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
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

// Camera counts to photons: (counts - offset) / gain; for the Poisson measures values below
// 0 (read noise) become 0.
struct Conversion {
    bool scale;   // false: counts are photons already
    double offset;
    double gain;
    bool clip;

    double operator()(double counts) const {
        const double p = scale ? (counts - offset) / gain : counts;
        return clip && p < 0.0 ? 0.0 : p;
    }
};

// Where each value of the movie lies, in values from data.
struct Layout {
    int64_t sizes[3];
    int64_t steps[4];
};

Layout layoutOf(const LocalizeMovie& movie, int64_t perFrame) {
    Layout l{};
    const bool given = movie.steps[0] || movie.steps[1] || movie.steps[2] || movie.steps[3];
    int64_t step = 1;
    for (int d = 0; d < 3; ++d) {
        l.sizes[d] = d < movie.dims ? movie.frameSizes[d] : 1;
        l.steps[d] = given ? (d < movie.dims ? movie.steps[d] : 0) : step;
        step *= l.sizes[d];
    }
    l.steps[3] = given ? movie.steps[3] : perFrame;
    return l;
}

// Frame f in photons, column-major, from the movie's own type and layout.
template <class T>
void convertTyped(const T* values, const Layout& l, int64_t f, const Conversion& c, double* out) {
    const T* frame = values + f * l.steps[3];
    if (l.steps[0] == 1 && l.steps[1] == l.sizes[0] && l.steps[2] == l.sizes[0] * l.sizes[1]) {
        const int64_t count = l.sizes[0] * l.sizes[1] * l.sizes[2];
        for (int64_t i = 0; i < count; ++i)
            out[i] = c(double(frame[i]));
        return;
    }
    for (int64_t k = 0; k < l.sizes[2]; ++k)
        for (int64_t j = 0; j < l.sizes[1]; ++j) {
            const T* line = frame + j * l.steps[1] + k * l.steps[2];
            for (int64_t i = 0; i < l.sizes[0]; ++i)
                *out++ = c(double(line[i * l.steps[0]]));
        }
}

void convertFrame(const LocalizeMovie& movie, const Layout& l, int64_t f, const Conversion& c,
                  double* out) {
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

bool isIntegerType(int32_t type) {
    return type != valueDouble && type != valueSingle;
}

// Whether every converted value is finite. The conversion is monotonic in the counts, so
// integer counts are finite when the type's extremes convert finitely; only otherwise, and
// for floating-point movies, are the values read.
bool allFinite(const LocalizeMovie& movie, const Layout& l, int64_t numFrames,
               const Conversion& c) {
    if (isIntegerType(movie.dataType)) {
        double low = 0.0, high = 0.0;
        switch (movie.dataType) {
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
        if (std::isfinite(c(low)) && std::isfinite(c(high)))
            return true;
    }
    for (int64_t f = 0; f < numFrames; ++f)
        for (int64_t k = 0; k < l.sizes[2]; ++k)
            for (int64_t j = 0; j < l.sizes[1]; ++j)
                for (int64_t i = 0; i < l.sizes[0]; ++i) {
                    const int64_t at =
                        i * l.steps[0] + j * l.steps[1] + k * l.steps[2] + f * l.steps[3];
                    if (!std::isfinite(c(readValue(movie.data, movie.dataType, at))))
                        return false;
                }
    return true;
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

    Conversion conversion;
    conversion.scale = options.cameraOffset != 0.0 || options.gain != 1.0;
    conversion.offset = options.cameraOffset;
    conversion.gain = options.gain;
    conversion.clip = options.method != 0;
    // A spot wider than the frame cannot be told from its background.
    int64_t largest = 1;
    for (int d = 0; d < movie.dims; ++d)
        largest = std::max(largest, movie.frameSizes[d]);
    if (!(std::sqrt(options.width / 2.0) <= double(largest)))
        return localizeWidthTooLarge;
    const Layout layout = layoutOf(movie, geometry.perFrame);
    if (!allFinite(movie, layout, numFrames, conversion))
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
        std::atomic<bool> interrupted(false);
        Clock::time_point lastReport = started;
        const auto seconds = [&](Clock::time_point t) {
            return std::chrono::duration<double>(t - started).count();
        };

        runTasks(threads, int32_t(numChunks), [&](int32_t c, int32_t worker) {
            if (outOfMemory || interrupted)
                return;
            std::vector<double>& frame = photons[size_t(worker)];
            frame.resize(size_t(geometry.perFrame));
            const int64_t first = int64_t(c) * chunk;
            const int64_t last = std::min(numFrames, first + chunk);
            for (int64_t f = first; f < last && !interrupted; ++f) {
                convertFrame(movie, layout, f, conversion, frame.data());
                const size_t before = rows[size_t(c)].size();
                if (!localizeFrame(geometry, options, frame.data(), f, rows[size_t(c)],
                                   chunkCounts[size_t(c)], pools[size_t(worker)])) {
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
                        if (!options.progress(options.progressContext, state))
                            interrupted = true;
                    }
                }
            }
        });
        if (outOfMemory)
            return localizeOutOfMemory;
        if (interrupted)
            return localizeInterrupted;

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
