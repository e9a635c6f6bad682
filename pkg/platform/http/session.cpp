// Reading a request, serving it and writing its answer; the connection's
// time limits and its close. Streamed answers are in session_stream.cpp.
#include "pkg/platform/http/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/http/answer_head.hpp"
#include "pkg/platform/http/deadlines.hpp"
#include "pkg/platform/http/forwarded.hpp"
#include "pkg/platform/http/framing.hpp"

namespace platform::http::detail {

namespace {

// Text for the fault log: one line, no control characters.
std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    return out;
}

}  // namespace

Session::Session(tcp::socket socket, Shared& shared)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), shared_(shared) {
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
    int on = 1;
    reportsInq_ = ::setsockopt(fd_, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
    // sendNow must never wait for a slow reader.
    socket_.non_blocking(true, ec);
    out_.reserve(512);
}

Session::~Session() {
    releaseBody();
    if (listed_) {
        std::lock_guard lock(shared_.sessionsMu);
        shared_.sessions.erase(entry_);
    }
    shared_.connections.fetch_sub(1);
}

void Session::start() {
    {
        std::lock_guard lock(shared_.sessionsMu);
        entry_ = shared_.sessions.insert(shared_.sessions.end(), {this, weak_from_this()});
        listed_ = true;
    }
    auto& io = static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context));
    asio::use_service<Deadlines>(io).watch(weak_from_this(), shared_.opts);
    readHeader();
}

bool Session::idle() { return state_.load() == kIdle && !inputWaiting(); }

bool Session::closeIfIdle() {
    int idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kClosing)) return false;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    return true;
}

void Session::wakeStream() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        if (self->writeWaiting_) self->socket_.cancel(ec);
    });
}

bool Session::inputWaiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Starts on the next request.
void Session::readHeader() {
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

// Nothing of the next request has come yet: wait for it under the idle
// limit. From the moment the state is idle another thread may close the
// connection, so the state leaves idle only in `attempt`, before a read
// can take anything: bytes that have arrived are either still in the
// socket, where the cap's look sees them, or the connection is busy.
void Session::waitIdle() {
    if (buffer_.capacity() > 4 * kReadSize) buffer_.shrink_to_fit();
    arm(shared_.opts.idleTimeout);
    state_.store(kIdle);
    socket_.awaitInput(std::shared_ptr<InputReader>(shared_from_this(), static_cast<InputReader*>(this)));
}

InputReader::Attempt Session::attempt(beast::error_code& ec, size_t& n) {
    int idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kBusy)) {
        ec = asio::error::operation_aborted;  // closed as idle meanwhile
        return Attempt::done;
    }
    auto space = buffer_.prepare(kReadSize);
    iovec iov{space.data(), space.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (reportsInq_) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t got;
    do got = ::recvmsg(fd_, &msg, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing there: idle again, and with a stop under way, done.
        state_.store(kIdle);
        if (shared_.stopping.load()) closeIfIdle();
        return Attempt::later;
    }
    if (got < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return Attempt::done;
    }
    if (got == 0) {
        ec = asio::error::eof;
        return Attempt::done;
    }
    n = static_cast<size_t>(got);
    // Before any other handler of this thread runs: the tick must not
    // find the idle limit on a connection whose request is here.
    arm(shared_.opts.headerTimeout);
    // Drained only when the kernel says nothing is left, an end of stream
    // included: the loop then waits for the next arrival without trying a
    // read first. A short read alone would not do: a half-close that came
    // with the request makes no further readiness event.
    int left = 1;
    for (cmsghdr* c = reportsInq_ ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) std::memcpy(&left, CMSG_DATA(c), sizeof left);
    return left == 0 ? Attempt::drained : Attempt::done;
}

void Session::done(beast::error_code ec, size_t n) {
    buffer_.commit(n);
    if (ec) {
        int idle = kIdle;
        state_.compare_exchange_strong(idle, kBusy);  // cancelled: no longer waiting
        return closeNow();
    }
    parseHead();
}

void Session::readMore() {
    if (buffer_.size() > shared_.opts.headerLimit + 4) return refuse(431);
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer_.commit(n);
        if (ec) return self->closeNow();  // gone, mid-header or before it
        self->parseHead();
    });
}

// The parser takes a header only once all of it is in the buffer, so the
// bytes it consumed are the whole header as sent.
void Session::parseHead() {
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

void Session::onHeader() {
    disarm();
    auto& msg = parser_->get();
    if (ambiguousFraming(msg) || badHost(msg)) return refuse(400);
    if (parser_->is_done()) return onRequest();
    if (auto length = parser_->content_length(); length && !holdBody(static_cast<size_t>(*length))) return refuse(503);
    bodyStart_ = lastRead_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    tooSlow_ = false;
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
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
void Session::readBody() {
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
void Session::armBody() {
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
    deadline_ = due;
    onDeadline_ = Expiry::tooSlow;
}

// Makes the budget taken by this request at least `bytes`.
bool Session::holdBody(size_t bytes) {
    if (bytes <= held_) return true;
    if (!shared_.budget.take(bytes - held_)) return false;
    held_ = bytes;
    return true;
}

void Session::releaseBody() {
    if (held_) shared_.budget.give(held_);
    held_ = 0;
}

void Session::readFailed(beast::error_code ec) {
    if (ec.category() != beast::error_code(bhttp::error::end_of_stream).category())
        return closeNow();  // the socket failed or the peer reset it
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return closeNow();  // the peer went away between or during requests
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec == bhttp::error::body_limit) return refuse(413);
    refuse(400);
}

void Session::onRequest() {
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
            if (iequals(std::string_view(f.name_string().data(), f.name_string().size()), "X-Forwarded-For")) {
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
    ContextAccess::tellStopping(*ctx_, &shared_.stopAsked);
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
        asio::post(self->socket_.get_executor(), [self, queued] { self->runCoroutine(queued, true); });
    };
    if (shared_.admission.enter(later)) runCoroutine(queued, false);
}

// On the network thread: serves the request as a coroutine there, which
// suspends wherever the stage list waits.
void Session::runCoroutine(std::chrono::steady_clock::time_point queued, bool waited) {
    auto& io = static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context));
    fiber::spawn(
        io,
        [self = shared_from_this(), queued, waited] {
            self->inCoroutine(queued, waited);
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

void Session::inCoroutine(std::chrono::steady_clock::time_point queued, bool waited) {
    // Only a request that waited for a place can have lost its client
    // meanwhile: one that starts at once was read a moment ago, and a look
    // at the socket would cost it a system call.
    if (waited && clientGone()) return drop();
    auto limit = shared_.opts.queueTimeout;
    if (limit.count() > 0 && std::chrono::steady_clock::now() - queued > limit) return refuse(503);
    if (serve() && sendNow()) return;
    finish();
}

// Whether the connection was reset or broke while its request waited:
// then nobody reads the answer. A client that only shut its sending
// side after a whole request (HTTP/1.1 allows it) still reads, and is
// answered; the connection then closes when the next read finds the end.
bool Session::clientGone() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

void Session::drop() {
    ctx_.reset();
    releaseBody();
    closeNow();
}

// Tries to write the whole answer at once without waiting, and when that
// works on a connection that stays open, starts reading the next request.
// False when the event loop must go on (faults, closing, a partial
// write, a socket error).
bool Session::sendNow() {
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
bool Session::serve() {
    failed_ = true;
    sent_ = 0;
    resetStream();
    // Only a coroutine can wait for a slow reader; elsewhere a streamed
    // answer is gathered and sent whole.
    if (fiber::inside()) ContextAccess::attach(*ctx_, this);
    const RequestObserver* observer = shared_.opts.observer.get();
    try {
        if (observer && observer->begin) observer->begin(*ctx_);
        const bool mayRunAgain = shared_.opts.runAgain && fiber::inside();
        std::optional<ContextAccess::Start> start;
        if (mayRunAgain) start = ContextAccess::start(*ctx_);
        shared_.engine.dispatch(*ctx_);
        ContextAccess::settle(*ctx_);  // an unanswered list still passes its check
        // Only while nothing of the answer has gone out: a streamed
        // answer has sent its status already.
        if (mayRunAgain && !ContextAccess::streaming(*ctx_) && shared_.opts.runAgain(*ctx_)) {
            ContextAccess::restart(*ctx_, std::move(*start));
            shared_.engine.dispatch(*ctx_);
            ContextAccess::settle(*ctx_);
        }
        if (shared_.stopping.load()) keepAlive_ = false;  // the last answer on this connection
        if (ContextAccess::unfinished(*ctx_) && !streamBroken_ && !streamComplete_)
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

std::string Session::what() const {
    const Request& r = ctx_->request();
    return r.method + " " + r.path + " from " + remote_;
}

// On the network thread: what sendNow left to do.
void Session::finish() {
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
void Session::write(bool close) {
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
void Session::refuse(unsigned status) {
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
void Session::lingeringClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    arm(std::chrono::seconds(2));
    drain();
}

void Session::drain() {
    if (!drainBuf_) drainBuf_ = std::make_unique<std::array<char, 16384>>();
    socket_.async_read_some(asio::buffer(*drainBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > (16u << 20)) return self->closeNow();
        self->drain();
    });
}

// The limit of what the connection waits for now: stored, and acted on by
// the thread's Deadlines once it has passed. A wait replaced or ended
// before then leaves nothing behind.
void Session::arm(std::chrono::steady_clock::duration limit, Expiry then) {
    if (limit.count() <= 0) {
        deadline_ = std::chrono::steady_clock::time_point::max();
        return;
    }
    deadline_ = std::chrono::steady_clock::now() + limit;
    onDeadline_ = then;
}

void Session::disarm() { arm(std::chrono::steady_clock::duration::zero()); }

void Session::checkDeadline(std::chrono::steady_clock::time_point now) {
    if (now < deadline_) return;
    deadline_ = std::chrono::steady_clock::time_point::max();
    beast::error_code ignored;
    switch (onDeadline_) {
        case Expiry::close: return closeNow();
        case Expiry::tooSlow:
            // The pending read of the body ends, and its completion answers.
            tooSlow_ = true;
            socket_.cancel(ignored);
            return;
        case Expiry::cancel:
            // The pending wait ends and finds it has waited too long.
            socket_.cancel(ignored);
            return;
    }
}

// `reset`: a close the client cannot take for the end of an answer
// (what is unsent is dropped).
void Session::closeNow(bool reset) {
    beast::error_code ec;
    deadline_ = std::chrono::steady_clock::time_point::max();
    if (!socket_.is_open()) return;
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    else socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

}  // namespace platform::http::detail
