// A streamed answer, written from the request's coroutine as it is
// produced, with at most a small bound kept back for a slow reader.
#include <algorithm>
#include <array>
#include <chrono>

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/http/answer_head.hpp"
#include "pkg/platform/http/session.hpp"

namespace platform::http::detail {

void Session::resetStream() {
    std::string().swap(streamOut_);
    streamOpen_ = streamChunked_ = streamComplete_ = streamBroken_ = false;
}

// The streamed answer (StreamSink), from the request's coroutine. The
// header goes out with the first piece or at once.
bool Session::begin(Context& ctx) {
    if (shared_.stopping.load()) keepAlive_ = false;
    const bool bodyless = head_ || !bodyAllowed(ctx.status());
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

bool Session::write(std::string_view piece) {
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

bool Session::end() {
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
bool Session::send(std::string_view piece, bool all) {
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

bool Session::broken() {
    streamBroken_ = true;
    std::string().swap(streamOut_);
    return false;
}

// How long the reader may take nothing more: the body timeout, and no
// longer than until its average rate since the header would fall below
// the minimum (which counts once the body timeout has passed, so a
// reader is not cut for the time its first bytes take). Zero: cut now.
std::chrono::milliseconds Session::readerPatience() const {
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
bool Session::awaitWritable() {
    if (!fiber::context()) return false;
    const auto limit = readerPatience();
    if (limit.count() == 0 && shared_.opts.streamMinRate > 0) return false;
    bool ready = false;
    writeWaiting_ = true;
    // Without a limit (zero) only the socket ends the wait.
    arm(limit, Expiry::cancel);
    // The coroutine goes on once the handler has run: it refers to what
    // lives on its stack.
    fiber::await([&](const fiber::Waker& w) {
        socket_.async_wait(tcp::socket::wait_write, [&, w](beast::error_code ec) {
            ready = !ec;
            w();
        });
    });
    disarm();
    writeWaiting_ = false;
    return ready && !shared_.cutStreams.load();
}

}  // namespace platform::http::detail
