#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/fiber/fiber.hpp"
#include "support/wait.hpp"

namespace {

namespace fiber = platform::fiber;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `io` on this thread until every coroutine has ended (`live` counts
// them), with a ticker coroutine on the same loop that counts in `ticks`
// how often it got to run: a loop blocked by a wait would not tick.
void runTicking(boost::asio::io_context& io, std::atomic<int>& live, std::atomic<int>& ticks) {
    fiber::spawn(io, [&] {
        while (live.load() > 0) {
            fiber::sleepFor(1ms);
            ++ticks;
        }
    });
    io.run();
}

using harness::eventually;

TEST(Fiber, WaitsSuspendTheCoroutineNotTheThread) {
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(2);
    std::atomic<int> live{0}, ticks{0}, inFlight{0}, mostInFlight{0}, sawLoopRun{0};
    std::vector<std::string> seen;
    fiber::Event fromThread;
    for (int i = 0; i < 8; ++i) {
        ++live;
        fiber::spawn(io, [&, i] {
            EXPECT_TRUE(fiber::inside());
            // Work on another pool hands its result (or exception) back.
            // While it runs, the loop that started it goes on serving (the
            // ticker advances), and the eight jobs share both pool threads.
            int twice = fiber::runOn(pool.get_executor(), [&, i] {
                const int now = ++inFlight;
                for (int m = mostInFlight.load(); now > m && !mostInFlight.compare_exchange_weak(m, now);) {
                }
                const int from = ticks.load();
                if (eventually([&] { return ticks.load() >= from + 3; })) ++sawLoopRun;
                eventually([&] { return mostInFlight.load() >= 2; });
                --inFlight;
                return 2 * i;
            });
            EXPECT_EQ(twice, 2 * i);
            EXPECT_THROW(fiber::runOn(pool.get_executor(), [] { throw std::runtime_error("x"); }), std::runtime_error);
            if (i == 0) {
                // Set by a plain thread; a second event nobody sets times out.
                EXPECT_TRUE(fromThread.wait(10s));
                fiber::Event never;
                EXPECT_FALSE(never.wait(30ms));
            }
            seen.push_back(std::to_string(i));
            --live;
        });
    }
    // From inside a coroutine a new one starts later, not nested.
    ++live;
    fiber::spawn(io, [&] {
        bool ran = false;
        fiber::spawn(io, [&] { ran = true; });
        EXPECT_FALSE(ran);
        fiber::sleepFor(1ms);
        EXPECT_TRUE(ran);
        --live;
    });
    std::jthread setter([&] {
        std::this_thread::sleep_for(50ms);
        fromThread.set();
    });
    runTicking(io, live, ticks);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(sawLoopRun.load(), 8);
    EXPECT_EQ(mostInFlight.load(), 2);
    EXPECT_FALSE(fiber::inside());
}

// Heavy work leaves the network thread: from a coroutine it runs on a
// compute thread while the loop goes on (its ticker advances); outside one
// it runs in place. Results and exceptions come back either way.
TEST(Compute, RunsOffTheLoopInsideACoroutineAndInPlaceOutside) {
    namespace compute = platform::compute;
    compute::Start();
    const auto self = std::this_thread::get_id();
    EXPECT_EQ(compute::Run([] { return std::this_thread::get_id(); }), self);

    boost::asio::io_context io(1);
    std::atomic<int> live{1}, ticks{0};
    bool ranElsewhere = false, loopWentOn = false, threw = false;
    fiber::spawn(io, [&] {
        const int from = ticks.load();
        ranElsewhere = compute::Run([&] {
            loopWentOn = eventually([&] { return ticks.load() >= from + 3; });
            return std::this_thread::get_id() != self;
        });
        try {
            compute::Run([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        --live;
    });
    runTicking(io, live, ticks);
    EXPECT_TRUE(ranElsewhere);
    EXPECT_TRUE(loopWentOn);
    EXPECT_TRUE(threw);
}

TEST(Fiber, ConditionVariableServesCoroutinesAndThreadsAlike) {
    boost::asio::io_context io(1);
    std::mutex mu;
    fiber::ConditionVariable cv;
    int tokens = 0;
    std::atomic<int> live{0}, got{0}, timedOut{0};
    auto take = [&](Clock::duration within) {
        const auto deadline = Clock::now() + within;
        std::unique_lock lk(mu);
        while (tokens == 0) {
            if (Clock::now() >= deadline) return false;
            cv.waitUntil(lk, deadline);
        }
        --tokens;
        return true;
    };
    for (int i = 0; i < 4; ++i) {
        ++live;
        fiber::spawn(io, [&] {
            (take(5s) ? got : timedOut)++;
            --live;
        });
    }
    std::jthread waitingThread([&] { (take(5s) ? got : timedOut)++; });
    std::jthread giver([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            {
                std::lock_guard lk(mu);
                ++tokens;
            }
            cv.notifyOne();
        }
    });
    std::atomic<int> ticks{0};
    runTicking(io, live, ticks);
    waitingThread.join();
    EXPECT_EQ(got.load(), 5);
    EXPECT_EQ(timedOut.load(), 0);

    // Nothing given: a coroutine's wait ends at its deadline.
    ++live;
    fiber::spawn(io, [&] {
        const auto t = Clock::now();
        EXPECT_FALSE(take(50ms));
        EXPECT_GE(Clock::now() - t, 50ms);
        --live;
    });
    io.restart();
    runTicking(io, live, ticks);
}

// The pool's pattern: one token (a connection) handed between coroutines
// of several loops, each on its own thread, through one condition variable;
// the holder uses what the token guards without the mutex, and suspends
// while it holds it. The hand-off must order each holder after the last.
TEST(Fiber, ATokenHandedBetweenCoroutinesOfSeveralLoops) {
    constexpr int kLoops = 4, kPerLoop = 5, kRounds = 10;
    std::mutex mu;
    fiber::ConditionVariable cv;
    bool taken = false;
    std::vector<int> guarded;  // touched by the token's holder only
    std::atomic<int> timedOut{0};
    auto use = [&](int who) {
        {
            std::unique_lock lk(mu);
            const auto deadline = Clock::now() + 10s;
            while (taken && Clock::now() < deadline) cv.waitUntil(lk, deadline);
            if (taken) {
                ++timedOut;
                return;
            }
            taken = true;
        }
        guarded.push_back(who);
        fiber::sleepFor(100us);
        guarded.push_back(who);
        {
            std::lock_guard lk(mu);
            taken = false;
        }
        cv.notifyOne();
    };
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<boost::asio::io_context>(1));
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l) {
        auto& io = *loops[static_cast<size_t>(l)];
        boost::asio::post(io, [&, l] {
            for (int k = 0; k < kPerLoop; ++k)
                fiber::spawn(io, [&, who = l * kPerLoop + k] {
                    for (int r = 0; r < kRounds; ++r) use(who);
                });
        });
        threads.emplace_back([&io] { io.run(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(timedOut.load(), 0);
    ASSERT_EQ(guarded.size(), size_t{2 * kLoops * kPerLoop * kRounds});
    for (size_t i = 0; i < guarded.size(); i += 2) EXPECT_EQ(guarded[i], guarded[i + 1]) << "at " << i;
}

// A coroutine whose loop goes away while it waits (a stop with requests
// still suspended) is unwound: what its stack holds is released.
// Resident bytes of this process now.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

[[gnu::noinline]] void touchStack() {
    char deep[256 << 10];
    std::memset(deep, 1, sizeof deep);
    asm volatile("" : : "r"(deep) : "memory");
}

// A burst of coroutines that each used a deep stack leaves the stacks for
// the next ones, but not the memory of all of them.
TEST(Fiber, TheStacksOfABurstGiveMostOfTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory follows the stacks' use";
#endif
    auto burst = [](int coroutines) {
        boost::asio::io_context io(1);
        boost::asio::post(io, [&] {
            for (int i = 0; i < coroutines; ++i)
                fiber::spawn(io, [] {
                    touchStack();
                    fiber::sleepFor(20ms);
                });
        });
        io.run();
    };
    burst(2);  // what a first coroutine sets up once
    const size_t before = residentBytes();
    burst(128);
    const size_t after = residentBytes();
    // Kept whole, the 128 stacks would hold 32 MiB.
    EXPECT_LT(after, before + (8u << 20)) << "before " << before << ", after " << after;
}

TEST(Fiber, ACoroutineWaitingWhenItsLoopGoesIsUnwound) {
    struct Held {
        std::atomic<int>& released;
        ~Held() { ++released; }
    };
    std::atomic<int> released{0}, resumed{0};
    {
        boost::asio::io_context io(1);
        boost::asio::post(io, [&] {
            for (int i = 0; i < 3; ++i)
                fiber::spawn(io, [&] {
                    Held held{released};
                    fiber::sleepFor(1h);
                    ++resumed;
                });
        });
        io.run_for(50ms);
        EXPECT_EQ(released.load(), 0);
    }
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(resumed.load(), 0);
}

// Runs one coroutine on `io` from this thread until the loop is out of work:
// a wait for `fd` to become readable, through `watch`. Whether it woke
// because the descriptor was ready (a lost wake-up runs into the deadline).
bool waitReadable(boost::asio::io_context& io, fiber::Watch& watch, int fd) {
    bool ready = false;
    fiber::spawn(io, [&] {
        fiber::FdWait w{fd, false, false, true, &watch};
        ready = fiber::waitFds(&w, 1, Clock::now() + 10s) && w.ready;
    });
    io.restart();
    io.run();
    return ready;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void send(char c = 'x') const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
    bool take() const {
        char c;
        return ::read(fds[0], &c, 1) == 1;
    }
};

// A watched descriptor stays registered across waits and loops: a wait
// sees data that arrived while nobody waited and the loop went on polling,
// the registration follows the waits from loop to loop (each on its own
// thread), survives the end of a loop that held it, and the watch closes
// nothing of the owner's.
TEST(Fiber, AWatchedDescriptorWakesEveryWaitOnEveryLoop) {
    SocketPair sp;
    auto a = std::make_unique<boost::asio::io_context>(1);
    auto b = std::make_unique<boost::asio::io_context>(1);
    {
        fiber::Watch watch(sp.fds[0]);
        sp.send();
        ASSERT_TRUE(waitReadable(*a, watch, sp.fds[0]));
        ASSERT_TRUE(sp.take());
        EXPECT_TRUE(watch.lastWaitedOn(a.get()));

        // The byte comes while the loop polls with nobody waiting for it.
        sp.send();
        fiber::spawn(*a, [] { fiber::sleepFor(20ms); });
        a->restart();
        a->run();
        EXPECT_TRUE(waitReadable(*a, watch, sp.fds[0]));
        ASSERT_TRUE(sp.take());

        for (auto* io : {b.get(), a.get(), b.get()}) {
            sp.send();
            bool ready = false;
            std::thread([&] { ready = waitReadable(*io, watch, sp.fds[0]); }).join();
            EXPECT_TRUE(ready);
            EXPECT_TRUE(watch.lastWaitedOn(io));
            EXPECT_FALSE(watch.lastWaitedOn(io == a.get() ? b.get() : a.get()));
            ASSERT_TRUE(sp.take());
        }
        // Its loop ends while the watch is registered there.
        b.reset();
        sp.send();
        EXPECT_TRUE(waitReadable(*a, watch, sp.fds[0]));
        ASSERT_TRUE(sp.take());
    }
    EXPECT_NE(::fcntl(sp.fds[0], F_GETFD), -1);
    sp.send();
    EXPECT_TRUE(sp.take());
}

// The owner closes its descriptor while the watch lasts (libpq does so when
// a session breaks) and the number goes to a new socket, watched too:
// dropping the first watch leaves the new socket's registration alone.
TEST(Fiber, AWatchOutlivingItsDescriptorLeavesTheNumbersNextOwnerAlone) {
    boost::asio::io_context io(1);
    auto first = std::make_unique<SocketPair>();
    const int number = first->fds[0];
    auto old = std::make_unique<fiber::Watch>(number);
    first->send();
    ASSERT_TRUE(waitReadable(io, *old, number));
    ::close(first->fds[0]);
    first->fds[0] = -1;

    SocketPair next;
    ASSERT_EQ(next.fds[0], number) << "the lowest free number is reused";
    fiber::Watch watch(next.fds[0]);
    next.send();
    ASSERT_TRUE(waitReadable(io, watch, next.fds[0]));
    ASSERT_TRUE(next.take());
    old.reset();
    next.send();
    EXPECT_TRUE(waitReadable(io, watch, next.fds[0]));
}

}  // namespace
