/*
 * Keeps weak references to connections and, on a repeating timer, has those still alive check
 * their own time limits. The first watch picks the interval and starts the chain, in which each
 * onTick arms the next through schedule; shutdown destroys the timer and so ends it.
 */
#include "pkg/platform/http/deadlines.hpp"

#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <utility>

#include "pkg/platform/http/session.hpp"

namespace platform::http::detail {

boost::asio::io_context::id Deadlines::id;

Deadlines::Deadlines(boost::asio::io_context& io) : boost::asio::io_context::service(io), timer_(std::in_place, io) {}

Deadlines::~Deadlines() = default;

// An eighth of the shortest limit set, kept between 5 and 100 ms: a 400 ms limit gives 50, one of
// 16 gives 5, and no limits give 100.
std::chrono::milliseconds Deadlines::tickFor(const ServerOptions& opts) {
    using std::chrono::milliseconds;
    milliseconds shortest{100 * 8};
    for (milliseconds limit : {opts.headerTimeout, opts.bodyTimeout, opts.idleTimeout})
        if (limit.count() > 0) shortest = std::min(shortest, limit);
    return std::max(shortest / 8, milliseconds{5});
}

void Deadlines::watch(std::weak_ptr<Session> session, const ServerOptions& opts) {
    watched_.push_back(std::move(session));
    // Later calls only add to the list; the interval stays as the first one set it.
    if (ticking_ || !timer_) return;
    tick_ = tickFor(opts);
    ticking_ = true;
    schedule();
}

void Deadlines::shutdown() {
    // Before the timer service goes: the timer and the pending tick with it.
    timer_.reset();
    watched_.clear();
}

void Deadlines::schedule() {
    timer_->expires_after(tick_);
    timer_->async_wait([this](boost::beast::error_code ec) {
        if (!ec) onTick();
    });
}

void Deadlines::onTick() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < watched_.size();) {
        auto session = watched_[i].lock();
        if (!session) {
            // Gone: the last one takes its place, and is looked at next.
            std::swap(watched_[i], watched_.back());
            watched_.pop_back();
            continue;
        }
        session->checkDeadline(now);
        ++i;
    }
    schedule();
}

}  // namespace platform::http::detail
