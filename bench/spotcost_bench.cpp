// One evaluation of each measure on the standard workloads, ours against the plain
// reference in the same run, with the ratio reference / ours.
#include "reference_sweep.h"
#include "sweeps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct Workload {
    int32_t dimSizes[3];
    int32_t fitDims;
    std::vector<double> data;
    std::vector<double> params;
    std::vector<double> peaks; // unpacked: amplitude, absolute centres
    int32_t peakCount;
};

Workload makeWorkload(int32_t d0, int32_t d1, int32_t d2, int32_t fitDims, int32_t peakCount,
                      double width) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Workload w{{d0, d1, d2}, fitDims, {}, {100.0, width}, {}, peakCount};
    for (int32_t k = 0; k < peakCount; ++k) {
        w.peaks.push_back(500.0 + 1500.0 * unit(rng));
        for (int32_t d = 0; d < fitDims; ++d)
            w.peaks.push_back(unit(rng) * w.dimSizes[d]);
    }
    const size_t count = size_t(d0) * size_t(d1) * size_t(d2);
    for (size_t i = 0; i < count; ++i)
        w.data.push_back(100.0 + 50.0 * unit(rng));
    return w;
}

// The model of a workload, by the sweep itself (bit for bit the plain model).
std::vector<double> modelOf(const Workload& w) {
    std::vector<double> params = w.params;
    params.insert(params.end(), w.peaks.begin(), w.peaks.end());
    const SweepInput in{w.data.data(), w.dimSizes,    w.peaks.data(),        w.fitDims + 1,
                        w.peakCount,   params.data(), int32_t(params.size())};
    std::vector<double> model(w.data.size(), 0.0);
    SweepOutput out{model.data(), nullptr, nullptr, nullptr, {nullptr, nullptr, false}};
    sweepMse(in, out);
    return model;
}

// Camera data: Poisson counts (uint16 values) around offset 100, width 3.4, spots of
// amplitude 200 to 2000 at random places; D = 2 for a frame, 3 for a stack.
Workload makeCamera(int32_t d0, int32_t d1, int32_t d2, int32_t fitDims, int32_t peakCount) {
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Workload w{{d0, d1, d2}, fitDims, {}, {100.0, 3.4}, {}, peakCount};
    for (int32_t k = 0; k < peakCount; ++k) {
        w.peaks.push_back(200.0 + 1800.0 * unit(rng));
        for (int32_t d = 0; d < fitDims; ++d)
            w.peaks.push_back(unit(rng) * w.dimSizes[d]);
    }
    w.data.assign(size_t(d0) * size_t(d1) * size_t(d2), 0.0);
    const std::vector<double> model = modelOf(w);
    for (size_t i = 0; i < model.size(); ++i)
        w.data[i] = double(std::poisson_distribution<int>(model[i])(rng));
    return w;
}

// The curvature's worst cases: every spot at one place (340 one-dimensional spots over
// 5 x 5 x 5 counts of 100, width 17.25), and 200 spots packed in a 16 x 16 patch of a
// 64 x 64 frame of camera counts.
Workload makeColocated() {
    Workload w{{5, 5, 5}, 1, std::vector<double>(125, 100.0), {17.25, 17.25}, {}, 340};
    for (int32_t k = 0; k < w.peakCount; ++k) {
        w.peaks.push_back(17.25);
        w.peaks.push_back(2.0 + 1.625);
    }
    return w;
}
Workload makePacked() {
    std::mt19937 rng(16);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Workload w{{64, 64, 1}, 2, {}, {100.0, 3.4}, {}, 200};
    for (int32_t k = 0; k < w.peakCount; ++k) {
        w.peaks.push_back(200.0 + 1800.0 * unit(rng));
        w.peaks.push_back(24.0 + 16.0 * unit(rng));
        w.peaks.push_back(24.0 + 16.0 * unit(rng));
    }
    w.data.assign(64 * 64, 0.0);
    const std::vector<double> model = modelOf(w);
    for (size_t i = 0; i < model.size(); ++i)
        w.data[i] = double(std::poisson_distribution<int>(model[i])(rng));
    return w;
}

// F with the background subtracted from data and offset.
Workload subtractBackground(Workload w) {
    for (double& v : w.data)
        v = v - w.params[0];
    w.params[0] = 0.0;
    return w;
}

// F with its first amplitude negative.
Workload negateFirstAmplitude(Workload w) {
    w.peaks[0] = -w.peaks[0];
    return w;
}

// The same data and measure with no spots: params = [offset; width].
Workload withoutSpots(Workload w) {
    w.peaks.clear();
    w.peakCount = 0;
    return w;
}

const std::map<std::string, Workload>& workloads() {
    static const std::map<std::string, Workload> all = [] {
        std::map<std::string, Workload> made = {
            {"S", makeWorkload(512, 512, 1, 2, 64, 4.0)},
            {"V", makeWorkload(64, 64, 32, 3, 16, 3.0)},
            {"L", makeWorkload(1000000, 1, 1, 1, 32, 25.0)},
            {"W", makeWorkload(512, 512, 1, 2, 64, 1e6)},
            {"R", makeWorkload(16, 16, 1, 2, 1, 2.0)},
            {"F", makeCamera(512, 512, 1, 2, 100)},
            {"G", makeCamera(2048, 2048, 1, 2, 1000)},
            {"T", makeCamera(128, 128, 32, 3, 50)},
            {"X", makeCamera(256, 256, 1, 2, 500)},
        };
        made.emplace("C1", makeColocated());
        made.emplace("C2", makePacked());
        made.emplace("F0", subtractBackground(made.at("F")));
        made.emplace("F-", negateFirstAmplitude(made.at("F")));
        return made;
    }();
    return all;
}

// The floors, by workload name.
const std::map<std::string, Workload>& floors() {
    static const std::map<std::string, Workload> all = [] {
        std::map<std::string, Workload> made;
        for (const auto& [name, w] : workloads())
            made.emplace(name, withoutSpots(w));
        return made;
    }();
    return all;
}

// The plain reference on G would take minutes (4M points by 1000 spots): it runs on the
// first rows only, and the table scales that time up to the whole frame.
const int32_t referenceRowsG = 32;
const Workload& referenceWorkload(const std::string& name) {
    static const Workload firstRowsOfG = [] {
        Workload w = workloads().at("G");
        w.dimSizes[1] = referenceRowsG;
        w.data.resize(size_t(w.dimSizes[0]) * size_t(referenceRowsG));
        return w;
    }();
    return name == "G" ? firstRowsOfG : workloads().at(name);
}
double referenceScale(const std::string& name) {
    return name == "G" ? double(workloads().at("G").dimSizes[1]) / referenceRowsG : 1.0;
}

using Sweep = double (*)(const SweepInput&, const SweepOutput&);
const Sweep ours[3] = {sweepMse, sweepIdiv, sweepFidiv};
const char* const measureNames[3] = {"mse", "idiv", "fidiv"};

// The caller's vector (offset, width, peak records) and the outputs a call asks for.
struct Call {
    std::vector<double> params;
    std::vector<double> grad, curv, values;
    std::vector<int32_t> indices;
    SweepInput in;
    SweepOutput out;
    Call(const Workload& w, int numOutputs) : params(w.params) {
        params.insert(params.end(), w.peaks.begin(), w.peaks.end());
        const size_t n = params.size();
        in = SweepInput{w.data.data(), w.dimSizes,    w.peaks.data(), w.fitDims + 1,
                        w.peakCount,   params.data(), int32_t(n)};
        grad.assign(n, 0.0);
        if (numOutputs > 4)
            curv.assign(n * n, 0.0);
        values.assign(size_t(derivativeScratchValues(w.peakCount, int32_t(n), w.fitDims + 1)), 0.0);
        indices.assign(size_t(derivativeScratchIndices(w.peakCount)), 0);
        out = SweepOutput{nullptr,
                          nullptr,
                          numOutputs > 3 ? grad.data() : nullptr,
                          numOutputs > 4 ? curv.data() : nullptr,
                          {values.data(), indices.data(), false}};
    }
};

void runOurs(benchmark::State& state, const Workload* w, int measure) {
    Call call(*w, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(ours[measure](call.in, call.out));
}

// ERR with GRAD (4 outputs) or with GRAD and CURV (5 outputs); the outputs start at zero.
void runDerivatives(benchmark::State& state, const Workload* w, int measure, int numOutputs) {
    Call call(*w, numOutputs);
    for (auto _ : state) {
        std::fill(call.grad.begin(), call.grad.end(), 0.0);
        std::fill(call.curv.begin(), call.curv.end(), 0.0);
        benchmark::DoNotOptimize(ours[measure](call.in, call.out));
    }
}

// The plain dense sum of the derivatives: every spot at every point, every entry pair.
void runDenseSum(benchmark::State& state, const Workload* w, int measure) {
    std::vector<double> params = w->params;
    params.insert(params.end(), w->peaks.begin(), w->peaks.end());
    const int32_t n = int32_t(params.size());
    std::vector<double> grad(static_cast<size_t>(n)), curv(static_cast<size_t>(n) * size_t(n));
    for (auto _ : state) {
        std::fill(grad.begin(), grad.end(), 0.0);
        std::fill(curv.begin(), curv.end(), 0.0);
        referenceDerivatives(ReferenceMeasure(measure), w->data.data(), w->dimSizes,
                             w->peaks.data(), w->fitDims + 1, w->peakCount, params.data(), n,
                             grad.data(), curv.data());
        benchmark::DoNotOptimize(curv.data());
    }
}

void runReference(benchmark::State& state, const Workload* w, int measure) {
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceSweep(ReferenceMeasure(measure), w->data.data(),
                                                w->dimSizes, w->peaks.data(), w->fitDims + 1,
                                                w->peakCount, w->params.data(), nullptr, nullptr));
}

// The floor for "idiv" and "fidiv": one pass taking one logarithm per point.
void runLogPass(benchmark::State& state, const Workload* w) {
    for (auto _ : state) {
        double total = 0.0;
        for (double v : w->data)
            total = total + std::log(v);
        benchmark::DoNotOptimize(total);
    }
}

// The points of a workload whose model differs from the offset: each needs a logarithm of
// its own under "idiv" and "fidiv" (every other point can reuse one).
struct DiscPoints {
    std::vector<double> data, model;
};
const DiscPoints& discPoints(const std::string& name) {
    static std::map<std::string, DiscPoints> all;
    DiscPoints& disc = all[name];
    if (disc.data.empty()) {
        const Workload& w = workloads().at(name);
        const std::vector<double> model = modelOf(w);
        for (size_t i = 0; i < model.size(); ++i)
            if (model[i] != w.params[0]) {
                disc.data.push_back(w.data[i]);
                disc.model.push_back(model[i]);
            }
    }
    return disc;
}

// Those points' own logarithms alone: log(v / m) for "idiv", log(m) for "fidiv".
void runDiscLogs(benchmark::State& state, const std::string& name, int measure) {
    const DiscPoints& disc = discPoints(name);
    for (auto _ : state) {
        double total = 0.0;
        for (size_t i = 0; i < disc.data.size(); ++i)
            total = total + (measure == 1 ? std::log(disc.data[i] / disc.model[i])
                                          : std::log(disc.model[i]));
        benchmark::DoNotOptimize(total);
    }
}

// Collects the time per iteration of every benchmark for the ratio table: the median
// when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration)
                seconds[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times() const {
        std::map<std::string, double> all = seconds;
        for (const auto& [name, time] : medians)
            all[name] = time;
        return all;
    }

  private:
    std::map<std::string, double> seconds;
    std::map<std::string, double> medians;
};

} // namespace

// The workloads of the derivative table, and those where the plain reference is run.
const char* const derivativeWorkloads[] = {"S", "V", "W", "R", "F", "C1", "C2"};
// W's width (1e6) puts every spot at every point: its curvature is the dense sum of
// 262,144 points times 194^2 / 2 entries, seconds a call, so W times the gradient only.
const char* const curvatureWorkloads[] = {"S", "V", "R", "F", "C1", "C2"};
// The worst cases, against the plain dense sum of the derivatives.
const char* const denseSumWorkloads[] = {"C1", "C2"};

int main(int argc, char** argv) {
    for (const auto& [name, w] : workloads()) {
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = name + "/" + measureNames[m];
            benchmark::RegisterBenchmark(("reference/" + suffix).c_str(), runReference,
                                         &referenceWorkload(name), m)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), runOurs, &w, m)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), runOurs, &floors().at(name),
                                         m)
                ->Unit(benchmark::kMicrosecond);
            if (std::find(std::begin(denseSumWorkloads), std::end(denseSumWorkloads), name) !=
                std::end(denseSumWorkloads))
                benchmark::RegisterBenchmark(("densesum/" + suffix).c_str(), runDenseSum, &w, m)
                    ->Unit(benchmark::kMicrosecond);
            if (std::find(std::begin(derivativeWorkloads), std::end(derivativeWorkloads), name) ==
                std::end(derivativeWorkloads))
                continue;
            for (int numOutputs : {4, 5}) {
                if (numOutputs == 5 &&
                    std::find(std::begin(curvatureWorkloads), std::end(curvatureWorkloads), name) ==
                        std::end(curvatureWorkloads))
                    continue;
                benchmark::RegisterBenchmark(
                    ("outputs" + std::to_string(numOutputs) + "/" + suffix).c_str(), runDerivatives,
                    &w, m, numOutputs)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::RegisterBenchmark("logpass/S", runLogPass, &workloads().at("S"))
        ->Unit(benchmark::kMicrosecond);
    for (int m = 1; m < 3; ++m)
        benchmark::RegisterBenchmark((std::string("disclogs/F/") + measureNames[m]).c_str(),
                                     runDiscLogs, std::string("F"), m)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> seconds = reporter.times();
    const auto time = [&](const std::string& name) {
        const auto found = seconds.find(name);
        return found == seconds.end() ? std::nan("") : found->second;
    };

    std::printf("\nCPU time per call (medians). floor: the same data and measure with no spot.\n");
    std::printf("%-9s %-6s %14s %12s %12s %10s %10s\n", "workload", "method", "reference us",
                "ours us", "floor us", "ref/ours", "ours/floor");
    for (const auto& [name, w] : workloads())
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = name + "/" + measureNames[m];
            const double ref = time("reference/" + suffix) * referenceScale(name);
            const double own = time("ours/" + suffix);
            const double floor = time("floor/" + suffix);
            if (std::isnan(own))
                continue;
            std::printf("%-9s %-6s %14.1f %12.1f %12.1f %9.1fx %9.2fx\n", name.c_str(),
                        measureNames[m], ref, own, floor, ref / own, own / floor);
        }
    std::printf("(G's reference: its first %d rows, timed and scaled to the %d rows.)\n",
                int(referenceRowsG), int(workloads().at("G").dimSizes[1]));
    std::printf("\n%-9s %-6s %14s %16s %16s\n", "workload", "method", "ERR us", "ERR+GRAD (x)",
                "ERR+GRAD+CURV (x)");
    for (const auto& [name, w] : workloads())
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = name + "/" + measureNames[m];
            const double err = time("ours/" + suffix);
            const double grad = time("outputs4/" + suffix);
            const double curv = time("outputs5/" + suffix);
            if (std::isnan(err) || std::isnan(grad))
                continue;
            std::printf("%-9s %-6s %14.1f %9.1f (%4.1fx) %9.1f (%4.1fx)\n", name.c_str(),
                        measureNames[m], err, grad, grad / err, curv, curv / err);
        }
    std::printf("\n%-9s %-6s %22s %18s %8s\n", "workload", "method", "ERR+GRAD+CURV us",
                "plain dense sum us", "ratio");
    for (const char* name : denseSumWorkloads)
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = std::string(name) + "/" + measureNames[m];
            const double curv = time("outputs5/" + suffix);
            const double dense = time("densesum/" + suffix);
            if (std::isnan(curv) || std::isnan(dense))
                continue;
            std::printf("%-9s %-6s %22.1f %18.1f %7.2fx\n", name, measureNames[m], curv, dense,
                        curv / dense);
        }
    const double logPass = time("logpass/S");
    if (!std::isnan(logPass))
        for (int m = 1; m < 3; ++m)
            std::printf("S %-6s against one log per point (%.1f us): %.2fx of the floor\n",
                        measureNames[m], logPass,
                        time(std::string("ours/S/") + measureNames[m]) / logPass);
    // F's exact floor for the divergences: "mse"'s time (the model and a cheap step per
    // point) plus one logarithm per point whose model differs from the offset.
    const double mse = time("ours/F/mse");
    std::printf("\nF: %zu of %zu points have a model other than the offset\n",
                discPoints("F").data.size(), workloads().at("F").data.size());
    for (int m = 1; m < 3; ++m) {
        const std::string suffix = std::string("F/") + measureNames[m];
        const double own = time("ours/" + suffix);
        const double logs = time("disclogs/" + suffix);
        std::printf("F %-6s %.1f us: %.2fx mse's time; %.2fx its exact floor (mse %.1f us + "
                    "those points' logs %.1f us)\n",
                    measureNames[m], own, own / mse, own / (mse + logs), mse, logs);
    }
    benchmark::Shutdown();
    return 0;
}
