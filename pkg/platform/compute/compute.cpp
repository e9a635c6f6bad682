#include "pkg/platform/compute/compute.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <latch>
#include <thread>

namespace platform::compute {
namespace {

// Made on first use and shared by the whole process. Below the network
// threads' priority: a burst of heavy requests gets the processors that
// the other requests leave free, rather than delaying every other route.
struct Threads {
    static constexpr int kNice = 10;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    // One task per thread lowers its priority and holds it until all have
    // run. The latch outlives the threads: one may still be leaving its wait
    // when the constructor has returned.
    std::latch started{static_cast<std::ptrdiff_t>(count) + 1};
    boost::asio::thread_pool pool{count};
    Threads() {
        for (unsigned i = 0; i < count; ++i)
            boost::asio::post(pool, [this] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
                started.arrive_and_wait();
            });
        started.arrive_and_wait();
    }
};

Threads& threads() {
    static Threads t;
    return t;
}

}  // namespace

void Start() { static_cast<void>(threads()); }

boost::asio::thread_pool::executor_type executor() { return threads().pool.get_executor(); }

}  // namespace platform::compute
