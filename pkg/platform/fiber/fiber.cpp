#include "pkg/platform/fiber/fiber.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <unordered_set>
#include <vector>

#if defined(BOOST_USE_UCONTEXT)
// Debian's Boost.Context library is built for its assembler backend; the
// ucontext backend, which the sanitizer build uses, also needs the record
// of the context each thread runs, kept here.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* tlsRecord = nullptr;
thread_local std::unique_ptr<fiber_activation_record> tlsThreadRecord;
}  // namespace

fiber_activation_record*& fiber_activation_record::current() noexcept {
    if (!tlsRecord) {
        tlsThreadRecord = std::make_unique<fiber_activation_record>();
        tlsRecord = tlsThreadRecord.get();
    }
    return tlsRecord;
}
}  // namespace boost::context::detail
#endif

#if defined(BOOST_USE_ASAN)
#include <fcntl.h>
#include <unistd.h>

namespace {
// The sanitizer's runtime warns once per process, on the first stack
// switch, that it cannot follow such switches by itself; this backend tells
// it of every one, so the warning says nothing here, yet a line of its own
// on the service's error output would read as a fault. The first switch is
// made at start-up with that output pointed elsewhere.
struct FirstSwitchQuietly {
    FirstSwitchQuietly() {
        const int saved = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0 && ::dup2(null, 2) >= 0) {
            boost::context::fiber f([](boost::context::fiber&& back) { return std::move(back); });
            f = std::move(f).resume();
            ::dup2(saved, 2);
        }
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
    }
} firstSwitchQuietly;
}  // namespace
#endif

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::fiber {

namespace ctx = boost::context;
namespace asio = boost::asio;

namespace {

// Room for the deepest request (nested JSON, the ORM, libpq); only the pages
// touched are ever backed by memory, and a guard page ends each stack.
constexpr size_t kStackSize = 1u << 20;

// Stacks of ended coroutines are kept per thread for the next ones: mapping
// and protecting a stack costs several system calls. A burst leaves as many
// stacks as it had coroutines at once, each with the pages its deepest call
// touched; only a few are kept with their pages for the usual load, the
// others give their pages back to the system (one call, and a few page
// faults when used again) so that the resident size follows the load rather
// than the largest burst seen.
class StackCache {
public:
    ~StackCache() {
        for (auto& sc : warm_) ctx::protected_fixedsize_stack(kStackSize).deallocate(sc);
        for (auto& sc : cold_) ctx::protected_fixedsize_stack(kStackSize).deallocate(sc);
    }
    ctx::stack_context take() {
        for (auto* from : {&warm_, &cold_}) {
            if (from->empty()) continue;
            ctx::stack_context sc = from->back();
            from->pop_back();
            return sc;
        }
        return ctx::protected_fixedsize_stack(kStackSize).allocate();
    }
    void give(ctx::stack_context& sc) {
#if defined(BOOST_USE_ASAN)
        // The sanitizer's shadow of a used stack would be carried over.
        ctx::protected_fixedsize_stack(kStackSize).deallocate(sc);
#else
        if (warm_.size() < kWarm) {
            warm_.push_back(sc);
            return;
        }
        if (cold_.size() < kKeep - kWarm && dropPages(sc)) {
            cold_.push_back(sc);
            return;
        }
        ctx::protected_fixedsize_stack(kStackSize).deallocate(sc);
#endif
    }

private:
    // The usable part of the stack (below its top, above the guard page)
    // reads as zeros afterwards and takes no memory until touched again.
    static bool dropPages(const ctx::stack_context& sc) {
        static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        char* top = static_cast<char*>(sc.sp);
        return ::madvise(top - sc.size + page, sc.size - page, MADV_DONTNEED) == 0;
    }

    static constexpr size_t kKeep = 256;
    static constexpr size_t kWarm = 16;
    std::vector<ctx::stack_context> warm_;
    std::vector<ctx::stack_context> cold_;
};

thread_local StackCache tlsStacks;

struct CachedStack {
    ctx::stack_context allocate() { return tlsStacks.take(); }
    void deallocate(ctx::stack_context& sc) noexcept { tlsStacks.give(sc); }
};

thread_local Fiber* tlsCurrent = nullptr;

// The thread sanitizer keeps a context (call stack, clock) per stack and must
// be told of every switch: otherwise it books the frames of every stack on
// the thread's one call stack, which never balances, and a long run exhausts
// its memory. Each switch is announced just before the jump, so a context's
// call stack sees both ends of the jump; a coroutine's final jump out (it
// ends, or is unwound) is announced by the side it lands on, as the
// coroutine's last frames still return on its own context.
namespace tsan {
#if defined(__SANITIZE_THREAD__)
void* create() { return __tsan_create_fiber(0); }
void* current() { return __tsan_get_current_fiber(); }
void switchTo(void* to) { __tsan_switch_to_fiber(to, 0); }
void destroy(void* f) {
    if (f) __tsan_destroy_fiber(f);
}
#else
void* create() { return nullptr; }
void* current() { return nullptr; }
void switchTo(void*) {}
void destroy(void*) {}
#endif
}  // namespace tsan

}  // namespace

struct Fiber : std::enable_shared_from_this<Fiber> {
    Fiber(asio::io_context& c, std::function<void()> f, std::function<void(std::exception_ptr)> h)
        : io(c), fn(std::move(f)), onFault(std::move(h)), tsanSelf(tsan::create()) {}
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber() {
        if (self) {
            // Dropped while suspended: unwinding runs on the coroutine's stack.
            void* here = tsan::current();
            tsan::switchTo(tsanSelf);
            { ctx::fiber unwound = std::move(self); }
            tsan::switchTo(here);
        }
        tsan::destroy(tsanSelf);
    }
    asio::io_context& io;
    std::function<void()> fn;
    std::function<void(std::exception_ptr)> onFault;
    ctx::fiber self;             // the coroutine while it is suspended
    ctx::fiber caller;           // the event loop while the coroutine runs
    void* tsanSelf = nullptr;    // the sanitizer's context of the coroutine
    void* tsanCaller = nullptr;  // and of the event loop that resumed it
    std::shared_ptr<void> local;
};

namespace {

void resume(const std::shared_ptr<Fiber>& f) {
    Fiber* outer = tlsCurrent;
    tlsCurrent = f.get();
    f->tsanCaller = tsan::current();
    tsan::switchTo(f->tsanSelf);
    f->self = std::move(f->self).resume();
    if (!f->self) tsan::switchTo(f->tsanCaller);  // it ended
    tlsCurrent = outer;
}

// Resumes `f` from one of its loop's completion handlers: at once, rather
// than through one more turn of the loop (which would poll the descriptors
// once more). Posted when called inside a coroutine, which never runs another.
// Taken by value: the caller's handle lives on the coroutine's stack, which
// the coroutine leaves (or ends with) before resume returns here.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void resumeFromLoop(std::shared_ptr<Fiber> f) {
    if (tlsCurrent) {
        asio::post(f->io, [f] { resume(f); });
        return;
    }
    resume(f);
}

}  // namespace

void spawn(asio::io_context& io, std::function<void()> fn, std::function<void(std::exception_ptr)> onFault) {
    auto f = std::make_shared<Fiber>(io, std::move(fn), std::move(onFault));
    Fiber* raw = f.get();
    // Making the coroutine may enter its stack for a moment and come back.
    void* here = tsan::current();
    tsan::switchTo(f->tsanSelf);
    f->self = ctx::fiber(std::allocator_arg, CachedStack{}, [raw](ctx::fiber&& caller) {
        raw->caller = std::move(caller);
        try {
            raw->fn();
        } catch (const ctx::detail::forced_unwind&) {
            throw;
        } catch (...) {
            if (!raw->onFault) std::terminate();
            try {
                raw->onFault(std::current_exception());
            } catch (...) {
            }
        }
        raw->fn = nullptr;
        return std::move(raw->caller);
    });
    tsan::switchTo(here);
    if (tlsCurrent) {
        // Never a coroutine inside another: the new one starts from the loop.
        asio::post(io, [f] { resume(f); });
        return;
    }
    resume(f);
}

bool inside() { return tlsCurrent != nullptr; }

asio::io_context* context() { return tlsCurrent ? &tlsCurrent->io : nullptr; }

std::shared_ptr<void>* local() { return tlsCurrent ? &tlsCurrent->local : nullptr; }

void Waker::operator()() const {
    asio::post(f_->io, [f = f_] { resume(f); });
}

Waker suspendingWaker() { return Waker(tlsCurrent->shared_from_this()); }

void await(const std::function<void(Waker)>& start) {
    Fiber* f = tlsCurrent;
    if (!f) throw std::logic_error("fiber::await outside a coroutine");
    start(suspendingWaker());
    tsan::switchTo(f->tsanCaller);
    f->caller = std::move(f->caller).resume();
}

namespace {

bool pollFds(FdWait* fds, size_t n, std::optional<Clock::time_point> deadline) {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] =
            pollfd{fds[i].fd, static_cast<short>((fds[i].readable ? POLLIN : 0) | (fds[i].writable ? POLLOUT : 0)), 0};
    for (;;) {
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
        }
        int r = ::poll(p.data(), n, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            for (size_t i = 0; i < n; ++i) fds[i].ready = true;  // let the caller find the failure
            return true;
        }
        if (r == 0) continue;  // the deadline is checked above
        for (size_t i = 0; i < n; ++i) fds[i].ready = p[i].revents != 0;
        return true;
    }
}

}  // namespace

// ---- Watch ----

namespace {

// What one loop keeps of the watches registered with it. Shared with those
// watches, so that one may learn, after the loop has ended, that its
// registration went with it.
struct Home {
    std::mutex mu;
    std::unordered_set<Watch::Slot*> slots;  // with mu
};

// Lets go of a loop's lasting registrations when the loop ends, before its
// reactor goes: neither may be left pointing at the other.
class HomeService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit HomeService(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override;
    const std::shared_ptr<Home> home = std::make_shared<Home>();
};

asio::execution_context::id HomeService::id;

}  // namespace

struct Watch::Slot {
    explicit Slot(int descriptor) : dup(descriptor) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    const int dup;                                    // the registered duplicate, closed with the watch
    std::shared_ptr<Home> home;                       // the loop it was registered with (the owner's)
    asio::io_context* io = nullptr;                   // with home->mu; null once that loop ended
    std::optional<asio::posix::stream_descriptor> d;  // with home->mu

    // The registration with `loop`, made (or moved there) when needed.
    asio::posix::stream_descriptor& on(asio::io_context& loop) {
        if (home) {
            std::lock_guard lk(home->mu);
            if (io == &loop && d) return *d;
        }
        detach();
        // Made before the service on a loop's first watch, so that the loop
        // shuts the service down (it runs the most recent first) while the
        // reactor is still there.
        asio::posix::stream_descriptor fresh(loop, dup);
        HomeService& svc = asio::use_service<HomeService>(loop);
        std::lock_guard lk(svc.home->mu);
        home = svc.home;
        io = &loop;
        d.emplace(std::move(fresh));
        home->slots.insert(this);
        return *d;
    }

    void detach() {
        const std::shared_ptr<Home> h = std::move(home);
        if (!h) return;
        std::lock_guard lk(h->mu);
        drop();
        h->slots.erase(this);
    }

    // With home->mu held: off the loop's reactor; the descriptor stays open.
    void drop() {
        if (d) (void)d->release();
        d.reset();
        io = nullptr;
    }
};

void HomeService::shutdown() {
    std::lock_guard lk(home->mu);
    for (Watch::Slot* s : home->slots) s->drop();
    home->slots.clear();
}

Watch::Watch(int fd) : fd_(fd) {
    if (fd < 0) return;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) slot_ = std::make_unique<Slot>(dup);
}

Watch::~Watch() {
    if (!slot_) return;
    slot_->detach();
    ::close(slot_->dup);
}

bool waitFds(FdWait* fds, size_t n, std::optional<Clock::time_point> deadline) {
    if (!inside()) return pollFds(fds, n, deadline);
    asio::io_context& io = *context();
    // A watched descriptor keeps its registration; any other is registered
    // for this wait only. Each wait re-arms the registration, and the loop
    // checks the descriptor's state then, so readiness that came while
    // nobody waited is seen at once.
    std::vector<asio::posix::stream_descriptor*> ds(n);
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> once;
    for (size_t i = 0; i < n; ++i) {
        Watch* w = fds[i].watch;
        if (w && w->slot_ && w->fd() == fds[i].fd) {
            ds[i] = &w->slot_->on(io);
            w->last_ = &io;
            continue;
        }
        once.push_back(std::make_unique<asio::posix::stream_descriptor>(io, fds[i].fd));
        ds[i] = once.back().get();
    }
    std::optional<asio::steady_timer> timer;
    size_t pending = 0;
    bool fired = false;
    std::shared_ptr<Fiber> self = tlsCurrent->shared_from_this();
    // Whichever completes first cancels the rest; the coroutine goes on once
    // every handler has run, as they refer to what lives on its stack.
    auto fire = [&] {
        if (fired) return;
        fired = true;
        boost::system::error_code ignored;
        for (auto& d : ds) d->cancel(ignored);
        if (timer) timer->cancel();
    };
    auto done = [&] {
        if (--pending == 0) resumeFromLoop(self);
    };
    await([&](const Waker&) {
        for (size_t i = 0; i < n; ++i) {
            auto onReady = [&, i](const boost::system::error_code& ec) {
                if (ec != asio::error::operation_aborted) {
                    fds[i].ready = true;
                    fire();
                }
                done();
            };
            if (fds[i].readable) {
                ++pending;
                ds[i]->async_wait(asio::posix::descriptor_base::wait_read, onReady);
            }
            if (fds[i].writable) {
                ++pending;
                ds[i]->async_wait(asio::posix::descriptor_base::wait_write, onReady);
            }
        }
        if (deadline) {
            timer.emplace(io);
            timer->expires_at(*deadline);
            ++pending;
            timer->async_wait([&](const boost::system::error_code& ec) {
                if (!ec) fire();
                done();
            });
        }
    });
    for (auto& d : once) (void)d->release();
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || fds[i].ready;
    return any;
}

void sleepFor(Clock::duration d) {
    if (!inside()) {
        std::this_thread::sleep_for(d);
        return;
    }
    asio::steady_timer timer(*context());
    timer.expires_after(d);
    await([&](const Waker& w) { timer.async_wait([w](const boost::system::error_code&) { w(); }); });
}

// ---- ConditionVariable ----

// A coroutine's wait: ended by the timer or by a notification, and resumed
// once whatever was started for it has run.
struct ConditionVariable::Waiter {
    Waker waker;
    asio::io_context* io = nullptr;
    asio::steady_timer* timer = nullptr;
    std::list<Waiter*>::iterator at;
    bool listed = false;      // in fibers_ (under m_)
    bool notified = false;    // taken off the list by a notification (under m_)
    bool timerDone = false;   // on the coroutine's thread
    bool notifyDone = false;  // on the coroutine's thread
};

void ConditionVariable::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    if (!inside()) {
        threads_.wait_until(lock, deadline);
        return;
    }
    Waiter w;
    asio::steady_timer timer(*context());
    w.io = context();
    w.timer = &timer;
    {
        std::lock_guard g(m_);
        w.at = fibers_.insert(fibers_.end(), &w);
        w.listed = true;
    }
    lock.unlock();
    await([&](Waker wk) {
        w.waker = std::move(wk);
        timer.expires_at(deadline);
        timer.async_wait([this, &w](const boost::system::error_code&) {
            bool notified;
            {
                std::lock_guard g(m_);
                if (w.listed) {
                    fibers_.erase(w.at);
                    w.listed = false;
                }
                notified = w.notified;
            }
            w.timerDone = true;
            if (!notified || w.notifyDone) w.waker();
        });
    });
    lock.lock();
}

bool ConditionVariable::wakeOne() {
    if (fibers_.empty()) return false;
    Waiter* w = fibers_.front();
    fibers_.pop_front();
    w->listed = false;
    w->notified = true;
    asio::post(*w->io, [w] {
        w->notifyDone = true;
        if (w->timerDone) w->waker();
        else w->timer->cancel();
    });
    return true;
}

void ConditionVariable::notifyOne() {
    std::lock_guard g(m_);
    if (!wakeOne()) threads_.notify_one();
}

void ConditionVariable::notifyAll() {
    std::lock_guard g(m_);
    while (wakeOne()) {
    }
    threads_.notify_all();
}

// ---- Event ----

void Event::set() {
    {
        std::lock_guard lk(mu_);
        set_ = true;
    }
    cv_.notifyAll();
}

bool Event::wait(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    std::unique_lock lk(mu_);
    while (!set_) {
        if (Clock::now() >= deadline) return false;
        cv_.waitUntil(lk, deadline);
    }
    return true;
}

}  // namespace platform::fiber
