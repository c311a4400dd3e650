/*
 * Tests the length-prefixed framing. WriteFrame sends a four-byte big-endian length and then the
 * payload, and ReadFrame reads one such frame back from a Reader. ReadFrame fails on end of
 * stream, on a cut stream, and on a length outside 1 byte to 16 MiB. MemWriter records each write,
 * so the tests can see how many writes there were and which buffer each came from. MemReader
 * limits and counts what each read takes, which lets the tests check that a bad length stops
 * reading at once.
 */
#include "sharing/frame.h"

#include <gtest/gtest.h>

#include "memstream.h"

using sharing::ReadFrame;
using sharing::WriteFrame;
using testsupport::MemReader;
using testsupport::MemWriter;

namespace {

// Concatenates vectors, so a stream can be built from a header part and a payload part.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WriteFrame, WritesBigEndianHeaderThenPayloadInTwoWritesWithoutCopying) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    MemWriter w;
    // A falsy result means success, since WriteFrame returns a failure only when a write fails.
    ASSERT_FALSE(WriteFrame(w, payload));
    ASSERT_EQ(w.ops.size(), 2u);
    EXPECT_EQ(w.ops[0], (std::vector<uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(w.ops[1], payload);
    EXPECT_EQ(w.pointers[1], payload.data()) << "payload must be written from the caller's bytes";
}

TEST(WriteFrame, FailedHeaderWriteLeavesPayloadUnwritten) {
    const std::vector<uint8_t> payload(10, 7);
    MemWriter w;
    // Failing from operation 0 makes the header write itself fail, so the payload write must never
    // be attempted.
    w.failFrom = 0;
    auto err = WriteFrame(w, payload);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "write failed");
    EXPECT_TRUE(w.ops.empty());
}

TEST(ReadFrame, TwoFramesBackToBackComeOutInOrderWithNothingLeft) {
    MemWriter w;
    const std::vector<uint8_t> a = {9, 8, 7}, b(70000, 0x5a);
    ASSERT_FALSE(WriteFrame(w, a));
    ASSERT_FALSE(WriteFrame(w, b));
    // With three bytes per read, the four-byte header needs two reads and the 70000-byte payload
    // more than 23000.
    MemReader r(w.joined(), 3);  // tiny reads exercise the fill loops
    auto fa = ReadFrame(r);
    auto fb = ReadFrame(r);
    ASSERT_TRUE(fa.ok());
    ASSERT_TRUE(fb.ok());
    EXPECT_EQ(fa.value, a);
    EXPECT_EQ(fb.value, b);
    auto end = ReadFrame(r);
    ASSERT_FALSE(end.ok());
    // A clean stop at a frame boundary reads as "EOF", which differs from "unexpected EOF" in the
    // middle of a frame.
    EXPECT_EQ(end.err->text, "EOF");
}

struct BadStream {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
    size_t consumed;  // bytes the reader may have taken
};

// A complete header followed by nothing reports plain EOF, while a partial header or payload
// reports unexpected EOF. A bad length stops after the four header bytes.
TEST(ReadFrame, FailuresFollowTheEndOfStreamAndLengthRules) {
    const std::vector<BadStream> cases = {
        {"empty stream", {}, "EOF", 0},
        {"two header bytes", {0, 0}, "unexpected EOF", 2},
        {"three header bytes", {0, 0, 1}, "unexpected EOF", 3},
        {"zero length", cat({{0, 0, 0, 0}, {1, 2, 3}}), "非法帧长", 4},
        {"one past 16 MiB", cat({{1, 0, 0, 1}, {1, 2, 3}}), "非法帧长", 4},
        {"all ones", {0xff, 0xff, 0xff, 0xff, 1}, "非法帧长", 4},
        {"header only", {0, 0, 0, 5}, "EOF", 4},
        {"cut payload", {0, 0, 0, 5, 1, 2}, "unexpected EOF", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.bytes);
        auto f = ReadFrame(r);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.err->text, c.text);
        EXPECT_TRUE(f.value.empty());
        EXPECT_EQ(r.pos, c.consumed) << "no payload byte is read after a bad length";
    }
}

TEST(ReadFrame, LargestLengthIsAccepted) {
    std::vector<uint8_t> bytes = {1, 0, 0, 0};
    // The header 1,0,0,0 is 2^24, exactly 16 MiB, the largest length accepted; "one past 16 MiB"
    // above is rejected.
    bytes.resize(4 + (16u << 20), 0xab);
    MemReader r(std::move(bytes));
    auto f = ReadFrame(r);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value.size(), 16u << 20);
    EXPECT_EQ(f.value.back(), 0xab);
}

TEST(ReadFrame, RoomGrowsWithTheBytesThatArriveNotWithTheAnnouncedLength) {
    std::vector<uint8_t> bytes = {0x01, 0x00, 0x00, 0x00};  // announces 16 MiB
    bytes.resize(4 + 100, 7);
    MemReader r(bytes);
    auto got = sharing::ReadFrame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err->text, "unexpected EOF");
    // No single read asked for more than 64 KiB, although the header announced 16 MiB.
    EXPECT_LE(r.largestAsk, 64u * 1024u);

    // Ending exactly where a step of growth ends is still a cut payload.
    std::vector<uint8_t> cut = {0x00, 0x10, 0x00, 0x00};  // 1 MiB
    cut.resize(4 + 64 * 1024, 1);
    MemReader r2(cut);
    auto got2 = sharing::ReadFrame(r2);
    ASSERT_FALSE(got2.ok());
    EXPECT_EQ(got2.err->text, "unexpected EOF");
}

TEST(ReadFrame, ReaderFailurePassesThroughUnchanged) {
    MemReader r(cat({{0, 0, 0, 9}, {1, 2, 3}}));
    // Reads fail once 6 bytes are consumed. The header read takes 4 and the first payload read
    // takes the 3 that exist, reaching 7, so the next read fails and its text must come out
    // unchanged.
    r.failAt = 6;
    auto f = ReadFrame(r);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.err->text, "connection reset by peer");
}

}  // namespace
