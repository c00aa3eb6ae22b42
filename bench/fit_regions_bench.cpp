// spotfit's engine on the small-region workload: regions of S x S (or S x S x S) points, one
// spot each, Poisson counts (offset 5, amplitude 150, width 2.42, centre within 0.5 px of the
// middle), started at offset 6, width 2 * 1.3^2, amplitude 120, the centre 0.4, -0.3 (and
// 0.2) px off. Reports microseconds per fit on 1 and 2 threads, the speed-up, the rms centre
// error against the mean standard error, and what one fit spends its time on.
//   fit_regions_bench [REGIONS [REPEATS [METHOD [SIDE [D]]]]]   (20000 3 idiv 15 2)
// --row prints one line of figures for a table (bench/fit_regions_table).
#include "engine.h"
#include "fit_state.h"
#include "sweeps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Regions lie one after another in data, numPoints values each with x running fastest. start and
// truth hold numParams values per region in the order offset, width, amplitude, centre x, y (and
// z), the centres measured from pixel side / 2 and not from the region's corner.
struct Workload {
    int32_t numRegions, side, dims, numPoints, numParams;
    std::vector<double> data, start, truth;
};

// Draws everything from one generator, region by region: first the centre, then the counts. With
// the same seed and shape, a smaller numRegions therefore gives the first regions of a larger
// workload, and a new draw inside the loop changes every later region.
Workload makeWorkload(int32_t numRegions, int32_t side, int32_t dims, uint64_t seed) {
    Workload w;
    w.numRegions = numRegions;
    w.side = side;
    w.dims = dims;
    w.numPoints = dims == 3 ? side * side * side : side * side;
    w.numParams = 3 + dims;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> offset(-0.5, 0.5);
    w.data.resize(size_t(numRegions) * size_t(w.numPoints));
    const int32_t depth = dims == 3 ? side : 1;
    for (int32_t k = 0; k < numRegions; ++k) {
        const double cx = offset(random), cy = offset(random);
        const double cz = dims == 3 ? offset(random) : 0.0;
        // Both arrays always hold six values; the inserts below copy the first numParams, so in
        // 2-D (five parameters) the z entry is dropped.
        const double truth[6] = {5, 2.42, 150, cx, cy, cz};
        const double start[6] = {6, 2 * 1.3 * 1.3, 120, cx + 0.4, cy - 0.3, cz + 0.2};
        w.truth.insert(w.truth.end(), truth, truth + w.numParams);
        w.start.insert(w.start.end(), start, start + w.numParams);
        for (int32_t z = 0; z < depth; ++z)
            for (int32_t y = 0; y < side; ++y)
                for (int32_t x = 0; x < side; ++x) {
                    // side / 2 is an integer division, so the middle is a whole pixel: 7 for side
                    // 15, 8 for side 16. With side 15 and cx = 0.25 the spot peaks at x = 7.25.
                    const double dx = x - side / 2 - cx, dy = y - side / 2 - cy;
                    const double dz = dims == 3 ? z - side / 2 - cz : 0.0;
                    // Repeats the offset, amplitude and width of truth above. The numbers must
                    // change together, or the errors main reports are measured against parameters
                    // the data were not drawn from.
                    const double mean = 5 + 150 * std::exp(-(dx * dx + dy * dy + dz * dz) / 2.42);
                    std::poisson_distribution<int> counts(mean);
                    // For side 15 in 2-D, point x = 2, y = 3 of region 1 lands at 225 + 2 + 15 * 3
                    // = 272.
                    w.data[size_t(k) * size_t(w.numPoints) + size_t(x + side * (y + side * z))] =
                        counts(random);
                }
    }
    return w;
}

struct Run {
    double microsPerFit;
    double cpuMicrosPerFit; // processor time of the whole process, per fit
    std::vector<double> params, stderrs, err, pValue;
    std::vector<int32_t> iterations, evaluations, exitflag;
};

// Fits all regions in one fitRegions call and times that call alone: the result arrays get their
// full size before the clocks start. The covariances, deviances, degrees of freedom and variances
// are given room but dropped on return.
Run runFits(const Workload& w, int32_t method, int32_t threads) {
    const size_t K = size_t(w.numRegions), n = size_t(w.numParams);
    Run r;
    r.params.resize(n * K);
    r.stderrs.resize(n * K);
    r.err.resize(K);
    r.pValue.resize(K);
    std::vector<double> cov(n * n * K), deviance(K), dof(K), variance(K);
    r.iterations.resize(K);
    r.evaluations.resize(K);
    r.exitflag.resize(K);
    const int32_t depth = w.dims == 3 ? w.side : 1;
    const FitProblem problem{w.data.data(), {w.side, w.side, depth}, w.numPoints, method,
                             w.dims,        w.numParams,              w.numRegions,
                             w.start.data()};
    FitOptions options;
    options.threads = threads;
#ifndef FIT_REGIONS_BENCH_RELEASE // 1.2.0's engine has no such option
    options.modelError = true;      // as spotfit's batch form
#endif
    // Holds bare pointers into the vectors of r and the local ones, so none of them may be resized
    // between here and the end of the fit.
    const FitResults results{r.params.data(),     r.stderrs.data(),    cov.data(),
                             r.iterations.data(), r.evaluations.data(), r.exitflag.data(),
                             r.err.data(),        deviance.data(),     dof.data(),
                             r.pValue.data(),     variance.data()};
    // Processor time and elapsed time are taken separately because on POSIX systems std::clock
    // adds up the work of all threads: two busy threads can use nearly twice the elapsed time.
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    // A failed fit ends the process, so callers never receive a partly filled Run.
    if (!fitRegions(problem, options, results)) {
        std::fprintf(stderr, "fit_regions_bench: out of memory\n");
        std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    r.microsPerFit = std::chrono::duration<double, std::micro>(t1 - t0).count() / double(K);
    // Clock ticks to microseconds per region: 2 s of processor time over 20000 regions is 100 us.
    r.cpuMicrosPerFit = 1e6 * double(c1 - c0) / CLOCKS_PER_SEC / double(K);
    return r;
}

// The best of `repeats` runs: the machine's other load only ever adds time.
Run bestOf(const Workload& w, int32_t method, int32_t threads, int repeats) {
    Run best = runFits(w, method, threads);
    for (int i = 1; i < repeats; ++i) {
        Run r = runFits(w, method, threads);
        // The two times are minimised independently, so they may come from different runs; the
        // fitted values come from the run with the least elapsed time.
        best.cpuMicrosPerFit = std::min(best.cpuMicrosPerFit, r.cpuMicrosPerFit);
        if (r.microsPerFit < best.microsPerFit) {
            // Must come before the copy, which would otherwise replace the smallest processor time
            // with that of r. With best at 50 us elapsed and 49 us processor, and r at 48 and 50,
            // best ends at 48 and 49.
            r.cpuMicrosPerFit = best.cpuMicrosPerFit;
            best = r;
        }
    }
    return best;
}

// spotcost's exact ERR of region k at p.
double exactError(const Workload& w, int32_t method, int32_t k, const double* p) {
    const int32_t depth = w.dims == 3 ? w.side : 1;
    const int32_t sizes[3] = {w.side, w.side, depth};
    // The sweep wants centres counted from the region's first pixel, so the middle is added back:
    // p[3] = 0.25 with side 15 becomes 7.25. Offset and width are read from p itself.
    double table[4] = {p[2], w.side / 2 + p[3], w.side / 2 + p[4], 0.0};
    if (w.dims == 3)
        table[3] = w.side / 2 + p[5];
    // The record length dims + 1 leaves the fourth table entry out in 2-D. sizes and table are
    // locals, so this input is good only within the call.
    const SweepInput in{&w.data[size_t(k) * size_t(w.numPoints)], sizes, table, w.dims + 1, 1, p,
                        w.numParams};
    // No output arrays are asked for; only the returned sum is used.
    const SweepOutput out{nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    return method == MSE ? sweepMse(in, out) : method == IDIV ? sweepIdiv(in, out) : sweepFidiv(in, out);
}

// Microseconds per region for spotcost's exact ERR at the truth (the sweep a fit may end
// with), and for one logarithm and one exponential per point.
void floorFigures(const Workload& w, int32_t method, double& sweep, double& logs, double& exps,
                  double& sink) {
    const size_t total = w.data.size();
    const auto t0 = std::chrono::steady_clock::now();
    // Every result is added to sink, which the long report prints as its checksum, so the loops'
    // values are used.
    for (int32_t k = 0; k < w.numRegions; ++k)
        sink += exactError(w, method, k, &w.truth[size_t(k) * size_t(w.numParams)]);
    const auto t1 = std::chrono::steady_clock::now();
    // Counts can be zero; the added 1.5 keeps the logarithm finite.
    for (size_t i = 0; i < total; ++i)
        sink += std::log(w.data[i] + 1.5);
    const auto t2 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; ++i)
        sink += std::exp(-w.data[i] * 1e-3);
    const auto t3 = std::chrono::steady_clock::now();
    // Divides by regions, not points: for 15 x 15 the logarithm figure covers 225 logarithms.
    const double K = w.numRegions;
    sweep = std::chrono::duration<double, std::micro>(t1 - t0).count() / K;
    logs = std::chrono::duration<double, std::micro>(t2 - t1).count() / K;
    exps = std::chrono::duration<double, std::micro>(t3 - t2).count() / K;
}

// Names are matched exactly, case included; every other name, "idiv" among them, gives IDIV.
int32_t methodOf(const char* name) {
    if (std::strcmp(name, "mse") == 0)
        return MSE;
    if (std::strcmp(name, "fidiv") == 0)
        return FIDIV;
    return IDIV;
}

} // namespace

// Returns 0 when one and two threads agree bit for bit, 1 when they differ and 2 for unusable
// arguments.
int main(int argc, char** argv) {
    bool row = false;
    std::vector<const char*> args;
    // --row may stand anywhere; the remaining arguments keep their order and are read by position.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--row") == 0)
            row = true;
        else
            args.push_back(argv[i]);
    }
    const int32_t numRegions = args.size() > 0 ? std::atoi(args[0]) : 20000;
    const int repeats = args.size() > 1 ? std::atoi(args[1]) : 3;
    const char* methodName = args.size() > 2 ? args[2] : "idiv";
    const int32_t method = methodOf(methodName);
    const int32_t side = args.size() > 3 ? std::atoi(args[3]) : 15;
    const int32_t dims = args.size() > 4 ? std::atoi(args[4]) : 2;
    // atoi gives 0 for text that is no number, which these limits reject for all four numeric
    // arguments. The largest region, 64 x 64 x 64, has 262144 points.
    if (numRegions < 1 || repeats < 1 || side < 3 || side > 64 || (dims != 2 && dims != 3)) {
        std::fprintf(stderr, "usage: fit_regions_bench [REGIONS [REPEATS [mse|idiv|fidiv [SIDE [2|3]]]]] [--row]\n");
        return 2;
    }
    const Workload w = makeWorkload(numRegions, side, dims, 2026);
    const std::string shape =
        dims == 3 ? std::to_string(side) + "x" + std::to_string(side) + "x" + std::to_string(side)
                  : std::to_string(side) + "x" + std::to_string(side);
    if (!row)
        std::printf("fit_regions_bench: %d regions of %s, one spot, %s, best of %d runs\n",
                    numRegions, shape.c_str(), methodName, repeats);
    const Run one = bestOf(w, method, 1, repeats);
    const Run two = bestOf(w, method, 2, repeats);
    // Bit for bit ("mse" has NaN p-values).
    const auto sameBits = [](const std::vector<double>& a, const std::vector<double>& b) {
        // Comparing bytes lets NaNs with equal bits match, which == would not, and tells +0 from
        // -0.
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    const bool same = sameBits(one.params, two.params) && sameBits(one.stderrs, two.stderrs) &&
                      sameBits(one.err, two.err) && sameBits(one.pValue, two.pValue);
    double squared = 0.0, bars = 0.0, iterations = 0.0, evaluations = 0.0, errGap = 0.0;
    int32_t converged = 0;
    const size_t n = size_t(w.numParams);
    for (int32_t k = 0; k < numRegions; ++k) {
        // Parameters 0 to 2 are offset, width and amplitude, so the error and the standard errors
        // gather centre coordinates only.
        for (size_t d = 3; d < n; ++d) {
            const double e = one.params[size_t(k) * n + d] - w.truth[size_t(k) * n + d];
            squared += e * e;
            bars += one.stderrs[size_t(k) * n + d];
        }
        iterations += one.iterations[size_t(k)];
        evaluations += one.evaluations[size_t(k)];
        converged += one.exitflag[size_t(k)] > 0;
        // info.err against spotcost's own ERR at the same parameters.
        const double exact = exactError(w, method, k, &one.params[size_t(k) * n]);
        errGap = std::max(errGap, std::fabs(one.err[size_t(k)] - exact) / std::fabs(exact));
    }
    const double coords = double(numRegions) * double(dims);
    // Every axis of every region counts once: 20000 regions in 2-D give 40000 coordinates. A ratio
    // of rms to meanBar near 1 means the reported standard errors match the actual scatter.
    const double rms = std::sqrt(squared / coords);
    const double meanBar = bars / coords;
    double sweep = 0.0, logs = 0.0, exps = 0.0, sink = 0.0;
    floorFigures(w, method, sweep, logs, exps, sink);
    // Elapsed times, so 100 us on one thread against 50 us on two is a speed-up of 2.
    const double speedUp = one.microsPerFit / two.microsPerFit;
    if (row) {
        // shape method us/fit(1) us/fit(2) speed-up rms/stderr iterations sweeps/fit err-gap
        std::printf("%s %s %.2f %.2f %.2f %.3f %.2f %.1f %.1e %s\n", shape.c_str(), methodName,
                    one.microsPerFit, two.microsPerFit, speedUp, rms / meanBar,
                    iterations / numRegions, one.microsPerFit / sweep, errGap,
                    same ? "same" : "DIFFER");
        // The table line replaces the long report but keeps the same exit status.
        return same ? 0 : 1;
    }
    std::printf("  1 thread:  %.2f us per fit (processor time %.2f us)\n", one.microsPerFit,
                one.cpuMicrosPerFit);
    std::printf("  2 threads: %.2f us per fit, speed-up %.2fx, results %s\n", two.microsPerFit,
                speedUp, same ? "bit-identical" : "DIFFER");
    std::printf("  rms centre error %.5f px, mean stderr %.5f px (ratio %.3f)\n", rms, meanBar,
                rms / meanBar);
    std::printf("  converged %d of %d; mean %.2f iterations, %.2f evaluations per fit\n",
                converged, numRegions, iterations / numRegions, evaluations / numRegions);
    std::printf("  info.err against spotcost's ERR at P: largest relative gap %.1e\n", errGap);
    std::printf("  spotcost's exact ERR (sweep) per region: %.2f us\n", sweep);
    std::printf("  %d logarithms: %.2f us, %d exponentials: %.2f us (checksum %.3g)\n",
                w.numPoints, logs, w.numPoints, exps, sink);
    // For example, 60 us a fit against 1.5 us a sweep prints 40.0.
    std::printf("  one fit on 1 thread = %.1f exact sweeps of its region\n", one.microsPerFit / sweep);
    return same ? 0 : 1;
}
