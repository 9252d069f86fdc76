// Runs the benchmarks of a program under the virtual board's preload
// library and prints, after the console report, the ratios of the real times
// of named benchmarks ("ratio LABEL: A / B").
#pragma once

#include "corvida_sim/preload.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct BenchRatio {
    const char* label;
    const char* numerator;   // benchmark function name
    const char* denominator; // benchmark function name
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<BenchRatio> ratios) : ratios_(std::move(ratios)) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const BenchRatio& r : ratios_) {
            auto x = seconds_.find(r.numerator), y = seconds_.find(r.denominator);
            if (x != seconds_.end() && y != seconds_.end() && y->second > 0)
                std::printf("ratio %s: %.2f\n", r.label, x->second / y->second);
        }
    }

  private:
    std::vector<BenchRatio> ratios_;
    std::map<std::string, double> seconds_;
};

inline int runBenchmarksWithRatios(int argc, char** argv, std::vector<BenchRatio> ratios)
{
    corvida::sim::ensure_preload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
