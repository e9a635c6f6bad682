// Threading: one io_context run by `ioThreads` network threads does all
// socket I/O; every connection lives on its own strand, so its handlers never
// overlap. A complete request is handed to a fixed worker pool, where the
// stage list runs and may block (database, bcrypt) without holding up any
// socket; the finished answer is posted back to the connection's strand to
// be written. A connection reads its next request only after the answer to
// the previous one is written, so a connection has at most one request in a
// worker at a time.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/internal.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using Response = bhttp::response<bhttp::string_body>;

// Text for the fault log: one line, no control characters.
std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    return out;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool validFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Framing the parser lets through but that two parties could read
// differently (a proxy in front and this server): refused outright.
template <class Fields>
bool ambiguousFraming(const Fields& fields) {
    size_t te = 0, cl = 0;
    std::string_view teValue;
    for (const auto& f : fields) {
        if (f.name() == bhttp::field::transfer_encoding) {
            ++te;
            teValue = std::string_view(f.value().data(), f.value().size());
        } else if (f.name() == bhttp::field::content_length) {
            ++cl;
            std::string_view v = trim(std::string_view(f.value().data(), f.value().size()));
            if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return true;
        }
    }
    if (cl > 1 || te > 1) return true;
    if (te == 1 && (cl > 0 || !detail::iequals(trim(teValue), "chunked"))) return true;
    return false;
}

struct Shared {
    const Engine& engine;
    const ServerOptions& opts;
    asio::io_context& ioc;
    asio::thread_pool& workers;

    void fault(const std::string& line) const {
        if (opts.onFault) {
            try {
                opts.onFault(line);
            } catch (...) {
            }
        }
    }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const Shared& shared) : socket_(std::move(socket)), shared_(shared) {
        beast::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = addr.to_v6().to_v4();
            remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                                   : addr.to_string() + ":" + std::to_string(ep.port());
        }
        socket_.set_option(tcp::no_delay(true), ec);
    }

    void start() { readHeader(); }

private:
    void readHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(shared_.opts.headerLimit, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(static_cast<std::uint64_t>(shared_.opts.bodyLimit));
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return readFailed(ec);
        auto& msg = parser_->get();
        if (ambiguousFraming(msg)) return refuse(400);
        if (parser_->is_done()) return onRequest();
        auto expect = msg[bhttp::field::expect];
        if (msg.version() >= 11 && detail::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(cont.data(), cont.size()),
                              [self = shared_from_this()](beast::error_code e, size_t) {
                                  if (e) return self->closeNow();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->readFailed(ec);
            self->onRequest();
        });
    }

    void readFailed(beast::error_code ec) {
        if (ec.category() != beast::error_code(bhttp::error::end_of_stream).category())
            return closeNow();  // the socket failed or the peer reset it
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
            return closeNow();  // the peer went away between or during requests
        if (ec == bhttp::error::header_limit) return refuse(431);
        if (ec == bhttp::error::body_limit) return refuse(413);
        refuse(400);
    }

    void onRequest() {
        auto msg = parser_->release();
        parser_.reset();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.versionMajor = static_cast<int>(msg.version() / 10);
        req.versionMinor = static_cast<int>(msg.version() % 10);
        req.remoteAddress = remote_;
        if (!splitTarget(req.target, req.path, req.rawQuery)) return refuse(400);
        req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& f : msg)
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        bool keepAlive = msg.keep_alive();
        unsigned version = msg.version();
        bool head = msg.method() == bhttp::verb::head;

        asio::post(shared_.workers, [self = shared_from_this(), req = std::move(req), keepAlive, version,
                                     head]() mutable { self->work(std::move(req), keepAlive, version, head); });
    }

    // Runs on a worker thread: no socket is touched here.
    void work(Request req, bool keepAlive, unsigned version, bool head) {
        std::string what = req.method + " " + req.path + " from " + remote_;
        std::shared_ptr<Response> res;
        try {
            Context ctx(std::move(req));
            shared_.engine.dispatch(ctx);
            res = build(ctx, keepAlive, version, head);
        } catch (const std::exception& e) {
            shared_.fault(oneLine("fault serving " + what + ": " + e.what()));
        } catch (...) {
            shared_.fault(oneLine("fault serving " + what + ": unknown exception"));
        }
        asio::post(socket_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
            if (!res) return self->closeNow();
            self->write(std::move(res));
        });
    }

    static std::shared_ptr<Response> build(const Context& ctx, bool keepAlive, unsigned version, bool head) {
        int status = ctx.status();
        if (status < 100 || status > 999) throw std::runtime_error("invalid status " + std::to_string(status));
        auto res = std::make_shared<Response>();
        res->version(version == 10 ? 10 : 11);
        res->result(static_cast<unsigned>(status));
        for (const auto& [name, value] : ctx.responseHeaders()) {
            if (!isToken(name) || !validFieldValue(value))
                throw std::runtime_error("invalid response header " + name);
            if (detail::iequals(name, "Content-Length") || detail::iequals(name, "Connection") ||
                detail::iequals(name, "Transfer-Encoding"))
                continue;  // framing is the server's business
            res->insert(name, value);
        }
        if (detail::bodyAllowed(status)) {
            res->content_length(ctx.body().size());
            if (!head) res->body() = ctx.body();
        }
        res->keep_alive(keepAlive);
        return res;
    }

    void write(std::shared_ptr<Response> res) {
        bool close = !res->keep_alive();
        response_ = std::move(res);
        bhttp::async_write(socket_, *response_, [self = shared_from_this(), close](beast::error_code ec, size_t) {
            self->response_.reset();
            if (ec) return self->closeNow();
            if (close) return self->lingeringClose();
            self->readHeader();
        });
    }

    // An answer of the server itself for a request it will not serve; the
    // connection closes after it.
    void refuse(unsigned status) {
        parser_.reset();
        auto res = std::make_shared<Response>();
        res->version(11);
        res->result(status);
        res->content_length(0);
        res->keep_alive(false);
        write(std::move(res));
    }

    // Half-close, then read and discard what the client is still sending for
    // a moment, so our last answer is not lost to a reset.
    void lingeringClose() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        timer_.emplace(socket_.get_executor());
        timer_->expires_after(std::chrono::seconds(2));
        timer_->async_wait([self = shared_from_this()](beast::error_code e) {
            if (!e) self->closeNow();
        });
        drain();
    }

    void drain() {
        if (!drainBuf_) drainBuf_ = std::make_unique<std::array<char, 16384>>();
        socket_.async_read_some(asio::buffer(*drainBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > (16u << 20)) return self->closeNow();
            self->drain();
        });
    }

    void closeNow() {
        beast::error_code ec;
        if (timer_) timer_->cancel();
        if (!socket_.is_open()) return;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    tcp::socket socket_;
    const Shared& shared_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<Response> response_;
    std::optional<asio::steady_timer> timer_;
    std::unique_ptr<std::array<char, 16384>> drainBuf_;
    size_t drained_ = 0;
};

bool parsePort(std::string_view text, unsigned short& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    unsigned long v = std::stoul(std::string(text));
    if (v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

bool temporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE || ec == asio::error::try_again || ec == asio::error::interrupted;
}

class Listener {
public:
    Listener(asio::io_context& ioc, const Shared& shared)
        : acceptor_(ioc), timer_(ioc), shared_(shared) {}

    // Opens and binds; returns the failure text, "" on success.
    std::string open(const std::string& portText) {
        unsigned short port = 0;
        if (!parsePort(portText, port)) return "listen tcp: address " + portText + ": invalid port";
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::address_v6::any(), port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) {
            acceptor_.set_option(asio::ip::v6_only(false), ec);
            if (ec) {
                acceptor_.close();
            }
        }
        if (ec) {
            ep = tcp::endpoint(asio::ip::address_v4::any(), port);
            acceptor_.open(ep.protocol(), ec);
            if (ec) return "listen tcp :" + portText + ": socket: " + ec.message();
        }
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor_.bind(ep, ec);
        if (ec) return "listen tcp :" + portText + ": bind: " + ec.message();
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return "listen tcp :" + portText + ": listen: " + ec.message();
        return {};
    }

    std::string address() const {
        beast::error_code ec;
        auto ep = acceptor_.local_endpoint(ec);
        if (ec) return {};
        auto a = ep.address();
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
    }

    void accept() {
        acceptor_.async_accept(asio::make_strand(shared_.ioc), [this](beast::error_code ec, tcp::socket s) {
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                if (temporaryAcceptError(ec)) {
                    // Out of descriptors and the like: back off and go on serving.
                    timer_.expires_after(std::chrono::milliseconds(50));
                    timer_.async_wait([this](beast::error_code) { accept(); });
                    return;
                }
                fail("accept: " + ec.message());
                return;
            }
            std::make_shared<Session>(std::move(s), shared_)->start();
            accept();
        });
    }

    void fail(std::string text) {
        {
            std::lock_guard lock(mu_);
            if (failure_.empty()) failure_ = std::move(text);
        }
        shared_.ioc.stop();
    }

    std::string failure() {
        std::lock_guard lock(mu_);
        return failure_;
    }

private:
    tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    const Shared& shared_;
    std::mutex mu_;
    std::string failure_;
};

}  // namespace

std::string serve(const Engine& engine, const ServerOptions& opts) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned ioThreads = opts.ioThreads ? opts.ioThreads : cores;
    unsigned workerCount = opts.workers ? opts.workers : 10 * cores;

    asio::io_context ioc(static_cast<int>(ioThreads));
    asio::thread_pool workers(workerCount);
    Shared shared{engine, opts, ioc, workers};
    std::string failure;
    {
        Listener listener(ioc, shared);
        failure = listener.open(opts.port);
        if (failure.empty()) {
            if (opts.onListening) opts.onListening(listener.address());
            listener.accept();
            std::stop_callback onStop(opts.stop, [&ioc] { ioc.stop(); });
            std::vector<std::thread> threads;
            threads.reserve(ioThreads - 1);
            for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
            ioc.run();
            for (auto& t : threads) t.join();
            failure = listener.failure();
        }
        // Handlers still running finish; their answers go nowhere.
        workers.join();
    }
    return failure;
}

}  // namespace platform::http
