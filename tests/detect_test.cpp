// spotfind's detection core on plain records: spots found where they were drawn, the
// column-at-a-time search of an image against the whole-frame search of the same values,
// the minimum distance and MaxSpots against a plain greedy choice, every value type read
// alike, faults, and memory given back.
#include "detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

namespace {

// Equals 2 sigma^2 for a sigma of 1.3 pixels, 3.38. Both draw() and the default search use it, so
// unless a test passes another width the search looks for exactly the shape that was drawn.
const double width = 2 * 1.3 * 1.3;

// Counts the blocks taken and given back; fails the allocation number failAt (0: never).
struct Counter {
    // Blocks handed out and not yet returned; a set, so that a release can be checked against what
    // was really allocated.
    std::set<void*> live;
    // Counts requests, the refused one included, so 0 proves that no memory was even asked for.
    int taken = 0;
    int failAt = 0;
};

void* counterAllocate(void* context, size_t bytes) {
    Counter& c = *static_cast<Counter*>(context);
    // The count is raised before the comparison, so the first request is number 1 and a failAt of
    // 0 matches none. Just one request is refused: later ones succeed again, which exercises
    // clean-up code that goes on allocating.
    if (++c.taken == c.failAt)
        return nullptr;
    void* block = std::calloc(bytes, 1);
    c.live.insert(block);
    return block;
}

void counterRelease(void* context, void* block) {
    Counter& c = *static_cast<Counter*>(context);
    // erase returns 1 only for a block still held, so a second release, a foreign pointer or a
    // null one fails the running test.
    EXPECT_EQ(c.live.erase(block), 1u);
    std::free(block);
}

// Spots a * exp(-|x - c|^2 / width) over a flat background, c zero-based, column-major.
std::vector<double> draw(const std::vector<int>& sizes, double background,
                         const std::vector<std::vector<double>>& spots) {
    size_t count = 1;
    for (int s : sizes)
        count *= size_t(s);
    std::vector<double> image(count, background);
    for (size_t p = 0; p < count; ++p) {
        // Unfolds the linear index into coordinates, first dimension fastest: in a 64-by-50 image
        // p = 70 gives 70 % 64 = 6 and then 70 / 64 = 1, the pixel (6, 1).
        size_t rest = p;
        double at[3] = {};
        for (size_t d = 0; d < sizes.size(); ++d) {
            at[d] = double(rest % size_t(sizes[d]));
            rest /= size_t(sizes[d]);
        }
        for (const auto& spot : spots) {
            double squared = 0.0;
            // A spot is its amplitude followed by one centre per dimension, hence the shift by one
            // between at and spot.
            for (size_t d = 0; d + 1 < spot.size(); ++d)
                squared += (at[d] - spot[d + 1]) * (at[d] - spot[d + 1]);
            image[p] += spot[0] * std::exp(-squared / width);
        }
    }
    return image;
}

// One search's outcome, copied out of the core's buffers so that it outlives the release of the
// spot list.
struct Found {
    int32_t status;
    std::vector<DetectedSpot> spots;
    std::vector<double> background, scatter;
};

// Runs one search through the counting allocator and checks the memory balance afterwards, so
// every test calling it is a leak test too. Sizes beyond those given are filled with 1, and the
// default threshold, distance and width suit spots made by draw().
Found detect(const void* data, int32_t type, int dims, std::vector<int64_t> sizes,
             int64_t numFrames, double threshold = 5, double minDistance = 1.3,
             int64_t maxSpots = -1, const void* variance = nullptr,
             int32_t varianceType = valueDouble, bool varianceScalar = false,
             Counter* counter = nullptr, double spotWidth = width) {
    DetectProblem problem{};
    problem.data = data;
    problem.dataType = type;
    problem.dims = dims;
    for (int d = 0; d < 3; ++d)
        problem.frameSizes[d] = d < int(sizes.size()) ? sizes[size_t(d)] : 1;
    problem.numFrames = numFrames;
    problem.width = spotWidth;
    problem.threshold = threshold;
    problem.minDistance = minDistance;
    problem.maxSpots = maxSpots;
    problem.variance = variance;
    problem.varianceType = varianceType;
    problem.varianceScalar = varianceScalar;
    // Stands in when the caller passes no counter, so that the balance is checked in either case.
    Counter own;
    Counter& c = counter ? *counter : own;
    const DetectMemory memory{counterAllocate, counterRelease, &c};
    Found found;
    // Starts at -1, a value no test expects, so a frame whose figures were never written stands
    // out.
    found.background.assign(size_t(numFrames), -1.0);
    found.scatter.assign(size_t(numFrames), -1.0);
    DetectResults results{};
    results.background = found.background.data();
    results.scatter = found.scatter.data();
    found.status = detectSpots(problem, memory, results);
    // The results start zeroed, so a search that returns no list gives a null pointer with a count
    // of 0, an empty range.
    found.spots.assign(results.spots, results.spots + results.count);
    // Only the results' spots are left to the caller.
    EXPECT_EQ(c.live.size(), results.spots ? 1u : 0u);
    if (results.spots)
        counterRelease(&c, results.spots);
    return found;
}

TEST(Detect, FindsDrawnSpotsBrightestFirstWithTheirCentresAndHeights) {
    // Listed by falling amplitude, because the found spots are compared with it index by index.
    const std::vector<std::vector<double>> truth = {
        {500, 44.2, 11.9}, {300, 19.3, 39.6}, {150, 9, 9}};
    const std::vector<double> image = draw({64, 50}, 10, truth);
    const Found found = detect(image.data(), valueDouble, 2, {64, 50}, 1);
    ASSERT_EQ(found.status, detectOk);
    ASSERT_EQ(found.spots.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(found.spots[k].centre[0], truth[k][1], 0.15);
        EXPECT_NEAR(found.spots[k].centre[1], truth[k][2], 0.15);
        EXPECT_NEAR(found.spots[k].amplitude / truth[k][0], 1.0, 0.15);
        EXPECT_GT(found.spots[k].score, 5.0);
    }
    // Exact equality is possible because a 500-high spot is lost in the rounding of 10 beyond
    // about 12 pixels. Three such discs cover some 1,300 of the 3,200 pixels, so more than half
    // hold exactly 10.
    EXPECT_EQ(found.background[0], 10.0);
    // Even a frame without noise is expected to report a scatter of 1, not 0.
    EXPECT_EQ(found.scatter[0], 1.0);
}

// A large image is searched a column at a time; the same values as a 1-by-n0-by-n1 stack
// are filtered whole-frame, dimension by dimension: every figure must agree bit for bit.
TEST(Detect, ColumnAtATimeSearchMatchesTheWholeFrameSearch) {
    // A fixed seed draws the same scene on each run with a given C library.
    std::srand(5);
    std::vector<std::vector<double>> spots;
    for (int k = 0; k < 40; ++k)
        spots.push_back({100 + 700.0 * std::rand() / RAND_MAX, 600.0 * std::rand() / RAND_MAX,
                         500.0 * std::rand() / RAND_MAX});
    std::vector<double> image = draw({600, 500}, 12, spots);
    for (double& v : image)
        v = std::floor(v + 6.0 * std::rand() / RAND_MAX - 3.0); // some noise, whole counts
    std::vector<double> variance(image.size());
    // The variance runs from 12 to 18 and, as 600 is no multiple of 7, its pattern shifts from
    // column to column. A search that read it at a wrong row or column would thus give other
    // scores.
    for (size_t i = 0; i < image.size(); ++i)
        variance[i] = 12.0 + double(i % 7);
    for (const void* v : {static_cast<const void*>(nullptr),
                          static_cast<const void*>(variance.data())}) {
        for (double threshold : {5.0, 0.0}) {
            const Found columns = detect(image.data(), valueDouble, 2, {600, 500}, 1, threshold,
                                         2.5, -1, v);
            // A leading size of 1 leaves the column-major order unchanged, so the same buffers
            // serve both searches. Only the centres move up by one dimension, which is why
            // centre[0] is compared with centre[1] below.
            const Found whole = detect(image.data(), valueDouble, 3, {1, 600, 500}, 1, threshold,
                                       2.5, -1, v);
            ASSERT_EQ(columns.status, detectOk);
            ASSERT_EQ(columns.spots.size(), whole.spots.size());
            EXPECT_GT(columns.spots.size(), 10u);
            EXPECT_EQ(columns.background, whole.background);
            EXPECT_EQ(columns.scatter, whole.scatter);
            for (size_t k = 0; k < columns.spots.size(); ++k) {
                const DetectedSpot& a = columns.spots[k];
                const DetectedSpot& b = whole.spots[k];
                EXPECT_EQ(a.centre[0], b.centre[1]);
                EXPECT_EQ(a.centre[1], b.centre[2]);
                EXPECT_EQ(a.amplitude, b.amplitude);
                EXPECT_EQ(a.score, b.score);
                EXPECT_EQ(a.noise, b.noise);
            }
        }
    }
}

// MinDistance and MaxSpots against a plain greedy choice among all local maxima.
TEST(Detect, MinimumDistanceAndMaxSpotsAreTheGreedyChoice) {
    std::srand(9);
    std::vector<std::vector<double>> spots;
    for (int k = 0; k < 60; ++k)
        spots.push_back({100 + 500.0 * std::rand() / RAND_MAX, 60.0 * std::rand() / RAND_MAX,
                         60.0 * std::rand() / RAND_MAX});
    const std::vector<double> image = draw({60, 60}, 5, spots);
    // A minimum distance of 0 and no limit on the number give the full list from which the greedy
    // choice is made.
    const Found all = detect(image.data(), valueDouble, 2, {60, 60}, 1, 3, 0);
    ASSERT_GT(all.spots.size(), 30u);
    for (double minDistance : {1.5, 4.0, 9.5}) {
        for (int64_t maxSpots : {int64_t(-1), int64_t(7)}) {
            std::vector<DetectedSpot> expected;
            // Walks the spots in the order the search returned them, so an earlier spot wins over
            // a later one that is too close.
            for (const DetectedSpot& s : all.spots) {
                bool close = false;
                for (const DetectedSpot& e : expected) {
                    // Distances are taken between whole pixels, not refined centres: 10.4 and 12.6
                    // count as 10 and 13, 3 apart rather than 2.2.
                    const double a = std::round(s.centre[0]) - std::round(e.centre[0]);
                    const double b = std::round(s.centre[1]) - std::round(e.centre[1]);
                    // The comparison is strict, so two spots exactly at the minimum distance are
                    // both kept: 4 pixels apart with a minimum of 4 gives 16 < 16, false.
                    close |= a * a + b * b < minDistance * minDistance;
                }
                // The limit counts kept spots only; one dropped for being too close uses up no
                // place. A negative limit means none.
                if (!close && (maxSpots < 0 || int64_t(expected.size()) < maxSpots))
                    expected.push_back(s);
            }
            const Found kept =
                detect(image.data(), valueDouble, 2, {60, 60}, 1, 3, minDistance, maxSpots);
            ASSERT_EQ(kept.spots.size(), expected.size()) << minDistance << " " << maxSpots;
            for (size_t k = 0; k < expected.size(); ++k) {
                EXPECT_EQ(kept.spots[k].centre[0], expected[k].centre[0]);
                EXPECT_EQ(kept.spots[k].centre[1], expected[k].centre[1]);
            }
        }
    }
}

TEST(Detect, EveryValueTypeIsReadAlikeAndFramesAreSearchedOnTheirOwn) {
    const std::vector<double> one = draw({30, 30}, 10, {{300, 10, 10}});
    const std::vector<double> two = draw({30, 30}, 20, {{300, 20, 5}, {200, 5, 25}});
    std::vector<double> movie(one);
    movie.insert(movie.end(), two.begin(), two.end());
    std::vector<uint16_t> counts(movie.size());
    std::vector<float> singles(movie.size());
    std::vector<int32_t> integers(movie.size());
    for (size_t i = 0; i < movie.size(); ++i) {
        // Whole numbers no higher than 320 fit uint16, single and int32 without loss, so the
        // scores below can be compared exactly instead of within a tolerance.
        movie[i] = std::round(movie[i]);
        counts[i] = uint16_t(movie[i]);
        singles[i] = float(movie[i]);
        integers[i] = int32_t(movie[i]);
    }
    const Found reference = detect(movie.data(), valueDouble, 2, {30, 30}, 2);
    ASSERT_EQ(reference.spots.size(), 3u);
    // Spots come grouped by frame, and by falling brightness within each: the single spot of the
    // first frame, then the two of the second.
    EXPECT_EQ(reference.spots[0].frame, 0);
    EXPECT_EQ(reference.spots[1].frame, 1);
    EXPECT_EQ(reference.spots[2].frame, 1);
    EXPECT_EQ(reference.background, (std::vector<double>{10, 20}));
    // Each frame has 30 x 30 = 900 values, so this is the second frame by itself. Its spots must
    // match entries 1 and 2 of the movie's list, hence the k + 1 below.
    const Found alone = detect(movie.data() + 900, valueDouble, 2, {30, 30}, 1);
    for (const auto& typed : {std::make_pair(static_cast<const void*>(counts.data()), valueUint16),
                              std::make_pair(static_cast<const void*>(singles.data()), valueSingle),
                              std::make_pair(static_cast<const void*>(integers.data()), valueInt32)}) {
        const Found found = detect(typed.first, typed.second, 2, {30, 30}, 2);
        ASSERT_EQ(found.spots.size(), reference.spots.size());
        for (size_t k = 0; k < found.spots.size(); ++k)
            EXPECT_EQ(found.spots[k].score, reference.spots[k].score);
    }
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(alone.spots[k].centre[0], reference.spots[k + 1].centre[0]);
}

TEST(Detect, FaultsAndMemory) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> image = draw({20, 20}, 10, {{300, 10, 10}});
    std::vector<double> variance(image.size(), 10.0);
    std::vector<double> badImage = image;
    // The very last value, so a check that stops short of the end would miss it; the bad variance
    // sits at the very first.
    badImage[399] = nan;
    std::vector<double> badVariance = variance;
    badVariance[0] = inf;
    struct Case {
        const std::vector<double>* data;
        const std::vector<double>* variance;
        int32_t status;
    };
    // With both inputs bad the data fault is the one reported, which fixes the order of the two
    // checks.
    for (const Case& c : {Case{&badImage, nullptr, detectDataNotFinite},
                          Case{&image, &badVariance, detectVarianceNotFinite},
                          Case{&badImage, &badVariance, detectDataNotFinite},
                          Case{&image, &variance, detectOk}}) {
        const Found found = detect(c.data->data(), valueDouble, 2, {20, 20}, 1, 5, 1.3, -1,
                                   c.variance ? c.variance->data() : nullptr);
        EXPECT_EQ(found.status, c.status);
        EXPECT_EQ(found.spots.size(), c.status == detectOk ? 1u : 0u);
    }
    // A single variance for all pixels goes through the same check as an array of them.
    const double scalar = nan;
    EXPECT_EQ(detect(image.data(), valueDouble, 2, {20, 20}, 1, 5, 1.3, -1, &scalar, valueDouble,
                     true)
                  .status,
              detectVarianceNotFinite);
    // WIDTH against the frame's largest size (20 px in 2-D, 30 px in 3-D): a sigma up to it
    // is searched, one above it (an absurd 1e14 among them, whose filters would take
    // gigabytes) refused before any memory is taken.
    struct WidthCase {
        int dims;
        std::vector<int64_t> sizes;
        double sigma;
        int32_t status;
    };
    // The limit follows the largest size, not the smallest or the first: 2-by-10-by-30 accepts a
    // sigma of 30, whose width is 2 x 30 x 30 = 1800, and refuses 30.5.
    for (const WidthCase& c : {WidthCase{2, {20, 20}, 20.0, detectOk},
                               WidthCase{2, {20, 20}, 20.001, detectWidthTooLarge},
                               WidthCase{2, {20, 20}, 1e7, detectWidthTooLarge},
                               WidthCase{3, {20, 20, 1}, 20.001, detectWidthTooLarge},
                               WidthCase{3, {2, 10, 30}, 30.0, detectOk},
                               WidthCase{3, {2, 10, 30}, 30.5, detectWidthTooLarge},
                               WidthCase{1, {400}, 400.0, detectOk}}) {
        Counter counter;
        // 600 values fill the largest frame tried, 2 x 10 x 30; the smaller ones read only the
        // front of it.
        const std::vector<double> frame(600, 10.0);
        const Found found = detect(frame.data(), valueDouble, c.dims, c.sizes, 1, 5, 1.3, -1,
                                   nullptr, valueDouble, false, &counter,
                                   2.0 * c.sigma * c.sigma);
        EXPECT_EQ(found.status, c.status) << c.dims << "-D, sigma " << c.sigma;
        if (c.status == detectWidthTooLarge) {
            EXPECT_EQ(counter.taken, 0) << c.sigma;
            EXPECT_TRUE(found.spots.empty());
        }
    }
    // Every allocation failing in turn: out of memory, and every block given back.
    for (int failAt = 1; failAt < 40; ++failAt) {
        // A fresh counter each round restarts the numbering, so round failAt refuses exactly that
        // request; detect() itself checks that nothing stays allocated.
        Counter counter;
        counter.failAt = failAt;
        const Found found = detect(image.data(), valueDouble, 2, {20, 20}, 1, 5, 1.3, -1,
                                   nullptr, valueDouble, false, &counter);
        // Fewer requests than failAt means the refusal never happened, so the search must have
        // succeeded and all its allocations have had their turn. A search making 12 requests would
        // fail in rounds 1 to 12 and end the loop in round 13.
        if (counter.taken < failAt) {
            EXPECT_EQ(found.status, detectOk);
            break;
        }
        EXPECT_EQ(found.status, detectOutOfMemory) << failAt;
    }
}

} // namespace
