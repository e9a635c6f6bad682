#pragma once
// Stackful coroutines on Asio event loops. A request runs as a coroutine on
// the network thread that read it; where it would wait (a database answer,
// a free connection, a bcrypt hash) it suspends, and the thread serves other
// requests meanwhile. Code that waits calls the functions below, which
// suspend inside a coroutine and block the calling thread outside one
// (start-up, tests, the migration runner), so the same code serves both.
//
// A coroutine stays on the thread, and so the io_context, that started it;
// every resumption is posted to that io_context, which must be run by one
// thread at a time. Nothing runs it while the coroutine runs, so a wake-up
// posted before the coroutine has suspended waits until it has.
//
// Where a request may suspend and what its code must never do (block the
// thread, hold a mutex across a suspension): docs/execution.md.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace platform::fiber {

using Clock = std::chrono::steady_clock;

struct Fiber;

// Starts `fn` as a coroutine on `io`, which the calling thread must be
// running. It runs at once until it first suspends or ends; from inside a
// coroutine it starts later, from the event loop. An exception leaving `fn`
// is passed to `onFault` (it ends the process when there is none).
void spawn(boost::asio::io_context& io, std::function<void()> fn, std::function<void(std::exception_ptr)> onFault = {});

// Whether the caller runs inside a coroutine.
bool inside();
// The io_context of the current coroutine; null outside one.
boost::asio::io_context* context();

// One value the current coroutine carries for the layers its work passes
// through (the database layer keeps a request's pending check there); null
// outside a coroutine. It lives as long as the coroutine.
std::shared_ptr<void>* local();

// Resumes a suspended coroutine; call it exactly once, from any thread.
class Waker {
public:
    Waker() = default;
    void operator()() const;
    explicit operator bool() const { return f_ != nullptr; }

private:
    friend Waker suspendingWaker();
    explicit Waker(std::shared_ptr<Fiber> f) : f_(std::move(f)) {}
    std::shared_ptr<Fiber> f_;
};

// Inside a coroutine: hands `start` the waker of the current coroutine, then
// suspends until the waker is called. `start` must arrange for it to be
// called exactly once (it may call it at once).
void await(const std::function<void(Waker)>& start);

// Runs `fn` on `pool` and waits for it: the coroutine suspends, a thread
// outside one just runs `fn` itself. Exceptions of `fn` pass to the caller.
template <class Executor, class F>
auto runOn(const Executor& pool, F&& fn) -> decltype(fn());

struct FdWait;

// A descriptor that coroutines wait on again and again (a pooled database
// session's socket). Registering a descriptor with the event loop and
// taking it off again costs several system calls, so a watched one is
// registered once, with the loop of the first coroutine that waits on it,
// and stays registered across waits; a wait from another loop moves the
// registration there. It watches a duplicate of the descriptor: the owner
// may close its own at any time (libpq does when a session breaks) without
// the registration ever naming a descriptor number reused meanwhile. A
// loop that ends first drops the registrations it holds.
// One owner at a time; hand it between threads as the descriptor's owner.
class Watch {
public:
    // Without a usable descriptor (-1, or no duplicate to be had) waits
    // register for each wait, as for a descriptor without a watch.
    explicit Watch(int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The owner's descriptor this watches.
    int fd() const { return fd_; }

    // Whether the last wait on it was made from `loop`: a hint for the
    // owner of several (a pool) to hand a loop the descriptors it holds
    // registered already.
    bool lastWaitedOn(const boost::asio::io_context* loop) const { return loop && last_ == loop; }

    struct Slot;

private:
    friend bool waitFds(FdWait* fds, size_t n, std::optional<Clock::time_point> deadline);
    int fd_;
    std::unique_ptr<Slot> slot_;
    const boost::asio::io_context* last_ = nullptr;
};

// One descriptor to wait for: readable (with `readable`) or writable (with
// `writable`), whichever comes first. With `watch` (whose fd() is `fd`) the
// wait uses its lasting registration.
struct FdWait {
    int fd = -1;
    bool writable = false;
    bool ready = false;  // set when it became ready (or failed)
    bool readable = true;
    Watch* watch = nullptr;
};
// Waits until one of the descriptors is ready, or until `deadline`; false
// when the deadline came first. The descriptors stay the caller's.
bool waitFds(FdWait* fds, size_t n, std::optional<Clock::time_point> deadline);

void sleepFor(Clock::duration d);

// A condition variable that coroutines and threads may wait on alike, used
// with a std::mutex as std::condition_variable is. Waits may end spuriously.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    // With `lock` held; it is held again on return.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    void notifyOne();
    void notifyAll();

private:
    struct Waiter;
    friend struct Waiter;
    bool wakeOne();  // with m_ held: wakes one waiting coroutine, false if none
    std::mutex m_;
    std::list<Waiter*> fibers_;
    std::condition_variable threads_;
};

// A one-shot event for tests and hand-offs: set() from any thread, wait()
// from a coroutine or a thread.
class Event {
public:
    void set();
    // False when `within` passed first.
    bool wait(Clock::duration within);

private:
    std::mutex mu_;
    ConditionVariable cv_;
    bool set_ = false;
};

// ---- implementation of runOn ----

template <class Executor, class F>
auto runOn(const Executor& pool, F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (!inside()) return fn();
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        await([&](const Waker& w) {
            boost::asio::post(pool, [&, w] {
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
                w();
            });
        });
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> out;
        await([&](const Waker& w) {
            boost::asio::post(pool, [&, w] {
                try {
                    out.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
                w();
            });
        });
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

}  // namespace platform::fiber
