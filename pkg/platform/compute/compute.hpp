#pragma once
// The threads for a request's CPU-heavy work (bcrypt, parsing a large
// upload, walking years of recurrences), one per processor at a lower
// priority than the network threads. Such work run on a network thread
// would stall every other connection that thread serves for as long as it
// runs; handed here, the request's coroutine waits for it as for the
// database, and the network thread goes on serving. See docs/execution.md
// for what else suspends a request and what must never run on its thread.
#include <boost/asio/thread_pool.hpp>

#include "pkg/platform/fiber/fiber.hpp"

namespace platform::compute {

// Starts the threads. Their start waits for every thread to lower its
// priority, which must not happen inside a request's coroutine: call once
// at start-up, before serving (otherwise the first use starts them).
void Start();

boost::asio::thread_pool::executor_type executor();

// Runs `fn` on a compute thread and waits for it (inside a coroutine the
// coroutine suspends; outside one `fn` simply runs on the calling thread).
// Exceptions of `fn` pass to the caller.
template <class F>
auto Run(F&& fn) -> decltype(fn()) {
    if (!fiber::inside()) return fn();
    return fiber::runOn(executor(), std::forward<F>(fn));
}

}  // namespace platform::compute
