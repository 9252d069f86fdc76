// A recording (corvida/record.h) played by a virtual board: the board takes
// the recorded board's identity and stream format and sends the recorded
// frames, with their frame counters, at their recorded times or as fast as
// the host reads.
#pragma once

#include "corvida_sim/virtual_board.hpp"

#include <memory>
#include <string>

namespace corvida::sim {

// Loads the recording at `path` into `board`: identity (vendor, product,
// link speed, firmware, CPLD version, serial), stream format and the
// frames as its stream source. False with the reason in `error`.
bool load_replay(const std::string& path, BoardConfig& board, std::string& error);

} // namespace corvida::sim
