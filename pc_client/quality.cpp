/*
 * Holds the preset tables and the keep-30-frames step. Adaptation::at starts from a preset. step
 * lowers quality, then width, after slow hand-outs, and raises them after kCalm of fast ones.
 */
#include "quality.h"

namespace pc_client {

using std::chrono::milliseconds;

const std::map<std::string, quality> qualities = {
    {"低", {640, 55, milliseconds(33)}},
    {"中", {800, 70, milliseconds(33)}},
    {"高", {960, 85, milliseconds(33)}},
    {"超清", {1280, 85, milliseconds(16)}},
    {"手动", {960, 80, milliseconds(33)}},
};

const std::vector<std::string> qualityNames = {"低", "中", "高", "超清", "手动"};

const std::vector<int64_t> widthLadder = {640, 800, 960, 1280};

// Example: 960 down gives 800, 1280 up stays 1280, and 1000 is not on the ladder, so it stays
// 1000.
int64_t ladderStep(int64_t w, int dir) {
    for (size_t i = 0; i < widthLadder.size(); ++i) {
        if (widthLadder[i] != w) continue;
        if (dir < 0 && i > 0) return widthLadder[i - 1];
        if (dir > 0 && i + 1 < widthLadder.size()) return widthLadder[i + 1];
        return w;
    }
    return w;
}

Adaptation Adaptation::at(const quality& preset, bool keep) {
    Adaptation a;
    a.curW = a.baseW = preset.width;
    a.curQ = a.baseQ = preset.jpeg;
    a.keepFps = keep;
    return a;
}

void Adaptation::step(std::chrono::nanoseconds cost, Clock::time_point now) {
    if (!keepFps) return;
    if (cost > kTooSlow) {
        // Example from 960/85: slow frames give 75, 65, 55, 45, 35 and 25. The next slow frame
        // drops the width to 800 and sets quality back to 85. At 640 and 25, only the time stamp
        // changes.
        if (curQ > kQualityFloor) {
            curQ -= kQualityDown;
        } else if (const int64_t w = ladderStep(curW, -1); w != curW) {
            curW = w;
            curQ = baseQ;
        }
        lastGoodRecover = now;
        return;
    }
    // The calm period counts from the last step in either direction, so a slow frame also delays
    // the next rise.
    if (lastGoodRecover && now - *lastGoodRecover <= kCalm) return;
    if (curQ < baseQ) {
        curQ += kQualityUp;
    } else if (const int64_t w = ladderStep(curW, +1); curW < baseW && w <= baseW) {
        curW = w;
    }
    lastGoodRecover = now;
}

}  // namespace pc_client
