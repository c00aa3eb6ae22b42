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

const double sigma = 1.3;
const double width = 2 * sigma * sigma;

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
    std::vector<double> gain, offset, readNoise;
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
        c.gain[i] = 2.0 * (1.0 + 0.05 * std::max(-3.0, std::min(3.0, normal(random))));
        c.offset[i] = 100.0 + 3.0 * normal(random);
        c.noisy[i] = uniform(random) < noisyShare;
        c.readNoise[i] = c.noisy[i] ? 30.0 : 3.0;
    }
    return c;
}

struct Movie {
    int64_t frames = 0;
    std::vector<uint16_t> counts;
    std::vector<Emitter> truth;
};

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
        for (int attempt = 0; attempt < 40 && spots.size() < 6; ++attempt) {
            const double r = 4 + (c.rows - 8) * uniform(random);
            const double col = 4 + (c.columns - 8) * uniform(random);
            bool apart = true;
            for (const auto& s : spots)
                apart = apart && (r - s[1]) * (r - s[1]) + (col - s[2]) * (col - s[2]) >= 100.0;
            if (apart)
                spots.push_back({(600 + 1000 * uniform(random)) / (M_PI * width), r, col});
        }
        for (const auto& s : spots)
            m.truth.push_back({f, s[1], s[2]});
        for (int64_t j = 0; j < c.columns; ++j)
            for (int64_t i = 0; i < c.rows; ++i) {
                double value = 10;
                for (const auto& s : spots)
                    value += s[0] * std::exp(-((i - s[1]) * (i - s[1]) + (j - s[2]) * (j - s[2])) /
                                             width);
                const size_t p = size_t(i + c.rows * j);
                std::poisson_distribution<int> poisson(value);
                const double counts =
                    c.gain[p] * poisson(random) + c.offset[p] + c.readNoise[p] * normal(random);
                m.counts[p + size_t(c.rows * c.columns * f)] =
                    uint16_t(std::max(0.0, std::min(65535.0, std::round(counts))));
            }
    }
    return m;
}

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
    EXPECT_EQ(localizeMovie(movie, options, table, counts), localizeOk);
    return table;
}

// Localisations a noisy pixel draws over those another pixel draws.
double noisyRatio(const Camera& c, const std::vector<Localization>& table) {
    double onNoisy = 0, onOther = 0, numNoisy = 0;
    for (uint8_t n : c.noisy)
        numNoisy += n;
    for (const Localization& l : table) {
        const int64_t i = int64_t(std::round(l.position[0])), j = int64_t(std::round(l.position[1]));
        if (i < 0 || j < 0 || i >= c.rows || j >= c.columns)
            continue;
        (c.noisy[size_t(i + c.rows * j)] ? onNoisy : onOther) += 1;
    }
    const double numOther = double(c.noisy.size()) - numNoisy;
    return (onNoisy / numNoisy) / (onOther / numOther);
}

// rms of (position - truth) / stderr over localisations within 1 px of an emitter.
double normalisedError(const Movie& m, const std::vector<Localization>& table, int64_t* matched) {
    double sum = 0;
    int64_t count = 0;
    size_t t = 0;
    for (const Localization& l : table) {
        while (t < m.truth.size() && m.truth[t].frame < l.frame)
            ++t;
        for (size_t k = t; k < m.truth.size() && m.truth[k].frame == l.frame; ++k) {
            const double dr = l.position[0] - m.truth[k].row, dc = l.position[1] - m.truth[k].column;
            if (dr * dr + dc * dc > 1.0)
                continue;
            sum += (dr / l.positionStderr[0]) * (dr / l.positionStderr[0]) +
                   (dc / l.positionStderr[1]) * (dc / l.positionStderr[1]);
            count += 2;
        }
    }
    *matched = count / 2;
    return std::sqrt(sum / double(count));
}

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

TEST(LocalizeCamera, NoisyPixelsDrawNoMoreLocalisationsOnceTheReadNoiseIsGiven) {
    const Camera c = makeCamera(3, 0.01);
    const Movie m = simulate(c, 400, 11);
    const LocalizeMovie movie = view(c, m);
    const std::vector<Localization> with = run(movie, mapped(c, true));
    const std::vector<Localization> without = run(movie, mapped(c, false));
    const double ratioWith = noisyRatio(c, with), ratioWithout = noisyRatio(c, without);
    int64_t matched = 0;
    const double error = normalisedError(m, with, &matched);
    std::printf("noisy pixels: %.2f times the localisations of others with ReadNoise, %.2f "
                "without; error/stderr %.3f on %lld matched of %zu emitters, %zu localisations\n",
                ratioWith, ratioWithout, error, static_cast<long long>(matched), m.truth.size(),
                with.size());
    EXPECT_LT(ratioWith, 2.0);
    EXPECT_GT(ratioWithout, 3.0); // the movie does show the fault the read noise cures
    EXPECT_GT(error, 0.9);
    EXPECT_LT(error, 1.1);
    EXPECT_GT(double(matched), 0.97 * double(m.truth.size()));
}

// A map holding one value everywhere is that value given as a scalar, double for double;
// a read noise of 0 everywhere is no read noise.
TEST(LocalizeCamera, MapsOfOneValueAreTheScalars) {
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
        scalar.readNoise = k.noiseMap && k.noiseMap != zero.data() ? 3.0 : 0.0;
        LocalizeOptions map = scalar;
        map.gainMap = k.gainMap;
        map.offsetMap = k.offsetMap;
        map.readNoiseMap = k.noiseMap;
        const std::vector<Localization> a = run(movie, scalar), b = run(movie, map);
        ASSERT_EQ(a.size(), b.size()) << k.what;
        ASSERT_GT(a.size(), 0u);
        for (size_t i = 0; i < a.size(); ++i) {
            Localization x = a[i], y = b[i];
            ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << k.what << ": row " << i;
        }
    }
}

} // namespace
