#pragma once
// One connection: it reads requests, serves them (on its network thread or
// as a coroutine there) and writes their answers, whole or streamed.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/input_wait.hpp"
#include "pkg/platform/http/internal.hpp"
#include "pkg/platform/http/shared.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A connection's states as other threads see them: only one that waits for
// its next request (idle) may be closed from outside.
enum : int { kBusy, kIdle, kClosing };

class Session final : public std::enable_shared_from_this<Session>, private StreamSink, private InputReader {
public:
    Session(tcp::socket socket, Shared& shared);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // On the connection's network thread.
    void start();
    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // Waiting for its next request, none of which has arrived yet: bytes
    // already waiting in the socket are a request the client has sent.
    bool idle();
    // From any thread: closes the connection if it is waiting for its next
    // request, and says whether it was.
    bool closeIfIdle();
    // From any thread: a streamed answer waiting for its reader looks at
    // `cutStreams` again.
    void wakeStream();
    // On the connection's network thread, at each tick of its thread's
    // Deadlines: acts on the limit of what it waits for, once it has passed.
    void checkDeadline(std::chrono::steady_clock::time_point now);

private:
    static constexpr size_t kReadSize = 16384;
    // Bytes of a streamed answer that may wait in the connection for the
    // socket to take them; beyond it a write suspends.
    static constexpr size_t kStreamBound = size_t{32} * 1024;

    // Reading a request (session.cpp).
    bool inputWaiting() const;
    void readHeader();
    void waitIdle();
    // The wait for the next request: the read itself, on the network
    // thread, is what turns the connection busy again.
    Attempt attempt(beast::error_code& ec, size_t& n) override;
    void done(beast::error_code ec, size_t n) override;
    void readMore();
    void parseHead();
    void onHeader();
    void readBody();
    void armBody();
    bool holdBody(size_t bytes);
    void releaseBody();
    void readFailed(beast::error_code ec);

    // Serving it and writing its answer (session.cpp).
    void onRequest();
    // `waited`: the request queued for a place.
    void runCoroutine(std::chrono::steady_clock::time_point queued, bool waited);
    void inCoroutine(std::chrono::steady_clock::time_point queued, bool waited);
    bool clientGone();
    void drop();
    bool sendNow();
    bool serve();
    std::string what() const;
    void finish();
    void write(bool close);
    void refuse(unsigned status);
    void lingeringClose();
    void drain();
    // What happens when the limit of the current wait has passed.
    enum class Expiry { close, tooSlow, cancel };
    void arm(std::chrono::steady_clock::duration limit, Expiry then = Expiry::close);
    void disarm();
    void closeNow(bool reset = false);

    // A streamed answer (session_stream.cpp).
    void resetStream();
    bool begin(Context& ctx) override;
    bool write(std::string_view piece) override;
    bool end() override;
    bool send(std::string_view piece, bool all);
    bool broken();
    std::chrono::milliseconds readerPatience() const;
    bool awaitWritable();

    InputSocket socket_;
    // The descriptor, for other threads' looks; once closed it may name
    // another file, which costs at worst a wrong guess about idleness.
    const int fd_;
    Shared& shared_;
    // Each read tells how much is left in the socket (an end of stream
    // counts), so a wait after a read that left nothing needs no read first.
    bool reportsInq_ = false;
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
    // When the current wait must end (none: the largest time), and what
    // happens then; looked at by the thread's Deadlines.
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    Expiry onDeadline_ = Expiry::close;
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

}  // namespace platform::http::detail
