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

// A camera frame: Poisson counts (uint16 values) around offset 100, width 3.4, spots of
// amplitude 200 to 2000 at random places.
Workload makeFrame(int32_t size, int32_t peakCount) {
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Workload w{{size, size, 1}, 2, {}, {100.0, 3.4}, {}, peakCount};
    for (int32_t k = 0; k < peakCount; ++k) {
        w.peaks.push_back(200.0 + 1800.0 * unit(rng));
        w.peaks.push_back(unit(rng) * size);
        w.peaks.push_back(unit(rng) * size);
    }
    std::vector<double> model(size_t(size) * size_t(size), 0.0);
    referenceSweep(referenceMse, model.data(), w.dimSizes, w.peaks.data(), 3, peakCount,
                   w.params.data(), model.data(), nullptr);
    for (double m : model)
        w.data.push_back(double(std::poisson_distribution<int>(m)(rng)));
    return w;
}

const std::map<std::string, Workload>& workloads() {
    static const std::map<std::string, Workload> all = {
        {"S", makeWorkload(512, 512, 1, 2, 64, 4.0)},
        {"V", makeWorkload(64, 64, 32, 3, 16, 3.0)},
        {"L", makeWorkload(1000000, 1, 1, 1, 32, 25.0)},
        {"W", makeWorkload(512, 512, 1, 2, 64, 1e6)},
        {"R", makeWorkload(16, 16, 1, 2, 1, 2.0)},
        {"F", makeFrame(512, 100)},
    };
    return all;
}

using Sweep = double (*)(const SweepInput&, const SweepOutput&);
const Sweep ours[3] = {sweepMse, sweepIdiv, sweepFidiv};
const char* const measureNames[3] = {"mse", "idiv", "fidiv"};

// The caller's vector (offset, width, peak records) and the outputs a call asks for.
struct Call {
    std::vector<double> params;
    std::vector<double> grad, curv, entryValue;
    std::vector<int32_t> candidates, entryIndex;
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
        entryValue.assign(n, 0.0);
        entryIndex.assign(n, 0);
        candidates.assign(3 * size_t(std::max(w.peakCount, 1)), 0);
        out = SweepOutput{nullptr,
                          nullptr,
                          numOutputs > 3 ? grad.data() : nullptr,
                          numOutputs > 4 ? curv.data() : nullptr,
                          {candidates.data(), entryIndex.data(), entryValue.data()}};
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

// Collects the time per iteration of every benchmark for the ratio table: the median
// when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                seconds[name] = run.GetAdjustedRealTime();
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

int main(int argc, char** argv) {
    for (const auto& [name, w] : workloads()) {
        for (int m = 0; m < 3; ++m) {
            benchmark::RegisterBenchmark(("reference/" + name + "/" + measureNames[m]).c_str(),
                                         runReference, &w, m)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("ours/" + name + "/" + measureNames[m]).c_str(), runOurs,
                                         &w, m)
                ->Unit(benchmark::kMicrosecond);
            if (name == "L")
                continue; // a million points with 64 parameters: the curvature alone is the work
            for (int numOutputs : {4, 5})
                benchmark::RegisterBenchmark(
                    ("outputs" + std::to_string(numOutputs) + "/" + name + "/" + measureNames[m])
                        .c_str(),
                    runDerivatives, &w, m, numOutputs)
                    ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("logpass/S", runLogPass, &workloads().at("S"))
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> seconds = reporter.times();

    std::printf("\n%-9s %-6s %14s %14s %10s\n", "workload", "method", "reference us", "ours us",
                "ratio");
    for (const auto& [name, w] : workloads())
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = name + "/" + measureNames[m];
            const auto ref = seconds.find("reference/" + suffix);
            const auto own = seconds.find("ours/" + suffix);
            if (ref == seconds.end() || own == seconds.end())
                continue;
            std::printf("%-9s %-6s %14.1f %14.1f %9.1fx\n", name.c_str(), measureNames[m],
                        ref->second, own->second, ref->second / own->second);
        }
    std::printf("\n%-9s %-6s %14s %16s %16s\n", "workload", "method", "ERR us", "ERR+GRAD (x)",
                "ERR+GRAD+CURV (x)");
    for (const auto& [name, w] : workloads())
        for (int m = 0; m < 3; ++m) {
            const std::string suffix = name + "/" + measureNames[m];
            const auto err = seconds.find("ours/" + suffix);
            const auto grad = seconds.find("outputs4/" + suffix);
            const auto curv = seconds.find("outputs5/" + suffix);
            if (err == seconds.end() || grad == seconds.end() || curv == seconds.end())
                continue;
            std::printf("%-9s %-6s %14.1f %9.1f (%4.1fx) %9.1f (%4.1fx)\n", name.c_str(),
                        measureNames[m], err->second, grad->second, grad->second / err->second,
                        curv->second, curv->second / err->second);
        }
    const auto floor = seconds.find("logpass/S");
    if (floor != seconds.end())
        for (int m = 1; m < 3; ++m) {
            const auto own = seconds.find(std::string("ours/S/") + measureNames[m]);
            if (own != seconds.end())
                std::printf("S %-6s against one log per point (%.1f us): %.2fx of the floor\n",
                            measureNames[m], floor->second, own->second / floor->second);
        }
    benchmark::Shutdown();
    return 0;
}
