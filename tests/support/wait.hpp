#pragma once
// Waiting for a condition instead of sleeping for a guessed time: the order
// of events a test needs is then the order it gets, however loaded (or
// sanitized) the machine is.
#include <chrono>
#include <thread>

namespace harness {

// Polls `pred` until it holds; false when it still does not after `limit`, a
// bound meant only to end a test that would otherwise hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace harness
