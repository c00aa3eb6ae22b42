// spotlocalize's entry through the stand-in host: the warnings it gives when the settings
// do not fit the movie (each once a call, under its identifier), and none with the right
// settings, on simulated camera movies.
#include "plugin_host.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

#if defined(NO_THREADS)
const double workerThreads = 1; // qemu-user cannot start threads in a loaded plug-in
#else
const double workerThreads = 2;
#endif


const double pi = 3.141592653589793;
const double sigma = 1.3;
const double width = 2 * sigma * sigma;

// rows x columns x frames of 12 photons a pixel and 10 spots a frame of 1500-5000 photons,
// as counts 2.2 photons + 100 (or as photons); with `integrated`, spots of sigma s
// integrated over each pixel, else sampled at the pixel's centre with sigma 1.3.
std::vector<double> simulate(bool counts, double integrated, uint32_t seed) {
    const int rows = 72, columns = 72, frames = 12;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> movie(size_t(rows * columns * frames));
    const auto pixelShare = [&](double pixel, double centre) {
        const double s = integrated * std::sqrt(2.0);
        return 0.5 * (std::erf((pixel + 0.5 - centre) / s) - std::erf((pixel - 0.5 - centre) / s));
    };
    for (int f = 0; f < frames; ++f) {
        std::vector<std::vector<double>> spots;
        for (int k = 0; k < 10; ++k)
            spots.push_back({1500 + 3500 * uniform(random), 4 + (rows - 8) * uniform(random),
                             4 + (columns - 8) * uniform(random)});
        for (int j = 0; j < columns; ++j)
            for (int i = 0; i < rows; ++i) {
                double mean = 12;
                for (const auto& s : spots)
                    mean +=
                        integrated > 0.0
                            ? s[0] * pixelShare(i, s[1]) * pixelShare(j, s[2])
                            : s[0] / (pi * width) *
                                  std::exp(-((i - s[1]) * (i - s[1]) + (j - s[2]) * (j - s[2])) /
                                           width);
                const double n = std::poisson_distribution<int>(mean)(random);
                movie[size_t(i + rows * (j + columns * f))] =
                    counts ? std::round(2.2 * n + 100) : n;
            }
    }
    return movie;
}

class SpotlocalizeInternal : public PluginHost {
  protected:
    SpotlocalizeInternal() : PluginHost(SPOTLOCALIZE_INTERNAL_PLUGIN) {}

    CallResult localize(const mxArray* movie, double gain, double offset, double w) {
        const mxArray* settings = options({{"Gain", scalar(gain)},
                                           {"CameraOffset", scalar(offset)},
                                           {"ReadNoise", scalar(0)},
                                           {"Method", scalar(1)},
                                           {"FitWidth", scalar(0)},
                                           {"Threshold", scalar(5)},
                                           {"MinDistance", scalar(std::sqrt(w / 2))},
                                           {"ResidualPass", scalar(1)},
                                           {"OutlierTest", scalar(1)},
                                           {"LikelihoodRatio", scalar(25)},
                                           {"MaxIterations", scalar(30)},
                                           {"Threads", scalar(workerThreads)},
                                           {"Display", scalar(0)},
                                           {"ChunkFrames", scalar(0)}});
        return call(3, {movie, scalar(2), scalar(w), settings});
    }
    mxArray* options(const std::vector<std::pair<const char*, mxArray*>>& fields) {
        std::vector<const char*> names;
        for (const auto& f : fields)
            names.push_back(f.first);
        mxArray* s = own(mxCreateStructMatrix_700(1, 1, int(names.size()), names.data()));
        for (size_t i = 0; i < fields.size(); ++i)
            mxSetFieldByNumber_700(s, 0, int(i), fields[i].second);
        return s;
    }
};

int lines(const std::string& text) {
    int count = 0;
    for (char c : text)
        count += c == '\n';
    return count;
}

TEST_F(SpotlocalizeInternal, WarnsOnceWhenTheSettingsDoNotFitTheMovie) {
    const std::vector<int> dims = {72, 72, 12};
    mxArray* counts = array(mxUINT16_CLASS, dims, simulate(true, 0.0, 3));
    mxArray* photons = doubles(dims, simulate(false, 0.0, 3));
    mxArray* integrated = array(mxUINT16_CLASS, dims, simulate(true, 0.82, 4));
    mxArray* zeros = doubles(dims, std::vector<double>(72 * 72 * 12, 0.0));
    // What each warning must name, against the simulation's truth: the gain that fits the
    // scatter, the WIDTH that fits the spots (2 sigma^2 sampled, 2 (s^2 + 1/12) integrated).
    struct Case {
        const char* what;
        const mxArray* movie;
        double gain, offset, width;
        const char* warning; // the identifier; null: no warning
        const char* key;     // the text before the number named, or null
        double expected;     // that number, within 5 %
    };
    const double s = 0.82, pixelWidth = 2 * (s * s + 1.0 / 12);
    const Case cases[] = {
        {"the right settings", counts, 2.2, 100, width, nullptr, nullptr, 0},
        {"photons, no conversion", photons, 1, 0, width, nullptr, nullptr, 0},
        {"a movie of zeros: nothing to judge", zeros, 1, 0, width, nullptr, nullptr, 0},
        // counts 2.2 n + 100 (rounded) read as (counts - 2.2) / 100: variance over mean
        {"Gain and CameraOffset swapped", counts, 100, 2.2, width, "spotlocalize:photons: ",
         "scatters ", ((2.2 * 2.2 * 12 + 1.0 / 12) / 1e4) / ((2.2 * 12 + 97.8) / 100)},
        {"photons converted twice", photons, 2.2, 100, width,
         "spotlocalize:photons: ", "median of ", (12 - 100) / 2.2},
        {"Gain of 1 for 2.2", counts, 1, 100, width, "spotlocalize:photons: ", "a Gain of ", 2.2},
        {"WIDTH given as sigma", counts, 2.2, 100, sigma,
         "spotlocalize:width: ", "; WIDTH = ", width},
        {"WIDTH = 2 sigma", counts, 2.2, 100, 2 * sigma,
         "spotlocalize:width: ", "; WIDTH = ", width},
        {"pixel-integrated PSF, WIDTH = 2 s^2", integrated, 2.2, 100, 2 * s * s,
         "spotlocalize:width: ", "; WIDTH = ", pixelWidth},
        {"pixel-integrated PSF, WIDTH = 2 (s^2 + 1/12)", integrated, 2.2, 100, pixelWidth, nullptr,
         nullptr, 0},
    };
    for (const Case& c : cases) {
        const CallResult r = localize(c.movie, c.gain, c.offset, c.width);
        ASSERT_FALSE(r.failed) << c.what << ": " << r.error;
        if (!c.warning) {
            EXPECT_EQ(r.warned, "") << c.what;
            continue;
        }
        EXPECT_EQ(lines(r.warned), 1) << c.what << ": " << r.warned;
        EXPECT_EQ(r.warned.rfind(c.warning, 0), 0u) << c.what << ": " << r.warned;
        const size_t at = r.warned.find(c.key);
        ASSERT_NE(at, std::string::npos) << c.what << ": " << r.warned;
        const double named = std::strtod(r.warned.c_str() + at + std::strlen(c.key), nullptr);
        EXPECT_NEAR(named, c.expected, 0.05 * std::fabs(c.expected)) << c.what << ": " << r.warned;
    }
}

} // namespace
