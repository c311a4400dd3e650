// The sending presets: capture width, JPEG quality and tick interval for
// each of the five names of the quality drop-down, and the ladder of widths
// that the keep-30-frames adaptation steps through. Constant tables, made
// before main runs and read from any thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pc_client {

struct quality {
    int64_t width;                      // capture width in pixels
    int64_t jpeg;                       // JPEG quality 1..100
    std::chrono::nanoseconds interval;  // the Sender's tick
};

extern const std::map<std::string, quality> qualities;
// The drop-down's options in their order; each is a key of `qualities`.
extern const std::vector<std::string> qualityNames;
extern const std::vector<int64_t> widthLadder;  // ascending

}  // namespace pc_client
