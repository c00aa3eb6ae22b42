// spotlocalize's pipeline on plain records: the same table, double for double, for every
// thread count, chunk size and storage type of the same counts; localisations where the
// emitters were drawn; refusals and degenerate movies; progress from the calling thread.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

const double sigma = 1.3;
// The Gaussian exponent is the squared distance over this width, 3.38 here, as in the simulation
// and in the options.
const double width = 2 * sigma * sigma;

struct Emitter {
    int64_t frame;
    double row, column; // zero-based
};

// Camera counts 2.2 * Poisson(12 + spots) + 100 of rows x columns x frames, and the
// emitters drawn: a few a frame at random, one pair 3 px apart in every frame.
struct Movie {
    int64_t rows = 40, columns = 48, frames = 0;
    std::vector<uint16_t> counts;
    std::vector<Emitter> truth;
};

// Gives seven emitters a frame: five placed at random, which may overlap, and one close pair. The
// 18 frames used by the fixture therefore hold 126.
Movie simulate(int64_t frames, uint32_t seed) {
    Movie m;
    m.frames = frames;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    m.counts.resize(size_t(m.rows * m.columns * frames));
    for (int64_t f = 0; f < frames; ++f) {
        std::vector<std::vector<double>> spots;
        // The first number is the peak height and not the photon total. A peak of 300 is about
        // 3186 photons in all, being 300 * pi * 3.38.
        for (int i = 0; i < 5; ++i)
            spots.push_back({300 + 500 * uniform(random), 3 + (m.rows - 6) * uniform(random),
                             3 + (m.columns - 6) * uniform(random)});
        // The row stays below 32, so the partner 3 px further down stays below 35 and inside the
        // 40 rows. Three pixels are about 2.3 sigma, so the two spots overlap.
        const double r = 8 + 24 * uniform(random), c = 8 + 30 * uniform(random);
        spots.push_back({500, r, c});
        spots.push_back({500, r + 3, c});
        for (const auto& s : spots)
            m.truth.push_back({f, s[1], s[2]});
        for (int64_t j = 0; j < m.columns; ++j)
            for (int64_t i = 0; i < m.rows; ++i) {
                double mean = 12;
                for (const auto& s : spots)
                    mean += s[0] * std::exp(-((i - s[1]) * (i - s[1]) + (j - s[2]) * (j - s[2])) /
                                            width);
                std::poisson_distribution<int> poisson(mean);
                // The cast drops the fraction, and no clamp is needed: even all seven spots on one
                // pixel would give a mean below 5012 photons, or about 11126 counts, far under
                // 65535.
                m.counts[size_t(i + m.rows * (j + m.columns * f))] =
                    uint16_t(2.2 * poisson(random) + 100);
            }
    }
    return m;
}

// The data and its type are passed apart from the movie so that converted copies can be analysed
// with the same sizes. The buffer must hold rows * columns * frames elements of the named type and
// outlive the view.
LocalizeMovie view(const Movie& m, const void* data, int32_t type) {
    LocalizeMovie movie{};
    movie.data = data;
    movie.dataType = type;
    movie.dims = 2;
    movie.frameSizes[0] = m.rows;
    movie.frameSizes[1] = m.columns;
    movie.frameSizes[2] = 1;
    movie.numFrames = m.frames;
    return movie;
}

// Gain, offset and width repeat the constants used by simulate, so the fits work with the true
// model. Changing one side alone would bias photons and standard errors.
LocalizeOptions cameraOptions() {
    LocalizeOptions o;
    o.width = width;
    o.gain = 2.2;
    o.cameraOffset = 100;
    o.minDistance = sigma;
    return o;
}

std::vector<Localization> run(const LocalizeMovie& movie, const LocalizeOptions& options,
                              LocalizeCounts* countsOut = nullptr) {
    std::vector<Localization> table;
    LocalizeCounts counts;
    EXPECT_EQ(localizeMovie(movie, options, table, counts), localizeOk);
    if (countsOut)
        *countsOut = counts;
    return table;
}

// Every field of every row, bit for bit (NaN equal to NaN of the same bits).
void expectSameTable(const std::vector<Localization>& a, const std::vector<Localization>& b,
                     const char* what) {
    // A failed ASSERT leaves this helper only, and the calling test goes on. The size check must
    // come first, since the loop indexes both tables by the length of the first.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        Localization x = a[i], y = b[i];
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << what << ": row " << i;
    }
}

// The movie is simulated once and shared by the tests of the suite, which read it through a const
// reference. A test that changed it would make the others depend on the order they run in.
class PipelineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { movie_ = new Movie(simulate(18, 7)); }
    static void TearDownTestSuite() { delete movie_; }
    static Movie* movie_;
};

Movie* PipelineTest::movie_ = nullptr;

TEST_F(PipelineTest, SameTableForEveryThreadCountAndChunkSize) {
    const Movie& m = *movie_;
    const LocalizeMovie movie = view(m, m.counts.data(), valueUint16);
    LocalizeOptions o = cameraOptions();
    o.threads = 1;
    // The reference is the plainest run, one thread taking all 18 frames as a single chunk.
    o.chunkFrames = 18;
    LocalizeCounts first;
    const std::vector<Localization> reference = run(movie, o, &first);
    // Guards against an empty or tiny table, on which the comparisons below would pass without
    // showing much.
    ASSERT_GT(reference.size(), 80u);
    EXPECT_GT(first.added, 0) << "the residual pass should add hidden spots here";
    const int32_t threads[] = {1, 2, 3};
    // Chunks of 4 and 7 do not divide 18, so the last chunk is short: 7, 7 and then 4 frames.
    const int64_t chunks[] = {0, 1, 4, 7};
    for (int32_t t : threads)
        for (int64_t c : chunks) {
            o.threads = t;
            o.chunkFrames = c;
            LocalizeCounts counts;
            const std::vector<Localization> table = run(movie, o, &counts);
            // The text is kept in a named string because expectSameTable takes a bare pointer into
            // it.
            const std::string what = std::to_string(t) + " threads, chunk " + std::to_string(c);
            expectSameTable(reference, table, what.c_str());
            EXPECT_EQ(counts.candidates, first.candidates) << what;
            EXPECT_EQ(counts.added, first.added) << what;
            EXPECT_EQ(counts.rejected, first.rejected) << what;
            EXPECT_EQ(counts.regions, first.regions) << what;
        }
}

TEST_F(PipelineTest, EveryStorageTypeOfTheSameCountsGivesTheSameTable) {
    const Movie& m = *movie_;
    LocalizeOptions o = cameraOptions();
    o.threads = 2;
    const std::vector<Localization> reference =
        run(view(m, m.counts.data(), valueUint16), o);
    // Each uint16 value is represented exactly in all of these types, float included as it holds
    // whole numbers up to 2^24. The inputs are thus equal and the tables can be compared bit for
    // bit.
    std::vector<double> asDouble(m.counts.begin(), m.counts.end());
    std::vector<float> asSingle(m.counts.begin(), m.counts.end());
    std::vector<int32_t> asInt32(m.counts.begin(), m.counts.end());
    std::vector<uint64_t> asUint64(m.counts.begin(), m.counts.end());
    expectSameTable(reference, run(view(m, asDouble.data(), valueDouble), o), "double");
    expectSameTable(reference, run(view(m, asSingle.data(), valueSingle), o), "single");
    expectSameTable(reference, run(view(m, asInt32.data(), valueInt32), o), "int32");
    expectSameTable(reference, run(view(m, asUint64.data(), valueUint64), o), "uint64");
    // Frames first, each row-major (numpy's and tifffile's order), read through steps.
    std::vector<uint16_t> framesFirst(m.counts.size());
    // Rows and columns change places within each frame. Row 2, column 5 of the first frame moves
    // from 2 + 40 * 5 = 202 to 2 * 48 + 5 = 101.
    for (int64_t f = 0; f < m.frames; ++f)
        for (int64_t j = 0; j < m.columns; ++j)
            for (int64_t i = 0; i < m.rows; ++i)
                framesFirst[size_t(f * m.rows * m.columns + i * m.columns + j)] =
                    m.counts[size_t(i + m.rows * (j + m.columns * f))];
    LocalizeMovie strided = view(m, framesFirst.data(), valueUint16);
    // Steps are counted in elements, not bytes: 48 to the next row, 1 to the next column and 1920
    // to the next frame. The third dimension has size 1, so its step is left alone.
    strided.steps[0] = m.columns;
    strided.steps[1] = 1;
    strided.steps[3] = m.rows * m.columns;
    expectSameTable(reference, run(strided, o), "frames first, rows row-major");
}

TEST_F(PipelineTest, LocalisationsLieWhereTheEmittersWereDrawn) {
    const Movie& m = *movie_;
    const std::vector<Localization> table = run(view(m, m.counts.data(), valueUint16),
                                                cameraOptions());
    // Each emitter matched to a localisation of its frame within 1 px; errors against
    // the reported standard errors, by their robust spread (emitters drawn on top of
    // each other make a few outliers).
    size_t matched = 0;
    std::vector<double> z;
    // Every emitter searches the whole table and takes the first localisation that fits, so two
    // emitters almost on top of each other may share one.
    for (const Emitter& e : m.truth) {
        for (const Localization& r : table) {
            if (r.frame != e.frame)
                continue;
            const double dr = r.position[0] - e.row, dc = r.position[1] - e.column;
            if (dr * dr + dc * dc < 1.0) {
                ++matched;
                z.push_back(std::fabs(dr / r.positionStderr[0]));
                z.push_back(std::fabs(dc / r.positionStderr[1]));
                break;
            }
        }
    }
    EXPECT_GE(double(matched), 0.95 * double(m.truth.size()));
    // Bounds the false and split spots: with 126 emitters the table may have 130 rows at most.
    EXPECT_LE(table.size(), m.truth.size() + 4);
    std::nth_element(z.begin(), z.begin() + z.size() / 2, z.end());
    // The median of the absolute value of a standard normal variable is 0.6745, and 1.4826 is its
    // inverse. The product estimates the standard deviation while a few large errors hardly move
    // it.
    const double spread = 1.4826 * z[z.size() / 2];
    EXPECT_GT(spread, 0.8);
    EXPECT_LT(spread, 1.35); // crowded: spots drawn 1-3 px apart merge now and then
    for (const Localization& r : table) {
        // The photon number must equal the volume of the fitted Gaussian, peak times pi times
        // width, within a relative rounding error.
        EXPECT_NEAR(r.photons, r.amplitude * 3.141592653589793 * width, 1e-9 * r.photons);
        // an 11x11 region less offset, amplitude and centre of one spot or more
        EXPECT_LE(r.dof, 11.0 * 11.0 - 4);
        // With the bound above, the whole numbers from 101 to 117 pass: 121 pixels less 4
        // parameters for a single spot, and less more for several fitted together.
        EXPECT_GT(r.dof, 11.0 * 11.0 - 4 * 5 - 1);
        EXPECT_EQ(r.dof, std::round(r.dof));
        EXPECT_GE(r.pValue, 0.0);
        EXPECT_LE(r.pValue, 1.0);
    }
}

TEST(Pipeline, NonFiniteValuesAreRefusedAndLeaveTheTableEmpty) {
    std::vector<double> values(20 * 20 * 3, 5.0);
    // The NaN sits in the last of three frames, so the frames before it are sound and the refusal
    // must still cover the whole movie.
    values[20 * 20 * 2 + 7] = std::numeric_limits<double>::quiet_NaN();
    LocalizeMovie movie{};
    movie.data = values.data();
    movie.dataType = valueDouble;
    movie.dims = 2;
    movie.frameSizes[0] = 20;
    movie.frameSizes[1] = 20;
    movie.frameSizes[2] = 1;
    movie.numFrames = 3;
    LocalizeOptions o;
    o.width = width;
    // The table starts with three rows to show that a refused call clears what the caller left in
    // it.
    std::vector<Localization> table(3);
    LocalizeCounts counts;
    EXPECT_EQ(localizeMovie(movie, o, table, counts), localizeDataNotFinite);
    EXPECT_TRUE(table.empty());
    // Integer counts are finite, unless a tiny gain makes them overflow.
    std::vector<uint16_t> counts16(20 * 20, 60000);
    movie.data = counts16.data();
    movie.dataType = valueUint16;
    movie.numFrames = 1;
    // Dividing 60000 by 1e-305 gives 6e309, above the largest double of about 1.8e308, so the
    // photons become infinite although the counts are finite.
    o.gain = 1e-305;
    EXPECT_EQ(localizeMovie(movie, o, table, counts), localizeDataNotFinite);
}

TEST(Pipeline, DegenerateMoviesGiveEmptyTablesOrARefusal) {
    struct Case {
        int32_t dims;
        int64_t sizes[3];
        int64_t frames;
        double width;
        int32_t status;
    };
    // Neither this width nor the sigma it implies, about 7e149, fits a 64-bit integer, so a size
    // worked out from it cannot simply be cast.
    const double huge = 1e300;
    const Case cases[] = {
        {2, {3, 2, 1}, 2, width, localizeOk},          {3, {4, 3, 2}, 2, width, localizeOk},
        {2, {30, 30, 1}, 0, width, localizeOk},         {1, {200, 1, 1}, 3, width, localizeOk},
        // spots wider than the frame: refused before any work, whatever their width
        {2, {1, 1, 1}, 4, width, localizeWidthTooLarge}, {1, {5, 1, 1}, 2, 2 * 6.0 * 6.0, localizeWidthTooLarge},
        {2, {5, 3, 1}, 1, huge, localizeWidthTooLarge}, {3, {8, 8, 8}, 1, 1e15, localizeWidthTooLarge}};
    for (const Case& c : cases) {
        const int64_t count = c.sizes[0] * c.sizes[1] * c.sizes[2] * c.frames;
        // A movie of no frames still gets one element, so that its data pointer is not null and
        // the case tests the frame count alone.
        std::vector<double> flat(size_t(count > 0 ? count : 1), 3.0);
        LocalizeMovie movie{};
        movie.data = flat.data();
        movie.dataType = valueDouble;
        movie.dims = c.dims;
        for (int d = 0; d < 3; ++d)
            movie.frameSizes[d] = c.sizes[d];
        movie.numFrames = c.frames;
        LocalizeOptions o;
        o.width = c.width;
        o.threads = 2;
        std::vector<Localization> table;
        LocalizeCounts counts;
        EXPECT_EQ(localizeMovie(movie, o, table, counts), c.status)
            << c.dims << "-D, " << c.sizes[0] << " x " << c.sizes[1] << ", width " << c.width;
        EXPECT_TRUE(table.empty()) << "a flat movie has no spots";
    }
}

TEST_F(PipelineTest, ProgressComesFromTheCallingThreadInOrder) {
    struct Seen {
        std::thread::id caller;
        bool otherThread = false;
        int calls = 0;
        int64_t lastDone = 0;
        bool ordered = true;
    } seen;
    seen.caller = std::this_thread::get_id();
    const Movie& m = *movie_;
    LocalizeOptions o = cameraOptions();
    o.threads = 2;
    o.chunkFrames = 2;
    // An interval of zero, with 18 frames in chunks of two, gives many occasions for a report in a
    // short movie.
    o.progressSeconds = 0.0;
    o.progressContext = &seen;
    // The lambda captures nothing and reaches its state through the context pointer. That state
    // has no lock, so it counts on the calls coming from one thread, which is what otherThread
    // checks.
    o.progress = [](void* context, const LocalizeProgress& p) {
        Seen& s = *static_cast<Seen*>(context);
        s.otherThread = s.otherThread || std::this_thread::get_id() != s.caller;
        ++s.calls;
        // The frames done must grow strictly from above 0 and stay below 18, so a report repeating
        // a number or announcing the finished movie would fail.
        s.ordered = s.ordered && p.framesDone > s.lastDone && p.framesDone < p.numFrames &&
                    p.numFrames == 18 && p.localizations >= 0;
        s.lastDone = p.framesDone;
        return true;
    };
    run(view(m, m.counts.data(), valueUint16), o);
    EXPECT_GT(seen.calls, 0);
    EXPECT_FALSE(seen.otherThread);
    EXPECT_TRUE(seen.ordered);
}

} // namespace

namespace {

TEST_F(PipelineTest, AProgressRoutineThatSaysStopEndsTheWorkWithAnEmptyTable) {
    const Movie& m = *movie_;
    LocalizeOptions o = cameraOptions();
    o.threads = 2;
    // One frame a chunk leaves work to do after the second report, so the stop comes in the middle
    // of the movie.
    o.chunkFrames = 1;
    o.progressSeconds = 0.0;
    int calls = 0;
    o.progressContext = &calls;
    o.progress = [](void* context, const LocalizeProgress&) {
        // The first call makes the count 1 and returns true to go on; the second makes it 2 and
        // returns false to stop. A final count of 2 shows that the routine is not called again
        // after it has said stop.
        return ++*static_cast<int*>(context) < 2;
    };
    std::vector<Localization> table(5);
    LocalizeCounts counts;
    EXPECT_EQ(localizeMovie(view(m, m.counts.data(), valueUint16), o, table, counts),
              localizeInterrupted);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(table.empty());
}

} // namespace
