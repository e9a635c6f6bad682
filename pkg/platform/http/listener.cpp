/*
 * Binds the listening port, deals accepted connections out to the network threads and carries a
 * stop through to its end. open has to succeed before accept, which then starts the next accept
 * from its own completion handler until a drain or a lasting error ends the chain. The acceptor,
 * both timers and draining_ are used on the first network thread and so need no lock. A stop runs
 * from stopAsked through the optional delay to drain, and waitDrained then polls until it can stop
 * the contexts and let serve return.
 */
#include "pkg/platform/http/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <string_view>

#include "pkg/platform/http/session.hpp"

namespace platform::http::detail {

namespace {

// Takes plain decimal digits only, so a sign, a space or a service name is refused. The five-digit
// cap keeps stoul from overflowing; 65536 passes it and is caught by the range check. Port 0 is
// accepted and lets the system choose, which address() then reports.
bool parsePort(std::string_view text, unsigned short& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned long v = std::stoul(std::string(text));
    if (v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

// Errors that pass by themselves or concern a single connection; accept retries after these and
// treats others as fatal. ENFILE, the system-wide descriptor limit, is compared by number, beside
// no_descriptors for the limit of the process.
bool temporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

}  // namespace

std::string Listener::open(const std::string& portText) {
    unsigned short port = 0;
    if (!parsePort(portText, port)) return "listen tcp: address " + portText + ": invalid port";
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::address_v6::any(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
        // With v6_only off, one IPv6 socket takes IPv4 clients too, as mapped addresses.
        acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            // Closed so that the IPv4 fallback below can open the same acceptor; ec still holds
            // the error that leads there.
            acceptor_.close();
        }
    }
    if (ec) {
        ep = tcp::endpoint(asio::ip::address_v4::any(), port);
        acceptor_.open(ep.protocol(), ec);
        if (ec) return "listen tcp :" + portText + ": socket: " + ec.message();
    }
    // Not SO_REUSEPORT: a second instance on the same port must fail to
    // bind, not quietly share the port.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return "listen tcp :" + portText + ": bind: " + ec.message();
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp :" + portText + ": listen: " + ec.message();
    return {};
}

std::string Listener::address() const {
    beast::error_code ec;
    // Asks the socket rather than the options, so the port is the real one even when 0 was asked
    // for. The brackets keep an IPv6 address apart from its port, as in [::]:8080.
    auto ep = acceptor_.local_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

void Listener::accept() {
    // With kGroup 4 and two contexts, connections 0 to 3 go to the first, 4 to 7 to the second and
    // 8 to the first again. The new socket belongs to `home`, while this handler runs on the
    // acceptor's own context.
    asio::io_context& home = *contexts_[(next_ / kGroup) % contexts_.size()];
    ++next_;
    acceptor_.async_accept(home, [this](beast::error_code ec, tcp::socket s) {
        if (ec && draining_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            if (temporaryAcceptError(ec)) {
                // Out of descriptors and the like: back off and go on serving.
                timer_.expires_after(std::chrono::milliseconds(50));
                timer_.async_wait([this](beast::error_code e) {
                    // draining_ is checked as well as the error, since a timer that had already
                    // expired when drain cancelled it still reports success.
                    if (!e && !draining_) accept();
                });
                return;
            }
            fail("accept: " + ec.message());
            return;
        }
        // The count falls when a Session is destroyed, not when its close is asked for, so it may
        // pass the cap briefly after an idle one was told to go.
        if (shared_.connections.load() >= shared_.opts.maxConnections && !shared_.closeOneIdle()) {
            // Full, and every connection is busy: this one is closed at
            // once rather than left waiting.
            beast::error_code ignored;
            s.close(ignored);
        } else {
            auto session = std::make_shared<Session>(std::move(s), shared_);
            // The constructor has counted the connection already; start is posted so that its
            // reads begin on the thread that owns the socket.
            asio::post(session->executor(), [session] { session->start(); });
        }
        if (!draining_) accept();
    });
}

void Listener::stopAsked() {
    if (draining_) return;
    // exchange tells a first ask from a repeated one: the first starts the delay, the second
    // drains at once.
    const bool again = shared_.stopAsked.exchange(true);
    if (again || shared_.opts.drainDelay.count() <= 0) return drain();
    delay_.expires_after(shared_.opts.drainDelay);
    delay_.async_wait([this](beast::error_code ec) {
        if (!ec) drain();
    });
}

void Listener::drain() {
    if (draining_) return;
    // Set before the acceptor closes, so the aborted accept finds it and ends quietly. stopping is
    // likewise set before the idle sweep, so a connection that finishes its answer during the
    // sweep sees it and closes itself.
    draining_ = true;
    shared_.stopAsked.store(true);
    shared_.stopping.store(true);
    delay_.cancel();
    beast::error_code ec;
    acceptor_.close(ec);
    timer_.cancel();
    shared_.closeAllIdle();
    drainUntil_ = std::chrono::steady_clock::now() + shared_.opts.drainTimeout;
    waitDrained();
}

void Listener::fail(std::string text) {
    {
        std::lock_guard lock(mu_);
        // The first failure is kept, as later ones may be mere consequences of it.
        if (failure_.empty()) failure_ = std::move(text);
    }
    // No reader may keep serve from returning.
    shared_.cutStreams.store(true);
    shared_.cutAllStreams();
    for (auto& c : contexts_) c->stop();
}

std::string Listener::failure() {
    std::lock_guard lock(mu_);
    return failure_;
}

void Listener::waitDrained() {
    // Checked before the first wait, so a server without connections stops at once, and a drain
    // limit of zero waits for nobody.
    if (shared_.connections.load() == 0 || std::chrono::steady_clock::now() >= drainUntil_) {
        // Streamed answers still going give up; they end once the
        // network threads run for the requests still in flight.
        shared_.cutStreams.store(true);
        shared_.cutAllStreams();
        for (auto& c : contexts_) c->stop();
        return;
    }
    // Reuses the back-off timer of accept, which is free by now because drain has cancelled it.
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([this](beast::error_code) { waitDrained(); });
}

}  // namespace platform::http::detail
