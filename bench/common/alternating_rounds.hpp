// Runs a program's benchmarks in rounds, each benchmark once per round:
// in registration order in even rounds and in reverse in odd ones, so a
// change in the machine's load reaches a measurement and its baseline alike.
// After the rounds it prints each named ratio of real times per iteration
// as the median of the rounds' ratios, lowest and highest in brackets:
//   ratio LABEL: 1.04 [1.01..1.09] over 5 rounds
// `--rounds=N` (default 5) sets the number of rounds; Google Benchmark's own
// options apply to every round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

struct BenchRatio {
    const char* label;
    const char* numerator;   // benchmark function name
    const char* denominator; // benchmark function name
};

namespace bench_rounds {

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Console output (its header once), and each benchmark's real time per
// iteration in each round.
class RoundsReporter : public benchmark::ConsoleReporter {
  public:
    bool ReportContext(const Context& context) override
    {
        if (context_shown_)
            return true;
        context_shown_ = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<double> times;
        std::string name, full_name;
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            times.push_back(run.GetAdjustedRealTime());
            name = run.run_name.function_name;
            full_name = run.run_name.str();
        }
        if (!times.empty()) {
            seconds_[name].resize(static_cast<size_t>(round + 1), -1);
            seconds_[name][static_cast<size_t>(round)] = median(times);
            if (std::find(order.begin(), order.end(), full_name) == order.end())
                order.push_back(full_name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {} // once, after every round

    // The rounds' ratios of two benchmarks, from rounds where both ran.
    std::vector<double> ratios(const std::string& numerator, const std::string& denominator) const
    {
        std::vector<double> out;
        const auto x = seconds_.find(numerator), y = seconds_.find(denominator);
        if (x == seconds_.end() || y == seconds_.end())
            return out;
        for (size_t r = 0; r < x->second.size() && r < y->second.size(); ++r)
            if (x->second[r] > 0 && y->second[r] > 0)
                out.push_back(x->second[r] / y->second[r]);
        return out;
    }

    int round = 0;
    std::vector<std::string> order; // full names, as the first round ran them

  private:
    bool context_shown_ = false;
    std::map<std::string, std::vector<double>> seconds_;
};

// A filter matching exactly this benchmark name.
inline std::string exactly(const std::string& name)
{
    std::string out = "^";
    for (char c : name) {
        if (std::strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out + "$";
}

// Takes --rounds=N out of the arguments.
inline int takeRounds(int& argc, char** argv)
{
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return rounds;
}

} // namespace bench_rounds

inline int runAlternatingRounds(int argc, char** argv, const std::vector<BenchRatio>& ratios)
{
    const int rounds = bench_rounds::takeRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_rounds::RoundsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<std::string> order = reporter.order;
    for (reporter.round = 1; reporter.round < rounds; ++reporter.round) {
        if (reporter.round % 2) {
            for (auto it = order.rbegin(); it != order.rend(); ++it)
                benchmark::RunSpecifiedBenchmarks(&reporter, bench_rounds::exactly(*it));
        } else {
            for (const std::string& name : order)
                benchmark::RunSpecifiedBenchmarks(&reporter, bench_rounds::exactly(name));
        }
    }
    for (const BenchRatio& r : ratios) {
        const std::vector<double> v = reporter.ratios(r.numerator, r.denominator);
        if (v.empty())
            continue;
        std::printf("ratio %s: %.2f [%.2f..%.2f] over %zu rounds\n", r.label, bench_rounds::median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
    }
    benchmark::Shutdown();
    return 0;
}
