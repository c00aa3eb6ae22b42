// spotfit's engine on dense frames, the frame form on one thread: 2000 spots on 565 x 565
// (160 px^2 a spot) and 1000 spots on 256 x 256 (66 px^2 a spot), sigma 1.3 px (width
// 3.38, held fixed), "idiv", Poisson counts over an offset of 10, amplitudes 100 to 1000,
// started 0.3 px off in every centre and 20 % off in every amplitude. Reports the time and
// the process's peak resident memory for each frame, the iterations and the exitflag.
// Arguments: [maxIterations] [frame names: A (565 x 565) B (256 x 256)]; the environment's
// DENSE_BENCH_THREADS sets the threads (default 1), DENSE_BENCH_DISPLAY prints every iteration.
#include "engine.h"
#include "fit_state.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace {

struct Frame {
    int32_t side;
    int32_t spots;
    std::vector<double> data, start;
};

Frame makeFrame(int32_t side, int32_t spots, uint64_t seed) {
    Frame f{side, spots, {}, {}};
    const double width = 2 * 1.3 * 1.3;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> place(-side / 2.0 + 2, side / 2.0 - 3);
    std::uniform_real_distribution<double> amplitude(100, 1000);
    std::vector<double> truth = {10, width};
    for (int32_t k = 0; k < spots; ++k) {
        truth.push_back(amplitude(random));
        truth.push_back(place(random));
        truth.push_back(place(random));
    }
    std::vector<double> mean(size_t(side) * side, truth[0]);
    const int32_t middle = side / 2;
    for (int32_t k = 0; k < spots; ++k) {
        const double a = truth[2 + 3 * k], cy = middle + truth[3 + 3 * k],
                     cx = middle + truth[4 + 3 * k];
        for (int32_t x = std::max(0, int32_t(cx) - 8); x < std::min(side, int32_t(cx) + 9); ++x)
            for (int32_t y = std::max(0, int32_t(cy) - 8); y < std::min(side, int32_t(cy) + 9);
                 ++y) {
                const double dy = y - cy, dx = x - cx;
                mean[size_t(y + side * x)] += a * std::exp(-(dx * dx + dy * dy) / width);
            }
    }
    f.data.resize(mean.size());
    for (size_t i = 0; i < mean.size(); ++i) {
        std::poisson_distribution<int> counts(mean[i]);
        f.data[i] = counts(random);
    }
    f.start = truth;
    std::uniform_int_distribution<int> sign(0, 1);
    for (int32_t k = 0; k < spots; ++k) {
        f.start[2 + 3 * k] *= sign(random) ? 1.2 : 0.8;
        f.start[3 + 3 * k] += sign(random) ? 0.3 : -0.3;
        f.start[4 + 3 * k] += sign(random) ? 0.3 : -0.3;
    }
    return f;
}

double peakMegabytes() {
#if defined(__linux__)
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
#else
    return 0.0;
#endif
}

void run(const char* name, const Frame& f, int32_t maxIterations) {
    const int32_t n = 2 + 3 * f.spots;
    std::vector<uint8_t> fixed(static_cast<size_t>(n), 0);
    fixed[1] = 1;
    std::vector<double> params(static_cast<size_t>(n)), stderrs(static_cast<size_t>(n));
    double err = 0, deviance = 0, dof = 0, pValue = 0, variance = 0;
    int32_t iterations = 0, evaluations = 0, exitflag = 0;
    const FitProblem problem{
        f.data.data(), {f.side, f.side, 1}, int64_t(f.side) * f.side, IDIV, 2, n, 1,
        f.start.data()};
    FitOptions options;
    options.threads =
        std::getenv("DENSE_BENCH_THREADS") ? std::atoi(std::getenv("DENSE_BENCH_THREADS")) : 1;
    options.maxIterations = maxIterations;
    options.fixed = fixed.data();
    if (std::getenv("DENSE_BENCH_DISPLAY")) // every iteration's row, as Display 'iter'
        options.printLine = [](void*, const char* line) { std::printf("%s\n", line); };
    const FitResults results{params.data(), stderrs.data(), nullptr,  &iterations,
                             &evaluations,  &exitflag,      &err,     &deviance,
                             &dof,          &pValue,        &variance};
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = fitRegions(problem, options, results);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("frame %s: %d spots on %d x %d, %s: %.2f s, peak %.0f MB, %d iterations, "
                "%d evaluations, exitflag %d, ERR %.10g\n",
                name, f.spots, f.side, f.side, ok ? "fitted" : "OUT OF MEMORY", seconds,
                peakMegabytes(), iterations, evaluations, exitflag, err);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const int32_t maxIterations = argc > 1 ? std::atoi(argv[1]) : 100;
    std::string which = argc > 2 ? argv[2] : "AB";
    if (which.find('B') != std::string::npos)
        run("B", makeFrame(256, 1000, 2), maxIterations);
    if (which.find('A') != std::string::npos)
        run("A", makeFrame(565, 2000, 1), maxIterations);
    return 0;
}
