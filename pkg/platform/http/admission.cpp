/*
 * Hands out a fixed number of places under one mutex: enter takes one or queues the start, and
 * leave passes the place on or frees it.
 */
#include "pkg/platform/http/admission.hpp"

#include <utility>

namespace platform::http::detail {

bool Admission::enter(Start later) {
    std::lock_guard lock(mu_);
    ++live_;
    if (running_ < places_) {
        ++running_;
        return true;
    }
    queue_.push_back(std::move(later));
    return false;
}

void Admission::leave() {
    Start next;
    {
        std::lock_guard lock(mu_);
        --live_;
        if (queue_.empty()) {
            --running_;
            return;
        }
        // With 2 places, 3 queued starts take the newest, 2 take the oldest.
        if (queue_.size() > places_) {
            next = std::move(queue_.back());
            queue_.pop_back();
        } else {
            next = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    // Runs with mu_ released, since the start may itself come back to enter or leave.
    next();
}

size_t Admission::live() {
    std::lock_guard lock(mu_);
    return live_;
}

}  // namespace platform::http::detail
