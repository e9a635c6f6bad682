#pragma once
// Waiting for a connection's next input through the event loop's own
// registration of its socket. A plain readiness wait re-registers the
// socket with the kernel on every wait; this one does not: the socket is
// registered once, when it is opened, and a wait that finds the input
// already drained costs no system call at all.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

namespace platform::http::detail {

// What waits for input: `attempt` tries to take it, without blocking, and
// runs on the socket's network thread each time input may be there (once
// at the start of a wait, unless the last attempt drained the socket, and
// on each readiness event). `done` follows on the same thread once an
// attempt has finished, the wait was cancelled or the socket closed.
class InputReader {
public:
    enum class Attempt {
        later,    // nothing there yet: keep waiting
        done,     // finished, and there may be more
        drained,  // finished, and the socket had no more
    };
    virtual Attempt attempt(boost::system::error_code& ec, std::size_t& n) = 0;
    virtual void done(boost::system::error_code ec, std::size_t n) = 0;

protected:
    ~InputReader() = default;
};

class InputSocket : public boost::asio::ip::tcp::socket {
public:
    explicit InputSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}
    // Holds `reader` until its `done` has run. Cancelled like any other
    // operation of the socket (`cancel`, `close`).
    void awaitInput(std::shared_ptr<InputReader> reader);
};

}  // namespace platform::http::detail
