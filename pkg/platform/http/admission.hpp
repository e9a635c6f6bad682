#pragma once
// How many requests that may wait run at once, and how many body bytes all
// requests in progress may hold: what the connections of a server share.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::http::detail {

// The places for requests whose stage list may wait. A request takes one
// when it starts and gives it back when it ends; one that finds none free
// queues, and an ending request hands its place straight to a queued one.
// Overloaded (more wait than there are places), the newest queued request
// goes first, as its client is the likeliest to be still waiting; the
// oldest then run into their queue limit and are answered 503 rather than
// delay every other one.
class Admission {
public:
    using Start = std::function<void()>;

    explicit Admission(size_t places) : places_(std::max<size_t>(places, 1)) {}

    // True: a place was free, start now. False: `later` runs (from another
    // request's thread) once a place is handed over.
    bool enter(Start later);

    // A request ended: its place goes to the next queued one, if any.
    void leave();

    // Requests running or queued.
    size_t live();

private:
    const size_t places_;
    std::mutex mu_;
    std::deque<Start> queue_;
    size_t running_ = 0, live_ = 0;
};

// The bytes that bodies of requests in progress may hold, shared by all
// connections; taken when a body starts (or grows) and given back when its
// request is done.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    bool take(size_t n) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (used > limit_ || n > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

}  // namespace platform::http::detail
