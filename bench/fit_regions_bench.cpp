// spotfit's engine on the small-region workload: 20,000 regions of 15 x 15, one spot each,
// "idiv", Poisson counts (offset 5, amplitude 150, width 2.42, centre within 0.5 px of the
// middle), started at offset 6, width 2 * 1.3^2, amplitude 120, centre 0.4 px and -0.3 px
// off. Reports microseconds per fit on 1 and 2 threads, the speed-up, the rms centre error
// against the mean standard error, and what one fit spends its time on.
#include "engine.h"
#include "fit_state.h"
#include "sweeps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

// Times the fit engine on synthetic single-spot regions and sets the cost beside that of simpler
// work. One seeded workload feeds repeated fits on 1 and then 2 threads, and the fastest timings
// are kept. The fitted parameters are then compared between thread counts and with the known
// truth. Last comes a timing of single evaluations, logarithms and exponentials over the same
// data, which expresses a fit as a number of sweeps.
const int32_t side = 15;
const int32_t numPoints = side * side;

// Regions lie back to back in data, 225 values apiece. Parameter sets lie back to back in start
// and truth, 5 values apiece, ordered offset, width, amplitude, centre x, centre y, with the
// centre measured from the middle pixel.
struct Workload {
    int32_t numRegions;
    std::vector<double> data, start, truth;
};

Workload makeWorkload(int32_t numRegions, uint64_t seed) {
    Workload w;
    w.numRegions = numRegions;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    w.data.resize(size_t(numRegions) * numPoints);
    for (int32_t k = 0; k < numRegions; ++k) {
        const double cx = offset(random), cy = offset(random);
        // The width is the whole divisor of the squared distance, 2 sigma^2: 2.42 means a sigma of
        // 1.1 px, and the start value 3.38 means 1.3 px.
        const double truth[5] = {5, 2.42, 150, cx, cy};
        const double start[5] = {6, 2 * 1.3 * 1.3, 120, cx + 0.4, cy - 0.3};
        w.truth.insert(w.truth.end(), truth, truth + 5);
        w.start.insert(w.start.end(), start, start + 5);
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x) {
                // side / 2 is an integer division giving 7, the middle of 0 to 14. With cx = 0.3,
                // the pixel x = 7 has dx = -0.3.
                const double dx = x - side / 2 - cx, dy = y - side / 2 - cy;
                const double mean = 5 + 150 * std::exp(-(dx * dx + dy * dy) / 2.42);
                // Rebuilt for every pixel because the mean changes; the offset of 5 keeps that
                // mean positive, as the distribution requires.
                std::poisson_distribution<int> counts(mean);
                // x runs fastest: in region 1 the pixel x = 2, y = 1 lands at 225 + 17 = 242.
                w.data[size_t(k) * numPoints + size_t(x + side * y)] = counts(random);
            }
    }
    return w;
}

struct Run {
    double microsPerFit;
    double cpuMicrosPerFit; // processor time of the whole process, per fit
    std::vector<double> params, stderrs;
    std::vector<int32_t> iterations, evaluations, exitflag;
};

Run runFits(const Workload& w, int32_t threads) {
    const size_t K = size_t(w.numRegions);
    Run r;
    r.params.resize(5 * K);
    r.stderrs.resize(5 * K);
    // Sized before the timers start, so allocating the result buffers is not measured. The
    // covariance takes 5 x 5 = 25 values per region. These outputs are dropped on return, while
    // those held in r are kept for the report.
    std::vector<double> cov(25 * K), err(K), deviance(K), dof(K), pValue(K), variance(K);
    r.iterations.resize(K);
    r.evaluations.resize(K);
    r.exitflag.resize(K);
    // Brace initialisation goes by position, so the values here and in results must follow the
    // field order of their structs. Both hold raw pointers into vectors that must not be resized
    // until the fit returns.
    const FitProblem problem{w.data.data(), {side, side, 1}, numPoints, IDIV, 2, 5,
                             w.numRegions,  w.start.data()};
    FitOptions options;
    options.threads = threads;
    const FitResults results{r.params.data(),     r.stderrs.data(),    cov.data(),
                             r.iterations.data(), r.evaluations.data(), r.exitflag.data(),
                             err.data(),          deviance.data(),     dof.data(),
                             pValue.data(),       variance.data()};
    // Processor time adds up over the threads where clock() counts the process's CPU time, so a
    // perfect split over 2 threads halves the elapsed time but leaves this figure unchanged.
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    if (!fitRegions(problem, options, results)) {
        std::fprintf(stderr, "fit_regions_bench: out of memory\n");
        std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    r.microsPerFit = std::chrono::duration<double, std::micro>(t1 - t0).count() / double(K);
    r.cpuMicrosPerFit = 1e6 * double(c1 - c0) / CLOCKS_PER_SEC / double(K);
    return r;
}

// The best of `repeats` runs: the machine's other load only ever adds time.
Run bestOf(const Workload& w, int32_t threads, int repeats) {
    Run best = runFits(w, threads);
    for (int i = 1; i < repeats; ++i) {
        Run r = runFits(w, threads);
        // The two minima are taken independently and may come from different runs. After (elapsed
        // 10, processor 12) and (9, 13) the result is (9, 12), which is why the smaller processor
        // time is copied into r before r replaces best.
        best.cpuMicrosPerFit = std::min(best.cpuMicrosPerFit, r.cpuMicrosPerFit);
        if (r.microsPerFit < best.microsPerFit) {
            r.cpuMicrosPerFit = best.cpuMicrosPerFit;
            best = r;
        }
    }
    return best;
}

// Microseconds per region for spotcost's exact ERR at the truth (the sweep every fit ends
// with), and for one logarithm and one exponential per point; returns the first.
double floorFigures(const Workload& w) {
    const int32_t sizes[3] = {side, side, 1};
    // Gathers every result and is printed as the checksum, so the compiler cannot discard the
    // timed loops as unused work.
    double sink = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < w.numRegions; ++k) {
        const double* p = &w.truth[size_t(k) * 5];
        // One peak record: amplitude, then the centre in array coordinates. The stored centre is
        // relative to the middle pixel, so 0.25 becomes 7.25.
        const double table[3] = {p[2], side / 2 + p[3], side / 2 + p[4]};
        const SweepInput in{&w.data[size_t(k) * numPoints], sizes, table, 3, 1, p, 5};
        // With no output arrays given, the sweep is asked for its returned value alone.
        const SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
        sink += sweepIdiv(in, out);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Poisson counts can be zero; adding 1.5 keeps the logarithm's argument positive.
    for (int32_t k = 0; k < w.numRegions; ++k)
        for (int32_t i = 0; i < numPoints; ++i)
            sink += std::log(w.data[size_t(k) * numPoints + size_t(i)] + 1.5);
    const auto t2 = std::chrono::steady_clock::now();
    // The factor 1e-3 keeps the exponents small: a count of 150 gives exp(-0.15), far from
    // underflow.
    for (int32_t k = 0; k < w.numRegions; ++k)
        for (int32_t i = 0; i < numPoints; ++i)
            sink += std::exp(-w.data[size_t(k) * numPoints + size_t(i)] * 1e-3);
    const auto t3 = std::chrono::steady_clock::now();
    const double K = w.numRegions;
    std::printf("  spotcost's exact ERR (sweep) per region: %.2f us\n",
                std::chrono::duration<double, std::micro>(t1 - t0).count() / K);
    std::printf("  225 logarithms: %.2f us, 225 exponentials: %.2f us (checksum %.3g)\n",
                std::chrono::duration<double, std::micro>(t2 - t1).count() / K,
                std::chrono::duration<double, std::micro>(t3 - t2).count() / K, sink);
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / K;
}

} // namespace

int main(int argc, char** argv) {
    const int32_t numRegions = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const Workload w = makeWorkload(numRegions, 2026);
    std::printf("fit_regions_bench: %d regions of %dx%d, one spot, idiv, best of %d runs\n",
                numRegions, side, side, repeats);
    const Run one = bestOf(w, 1, repeats);
    const Run two = bestOf(w, 2, repeats);
    // Exact equality, with no tolerance: a difference in one parameter or standard error makes the
    // run report DIFFER and exit with status 1.
    const bool same = one.params == two.params && one.stderrs == two.stderrs;
    double squared = 0.0, bars = 0.0, iterations = 0.0, evaluations = 0.0;
    int32_t converged = 0;
    for (int32_t k = 0; k < numRegions; ++k) {
        // Entries 3 and 4 are the centre's x and y. Each region thus adds two errors and two
        // standard errors, hence the division by 2 * numRegions below.
        for (int d = 3; d < 5; ++d) {
            const double e = one.params[size_t(k) * 5 + d] - w.truth[size_t(k) * 5 + d];
            squared += e * e;
            bars += one.stderrs[size_t(k) * 5 + d];
        }
        iterations += one.iterations[size_t(k)];
        evaluations += one.evaluations[size_t(k)];
        // The comparison adds 1 for a positive exit flag and 0 otherwise.
        converged += one.exitflag[size_t(k)] > 0;
    }
    const double rms = std::sqrt(squared / (2.0 * numRegions));
    const double meanBar = bars / (2.0 * numRegions);
    std::printf("  1 thread:  %.2f us per fit (processor time %.2f us)\n", one.microsPerFit,
                one.cpuMicrosPerFit);
    std::printf("  2 threads: %.2f us per fit, speed-up %.2fx, results %s\n", two.microsPerFit,
                one.microsPerFit / two.microsPerFit, same ? "bit-identical" : "DIFFER");
    // A ratio near 1 means the reported standard errors match the actual scatter of the centres;
    // above 1 they are too small on average.
    std::printf("  rms centre error %.5f px, mean stderr %.5f px (ratio %.3f)\n", rms, meanBar,
                rms / meanBar);
    std::printf("  converged %d of %d; mean %.2f iterations, %.2f evaluations per fit\n",
                converged, numRegions, iterations / numRegions, evaluations / numRegions);
    const double sweep = floorFigures(w);
    std::printf("  one fit on 1 thread = %.1f exact sweeps of its region\n", one.microsPerFit / sweep);
    return same ? 0 : 1;
}
