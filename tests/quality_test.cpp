/*
 * Tests the quality preset table and Adaptation, which steps the current width and JPEG quality
 * (curW, curQ) by the cost of a frame. A frame costing more than 30 ms lowers quality by 10 until
 * another step would go below 20. After that it lowers the width one ladder rung and resets
 * quality to the preset's own value. Cheap frames raise quality by 5 up to the preset's value,
 * then width up to the preset's width. A raise happens only when no stamp exists yet or more than
 * 2.5 s has passed since lastGoodRecover. Both slow and fast steps renew that stamp.
 */
#include "quality.h"

#include <gtest/gtest.h>


using namespace std::chrono_literals;

namespace {

using pc_client::Adaptation;

// The adaptation as StartSend sets it up for `preset`.
Adaptation at(const std::string& preset, bool keepFps = true) {
    // Looks the preset up with at(), which throws for an unknown name.
    return Adaptation::at(pc_client::qualities.at(preset), keepFps);
}

using WQ = std::pair<int64_t, int64_t>;
WQ state(const Adaptation& a) { return {a.curW, a.curQ}; }

const Adaptation::Clock::time_point t0 = Adaptation::Clock::time_point{} + 1000s;
// 1 ns above 30 ms, because a cost of exactly 30 ms counts as fast.
constexpr auto slow = 30ms + 1ns;
constexpr auto fast = 5ms;

TEST(Presets, TableLadderAndDropDownOrder) {
    struct Row {
        const char* name;
        int64_t width, jpeg;
        std::chrono::milliseconds interval;
    };
    const Row rows[] = {{"低", 640, 55, 33ms}, {"中", 800, 70, 33ms}, {"高", 960, 85, 33ms},
                        {"超清", 1280, 85, 16ms}, {"手动", 960, 80, 33ms}};
    ASSERT_EQ(pc_client::qualities.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const auto& q = pc_client::qualities.at(rows[i].name);
        EXPECT_EQ(q.width, rows[i].width);
        EXPECT_EQ(q.jpeg, rows[i].jpeg);
        EXPECT_EQ(q.interval, rows[i].interval);
        EXPECT_EQ(pc_client::qualityNames[i], rows[i].name);
    }
    EXPECT_EQ(pc_client::widthLadder, (std::vector<int64_t>{640, 800, 960, 1280}));
}

TEST(Adapt, MidPresetPathDownAndBackUp) {
    auto app = at("中");
    // Quality goes 70 down to 20 in steps of 10. The width then drops to the next rung, 640, and
    // quality restarts at the preset's 70.
    const std::vector<WQ> down = {{800, 60}, {800, 50}, {800, 40}, {800, 30}, {800, 20}, {640, 70},
                                  {640, 60}, {640, 50}, {640, 40}, {640, 30}, {640, 20}};
    auto now = t0;
    for (const auto& want : down) {
        app.step(slow, now += 1ms);
        EXPECT_EQ(state(app), want);
        EXPECT_EQ(app.lastGoodRecover, now);
    }
    // At the floor (640, 20) the width and quality stay put, but the stamp is still renewed.
    app.step(slow, now += 1ms);  // at the floor: only the stamp moves
    EXPECT_EQ(state(app), (WQ{640, 20}));

    const std::vector<WQ> up = {{640, 25}, {640, 30}, {640, 35}, {640, 40}, {640, 45}, {640, 50},
                                {640, 55}, {640, 60}, {640, 65}, {640, 70}, {800, 70}};
    for (const auto& want : up) {
        // Each gap is 1 ns over the 2.5 s wait, so every step may raise once.
        app.step(fast, now += 2500ms + 1ns);
        EXPECT_EQ(state(app), want);
    }
    app.step(fast, now += 3s);
    EXPECT_EQ(state(app), (WQ{800, 70}));
}

TEST(Adapt, FloorsAndStepCountsOfEveryPreset) {
    struct Row {
        const char* preset;
        WQ floor;
        int downSteps, upSteps;
    };
    // For 高 (960, 85) going down: 85 to 25 is 6 drops, then a rung down, 6 more, a rung down, 6
    // more, giving 20 steps. Going up: 25 to 85 is 12 raises, plus 2 rungs, giving 14.
    const Row rows[] = {{"低", {640, 25}, 3, 6},
                        {"中", {640, 20}, 11, 11},
                        {"高", {640, 25}, 20, 14},
                        {"超清", {640, 25}, 27, 15},
                        {"手动", {640, 20}, 20, 14}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.preset);
        auto app = at(r.preset);
        const WQ top = state(app);
        auto now = t0;
        int down = 0;
        // Stops at the first step that leaves width and quality unchanged, which marks the floor
        // or the top.
        for (WQ before = state(app);; before = state(app)) {
            app.step(slow, now += 1ms);
            if (state(app) == before) break;
            ++down;
        }
        EXPECT_EQ(down, r.downSteps);
        EXPECT_EQ(state(app), r.floor);
        int up = 0;
        for (WQ before = state(app);; before = state(app)) {
            app.step(fast, now += 2501ms);
            if (state(app) == before) break;
            ++up;
        }
        EXPECT_EQ(up, r.upSteps);
        EXPECT_EQ(state(app), top);
    }
}

TEST(Adapt, BoundariesOfCostAndWait) {
    {
        auto app = at("中");
        app.step(30ms, t0);
        EXPECT_EQ(state(app), (WQ{800, 70})) << "exactly 30 ms is fast";
        app.step(slow, t0 + 1s);
        EXPECT_EQ(state(app), (WQ{800, 60}));
        EXPECT_EQ(app.lastGoodRecover, t0 + 1s);
        app.step(fast, t0 + 1s + 2500ms);
        EXPECT_EQ(state(app), (WQ{800, 60})) << "2.5 s exactly is still too soon";
        EXPECT_EQ(app.lastGoodRecover, t0 + 1s);
        app.step(fast, t0 + 1s + 2500ms + 1ns);
        EXPECT_EQ(state(app), (WQ{800, 65}));
        EXPECT_EQ(app.lastGoodRecover, t0 + 1s + 2500ms + 1ns);
    }
    {
        auto app = at("中");
        EXPECT_FALSE(app.lastGoodRecover);
        app.curQ = 60;
        // There is no stamp yet, so even a time 1 ns after the clock's epoch allows a raise.
        app.step(fast, Adaptation::Clock::time_point{} + 1ns);  // no step yet: no wait either
        EXPECT_EQ(app.curQ, 65);
    }
    {
        auto app = at("中");
        app.step(fast, t0);
        EXPECT_EQ(state(app), (WQ{800, 70}));
        EXPECT_EQ(app.lastGoodRecover, t0) << "nothing to raise still renews the stamp";
    }
}

TEST(Adapt, OffChangesNothingAndOffLadderWidthsOnlyMoveQuality) {
    auto off = at("中", false);
    // With keepFps false, even a 5 s cost changes nothing and sets no stamp.
    off.step(5s, t0);
    EXPECT_EQ(state(off), (WQ{800, 70}));
    EXPECT_FALSE(off.lastGoodRecover);

    auto low = at("低");
    low.curQ = 25;
    low.step(slow, t0);
    EXPECT_EQ(state(low), (WQ{640, 25}));
    EXPECT_EQ(low.lastGoodRecover, t0);

    auto odd = at("中");
    // A width off the ladder has no lower rung, so only quality can move, and at 20 nothing moves.
    odd.curW = odd.baseW = 1000;  // not on the ladder
    odd.curQ = 20;
    odd.step(slow, t0);
    EXPECT_EQ(state(odd), (WQ{1000, 20}));
}

TEST(Adapt, HighPresetClimbsTheLadderOnlyUpToItsOwnWidth) {
    auto app = at("高");
    // Quality already sits at the preset's 85, so cheap frames raise only the width, and only as
    // far as baseW (960).
    app.curW = 640;
    auto now = t0;
    for (WQ want : {WQ{800, 85}, WQ{960, 85}, WQ{960, 85}}) {
        app.step(fast, now += 3s);
        EXPECT_EQ(state(app), want);
    }
}

}  // namespace
