// spotlocalize's pipeline on simulated sCMOS movies (gain, offset and read noise per pixel):
// noisy pixels draw no more localisations than others once the read noise is given, the
// error bars hold on isolated emitters, and maps of one value everywhere are the scalars.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

const double pi = 3.141592653589793;
const double sigma = 1.3;
// Twice the variance, 3.38 for a sigma of 1.3, is what the squared distance is divided by in the
// exponent. Such a spot of peak A sums to A * pi * width, so dividing photons by pi * width gives
// the peak: 600 photons peak at about 56.5.
const double width = 2 * sigma * sigma;

// Positions are in pixels with whole numbers at pixel centres. The hot pixel test also keeps its
// spikes in this record.
struct Emitter {
    int64_t frame;
    double row, column; // zero-based
};

// A camera of rows x columns pixels: gain ~2 counts/photon, offset ~100 counts, read noise
// ~3 counts rms, and `noisyShare` of the pixels with 100 times the median read-noise
// variance. Emitters of 600-1600 photons, isolated (at least 10 px apart), on a
// background of 10 photons a pixel.
struct Camera {
    int64_t rows = 64, columns = 64;
    // One value per pixel, with row i of column j at i + rows * j, the same order as a frame of
    // the movie. The maps stay empty until makeCamera sizes them.
    std::vector<double> gain, offset, readNoise;
    // Holds 0 or 1, so that summing it counts the noisy pixels.
    std::vector<uint8_t> noisy;
};

Camera makeCamera(uint32_t seed, double noisyShare) {
    Camera c;
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const size_t n = size_t(c.rows * c.columns);
    c.gain.resize(n);
    c.offset.resize(n);
    c.readNoise.resize(n);
    c.noisy.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        // Clamping the normal draw to three deviations keeps the gain between 1.7 and 2.3, so no
        // rare draw can make it tiny or negative.
        c.gain[i] = 2.0 * (1.0 + 0.05 * std::max(-3.0, std::min(3.0, normal(random))));
        c.offset[i] = 100.0 + 3.0 * normal(random);
        // The uniform draw lies in [0, 1) and the comparison is strict, so a share of 0 marks no
        // pixel at all. A share of 0.01 marks about 41 of the 4096.
        c.noisy[i] = uniform(random) < noisyShare;
        c.readNoise[i] = c.noisy[i] ? 30.0 : 3.0;
    }
    return c;
}

// The counts run down the rows, then the columns, then the frames. The truth is appended frame by
// frame, and normalisedError relies on that ascending order.
struct Movie {
    int64_t frames = 0;
    std::vector<uint16_t> counts;
    std::vector<Emitter> truth;
};

// Draws the emitters of a frame first, then sums their Gaussians over the background at each
// pixel, takes a Poisson number of photons from that mean and passes it through the pixel's own
// gain, offset and read noise.
Movie simulate(const Camera& c, int64_t frames, uint32_t seed) {
    Movie m;
    m.frames = frames;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    m.counts.resize(size_t(c.rows * c.columns * frames));
    std::vector<double> mean(size_t(c.rows * c.columns));
    for (int64_t f = 0; f < frames; ++f) {
        std::vector<std::vector<double>> spots;
        // Candidates too close to an accepted spot are thrown away, so the attempts are capped to
        // make sure the loop ends. A frame can therefore hold fewer than six emitters, and tests
        // should count m.truth rather than assume six a frame.
        for (int attempt = 0; attempt < 40 && spots.size() < 6; ++attempt) {
            // Centres fall in [4, 60) on the 64 pixel side, which keeps about three sigma of the
            // spot inside the frame.
            const double r = 4 + (c.rows - 8) * uniform(random);
            const double col = 4 + (c.columns - 8) * uniform(random);
            bool apart = true;
            for (const auto& s : spots)
                apart = apart && (r - s[1]) * (r - s[1]) + (col - s[2]) * (col - s[2]) >= 100.0;
            // Each spot is stored as peak, row, column. The photon total is turned into the peak
            // here, so 1600 photons become about 151 at the centre.
            if (apart)
                spots.push_back({(600 + 1000 * uniform(random)) / (pi * width), r, col});
        }
        for (const auto& s : spots)
            m.truth.push_back({f, s[1], s[2]});
        for (int64_t j = 0; j < c.columns; ++j)
            for (int64_t i = 0; i < c.rows; ++i) {
                // The background also keeps the mean above zero, which the Poisson distribution
                // requires.
                double value = 10;
                for (const auto& s : spots)
                    value += s[0] *
                             std::exp(-((i - s[1]) * (i - s[1]) + (j - s[2]) * (j - s[2])) / width);
                const size_t p = size_t(i + c.rows * j);
                std::poisson_distribution<int> poisson(value);
                // The gain scales the photons only. The offset and the read noise are already in
                // counts, so a read noise of 30 is about 15 photons, well above the shot noise of
                // the background, which is about 3.
                const double counts =
                    c.gain[p] * poisson(random) + c.offset[p] + c.readNoise[p] * normal(random);
                // The value must be brought into range before the cast, since converting a
                // negative or too large double to uint16_t is undefined. A background pixel near
                // 120 counts with read noise 30 reaches zero only four deviations down.
                m.counts[p + size_t(c.rows * c.columns * f)] =
                    uint16_t(std::max(0.0, std::min(65535.0, std::round(counts))));
            }
    }
    return m;
}

// The view holds a bare pointer into m.counts, so the movie must outlive it and its counts must
// not be resized meanwhile.
LocalizeMovie view(const Camera& c, const Movie& m) {
    LocalizeMovie movie{};
    movie.data = m.counts.data();
    movie.dataType = valueUint16;
    movie.dims = 2;
    movie.frameSizes[0] = c.rows;
    movie.frameSizes[1] = c.columns;
    movie.frameSizes[2] = 1;
    movie.numFrames = m.frames;
    return movie;
}

std::vector<Localization> run(const LocalizeMovie& movie, const LocalizeOptions& options) {
    std::vector<Localization> table;
    LocalizeCounts counts;
    // ASSERT_EQ needs a function returning void, so a refusal is only recorded here and the caller
    // still gets whatever the table holds.
    EXPECT_EQ(localizeMovie(movie, options, table, counts), localizeOk);
    return table;
}

// Localisations a noisy pixel draws over those another pixel draws.
double noisyRatio(const Camera& c, const std::vector<Localization>& table) {
    double onNoisy = 0, onOther = 0, numNoisy = 0;
    for (uint8_t n : c.noisy)
        numNoisy += n;
    for (const Localization& l : table) {
        const int64_t i = int64_t(std::round(l.position[0])),
                      j = int64_t(std::round(l.position[1]));
        // A fitted centre may round to a pixel outside the frame, which has no entry in the noisy
        // map, so it is left out before the lookup.
        if (i < 0 || j < 0 || i >= c.rows || j >= c.columns)
            continue;
        (c.noisy[size_t(i + c.rows * j)] ? onNoisy : onOther) += 1;
    }
    const double numOther = double(c.noisy.size()) - numNoisy;
    // This needs a noisy pixel, an ordinary one and a localisation on an ordinary one, as
    // otherwise a division by zero yields infinity or NaN.
    return (onNoisy / numNoisy) / (onOther / numOther);
}

// rms of (position - truth) / stderr over localisations within 1 px of an emitter; with
// nearNoisy, only emitters with a noisy pixel within 2 px of their centre.
double normalisedError(const Camera& c, const Movie& m, const std::vector<Localization>& table,
                       bool nearNoisy, int64_t* matched) {
    double sum = 0;
    int64_t count = 0;
    size_t t = 0;
    for (const Localization& l : table) {
        // The table must be in ascending frame order, as the truth is, because t only moves
        // forward. A localisation of an earlier frame coming late would find no emitter.
        while (t < m.truth.size() && m.truth[t].frame < l.frame)
            ++t;
        // A second index scans the frame's emitters and leaves t at the first of them, since the
        // next localisation may belong to the same frame.
        for (size_t k = t; k < m.truth.size() && m.truth[k].frame == l.frame; ++k) {
            const Emitter& e = m.truth[k];
            const double dr = l.position[0] - e.row, dc = l.position[1] - e.column;
            // Emitters of simulate are at least 10 px apart, so a localisation can be within 1 px
            // of one emitter at most.
            if (dr * dr + dc * dc > 1.0)
                continue;
            bool near = false;
            // The cast drops the fraction, so the upper end reaches one pixel further than the
            // lower. A centre at 10.4 scans 8 to 13, which covers 2 px on both sides. Pixels
            // beyond the frame's edge are skipped by the bounds test, which must come before the
            // lookup.
            for (int64_t j = int64_t(e.column) - 2; j <= int64_t(e.column) + 3; ++j)
                for (int64_t i = int64_t(e.row) - 2; i <= int64_t(e.row) + 3; ++i)
                    near = near || (i >= 0 && j >= 0 && i < c.rows && j < c.columns &&
                                    c.noisy[size_t(i + c.rows * j)]);
            if (nearNoisy && !near)
                continue;
            sum += (dr / l.positionStderr[0]) * (dr / l.positionStderr[0]) +
                   (dc / l.positionStderr[1]) * (dc / l.positionStderr[1]);
            // Row and column errors enter as two separate samples, so the matches are half the
            // count and the result is an rms per coordinate, near 1 when the standard errors are
            // right.
            count += 2;
        }
    }
    *matched = count / 2;
    // With no match this is 0 / 0, a NaN, which fails the limits the test sets on it.
    return std::sqrt(sum / double(count));
}

// The options point into the camera's vectors, so the camera must stay alive and unchanged through
// the run. Without the read noise the gain and offset maps are still given, which leaves the read
// noise as the one difference between the two variants.
LocalizeOptions mapped(const Camera& c, bool withReadNoise) {
    LocalizeOptions o;
    o.width = width;
    o.minDistance = sigma;
    o.threads = 2;
    o.gainMap = c.gain.data();
    o.offsetMap = c.offset.data();
    if (withReadNoise)
        o.readNoiseMap = c.readNoise.data();
    return o;
}

// Runs one movie four ways, with and without the read-noise map and with and without the outlier
// test, so that the effect of each can be told apart.
TEST(LocalizeCamera, NoisyPixelsDrawNoMoreLocalisationsOnceTheReadNoiseIsGiven) {
    const Camera c = makeCamera(3, 0.01);
    const Movie m = simulate(c, 400, 11);
    const LocalizeMovie movie = view(c, m);
    const std::vector<Localization> with = run(movie, mapped(c, true));
    const std::vector<Localization> without = run(movie, mapped(c, false));
    const double ratioWith = noisyRatio(c, with), ratioWithout = noisyRatio(c, without);
    // The read noise alone, and neither it nor the outlier test.
    LocalizeOptions alone = mapped(c, true), neither = mapped(c, false);
    alone.outlierTest = false;
    neither.outlierTest = false;
    const double ratioAlone = noisyRatio(c, run(movie, alone));
    const double ratioNeither = noisyRatio(c, run(movie, neither));
    int64_t matched = 0, matchedNear = 0, matchedWithout = 0;
    const double error = normalisedError(c, m, with, false, &matched);
    const double errorNear = normalisedError(c, m, with, true, &matchedNear);
    const double errorNearWithout = normalisedError(c, m, without, true, &matchedWithout);
    std::printf("noisy pixels: %.2f times the localisations of others with ReadNoise, %.2f "
                "without; with the outlier test off %.2f and %.2f; error/stderr %.3f on %lld "
                "matched of %zu emitters (%zu localisations); beside a noisy pixel %.3f with "
                "ReadNoise, %.3f without (%lld emitters)\n",
                ratioWith, ratioWithout, ratioAlone, ratioNeither, error,
                static_cast<long long>(matched), m.truth.size(), with.size(), errorNear,
                errorNearWithout, static_cast<long long>(matchedNear));
    EXPECT_LT(ratioWith, 1.5);
    EXPECT_LT(ratioAlone, 1.5);   // the weighting alone keeps them off the noisy pixels
    EXPECT_GT(ratioNeither, 2.0); // which this movie does draw there otherwise
    EXPECT_GT(error, 0.9);
    EXPECT_LT(error, 1.1);
    // The limits are wider here because the emitters beside a noisy pixel are a subset of those
    // matched above, and a smaller sample scatters more.
    EXPECT_GT(errorNear, 0.85);
    EXPECT_LT(errorNear, 1.15);
    EXPECT_GT(double(matched), 0.97 * double(m.truth.size()));
}

// A pixel stuck at 65535 in every frame and a single-pixel spike of 27-49 photons in every
// frame (well away from the emitters) give no localisation; without the outlier test both
// are reported as spots, and the emitters are found either way.
TEST(LocalizeCamera, AHotPixelAndSpikesAreNoSpots) {
    const int64_t rows = 40, columns = 48, frames = 60;
    // The emitters below keep to rows 4-12 and 28-36, and the spikes to rows 18-22 in columns 6-15
    // and 32-41. The hot pixel is thus at least 8 px from a spike, and a spike about 6 rows from
    // an emitter, so the match radii never overlap.
    const int64_t hotRow = 20, hotColumn = 24;
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<uint16_t> counts(size_t(rows * columns * frames));
    std::vector<Emitter> emitters, spikes;
    for (int64_t f = 0; f < frames; ++f) {
        // emitters in the corners' quarters, the spike on the middle row band
        std::vector<std::vector<double>> spots;
        // The low bit of q picks the upper or lower rows and the high bit the left or right
        // columns, giving one emitter per quarter. For q = 1 the centre falls in rows 28-36 and
        // columns 4-16.
        for (int q = 0; q < 4; ++q)
            spots.push_back({(400 + 800 * uniform(random)) / (pi * width),
                             (q % 2 ? 28.0 : 4.0) + 8 * uniform(random),
                             (q / 2 ? 32.0 : 4.0) + 12 * uniform(random)});
        const int64_t spikeRow = 18 + int64_t(5 * uniform(random));
        const int64_t spikeColumn =
            int64_t(uniform(random) < 0.5 ? 6 + 10 * uniform(random) : 32 + 10 * uniform(random));
        const double spike = 27 + 22 * uniform(random);
        spikes.push_back({f, double(spikeRow), double(spikeColumn)});
        for (const auto& s : spots)
            emitters.push_back({f, s[1], s[2]});
        for (int64_t j = 0; j < columns; ++j)
            for (int64_t i = 0; i < rows; ++i) {
                double mean = 12;
                for (const auto& s : spots)
                    mean += s[0] *
                            std::exp(-((i - s[1]) * (i - s[1]) + (j - s[2]) * (j - s[2])) / width);
                std::poisson_distribution<int> poisson(mean);
                double photons = poisson(random);
                // The spike is added after the Poisson draw and to one pixel only, so it has no
                // blur around it as an emitter has.
                if (i == spikeRow && j == spikeColumn)
                    photons += std::round(spike);
                double value = 2.2 * photons + 100;
                if (i == hotRow && j == hotColumn)
                    value = 65535;
                counts[size_t(i + rows * (j + columns * f))] = uint16_t(std::min(value, 65535.0));
            }
    }
    LocalizeMovie movie{};
    movie.data = counts.data();
    movie.dataType = valueUint16;
    movie.dims = 2;
    movie.frameSizes[0] = rows;
    movie.frameSizes[1] = columns;
    movie.frameSizes[2] = 1;
    movie.numFrames = frames;
    const auto near = [](const Localization& l, const Emitter& e, double reach) {
        return l.frame == e.frame &&
               std::hypot(l.position[0] - e.row, l.position[1] - e.column) <= reach;
    };
    // Each pairing of fixed or fitted width with the outlier test on or off analyses the same
    // counts.
    for (bool fitWidth : {false, true})
        for (bool test : {true, false}) {
            LocalizeOptions o;
            o.width = width;
            o.minDistance = sigma;
            o.gain = 2.2;
            o.cameraOffset = 100;
            o.fitWidth = fitWidth;
            o.outlierTest = test;
            const std::vector<Localization> table = run(movie, o);
            int64_t onHot = 0, onSpike = 0, found = 0;
            for (const Localization& l : table) {
                // There is no frame check, as the stuck pixel is present in every frame. The
                // comparison adds 0 or 1.
                onHot += std::hypot(l.position[0] - hotRow, l.position[1] - hotColumn) <= 1.5;
                for (const Emitter& e : spikes)
                    onSpike += near(l, e, 1.5);
            }
            for (const Emitter& e : emitters)
                for (const Localization& l : table)
                    if (near(l, e, 1.0)) {
                        ++found;
                        // Stopping at the first match counts an emitter once, however many
                        // localisations lie near it. Of the 240 emitters at least 236 must be
                        // found.
                        break;
                    }
            SCOPED_TRACE(testing::Message() << "FitWidth " << fitWidth << ", test " << test);
            EXPECT_GE(double(found), 0.98 * double(emitters.size()));
            if (test) {
                EXPECT_EQ(onHot, 0);
                EXPECT_EQ(onSpike, 0);
            } else {
                EXPECT_GE(onHot, frames / 2); // the fault the test cures is in this movie
                // With the width fitted, nothing is asked of the spikes when the test is off; only
                // the fixed width must report them in at least 30 of the 60 frames.
                if (!fitWidth) {
                    EXPECT_GE(onSpike, frames / 2);
                }
            }
            std::printf("FitWidth %d, outlier test %d: %lld on the hot pixel, %lld on spikes, "
                        "%lld of %zu emitters found\n",
                        int(fitWidth), int(test), static_cast<long long>(onHot),
                        static_cast<long long>(onSpike), static_cast<long long>(found),
                        emitters.size());
        }
}

// A map holding one value everywhere is that value given as a scalar, double for double;
// a read noise of 0 everywhere is no read noise.
TEST(LocalizeCamera, MapsOfOneValueAreTheScalars) {
    // The movie's own gains and offsets vary by pixel while the maps below are flat. That does no
    // harm, since both runs of a case assume the same values and only their agreement is checked.
    const Camera c = makeCamera(5, 0.0);
    const Movie m = simulate(c, 12, 13);
    const LocalizeMovie movie = view(c, m);
    const std::vector<double> gain(c.gain.size(), 2.0), offset(c.gain.size(), 100.0),
        noise(c.gain.size(), 3.0), zero(c.gain.size(), 0.0);
    struct Case {
        const char* what;
        const double *gainMap, *offsetMap, *noiseMap;
        double noise;
    };
    // A null map leaves the scalar in force, so the gain case still subtracts the scalar offset of
    // 100 in both runs.
    const Case cases[] = {{"gain and offset", gain.data(), offset.data(), nullptr, 0.0},
                          {"gain", gain.data(), nullptr, nullptr, 0.0},
                          {"read noise", nullptr, nullptr, noise.data(), 0.0},
                          {"read noise of 0", nullptr, nullptr, zero.data(), 0.0}};
    for (const Case& k : cases) {
        LocalizeOptions scalar;
        scalar.width = width;
        scalar.minDistance = sigma;
        scalar.gain = 2.0;
        scalar.cameraOffset = 100.0;
        // The pointer tells the map of zeros from the map of threes, so the scalar run gets 0 for
        // the first and 3 for the second.
        scalar.readNoise = k.noiseMap && k.noiseMap != zero.data() ? 3.0 : 0.0;
        LocalizeOptions map = scalar;
        map.gainMap = k.gainMap;
        map.offsetMap = k.offsetMap;
        map.readNoiseMap = k.noiseMap;
        const std::vector<Localization> a = run(movie, scalar), b = run(movie, map);
        ASSERT_EQ(a.size(), b.size()) << k.what;
        // Two empty tables would agree trivially, so the case must yield rows to prove anything.
        ASSERT_GT(a.size(), 0u);
        for (size_t i = 0; i < a.size(); ++i) {
            Localization x = a[i], y = b[i];
            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << k.what << ": row " << i;
        }
    }
}

} // namespace
