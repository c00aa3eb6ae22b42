// The super-resolution picture of 10^6 localisations over a 256 x 256 frame of 108 nm
// pixels, drawn at 10 nm pixels (Zoom 10.8): the Gaussian rendering (each localisation
// blurred by its own standard errors, 8-20 nm) and the histogram, against a plain
// Gaussian rendering (erfc at every pixel edge, table order) in the same run. Also the
// drift of a 2000-frame table of 40,000 localisations in 20 segments.
#include "drift.h"
#include "render.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Measures picture rendering and drift estimation on seeded synthetic localisations. The three
// rendering benchmarks share one table, built once and wrapped by problemOf, so their times refer
// to the same points. The drift benchmark simulates its own blinking emitters. Inputs and output
// buffers are prepared before the benchmark loops, which keeps their cost out of the results.
const int64_t side = 256;
const double zoom = 10.8;

struct Table {
    std::vector<double> rows, columns, rowSigma, columnSigma;
};

const Table& table() {
    // Built on the first call and kept until the program ends, so the raw pointers that problemOf
    // takes from it stay valid.
    static const Table t = [] {
        Table t;
        std::mt19937_64 random(2014);
        // Positions count camera pixels from 1, with pixel 1 covering 0.5 to 1.5, so the frame
        // spans 0.5 to 256.5. This matches the origin of 0.5 set in problemOf.
        std::uniform_real_distribution<double> where(0.5, double(side) + 0.5);
        // Nanometres divided by the 108 nm pixel: sigmas run from about 0.074 to 0.185 camera
        // pixels.
        std::uniform_real_distribution<double> sigma(8.0 / 108.0, 20.0 / 108.0);
        for (int i = 0; i < 1000000; ++i) {
            t.rows.push_back(where(random));
            t.columns.push_back(where(random));
            t.rowSigma.push_back(sigma(random));
            t.columnSigma.push_back(sigma(random));
        }
        return t;
    }();
    return t;
}

RenderProblem problemOf(const Table& t, bool gaussian) {
    RenderProblem p{};
    p.count = int64_t(t.rows.size());
    p.rows = t.rows.data();
    p.columns = t.columns.data();
    // Null sigmas are how the histogram case is told apart from the Gaussian one.
    p.rowSigma = gaussian ? t.rowSigma.data() : nullptr;
    p.columnSigma = gaussian ? t.columnSigma.data() : nullptr;
    p.origin[0] = p.origin[1] = 0.5;
    p.pixel = 1.0 / zoom;
    // 256 * 10.8 = 2764.8 is rounded up to 2765, so the last, partly covered picture pixel is
    // kept.
    p.size[0] = p.size[1] = int64_t(std::ceil(double(side) * zoom));
    return p;
}

// The plain way: erfc at each pixel edge within 5 sigma, localisations in table order.
void plainGaussian(const RenderProblem& p, double* image) {
    const int64_t rows = p.size[0], columns = p.size[1];
    std::fill(image, image + rows * columns, 0.0);
    // One pair of weight buffers, long enough for a full side of the picture, serves every
    // localisation without allocating again.
    std::vector<double> wr(size_t(rows) + 1), wc(size_t(columns) + 1);
    for (int64_t i = 0; i < p.count; ++i) {
        // From camera to picture pixels: a position of 1.0 becomes (1.0 - 0.5) * 10.8 = 5.4. The
        // sigmas scale alike, to between 0.8 and 2 picture pixels.
        const double u = (p.rows[i] - p.origin[0]) / p.pixel,
                     v = (p.columns[i] - p.origin[1]) / p.pixel;
        const double su = p.rowSigma[i] / p.pixel, sv = p.columnSigma[i] / p.pixel;
        // Clipped to the picture: u = 3 with su = 1 would start at -2, so r0 is 0 and r1 is 8.
        const int64_t r0 = std::max<int64_t>(0, int64_t(std::floor(u - 5 * su)));
        const int64_t r1 = std::min<int64_t>(rows - 1, int64_t(std::floor(u + 5 * su)));
        const int64_t c0 = std::max<int64_t>(0, int64_t(std::floor(v - 5 * sv)));
        const int64_t c1 = std::min<int64_t>(columns - 1, int64_t(std::floor(v + 5 * sv)));
        // Each weight is the share of a unit Gaussian falling between the pixel's edges r and r +
        // 1. For u = 3.5, su = 1 and r = 3 that is the part within half a sigma, about 0.383.
        for (int64_t r = r0; r <= r1; ++r)
            wr[size_t(r - r0)] = 0.5 * (std::erfc((u - double(r + 1)) / (su * std::sqrt(2.0))) -
                                        std::erfc((u - double(r)) / (su * std::sqrt(2.0))));
        for (int64_t c = c0; c <= c1; ++c)
            wc[size_t(c - c0)] = 0.5 * (std::erfc((v - double(c + 1)) / (sv * std::sqrt(2.0))) -
                                        std::erfc((v - double(c)) / (sv * std::sqrt(2.0))));
        // The blur is separable, so a pixel gets the product of its row and column weights. Rows
        // are contiguous in memory, hence the inner loop over r.
        for (int64_t c = c0; c <= c1; ++c)
            for (int64_t r = r0; r <= r1; ++r)
                image[r + c * rows] += wr[size_t(r - r0)] * wc[size_t(c - c0)];
    }
}

void renderGaussian(benchmark::State& state) {
    const RenderProblem p = problemOf(table(), true);
    std::vector<double> image(size_t(p.size[0] * p.size[1]));
    for (auto _ : state) {
        renderImage(p, image.data());
        // Makes the picture count as used, so the compiler cannot drop the rendering.
        benchmark::DoNotOptimize(image.data());
    }
    state.counters["localisations"] = double(p.count);
}

void renderHistogram(benchmark::State& state) {
    const RenderProblem p = problemOf(table(), false);
    std::vector<double> image(size_t(p.size[0] * p.size[1]));
    for (auto _ : state) {
        renderImage(p, image.data());
        benchmark::DoNotOptimize(image.data());
    }
}

void plainRenderGaussian(benchmark::State& state) {
    const RenderProblem p = problemOf(table(), true);
    std::vector<double> image(size_t(p.size[0] * p.size[1]));
    for (auto _ : state) {
        plainGaussian(p, image.data());
        benchmark::DoNotOptimize(image.data());
    }
}

// 400 emitters over 128 x 128 pixels, each on in 5 % of 2000 frames, 0.05-0.15 px
// precision, drifting 1.5 px.
void drift(benchmark::State& state) {
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> emitters;
    // 800 numbers make 400 row and column pairs, at 2e and 2e + 1. They lie between 4 and 124,
    // leaving a margin for the drift within the 128-pixel frame.
    for (int e = 0; e < 800; ++e)
        emitters.push_back(4.0 + 120.0 * unit(random));
    std::vector<double> frame, rows, columns;
    for (int f = 1; f <= 2000; ++f)
        for (int e = 0; e < 400; ++e)
            if (unit(random) < 0.05) {
                // Runs from 0 at frame 1 to 1 at frame 2000, so rows drift by +1.5 px in total and
                // columns by -1 px.
                const double t = (f - 1) / 1999.0;
                frame.push_back(f);
                rows.push_back(emitters[size_t(2 * e)] + 1.5 * t +
                               (0.05 + 0.1 * unit(random)) * normal(random));
                columns.push_back(emitters[size_t(2 * e + 1)] - t +
                                  (0.05 + 0.1 * unit(random)) * normal(random));
            }
    // Column-wise layout: all rows first, then all columns, so localisation i has its column at
    // count + i.
    std::vector<double> position(rows);
    position.insert(position.end(), columns.begin(), columns.end());
    DriftProblem p{};
    p.count = int64_t(frame.size());
    p.dims = 2;
    p.frame = frame.data();
    p.position = position.data();
    p.numFrames = 2000;
    p.frameSize[0] = p.frameSize[1] = 128;
    // The segment count comes from the Arg values at registration, giving one result for 10
    // segments and one for 20.
    p.segments = int32_t(state.range(0));
    p.bin = 0.5;
    p.maxDrift = 10;
    p.maxError = 0.2;
    std::vector<double> out(size_t(2 * p.numFrames));
    for (auto _ : state) {
        DriftResults r{out.data(), nullptr, nullptr, 0, 0};
        benchmark::DoNotOptimize(estimateDrift(p, r));
    }
    state.counters["localisations"] = double(p.count);
}

} // namespace

BENCHMARK(renderGaussian)->Unit(benchmark::kMillisecond);
BENCHMARK(plainRenderGaussian)->Unit(benchmark::kMillisecond);
BENCHMARK(renderHistogram)->Unit(benchmark::kMillisecond);
BENCHMARK(drift)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
