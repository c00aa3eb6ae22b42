// A few spots of a frame refitted on a window of the data around them, every other
// parameter held. Where one cluster of spots still creeps along a flat valley after the
// rest of the frame has settled, its steps cost a window's evaluations, not the frame's.
#include "region.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Beyond this many widths (squared distance over width) a spot's terms are below e^-50 of
// its amplitude: the window reaches that far past the refitted spots, and spots that far
// past the window still count.
const double windowReach = 50.0;
// A window of more than this share of the frame's points is not worth it.
const double largestShare = 0.25;

} // namespace

bool refitWindow(const RegionData& frame, const RegionSettings& settings,
                 const std::vector<int32_t>& spots, double* p, bool heldAsBackground) {
    const int32_t D = frame.fitDims;
    const int32_t stride = D + 1;
    const int32_t n = frame.numParams;
    const int32_t peakCount = (n - 2) / stride;
    const double width = p[1];
    if (spots.empty() || D < 1 || !(width > 0.0) || !std::isfinite(width))
        return false;
    const double margin = std::ceil(std::sqrt(windowReach * width)) + 1.0;
    // The window: the spots' centres with the margin around them, within the grid, along the
    // fitted dimensions; whole along the others.
    int32_t lo[3] = {0, 0, 0};
    int32_t hi[3] = {frame.sizes[0] - 1, frame.sizes[1] - 1, frame.sizes[2] - 1};
    double middle[3] = {0.0, 0.0, 0.0};
    for (int32_t d = 0; d < D; ++d) {
        middle[d] = std::floor(double(frame.sizes[d]) / 2.0);
        double first = std::numeric_limits<double>::infinity();
        double last = -first;
        for (int32_t k : spots) {
            const double c = middle[d] + p[2 + k * stride + 1 + d];
            first = std::min(first, c);
            last = std::max(last, c);
        }
        const double from = std::max(std::floor(first - margin), 0.0);
        const double to = std::min(std::ceil(last + margin), double(frame.sizes[d] - 1));
        if (!(from <= to))
            return false;
        lo[d] = int32_t(from);
        hi[d] = int32_t(to);
    }
    int32_t sizes[3];
    for (int32_t d = 0; d < 3; ++d)
        sizes[d] = hi[d] - lo[d] + 1;
    const int64_t numPoints = int64_t(sizes[0]) * sizes[1] * sizes[2];
    if (double(numPoints) > largestShare * double(frame.numPoints))
        return false;

    // The spots refitted, then every other spot whose terms reach the window, held: as
    // parameters, or with heldAsBackground (where their amplitude is >= 0) as part of the
    // window's known background, so that the window's fit works out their terms once.
    std::vector<char> refitted(static_cast<size_t>(peakCount), 0);
    for (int32_t k : spots)
        refitted[size_t(k)] = 1;
    std::vector<int32_t> members(spots), inBackground;
    for (int32_t k = 0; k < peakCount; ++k) {
        if (refitted[size_t(k)])
            continue;
        bool near = true;
        for (int32_t d = 0; d < D && near; ++d) {
            const double c = middle[d] + p[2 + k * stride + 1 + d];
            near = c >= double(lo[d]) - margin && c <= double(hi[d]) + margin;
        }
        if (!near)
            continue;
        if (heldAsBackground && p[2 + k * stride] >= 0.0)
            inBackground.push_back(k);
        else
            members.push_back(k);
    }
    const int32_t m = 2 + int32_t(members.size()) * stride;
    const size_t count = size_t(m);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> start(count), lower(count, -inf), upper(count, inf), fitted(count);
    std::vector<uint8_t> fixed(count, 1);
    // A centre in the window's coordinates: shifted by the window's start and middle.
    double shift[3] = {0.0, 0.0, 0.0};
    for (int32_t d = 0; d < D; ++d)
        shift[d] = middle[d] - double(lo[d]) - std::floor(double(sizes[d]) / 2.0);
    start[0] = p[0];
    start[1] = p[1];
    for (size_t j = 0; j < members.size(); ++j) {
        const int32_t k = members[j];
        const bool own = j < spots.size();
        for (int32_t a = 0; a < stride; ++a) {
            const int32_t i = 2 + k * stride + a;
            const size_t w = 2 + j * size_t(stride) + size_t(a);
            const double by = a == 0 ? 0.0 : shift[a - 1];
            start[w] = p[i] + by;
            if (!own)
                continue;
            fixed[w] = settings.fixed ? settings.fixed[i] : 0;
            if (settings.lower)
                lower[w] = settings.lower[i] + by;
            if (settings.upper)
                upper[w] = settings.upper[i] + by;
        }
    }

    std::vector<double> data(static_cast<size_t>(numPoints));
    const bool haveBackground = frame.background || !inBackground.empty();
    std::vector<double> background(haveBackground ? size_t(numPoints) : 0);
    size_t at = 0;
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            const int64_t first =
                lo[0] + int64_t(frame.sizes[0]) * (y + int64_t(frame.sizes[1]) * z);
            std::copy(frame.data + first, frame.data + first + sizes[0],
                      data.begin() + std::ptrdiff_t(at));
            if (frame.background)
                std::copy(frame.background + first, frame.background + first + sizes[0],
                          background.begin() + std::ptrdiff_t(at));
            at += size_t(sizes[0]);
        }
    if (!inBackground.empty()) {
        // The held spots' terms on the window, through spotcost's model (offset 0): the
        // frame's background, if any, and the spots, every value >= 0.
        const int32_t count = int32_t(inBackground.size());
        std::vector<double> heldParams(2 + size_t(count) * size_t(stride)),
            table(size_t(count) * size_t(stride)), model(static_cast<size_t>(numPoints));
        heldParams[0] = 0.0;
        heldParams[1] = width;
        for (int32_t j = 0; j < count; ++j)
            for (int32_t a = 0; a < stride; ++a) {
                const double v = p[2 + inBackground[size_t(j)] * stride + a];
                heldParams[2 + size_t(j) * size_t(stride) + size_t(a)] = v;
                // Absolute positions on the window's grid.
                table[size_t(j) * size_t(stride) + size_t(a)] =
                    a == 0 ? v : v + middle[a - 1] - double(lo[a - 1]);
            }
        SweepInput in{data.data(),       sizes, table.data(), stride, count, heldParams.data(),
                      2 + count * stride};
        in.background = frame.background ? background.data() : nullptr;
        sweepMse(in,
                 SweepOutput{model.data(), nullptr, nullptr, nullptr, {nullptr, nullptr, false}});
        for (size_t i = 0; i < model.size(); ++i)
            background[i] = std::max(model[i], 0.0);
    }
    RegionData window;
    window.data = data.data();
    for (int32_t d = 0; d < 3; ++d)
        window.sizes[d] = sizes[d];
    window.numPoints = numPoints;
    window.method = frame.method;
    window.fitDims = D;
    window.numParams = m;
    window.threads = 1;
    window.background = haveBackground ? background.data() : nullptr;
    RegionSettings own = settings;
    own.fixed = fixed.data();
    own.lower = settings.lower ? lower.data() : nullptr;
    own.upper = settings.upper ? upper.data() : nullptr;
    own.printLine = nullptr;

    const std::unique_ptr<FitScratch, void (*)(FitScratch*)> scratch(newFitScratch(window),
                                                                     deleteFitScratch);
    if (checkRegion(window, own, start.data(), scratchPath(*scratch, window), fitted.data()) != 0)
        return false;
    int32_t exitflag = 0;
    RegionSlots slots{};
    slots.params = fitted.data();
    slots.exitflag = &exitflag;
    fitRegion(window, own, start.data(), *scratch, slots);
    if (exitflag < 0)
        return false;
    // Back to the frame's coordinates: shifting twice may round, so a value the window's fit
    // left as it was (every fixed one) keeps its own bits, and the others stay within the
    // frame's bounds.
    for (size_t j = 0; j < spots.size(); ++j)
        for (int32_t a = 0; a < stride; ++a) {
            const int32_t i = 2 + members[j] * stride + a;
            const size_t w = 2 + j * size_t(stride) + size_t(a);
            if (fitted[w] == start[w])
                continue;
            const double by = a == 0 ? 0.0 : shift[a - 1];
            double v = fitted[w] - by;
            if (settings.lower)
                v = std::max(v, settings.lower[i]);
            if (settings.upper)
                v = std::min(v, settings.upper[i]);
            p[i] = v;
        }
    return true;
}
