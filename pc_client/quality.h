// The sending presets: capture width, JPEG quality and tick interval for
// each of the five names of the quality drop-down, and the ladder of widths
// that the keep-30-frames adaptation steps through. Constant tables, made
// before main runs and read from any thread without a lock. Beside them the
// adaptation itself, a plain value: its owner (the App, under its lock)
// steps it once for every frame handed to the receivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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

// The ladder's width next to `w`, one rung down (dir < 0) or up (dir > 0);
// `w` itself at either end or when it is not on the ladder.
int64_t ladderStep(int64_t w, int dir);

// Keep-30-frames: while handing frames out takes too long, lower the JPEG
// quality, then the width; once it has been fast for a while, raise them
// again, never above the preset.
struct Adaptation {
    using Clock = std::chrono::steady_clock;

    // Handing a frame out takes longer than this: the network cannot keep up.
    static constexpr std::chrono::milliseconds kTooSlow{30};
    // Quality is lowered in steps of kQualityDown while above kQualityFloor;
    // from there the width goes one rung down and the quality back to the
    // preset's.
    static constexpr int64_t kQualityFloor = 25;
    static constexpr int64_t kQualityDown = 10;
    static constexpr int64_t kQualityUp = 5;
    // How long frames must have gone out fast before the next step up.
    static constexpr std::chrono::milliseconds kCalm{2500};

    int64_t curW = 0, curQ = 0;    // what the capture uses now
    int64_t baseW = 0, baseQ = 0;  // the preset's, the most it climbs back to
    bool keepFps = false;          // off: step changes nothing
    // The last step down or up; none yet: the first fast frame may step up.
    std::optional<Clock::time_point> lastGoodRecover;

    static Adaptation at(const quality& preset, bool keepFps);
    // One step after a frame whose hand-out took `cost`, at time `now`.
    void step(std::chrono::nanoseconds cost, Clock::time_point now);
};

}  // namespace pc_client
