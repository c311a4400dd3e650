// In-memory byte streams for codec tests: a reader that hands out at most
// `chunk` bytes per call (to exercise read loops) and counts what was
// consumed, and a writer that records each write operation separately and
// can fail from a chosen operation on.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "sharing/frame.h"

namespace testsupport {

class MemReader : public sharing::Reader {
public:
    explicit MemReader(std::vector<uint8_t> bytes, size_t chunk = 1 << 20) : data(std::move(bytes)), chunk(chunk) {}
    sharing::ReadResult readSome(std::span<uint8_t> buf) override {
        largestAsk = std::max(largestAsk, buf.size());
        if (failAt && pos >= *failAt) return {0, sharing::Error("connection reset by peer")};
        const size_t n = std::min({buf.size(), data.size() - pos, chunk});
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        return {n, std::nullopt};
    }
    std::vector<uint8_t> data;
    size_t chunk;
    size_t pos = 0;
    std::optional<size_t> failAt;  // fail every read once this many bytes were consumed
    size_t largestAsk = 0;         // the most room any read offered
};

class MemWriter : public sharing::Writer {
public:
    sharing::Failure writeAll(std::span<const uint8_t> d) override {
        if (failFrom && ops.size() >= *failFrom) return sharing::Error("write failed");
        ops.emplace_back(d.begin(), d.end());
        pointers.push_back(d.data());
        return std::nullopt;
    }
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (auto& o : ops) all.insert(all.end(), o.begin(), o.end());
        return all;
    }
    std::vector<std::vector<uint8_t>> ops;
    std::vector<const uint8_t*> pointers;
    std::optional<size_t> failFrom;
};

}  // namespace testsupport
