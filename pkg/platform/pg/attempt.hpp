#pragma once
// Internal to this layer: what one run of a request has done with the
// database, carried in the request's coroutine (fiber::local()).
#include <chrono>
#include <memory>
#include <optional>

namespace platform::pg::detail {

struct Attempt {
    std::shared_ptr<void> ahead;  // the guard's check ahead of the work (ahead.cpp)
    bool cut = false;             // work failed for want of a writable server
    bool kept = false;            // a write may have been kept: it committed or its commit was in flight
    bool probe = false;           // run again: its first connection is first seen to take writes
    // When the request began to wait for a writable server; it waits at
    // most the pool's failover wait from then, across its runs.
    std::optional<std::chrono::steady_clock::time_point> failoverSince;
};

// The current coroutine's record; null outside a coroutine, and, without
// `create`, when nothing was recorded yet.
Attempt* currentAttempt(bool create);

inline void noteCut() {
    if (Attempt* a = currentAttempt(true)) a->cut = true;
}
inline void noteKept() {
    if (Attempt* a = currentAttempt(true)) a->kept = true;
}

}  // namespace platform::pg::detail
