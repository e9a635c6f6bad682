#pragma once
// The listening socket: it hands new connections to the network threads and
// runs a stop (the drain delay, then the drain).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/platform/http/shared.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

class Listener {
public:
    Listener(Contexts& contexts, Shared& shared)
        : contexts_(contexts), acceptor_(*contexts[0]), timer_(*contexts[0]), delay_(*contexts[0]), shared_(shared) {}

    // Opens and binds; returns the failure text, "" on success.
    std::string open(const std::string& portText);

    std::string address() const;

    // New connections go to the network threads in turn, a few at a time: a
    // thread with a single connection sleeps and wakes for nearly every
    // request, one with several finds more of them ready at each wake-up.
    static constexpr size_t kGroup = 4;
    void accept();

    // On the first network thread: a stop was asked for. With a drain
    // delay the process first serves on as usual while it tells readiness
    // checks no, so that a balancer stops sending before it stops
    // accepting; a second ask ends the delay.
    void stopAsked();

    // On the first network thread: stop accepting, close idle connections,
    // then wait for the others to finish, at most the drain limit.
    void drain();

    void fail(std::string text);

    std::string failure();

private:
    void waitDrained();

    Contexts& contexts_;
    tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    asio::steady_timer delay_;  // the drain delay
    Shared& shared_;
    size_t next_ = 0;
    bool draining_ = false;
    std::chrono::steady_clock::time_point drainUntil_;
    std::mutex mu_;
    std::string failure_;
};

}  // namespace platform::http::detail
