/*
 * A mutex-guarded deque with a condition variable. pushFrame appends and trims to bufferSize,
 * popLatest and clear empty the deque, and waitForPicture sleeps on arrived_ until a push or
 * endWaits.
 */
#include "receive_buffer.h"

namespace pc_client {

void ReceiveBuffer::pushFrame(PicturePtr img) {
    // Trimmed pictures are destroyed at return, after the lock is released. A bound of 0 or less
    // drops even the picture just appended.
    std::deque<PicturePtr> dropped;  // released after the lock
    {
        std::lock_guard lk(bufMu);
        frameBuf.push_back(std::move(img));
        while (static_cast<int64_t>(frameBuf.size()) > bufferSize.load()) {
            dropped.push_back(std::move(frameBuf.front()));
            frameBuf.pop_front();
        }
    }
    arrived_.notify_all();
}

bool ReceiveBuffer::waitForPicture(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(bufMu);
    auto ready = [&] { return !frameBuf.empty() || waitsEnded_; };
    if (deadline == std::chrono::steady_clock::time_point::max())
        arrived_.wait(lk, ready);
    else
        arrived_.wait_until(lk, deadline, ready);
    // After endWaits, an empty buffer returns false at once.
    return !frameBuf.empty();
}

void ReceiveBuffer::endWaits() {
    {
        std::lock_guard lk(bufMu);
        waitsEnded_ = true;
    }
    arrived_.notify_all();
}

PicturePtr ReceiveBuffer::popLatest() {
    std::deque<PicturePtr> old;
    PicturePtr latest;
    {
        std::lock_guard lk(bufMu);
        if (frameBuf.empty()) return nullptr;
        latest = std::move(frameBuf.back());
        // The swap moves the older pictures out, so they too are released after the lock.
        old.swap(frameBuf);
    }
    return latest;
}

void ReceiveBuffer::clear() {
    std::deque<PicturePtr> old;
    std::lock_guard lk(bufMu);
    old.swap(frameBuf);
}

size_t ReceiveBuffer::size() {
    std::lock_guard lk(bufMu);
    return frameBuf.size();
}

}  // namespace pc_client
