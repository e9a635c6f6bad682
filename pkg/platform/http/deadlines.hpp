#pragma once
// The time limits of a network thread's connections, looked at by one
// periodic timer of that thread instead of a timer per connection. A
// connection only stores when what it waits for must end (a plain store,
// no system call, however many requests it serves); each tick makes those
// whose moment has passed act on it. A limit thus ends at most one tick
// late, never early.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/platform/http/http.hpp"

namespace platform::http::detail {

class Session;

// One per io_context (an Asio service), so used only from the thread that
// runs it.
class Deadlines final : public boost::asio::io_context::service {
public:
    static boost::asio::io_context::id id;

    explicit Deadlines(boost::asio::io_context& io);
    ~Deadlines() override;
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // From the context's thread: `session` is looked at on every tick until
    // it is gone. The first one starts the ticks, which go on for the life
    // of the context: a wake-up per tick costs less than deciding when to
    // stop and start again.
    void watch(std::weak_ptr<Session> session, const ServerOptions& opts);

    // How often the limits are looked at: a tenth of a second, and finer
    // when a limit is so short that a tenth would be a large part of it.
    static std::chrono::milliseconds tickFor(const ServerOptions& opts);

private:
    void shutdown() override;
    void schedule();
    void onTick();

    std::optional<boost::asio::steady_timer> timer_;
    std::vector<std::weak_ptr<Session>> watched_;
    std::chrono::milliseconds tick_{100};
    bool ticking_ = false;  // started by the first watch
};

}  // namespace platform::http::detail
