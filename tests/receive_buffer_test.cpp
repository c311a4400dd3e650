/*
 * Tests ReceiveBuffer, which keeps shared pictures. pushFrame appends one and then drops the
 * oldest until at most bufferSize remain, so a bound change acts only at the next push. popLatest
 * hands back the newest picture and empties the buffer, returning null when it is empty. clear
 * releases every hold the buffer has, while callers' own pointers stay valid.
 */
#include "receive_buffer.h"

#include <gtest/gtest.h>

using pc_client::Picture;
using pc_client::PicturePtr;
using pc_client::ReceiveBuffer;

namespace {

// Pictures told apart by their width.
PicturePtr pic(int n) { return std::make_shared<const Picture>(Picture::blank(n, 1)); }
// A picture's width is its number, and null maps to 0.
int64_t id(const PicturePtr& p) { return p ? p->bounds.width() : 0; }

TEST(ReceiveBuffer, KeepsTheNewestUpToTheBoundAndPopTakesTheLast) {
    struct Case {
        const char* name;
        int64_t bound;
        int pushes;
        size_t kept;
    };
    // For "eight into six", pictures 1 and 2 are dropped and 3 to 8 kept. popLatest returns 8 and
    // leaves nothing behind.
    for (auto c : {Case{"bound 1", 1, 5, 1}, Case{"eight into six", 6, 8, 6}, Case{"under the bound", 6, 3, 3},
                   Case{"bound 20", 20, 25, 20}}) {
        SCOPED_TRACE(c.name);
        ReceiveBuffer b;
        b.bufferSize = c.bound;
        for (int i = 1; i <= c.pushes; ++i) b.pushFrame(pic(i));
        EXPECT_EQ(b.size(), c.kept);
        EXPECT_EQ(id(b.popLatest()), c.pushes);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.popLatest(), nullptr) << "an empty buffer gives nothing";
    }
}

TEST(ReceiveBuffer, EightIntoSixKeepsTheThirdToTheEighth) {
    ReceiveBuffer b;
    std::vector<PicturePtr> mine;
    for (int i = 1; i <= 8; ++i) {
        mine.push_back(pic(i));
        b.pushFrame(mine.back());
    }
    // A picture the buffer still holds has a second owner.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(mine[i - 1].use_count(), i <= 2 ? 1 : 2) << "picture " << i;
    EXPECT_EQ(id(b.popLatest()), 8);
    // popLatest released every hold, not just the one on the picture it returned.
    for (auto& p : mine) EXPECT_EQ(p.use_count(), 1);
}

TEST(ReceiveBuffer, ABoundChangeActsAtTheNextAppendOnly) {
    ReceiveBuffer b;
    for (int i = 1; i <= 6; ++i) b.pushFrame(pic(i));
    b.bufferSize = 2;
    EXPECT_EQ(b.size(), 6u) << "lowering the bound drops nothing by itself";
    b.pushFrame(pic(7));
    EXPECT_EQ(b.size(), 2u);
    b.bufferSize = 6;
    EXPECT_EQ(b.size(), 2u) << "raising it brings nothing back";
    EXPECT_EQ(id(b.popLatest()), 7);
}

TEST(ReceiveBuffer, ClearEmptiesAndPicturesOutliveTheBuffersHold) {
    ReceiveBuffer b;
    auto shown = pic(3);
    b.pushFrame(shown);
    b.pushFrame(pic(4));
    b.clear();
    EXPECT_EQ(b.popLatest(), nullptr);
    EXPECT_EQ(id(shown), 3);
    EXPECT_EQ(shown.use_count(), 1) << "the buffer released its hold";
    b.pushFrame(pic(5));
    EXPECT_EQ(id(b.popLatest()), 5);
}

}  // namespace
