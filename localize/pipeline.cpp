// Frames taken in chunks by the workers as each becomes free; each chunk's rows go to the
// chunk's own slot and the slots are joined in frame order, so neither the threads nor the
// chunk size change the table.
#include "pipeline.h"

#include "checks.h"
#include "conversion.h"
#include "frame_localize.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>

using namespace conversion;

// Checks the movie and options, fits the frames in parallel, gathers the rows and then measures
// optional warning figures. Each frame is converted into a buffer its worker owns and handed to
// localizeFrame, which appends to the chunk's rows and counts, so only the progress totals and the
// two stop flags are shared between workers. The input checks come before any fitting, and the
// conversion must be complete before allFinite uses it. Every return other than localizeOk leaves
// the table empty and the counts at zero.
int32_t localizeMovie(const LocalizeMovie& movie, const LocalizeOptions& options,
                      std::vector<Localization>& table, LocalizeCounts& counts,
                      LocalizeChecks* checks) {
    // Filled before the first return, so a caller that asked for checks never reads stale figures.
    if (checks)
        *checks = LocalizeChecks{std::nan(""), std::nan(""), false, 0, std::nan(""), 0};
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
    for (double v : variance) // (noise / gain)^2 overflows for an absurdly small gain
        if (!std::isfinite(v))
            return localizeDataNotFinite;
    Conversion conversion;
    conversion.scale = options.cameraOffset != 0.0 || options.gain != 1.0;
    conversion.offset = options.cameraOffset;
    conversion.gain = options.gain;
    conversion.clip = options.method != 0;
    conversion.offsetMap = options.offsetMap;
    conversion.gainMap = options.gainMap;
    // Points into variance, which must stay alive and unresized until the checks at the end; null
    // means no read noise.
    conversion.readVariance = variance.empty() ? nullptr : variance.data();
    // A spot wider than the frame cannot be told from its background.
    int64_t largest = 1;
    for (int d = 0; d < movie.dims; ++d)
        largest = std::max(largest, movie.frameSizes[d]);
    // Written as a negation so that a NaN, as from a negative width, is refused too. With a
    // longest side of 64 the largest width accepted is 8192, since sqrt(8192 / 2) = 64.
    if (!(std::sqrt(options.width / 2.0) <= double(largest)))
        return localizeWidthTooLarge;
    const Layout layout = layoutOf(movie);
    try {
        if (!allFinite(movie, layout, numFrames, geometry.perFrame, conversion))
            return localizeDataNotFinite;
    } catch (const std::bad_alloc&) {
        return localizeOutOfMemory;
    }

    const int32_t threads = std::max(1, options.threads);
    int64_t chunk = options.chunkFrames;
    // With 4 threads, 1000 frames give 1000 / 32 = 31, capped to 16, while 100 frames give 3.
    // Fewer than 32 frames give 0, raised to 1.
    if (chunk <= 0) // a few chunks a worker keeps them all busy to the end
        chunk = std::max<int64_t>(1, std::min<int64_t>(16, numFrames / (8 * int64_t(threads))));
    // Rounds up: 1000 frames in chunks of 16 make 63 chunks, the last holding 8 frames.
    const int64_t numChunks = (numFrames + chunk - 1) / chunk;
    // runTasks is given the count as int32_t, and a larger one would not survive the cast.
    if (numChunks > INT32_MAX)
        return localizeOutOfMemory;

    try {
        std::vector<std::vector<Localization>> rows(static_cast<size_t>(numChunks));
        std::vector<LocalizeCounts> chunkCounts(static_cast<size_t>(numChunks));
        // Indexed by worker, while rows and chunkCounts are indexed by chunk.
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
            // Once a flag is set, the chunks not yet begun return at once. Running chunks look at
            // interrupted before each frame.
            if (outOfMemory || interrupted)
                return;
            std::vector<double>& frame = photons[size_t(worker)];
            frame.resize(size_t(geometry.perFrame));
            const int64_t first = int64_t(c) * chunk;
            const int64_t last = std::min(numFrames, first + chunk);
            for (int64_t f = first; f < last && !interrupted; ++f) {
                convertFrame(movie, layout, f, conversion, frame.data());
                // The slot already holds rows of the chunk's earlier frames, so only the growth is
                // counted: from 40 to 52 adds 12.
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
                    // lastReport needs no lock because worker 0 alone touches it. It starts at
                    // started, so the first report waits a full interval, and none is made once
                    // all frames are done.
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
        // Reserving the total keeps the inserts below from reallocating.
        table.reserve(total);
        for (int64_t c = 0; c < numChunks; ++c) {
            std::vector<Localization>& r = rows[size_t(c)];
            table.insert(table.end(), r.begin(), r.end());
            // Swapping with an empty vector frees the chunk's rows at once, where clear would keep
            // their capacity while the table fills.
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
    if (checks) {
        // Figures for warnings only: without memory for them, none.
        try {
            // The scatter is measured on values neither clipped at 0 nor shifted by the read
            // variance, which is passed separately; the width uses the same conversion as the fit.
            Conversion plain = conversion;
            plain.clip = false;
            plain.readVariance = nullptr;
            measureScatter(movie, geometry, plain, variance, *checks);
            measureWidth(movie, geometry, options, conversion, table, *checks);
        } catch (const std::bad_alloc&) {
        }
    }
    return localizeOk;
}
