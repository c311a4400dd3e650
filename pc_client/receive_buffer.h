// ReceiveBuffer: the decoded pictures between the Receiver's connection task
// (pushFrame, at the sender's pace) and the render loop (popLatest, every
// 33 ms). Holds at most `bufferSize` pictures after an append, oldest
// dropped first; popLatest hands over the newest and drops the rest.
// The render loop may wait for the next picture (waitForPicture) instead of
// looking every tick. Its lock is never held together with another lock,
// and nothing under it blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/picture.h"

namespace pc_client {

class ReceiveBuffer {
public:
    void pushFrame(PicturePtr img);
    // The newest picture (null when empty); empties the list.
    PicturePtr popLatest();
    void clear();
    size_t size();
    // Waits until a picture is waiting, `deadline` passes (time_point::max:
    // never) or endWaits was called; true if a picture is waiting.
    bool waitForPicture(std::chrono::steady_clock::time_point deadline);
    // Ends every wait, now and from now on.
    void endWaits();

    // The bound, applied at the next append; written under the App lock by
    // code that does not hold bufMu, hence atomic.
    std::atomic<int64_t> bufferSize{6};

private:
    std::mutex bufMu;
    std::deque<PicturePtr> frameBuf;  // oldest first
    std::condition_variable arrived_;
    bool waitsEnded_ = false;
};

}  // namespace pc_client
