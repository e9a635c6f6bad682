// Threading: each network thread runs an io_context of its own, and every
// connection lives on one of them, so a connection's handlers never overlap
// and need no strand; one acceptor hands new connections out in turn, a
// few to each. A complete request whose stage list never blocks is served
// right there on the network thread. Any other request runs as a coroutine
// on that same thread: where it waits (the database, a bcrypt hash on the
// compute threads) it suspends and the thread serves other connections, so
// no thread is held by a wait. At most `workers` such requests run at once;
// the rest queue for a place. The coroutine writes the answer with a send
// that never waits and starts reading the next request; what such a send
// cannot finish (a slow reader, a closing answer, a fault) goes on from the
// event loop. A connection reads its next request only after the answer to
// the previous one is written, so it has at most one request in flight, and
// while that is served nothing else touches the connection.
//
// A streamed answer (Context::beginStream) is written from the request's
// coroutine as it is produced: each write sends what the socket takes at
// once and keeps at most a small bound; beyond it the coroutine suspends
// until the socket is writable again, at most the body timeout, so memory
// stays flat however slowly the client reads. The connection stays busy
// (never closed as idle, counted in flight by a stop) until the answer is
// complete.
//
// Limits against slow and greedy clients: each connection has one timer for
// what it waits for (the next request, the rest of a header, the next part
// of a body); the bodies of all requests in progress share one byte budget;
// the number of open connections is capped, and at the cap the oldest idle
// connection makes room; a request that waited too long for a place, or
// whose client left meanwhile, is not run. Only an idle connection may be
// closed by another thread, which is what its atomic state is for.
//
// The model as handlers see it (suspension points, what never to do, the
// words): docs/execution.md.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <signal.h>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/internal.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

// The places for requests whose stage list may wait. A request takes one
// when it starts and gives it back when it ends; one that finds none free
// queues, and an ending request hands its place straight to a queued one.
// Overloaded (more wait than there are places), the newest queued request
// goes first, as its client is the likeliest to be still waiting; the
// oldest then run into their queue limit and are answered 503 rather than
// delay every other one.
class Admission {
public:
    using Start = std::function<void()>;

    explicit Admission(size_t places) : places_(std::max<size_t>(places, 1)) {}

    // True: a place was free, start now. False: `later` runs (from another
    // request's thread) once a place is handed over.
    bool enter(Start later) {
        std::lock_guard lock(mu_);
        ++live_;
        if (running_ < places_) {
            ++running_;
            return true;
        }
        queue_.push_back(std::move(later));
        return false;
    }

    // A request ended: its place goes to the next queued one, if any.
    void leave() {
        Start next;
        {
            std::lock_guard lock(mu_);
            --live_;
            if (queue_.empty()) {
                --running_;
                return;
            }
            if (queue_.size() > places_) {
                next = std::move(queue_.back());
                queue_.pop_back();
            } else {
                next = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        next();
    }

    // Requests running or queued.
    size_t live() {
        std::lock_guard lock(mu_);
        return live_;
    }

private:
    const size_t places_;
    std::mutex mu_;
    std::deque<Start> queue_;
    size_t running_ = 0, live_ = 0;
};

// The bytes that bodies of requests in progress may hold, shared by all
// connections; taken when a body starts (or grows) and given back when its
// request is done.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    bool take(size_t n) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (used > limit_ || n > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

class Session;

// What every connection shares. Beyond the settings, only counters, the
// body budget and the list of open connections change while serving; the
// list is what lets a new connection, or a stop, close idle ones.
struct Shared {
    Shared(const Engine& e, const ServerOptions& o, Admission& a) : engine(e), opts(o), admission(a) {}
    const Engine& engine;
    const ServerOptions& opts;
    Admission& admission;
    BodyBudget budget{opts.bodyBudget};
    std::atomic<size_t> connections{0};
    std::atomic<bool> stopping{false};
    // A stop was asked for: set from then on, through the drain delay
    // (while serving goes on) and the drain itself.
    std::atomic<bool> stopAsked{false};

    struct Entry {
        Session* session;
        std::weak_ptr<Session> owner;
    };
    std::mutex sessionsMu;
    std::list<Entry> sessions;  // oldest connection first

    // Set when a stop's drain limit has run out: streamed answers still
    // going are cut.
    std::atomic<bool> cutStreams{false};

    void fault(const std::string& line) const {
        if (opts.onFault) {
            try {
                opts.onFault(line);
            } catch (...) {
            }
        }
    }
    // Closes the oldest connection that waits for its next request; false
    // when there is none.
    bool closeOneIdle();
    // Closes every connection that waits for its next request.
    void closeAllIdle();
    // Wakes every streamed answer that waits for its reader, to find
    // `cutStreams` set.
    void cutAllStreams();
};

void appendNumber(std::string& out, size_t v) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
}

void appendStatusLine(std::string& out, unsigned version, int status) {
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(out, static_cast<size_t>(status));
    out.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// How the end of a body is told: by its length, by chunks, or by closing
// the connection.
enum class Framing { length, chunked, close };

// Lays out the status line and header of the answer in `ctx`; the body is
// written from the context itself (a whole one) or by the stream. Throws on
// an answer that cannot go on the wire (bad status, a header that would
// break the framing).
void serializeHead(const Context& ctx, unsigned version, bool keepAlive, bool head, std::string& out,
                   std::string_view& body, Framing framing = Framing::length) {
    int status = ctx.status();
    if (status < 100 || status > 999) throw std::runtime_error("invalid status " + std::to_string(status));
    out.clear();
    appendStatusLine(out, version, status);
    for (const auto& [name, value] : ctx.responseHeaders()) {
        if (!isToken(name) || !validFieldValue(value)) throw std::runtime_error("invalid response header " + name);
        if (detail::iequals(name, "Content-Length") || detail::iequals(name, "Connection") ||
            detail::iequals(name, "Transfer-Encoding"))
            continue;  // framing is the server's business
        appendField(out, name, value);
    }
    body = {};
    if (detail::bodyAllowed(status)) {
        if (framing == Framing::length) {
            out.append("Content-Length: ");
            appendNumber(out, ctx.body().size());
            out.append("\r\n");
            if (!head) body = ctx.body();
        } else if (framing == Framing::chunked) {
            out.append("Transfer-Encoding: chunked\r\n");
        }
    }
    if (version == 10 && keepAlive) out.append("Connection: keep-alive\r\n");
    if (version != 10 && !keepAlive) out.append("Connection: close\r\n");
    out.append("\r\n");
}

// A connection's states as other threads see them: only one that waits for
// its next request (idle) may be closed from outside.
enum : int { kBusy, kArming, kIdle, kClosing };

class Session final : public std::enable_shared_from_this<Session>, private detail::StreamSink {
public:
    Session(tcp::socket socket, Shared& shared)
        : socket_(std::move(socket)), fd_(socket_.native_handle()), shared_(shared), timer_(socket_.get_executor()) {
        shared_.connections.fetch_add(1);
        beast::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
            peer_ = addr.to_string();
            remote_ =
                addr.is_v6() ? "[" + peer_ + "]:" + std::to_string(ep.port()) : peer_ + ":" + std::to_string(ep.port());
        }
        socket_.set_option(tcp::no_delay(true), ec);
        // sendNow must never wait for a slow reader.
        socket_.non_blocking(true, ec);
        out_.reserve(512);
    }
    ~Session() {
        releaseBody();
        if (listed_) {
            std::lock_guard lock(shared_.sessionsMu);
            shared_.sessions.erase(entry_);
        }
        shared_.connections.fetch_sub(1);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // On the connection's network thread.
    void start() {
        {
            std::lock_guard lock(shared_.sessionsMu);
            entry_ = shared_.sessions.insert(shared_.sessions.end(), {this, weak_from_this()});
            listed_ = true;
        }
        readHeader();
    }
    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // Waiting for its next request, none of which has arrived yet: bytes
    // already waiting in the socket are a request the client has sent.
    bool idle() { return state_.load() == kIdle && !inputWaiting(); }
    // From any thread: closes the connection if it is waiting for its next
    // request, and says whether it was.
    bool closeIfIdle() {
        int idle = kIdle;
        if (!state_.compare_exchange_strong(idle, kClosing)) return false;
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
        return true;
    }
    // From any thread: a streamed answer waiting for its reader looks at
    // `cutStreams` again.
    void wakeStream() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            if (self->writeWaiting_) self->socket_.cancel(ec);
        });
    }

private:
    static constexpr size_t kReadSize = 16384;
    // Bytes of a streamed answer that may wait in the connection for the
    // socket to take them; beyond it a write suspends.
    static constexpr size_t kStreamBound = size_t{32} * 1024;

    bool inputWaiting() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Starts on the next request.
    void readHeader() {
        releaseBody();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(shared_.opts.headerLimit, std::numeric_limits<std::uint32_t>::max())));
        parser_->body_limit(static_cast<std::uint64_t>(shared_.opts.bodyLimit));
        if (shared_.stopping.load() && buffer_.size() == 0 && !inputWaiting()) {
            // Stopping, and no further request came: close. One the client
            // has sent already is in flight, and is read and served.
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
            return;
        }
        if (buffer_.size() == 0) return waitIdle();
        // A pipelined request is already here. Parse it on the network
        // thread, not in this call: a long pipeline must not recurse.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->arm(self->shared_.opts.headerTimeout);
            self->parseHead();
        });
    }

    // Nothing of the next request has come yet: wait for its first byte
    // under the idle limit. The state becomes idle last, because from then
    // on another thread may close the connection.
    void waitIdle() {
        if (buffer_.capacity() > 4 * kReadSize) buffer_.shrink_to_fit();
        state_.store(kArming);
        arm(shared_.opts.idleTimeout);
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
        int arming = kArming;
        if (state_.compare_exchange_strong(arming, kIdle) && shared_.stopping.load() && !inputWaiting()) closeIfIdle();
    }

    void onReadable(beast::error_code ec) {
        if (state_.exchange(kBusy) == kClosing || ec) return closeNow();
        arm(shared_.opts.headerTimeout);
        readMore();
    }

    void readMore() {
        if (buffer_.size() > shared_.opts.headerLimit + 4) return refuse(431);
        socket_.async_read_some(buffer_.prepare(kReadSize),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->closeNow();  // gone, mid-header or before it
                                    self->parseHead();
                                });
    }

    // The parser takes a header only once all of it is in the buffer, so the
    // bytes it consumed are the whole header as sent.
    void parseHead() {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        if (ec == bhttp::error::need_more) {
            buffer_.consume(used);
            return readMore();
        }
        if (ec) return readFailed(ec);
        if (!parser_->is_header_done()) {
            buffer_.consume(used);
            return readMore();
        }
        const bool folded = obsFold(std::string_view(static_cast<const char*>(buffer_.data().data()), used));
        buffer_.consume(used);
        if (folded) return refuse(400);
        onHeader();
    }

    // A header line continued on the next one (a line end followed by a
    // blank or tab): the parser would join them, a proxy may not.
    static bool obsFold(std::string_view head) {
        for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1))
            if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
        return false;
    }

    // One Host header in HTTP/1.1, at most one in HTTP/1.0.
    template <class Message>
    static bool badHost(const Message& msg) {
        size_t hosts = msg.count(bhttp::field::host);
        return hosts > 1 || (msg.version() >= 11 && hosts == 0);
    }

    void onHeader() {
        disarm();
        auto& msg = parser_->get();
        if (ambiguousFraming(msg) || badHost(msg)) return refuse(400);
        if (parser_->is_done()) return onRequest();
        if (auto length = parser_->content_length(); length && !holdBody(static_cast<size_t>(*length)))
            return refuse(503);
        bodyStart_ = lastRead_ = std::chrono::steady_clock::now();
        bodyBytes_ = 0;
        tooSlow_ = false;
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

    // Each read of the body gets the body limit afresh; a chunked body takes
    // from the budget as it grows.
    void readBody() {
        armBody();
        bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->bodyBytes_ += n;
            if (n) self->lastRead_ = std::chrono::steady_clock::now();
            if (ec && self->tooSlow_) return self->refuse(408);
            if (ec) return self->readFailed(ec);
            if (!self->holdBody(self->parser_->get().body().capacity())) return self->refuse(503);
            if (!self->parser_->is_done()) return self->readBody();
            self->disarm();
            self->onRequest();
        });
    }

    // A body has two limits: the longest pause, and, once it has taken that
    // long, an average rate (a trickle just under the pause limit would
    // otherwise hold its connection and its share of the budget for ever).
    // Whichever comes first is armed. Past the rate the pending read is
    // cancelled, and its completion answers 408.
    void armBody() {
        const auto pause = shared_.opts.bodyTimeout;
        const size_t rate = shared_.opts.bodyMinRate;
        tooSlow_ = false;
        if (rate == 0 || pause.count() <= 0) return arm(pause);
        // The moment the bytes so far fall below the rate.
        const auto earned = std::chrono::microseconds(
            static_cast<int64_t>(std::min<uint64_t>(bodyBytes_, uint64_t{1} << 40) * 1'000'000 / rate));
        const auto due = bodyStart_ + std::max<std::chrono::steady_clock::duration>(pause, earned);
        // When the pause limit (from the last byte) comes no later, it is
        // what cuts: closed without an answer, as every pause is.
        if (lastRead_ + pause <= due) return arm(pause);
        const unsigned gen = ++gen_;
        timer_.expires_at(due);
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
            if (ec || self->gen_.load() != gen) return;
            self->tooSlow_ = true;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    // Makes the budget taken by this request at least `bytes`.
    bool holdBody(size_t bytes) {
        if (bytes <= held_) return true;
        if (!shared_.budget.take(bytes - held_)) return false;
        held_ = bytes;
        return true;
    }
    void releaseBody() {
        if (held_) shared_.budget.give(held_);
        held_ = 0;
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
        std::string forwarded;
        if (!shared_.opts.trustedProxies.empty() && shared_.opts.trustedProxies.contains(peer_))
            for (const auto& f : msg)
                if (detail::iequals(std::string_view(f.name_string().data(), f.name_string().size()),
                                    "X-Forwarded-For")) {
                    if (!forwarded.empty()) forwarded.push_back(',');
                    forwarded.append(f.value().data(), f.value().size());
                }
        req.clientAddress =
            shared_.opts.trustedProxies.empty() ? peer_ : clientAddress(peer_, forwarded, shared_.opts.trustedProxies);
        if (!splitTarget(req.target, req.path, req.rawQuery)) return refuse(400);
        req.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        keepAlive_ = msg.keep_alive();
        version_ = msg.version();
        head_ = msg.method() == bhttp::verb::head;
        ctx_.emplace(std::move(req));
        detail::ContextAccess::tellStopping(*ctx_, &shared_.stopAsked);
        read_ = std::chrono::steady_clock::now();

        bool mayBlock = true;
        try {
            mayBlock = shared_.engine.match(*ctx_) == Blocking::may;
        } catch (...) {
            // Matching only fails for want of memory; dispatch will retry.
        }
        if (!mayBlock) {
            if (serve() && sendNow()) return;
            return finish();
        }
        auto queued = std::chrono::steady_clock::now();
        auto later = [self = shared_from_this(), queued] {
            asio::post(self->socket_.get_executor(), [self, queued] { self->runCoroutine(queued); });
        };
        if (shared_.admission.enter(later)) runCoroutine(queued);
    }

    // On the network thread: serves the request as a coroutine there, which
    // suspends wherever the stage list waits.
    void runCoroutine(std::chrono::steady_clock::time_point queued) {
        auto& io = static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context));
        fiber::spawn(
            io,
            [self = shared_from_this(), queued] {
                self->inCoroutine(queued);
                self->shared_.admission.leave();
            },
            [self = shared_from_this()](const std::exception_ptr&) {
                // Only the answer's own writing can throw here (out of
                // memory): the place is given back, the connection closed.
                self->shared_.fault(
                    oneLine("fault serving a request from " + self->remote_ + ": could not send the answer"));
                self->shared_.admission.leave();
                self->closeNow();
            });
    }

    void inCoroutine(std::chrono::steady_clock::time_point queued) {
        if (clientGone()) return drop();
        auto limit = shared_.opts.queueTimeout;
        if (limit.count() > 0 && std::chrono::steady_clock::now() - queued > limit) return refuse(503);
        if (serve() && sendNow()) return;
        finish();
    }

    // Whether the connection was reset or broke while its request waited:
    // then nobody reads the answer. A client that only shut its sending
    // side after a whole request (HTTP/1.1 allows it) still reads, and is
    // answered; the connection then closes when the next read finds the end.
    bool clientGone() {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    void drop() {
        ctx_.reset();
        releaseBody();
        closeNow();
    }

    // Tries to write the whole answer at once without waiting, and when that
    // works on a connection that stays open, starts reading the next request.
    // False when the event loop must go on (faults, closing, a partial
    // write, a socket error).
    bool sendNow() {
        if (!keepAlive_) return false;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(outBody_.data(), outBody_.size())};
        beast::error_code ec;
        sent_ = socket_.write_some(buffers, ec);
        if (ec || sent_ < out_.size() + outBody_.size()) {
            if (ec) sent_ = 0;
            return false;
        }
        outBody_ = {};
        ctx_.reset();
        readHeader();
        return true;
    }

    // Runs the stage list and lays out the answer, in a coroutine or, for a
    // list that never blocks, straight on the network thread. No socket is
    // touched here. False when the request faulted and gets no answer.
    bool serve() {
        failed_ = true;
        sent_ = 0;
        resetStream();
        // Only a coroutine can wait for a slow reader; elsewhere a streamed
        // answer is gathered and sent whole.
        if (fiber::inside()) detail::ContextAccess::attach(*ctx_, this);
        const RequestObserver* observer = shared_.opts.observer.get();
        try {
            if (observer && observer->begin) observer->begin(*ctx_);
            const bool mayRunAgain = shared_.opts.runAgain && fiber::inside();
            std::optional<detail::ContextAccess::Start> start;
            if (mayRunAgain) start = detail::ContextAccess::start(*ctx_);
            shared_.engine.dispatch(*ctx_);
            detail::ContextAccess::settle(*ctx_);  // an unanswered list still passes its check
            // Only while nothing of the answer has gone out: a streamed
            // answer has sent its status already.
            if (mayRunAgain && !detail::ContextAccess::streaming(*ctx_) && shared_.opts.runAgain(*ctx_)) {
                detail::ContextAccess::restart(*ctx_, std::move(*start));
                shared_.engine.dispatch(*ctx_);
                detail::ContextAccess::settle(*ctx_);
            }
            if (shared_.stopping.load()) keepAlive_ = false;  // the last answer on this connection
            if (detail::ContextAccess::unfinished(*ctx_) && !streamBroken_ && !streamComplete_)
                throw std::runtime_error("the streamed answer was not finished");
            if (streamOpen_) {
                // Sent as it was written; what is left goes out now. A
                // reader gone meanwhile gets no fault line: nothing failed here.
                if (!streamBroken_) send({}, true);
                out_.clear();
                outBody_ = {};
                failed_ = streamBroken_;
            } else {
                serializeHead(*ctx_, version_, keepAlive_, head_, out_, outBody_);
                ctx_->dropRequestBody();
                releaseBody();
                failed_ = false;
            }
        } catch (const std::exception& e) {
            shared_.fault(oneLine("fault serving " + what() + ": " + e.what()));
        } catch (...) {
            shared_.fault(oneLine("fault serving " + what() + ": unknown exception"));
        }
        if (observer && observer->end) {
            try {
                observer->end(*ctx_, shared_.engine.routeOf(*ctx_), !failed_, std::chrono::steady_clock::now() - read_);
            } catch (...) {
            }
        }
        return !failed_;
    }

    void resetStream() {
        std::string().swap(streamOut_);
        streamOpen_ = streamChunked_ = streamComplete_ = streamBroken_ = false;
    }

    // The streamed answer (StreamSink), from the request's coroutine. The
    // header goes out with the first piece or at once.
    bool begin(Context& ctx) override {
        if (shared_.stopping.load()) keepAlive_ = false;
        const bool bodyless = head_ || !detail::bodyAllowed(ctx.status());
        Framing framing = Framing::chunked;
        if (version_ == 10) {
            framing = Framing::close;
            if (!bodyless) keepAlive_ = false;
        }
        std::string_view none;
        serializeHead(ctx, version_, keepAlive_, head_, streamOut_, none, framing);
        streamOpen_ = true;
        streamSince_ = std::chrono::steady_clock::now();
        streamTaken_ = 0;
        streamChunked_ = framing == Framing::chunked && !bodyless;
        streamComplete_ = bodyless;  // the header is the whole answer
        ctx.dropRequestBody();
        releaseBody();
        return send({}, false);
    }

    bool write(std::string_view piece) override {
        if (!streamOpen_ || streamBroken_ || streamComplete_) return false;
        if (streamChunked_) {
            static constexpr char hex[] = "0123456789abcdef";
            char size[2 * sizeof(size_t)];
            size_t n = 0, v = piece.size();
            do {
                size[n++] = hex[v & 15];
                v >>= 4;
            } while (v);
            while (n) streamOut_.push_back(size[--n]);
            streamOut_.append("\r\n");
        }
        if (!send(piece, false)) return false;
        if (streamChunked_) streamOut_.append("\r\n");
        return true;
    }

    bool end() override {
        if (!streamOpen_ || streamBroken_) return false;
        if (!streamComplete_ && streamChunked_) streamOut_.append("0\r\n\r\n");
        streamComplete_ = true;
        return send({}, true);
    }

    // Sends what waits in `streamOut_` and then `piece`, as far as the
    // socket takes them without waiting; then keeps the rest of `piece`
    // when at most kStreamBound bytes are left (all: when none are), and
    // otherwise suspends until the socket takes more. False (and the
    // stream broken) when the socket failed or the wait gave up.
    bool send(std::string_view piece, bool all) {
        for (;;) {
            if (shared_.cutStreams.load()) return broken();
            if (!streamOut_.empty() || !piece.empty()) {
                std::array<asio::const_buffer, 2> buffers{asio::buffer(streamOut_),
                                                          asio::buffer(piece.data(), piece.size())};
                beast::error_code ec;
                size_t n = socket_.write_some(buffers, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) n = 0;
                else if (ec) return broken();
                streamTaken_ += n;
                const size_t fromOut = std::min(n, streamOut_.size());
                streamOut_.erase(0, fromOut);
                piece.remove_prefix(n - fromOut);
            }
            const size_t left = streamOut_.size() + piece.size();
            if (left == 0 || (!all && left <= kStreamBound)) {
                streamOut_.append(piece);
                return true;
            }
            if (!awaitWritable()) return broken();
        }
    }

    bool broken() {
        streamBroken_ = true;
        std::string().swap(streamOut_);
        return false;
    }

    // How long the reader may take nothing more: the body timeout, and no
    // longer than until its average rate since the header would fall below
    // the minimum (which counts once the body timeout has passed, so a
    // reader is not cut for the time its first bytes take). Zero: cut now.
    std::chrono::milliseconds readerPatience() const {
        using namespace std::chrono;
        const milliseconds pause = shared_.opts.bodyTimeout;
        const size_t rate = shared_.opts.streamMinRate;
        if (rate == 0) return pause;
        const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - streamSince_);
        const milliseconds earned{static_cast<int64_t>(streamTaken_ / rate * 1000 + streamTaken_ % rate * 1000 / rate)};
        const milliseconds deadline = std::max(earned, shared_.opts.bodyTimeout);
        if (elapsed >= deadline) return milliseconds{0};
        const milliseconds left = deadline - elapsed;
        return pause.count() > 0 ? std::min(pause, left) : left;
    }

    // Suspends until the socket takes more; false when the reader took
    // nothing for the body timeout or is slower than the minimum rate, the
    // socket failed, or a stop's drain limit ran out (wakeStream).
    bool awaitWritable() {
        asio::io_context* io = fiber::context();
        if (!io) return false;
        const auto limit = readerPatience();
        if (limit.count() == 0 && shared_.opts.streamMinRate > 0) return false;
        asio::steady_timer timer(*io);
        bool ready = false;
        int pending = 0;
        writeWaiting_ = true;
        // The coroutine goes on once both handlers have run: they refer to
        // what lives on its stack.
        fiber::await([&](const fiber::Waker& w) {
            ++pending;
            socket_.async_wait(tcp::socket::wait_write, [&, w](beast::error_code ec) {
                ready = !ec;
                timer.cancel();
                if (--pending == 0) w();
            });
            if (limit.count() > 0) {
                ++pending;
                timer.expires_after(limit);
                timer.async_wait([&, w](beast::error_code ec) {
                    beast::error_code ignored;
                    if (!ec) socket_.cancel(ignored);
                    if (--pending == 0) w();
                });
            }
        });
        writeWaiting_ = false;
        return ready && !shared_.cutStreams.load();
    }

    std::string what() const {
        const Request& r = ctx_->request();
        return r.method + " " + r.path + " from " + remote_;
    }

    // On the network thread: what sendNow left to do.
    void finish() {
        if (failed_) {
            ctx_.reset();
            // A cut streamed answer ends with a reset, not the orderly close
            // that ends a whole HTTP/1.0 body.
            return closeNow(streamOpen_);
        }
        write(!keepAlive_);
    }

    // Writes what is left of `out_` and then `outBody_` (after the first
    // `sent_` bytes) in one gathered write.
    void write(bool close) {
        std::string_view head(out_), body(outBody_);
        size_t skip = std::min(sent_, head.size());
        head.remove_prefix(skip);
        body.remove_prefix(std::min(sent_ - skip, body.size()));
        sent_ = 0;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
        asio::async_write(socket_, buffers, [self = shared_from_this(), close](beast::error_code ec, size_t) {
            self->outBody_ = {};
            self->ctx_.reset();
            if (ec) return self->closeNow();
            if (close) return self->lingeringClose();
            self->readHeader();
        });
    }

    // An answer of the server itself for a request it will not serve; the
    // connection closes after it.
    void refuse(unsigned status) {
        disarm();
        parser_.reset();
        ctx_.reset();
        releaseBody();
        out_.clear();
        appendStatusLine(out_, 11, static_cast<int>(status));
        out_.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
        outBody_ = {};
        sent_ = 0;
        write(true);
    }

    // Half-close, then read and discard what the client is still sending for
    // a moment, so our last answer is not lost to a reset.
    void lingeringClose() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        arm(std::chrono::seconds(2));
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

    // The one timer of the connection: the limit of what it waits for now.
    // A wait that was replaced or cancelled finds its generation outdated.
    void arm(std::chrono::steady_clock::duration limit) {
        const unsigned gen = ++gen_;
        if (limit.count() <= 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
            if (!ec && self->gen_.load() == gen) self->closeNow();
        });
    }
    void disarm() { arm(std::chrono::steady_clock::duration::zero()); }

    // `reset`: a close the client cannot take for the end of an answer
    // (what is unsent is dropped).
    void closeNow(bool reset = false) {
        beast::error_code ec;
        ++gen_;
        timer_.cancel();
        if (!socket_.is_open()) return;
        if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
        else socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    tcp::socket socket_;
    // The descriptor, for other threads' looks; once closed it may name
    // another file, which costs at worst a wrong guess about idleness.
    const int fd_;
    Shared& shared_;
    std::string remote_;
    std::string peer_;  // remote_ without the port
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    // The request being served, from its parse until its answer is written.
    std::optional<Context> ctx_;
    bool keepAlive_ = true, head_ = false;
    unsigned version_ = 11;
    std::string out_;                                    // status line and header of the answer
    std::string_view outBody_;                           // into ctx_'s body, or empty
    size_t sent_ = 0;                                    // bytes of out_ + outBody_ already written
    bool failed_ = false;                                // the request faulted: no answer, close
    std::chrono::steady_clock::time_point read_{};       // when ctx_ was read
    size_t held_ = 0;                                    // bytes of the body budget this request holds
    std::chrono::steady_clock::time_point bodyStart_{};  // when its header was complete
    std::chrono::steady_clock::time_point lastRead_{};   // when the body last brought bytes
    uint64_t bodyBytes_ = 0;                             // of the body (and its framing) read since
    bool tooSlow_ = false;                               // the body fell below the minimum rate
    asio::steady_timer timer_;
    std::atomic<unsigned> gen_{0};  // read by stale timer completions
    std::atomic<int> state_{kBusy};
    std::unique_ptr<std::array<char, 16384>> drainBuf_;
    size_t drained_ = 0;
    std::list<Shared::Entry>::iterator entry_;
    bool listed_ = false;
    // A streamed answer of the request being served.
    std::string streamOut_;                              // bytes waiting to go out
    bool streamOpen_ = false;                            // its header has been laid out
    bool streamChunked_ = false;                         // its body goes as chunks
    bool streamComplete_ = false;                        // all of it is laid out, the final chunk too
    bool streamBroken_ = false;                          // it cannot go on: the connection closes
    bool writeWaiting_ = false;                          // suspended until the socket takes more
    std::chrono::steady_clock::time_point streamSince_;  // when its header was laid out
    size_t streamTaken_ = 0;                             // bytes the socket took of it
};

bool Shared::closeOneIdle() {
    // Owners are released after the lock: one may be the last.
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions) {
        if (!e.session->idle()) continue;
        auto owner = e.owner.lock();
        if (!owner) continue;
        const bool closed = owner->closeIfIdle();
        keep.push_back(std::move(owner));
        if (closed) return true;
    }
    return false;
}

void Shared::closeAllIdle() {
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions)
        if (e.session->idle())
            if (auto owner = e.owner.lock()) {
                owner->closeIfIdle();
                keep.push_back(std::move(owner));
            }
}

void Shared::cutAllStreams() {
    std::vector<std::shared_ptr<Session>> keep;
    std::lock_guard lock(sessionsMu);
    for (auto& e : sessions)
        if (auto owner = e.owner.lock()) {
            owner->wakeStream();
            keep.push_back(std::move(owner));
        }
}

bool parsePort(std::string_view text, unsigned short& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned long v = std::stoul(std::string(text));
    if (v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

bool temporaryAcceptError(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::try_again ||
           ec == asio::error::interrupted;
}

using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

class Listener {
public:
    Listener(Contexts& contexts, Shared& shared)
        : contexts_(contexts), acceptor_(*contexts[0]), timer_(*contexts[0]), delay_(*contexts[0]), shared_(shared) {}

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
        // Not SO_REUSEPORT: a second instance on the same port must fail to
        // bind, not quietly share the port.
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

    // New connections go to the network threads in turn, a few at a time: a
    // thread with a single connection sleeps and wakes for nearly every
    // request, one with several finds more of them ready at each wake-up.
    static constexpr size_t kGroup = 4;
    void accept() {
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
                        if (!e && !draining_) accept();
                    });
                    return;
                }
                fail("accept: " + ec.message());
                return;
            }
            if (shared_.connections.load() >= shared_.opts.maxConnections && !shared_.closeOneIdle()) {
                // Full, and every connection is busy: this one is closed at
                // once rather than left waiting.
                beast::error_code ignored;
                s.close(ignored);
            } else {
                auto session = std::make_shared<Session>(std::move(s), shared_);
                asio::post(session->executor(), [session] { session->start(); });
            }
            if (!draining_) accept();
        });
    }

    // On the first network thread: a stop was asked for. With a drain
    // delay the process first serves on as usual while it tells readiness
    // checks no, so that a balancer stops sending before it stops
    // accepting; a second ask ends the delay.
    void stopAsked() {
        if (draining_) return;
        const bool again = shared_.stopAsked.exchange(true);
        if (again || shared_.opts.drainDelay.count() <= 0) return drain();
        delay_.expires_after(shared_.opts.drainDelay);
        delay_.async_wait([this](beast::error_code ec) {
            if (!ec) drain();
        });
    }

    // On the first network thread: stop accepting, close idle connections,
    // then wait for the others to finish, at most the drain limit.
    void drain() {
        if (draining_) return;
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

    void fail(std::string text) {
        {
            std::lock_guard lock(mu_);
            if (failure_.empty()) failure_ = std::move(text);
        }
        // No reader may keep serve from returning.
        shared_.cutStreams.store(true);
        shared_.cutAllStreams();
        for (auto& c : contexts_) c->stop();
    }

    std::string failure() {
        std::lock_guard lock(mu_);
        return failure_;
    }

private:
    void waitDrained() {
        if (shared_.connections.load() == 0 || std::chrono::steady_clock::now() >= drainUntil_) {
            // Streamed answers still going give up; they end once the
            // network threads run for the requests still in flight.
            shared_.cutStreams.store(true);
            shared_.cutAllStreams();
            for (auto& c : contexts_) c->stop();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(10));
        timer_.async_wait([this](beast::error_code) { waitDrained(); });
    }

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

}  // namespace

std::string serve(const Engine& engine, const ServerOptions& opts) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // No request holds a network thread while it waits, so one per
    // processor keeps them all busy under load.
    unsigned ioThreads = opts.ioThreads ? opts.ioThreads : cores;
    Admission admission(opts.workers ? opts.workers : 64 * cores);

    Contexts contexts;
    for (unsigned i = 0; i < ioThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    Shared shared(engine, opts, admission);
    std::string failure;
    {
        Listener listener(contexts, shared);
        failure = listener.open(opts.port);
        if (failure.empty()) {
            std::optional<asio::signal_set> signals;
            // Each stop signal asks again (a second one ends the drain delay).
            std::function<void()> awaitSignal = [&] {
                signals->async_wait([&](beast::error_code ec, int) {
                    if (ec) return;
                    listener.stopAsked();
                    awaitSignal();
                });
            };
            if (opts.stopOnSignals) {
                signals.emplace(*contexts[0], SIGTERM, SIGINT);
                awaitSignal();
            }
            if (opts.onListening) opts.onListening(listener.address());
            listener.accept();
            std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
            for (auto& c : contexts) busy.push_back(asio::make_work_guard(*c));
            std::stop_callback onStop(
                opts.stop, [&contexts, &listener] { asio::post(*contexts[0], [&listener] { listener.stopAsked(); }); });
            std::vector<std::thread> threads;
            threads.reserve(ioThreads - 1);
            for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
            contexts[0]->run();
            for (auto& t : threads) t.join();
            failure = listener.failure();
        }
        // Requests still running or queued finish: their coroutines wait on
        // sockets and timers of the network threads, which run for them
        // until the last one has ended.
        if (admission.live() > 0) {
            std::vector<std::thread> threads;
            for (auto& c : contexts) {
                c->restart();
                threads.emplace_back([&c = *c, &admission] {
                    while (admission.live() > 0) c.run_for(std::chrono::milliseconds(10));
                });
            }
            for (auto& t : threads) t.join();
        }
    }
    // Connections still open close here, while `shared` is alive; the
    // acceptor's context goes first, as it may still hold a connection
    // meant for another.
    for (auto& c : contexts) c.reset();
    return failure;
}

}  // namespace platform::http
