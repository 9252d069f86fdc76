// Runs the benchmarks of a program under the virtual board's preload
// library, in alternating rounds, and prints the ratios of the real times
// of named benchmarks ("ratio LABEL: A / B", median and range over the
// rounds).
#pragma once

#include "alternating_rounds.hpp"

#include "corvida_sim/preload.hpp"

#include <vector>

inline int runBenchmarksWithRatios(int argc, char** argv, std::vector<BenchRatio> ratios)
{
    corvida::sim::ensure_preload(argv);
    return runAlternatingRounds(argc, argv, ratios);
}
