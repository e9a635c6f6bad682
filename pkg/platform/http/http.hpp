#pragma once
// HTTP/1.x serving and path routing: a request context with the one answer
// writer (or a streamed answer, for large bodies), a router with groups, `:name` parameters and per-route stage lists,
// and a server that does socket I/O on one network thread per processor.
// Stage lists that may wait (database, bcrypt) run as coroutines there and
// must wait only through platform::fiber (which the database and password
// layers do), never by blocking the thread; stage lists known never to wait
// run directly, without a coroutine. The rules for handlers, and the words
// used for each part: docs/execution.md.
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/http/forwarded.hpp"

namespace platform::http {

namespace detail {
class StreamSink;
struct ContextAccess;
}  // namespace detail

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;    // as received, e.g. "GET"
    std::string target;    // raw request-target
    std::string path;      // percent-decoded path
    std::string rawQuery;  // text after '?', undecoded ("" when none)
    Fields headers;        // in arrival order
    std::string body;
    std::string remoteAddress;  // peer address as "ip:port" ("" when unknown)
    // The client's address without port: the peer's, or, when the peer is a
    // trusted proxy, the one it names in X-Forwarded-For (ServerOptions::
    // trustedProxies). "" when unknown.
    std::string clientAddress;
    int versionMajor = 1, versionMinor = 1;

    // First value of the header, name compared case-insensitively; "" when absent.
    std::string_view header(std::string_view name) const;
};

// Splits a request-target into the decoded path and the raw query. Returns
// false when the path holds a malformed percent escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The state of one request: what came in, the path parameters, request-scoped
// values, and the answer being built. Stages and operations share it.
class Context {
public:
    explicit Context(Request req);
    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) noexcept = default;

    const Request& request() const { return req_; }
    // Path parameters and query values are client text in the form the
    // service keeps it (platform::text::StoredForm: bytes that are not
    // UTF-8 as U+FFFD, NUL characters dropped), so that no operation can
    // send the database text it refuses or answer text it did not use.
    // A value of NULs alone therefore reads as "".
    //
    // Path parameter by name; "" when none.
    std::string_view param(std::string_view name) const;
    const Fields& params() const { return params_; }
    // First value of `key` in the query string: pairs split at '&' and ';',
    // percent-decoded with '+' as a blank; pairs with bad escapes skipped;
    // "" when absent.
    std::string query(std::string_view key) const;

    // Sets a response header, replacing every earlier value of that name.
    // Ignored once the request has ended.
    void setHeader(std::string name, std::string value);
    // The one answer writer: sets the status, Content-Type
    // "application/json; charset=utf-8" unless one is set, and the body
    // (none for 1xx, 204 and 304). Ends the request; later calls are ignored.
    void answer(int status, std::string jsonBody);
    // Answers with no body and no Content-Type; ends the request.
    void answerEmpty(int status);
    bool ended() const { return ended_; }

    // A check the request must pass before any byte of an answer goes out
    // (the bearer guard's account lookup, which may still be on its way).
    // answer, answerEmpty and beginStream run it first, and so does the
    // server when the stage list ends without answering; it runs once. When
    // it answers itself (a refusal), that answer is the request's: the
    // headers set since it was registered are dropped, and the answer the
    // caller meant to send is ignored. A later registration replaces an
    // earlier one that has not run.
    void beforeAnswer(std::function<void()> check);

    // A streamed answer, for bodies too large to hold: beginStream sends the
    // status and the headers set so far (the stage sets Content-Type), then
    // each write sends a piece of the body, and endStream ends it. HTTP/1.1
    // frames the body as chunks (`Transfer-Encoding: chunked`) and the
    // connection stays open for the next request; HTTP/1.0 ends the body by
    // closing the connection.
    //
    // In a stage list that runs as a coroutine, a write sends at once what
    // the socket takes and suspends the coroutine while more than a few
    // tens of KiB of the answer wait to go out, so a slow reader holds the
    // producer back instead of filling memory. It answers false, and so do
    // all later calls, when the answer cannot go on: the client left or
    // the socket failed, the client took nothing for the body timeout, or a
    // stop's drain limit ran out. The producer should then stop, and roll
    // back what it holds open; the connection is closed.
    //
    // Once beginStream has run the status is sent and cannot change, and
    // the request has ended (answer and setHeader are ignored). A stage
    // that cannot finish the body (it throws, or returns without
    // endStream) cuts it: the connection is reset without the final chunk,
    // so the client sees an incomplete answer, and the fault hook gets one
    // line (none after a failed write: a reader gone is no fault). Elsewhere (a stage list that never blocks, a Context of
    // makeContext) the pieces are gathered into body() and the answer goes
    // out in one piece when the stage list ends.
    //
    // beginStream answers false when the request had ended already, or when
    // nothing can be sent; write answers false after endStream or before
    // beginStream, and for answers without a body (204, 304, 1xx, and in a
    // coroutine HEAD), which endStream or nothing at all completes.
    bool beginStream(int status);
    bool write(std::string_view piece);
    bool endStream();
    // Bytes of body a streamed answer has sent so far (0 for an answer laid
    // out whole, whose body() holds them).
    size_t streamed() const { return streamed_; }

    // Frees the request body; the server does so once the answer is laid
    // out, so that the body stops counting against the body budget before
    // the client can send its next request.
    void dropRequestBody() { std::string().swap(req_.body); }

    // Whether the server has been asked to stop and serves on only for its
    // drain delay: a readiness check should say no, so that a balancer takes
    // the process out before it stops accepting.
    bool stopping() const { return stopping_ && stopping_->load(std::memory_order_relaxed); }

    // Request-scoped values (e.g. "auth", "migrate").
    void set(std::string key, std::any value);
    const std::any* value(std::string_view key) const;

    // The answer as built so far (200 and no body when nothing answered).
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    std::string_view responseHeader(std::string_view name) const;
    const Fields& responseHeaders() const { return resHeaders_; }

private:
    friend class Engine;
    friend struct detail::ContextAccess;
    // What Engine::match chose for this request; dispatch runs it.
    enum class Plan : unsigned char { unmatched, route, redirect, notFound };
    Request req_;
    Plan plan_ = Plan::unmatched;
    unsigned route_ = 0;
    Fields params_;
    std::map<std::string, std::any, std::less<>> values_;
    int status_ = 200;
    Fields resHeaders_;
    std::string body_;
    bool ended_ = false;
    std::function<void()> beforeAnswer_;
    Fields headersBeforeCheck_;  // the headers when beforeAnswer_ was registered
    // Runs beforeAnswer_ once; false when it answered the request.
    bool settle();
    // A streamed answer: begun, ended by endStream, refused further writes.
    bool streaming_ = false, streamEnded_ = false, streamStopped_ = false;
    size_t streamed_ = 0;
    detail::StreamSink* sink_ = nullptr;           // the connection; null: gathered into body_
    const std::atomic<bool>* stopping_ = nullptr;  // the server's; null: never
};

using Handler = std::function<void(Context&)>;

// Whether a stage list may wait (database work, bcrypt, sleeping). Lists
// that never wait are run straight by the network thread that read the
// request; all others run there as coroutines, which suspend while they
// wait, so no socket waits for them.
enum class Blocking { may, never };

// One registered route; `stages` counts every entry of its list, the
// operation included.
struct RouteInfo {
    std::string method, path, name;
    size_t stages = 0;
};

class Engine;

class RouterGroup {
public:
    // A child group: path = this path joined with `relativePath` by one '/'
    // (empty: the same path); stages run after this group's stages.
    RouterGroup group(std::string_view relativePath, std::vector<Handler> stages = {});
    // Registers `method` on the joined path. The list is the engine's global
    // stages, this group's stages, then `stagesAndOperation`. `name` names
    // the operation in the route listing. `Blocking::never` promises that
    // this group's stages and `stagesAndOperation` never block. Throws
    // std::logic_error on a duplicate or conflicting route.
    void handle(std::string method, std::string_view relativePath, std::vector<Handler> stagesAndOperation,
                std::string name, Blocking blocking = Blocking::may);
    void GET(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b = Blocking::may);
    void POST(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b = Blocking::may);
    void PUT(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b = Blocking::may);
    void DELETE(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b = Blocking::may);
    const std::string& path() const { return path_; }

private:
    friend class Engine;
    RouterGroup(Engine* engine, std::string path, std::vector<Handler> stages);
    Engine* engine_;
    std::string path_;
    std::vector<Handler> stages_;
};

// The route table. Build it before serving (groups keep a pointer to it, so
// it must not move while they are in use); afterwards it is only read and
// may be shared by all request threads.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Heads every list registered afterwards, and the not-found list. A
    // global stage is taken never to block unless said otherwise: it also
    // answers unmatched requests (preflights, not-found), which are served
    // without a coroutine. One that may block makes every list, the
    // not-found list included, run as a coroutine.
    void use(Handler globalStage, Blocking blocking = Blocking::never);
    RouterGroup group(std::string_view relativePath, std::vector<Handler> stages = {});
    // `Blocking::never` promises that the entries of `h` never block; the
    // list then runs on the network thread when the global stages don't
    // block either.
    void handle(std::string method, std::string_view path, std::vector<Handler> h, std::string name,
                Blocking blocking = Blocking::may);
    // The last entry of the not-found list (after the global stages); taken
    // never to block unless said otherwise, like the global stages.
    void noRoute(Handler h, Blocking blocking = Blocking::never);
    // Called at each registration, e.g. to print the route listing.
    void setOnRoute(std::function<void(const RouteInfo&)> cb);
    // Matches method and decoded path, then runs the route's stage list, or
    // answers a trailing-slash redirect, or runs the not-found list. A stage
    // list stops after any entry that ended the request. Exceptions from
    // handlers pass through. Matches only when `match` has not run yet.
    void dispatch(Context& ctx) const;
    // Matches the request, records in `ctx` what dispatch will run and says
    // whether that may block. Redirects never block.
    Blocking match(Context& ctx) const;
    const std::vector<RouteInfo>& routes() const { return routes_; }
    // The route `match` chose for the request; null for redirects and
    // not-found answers.
    const RouteInfo* routeOf(const Context& ctx) const;

private:
    struct Tree;
    friend class RouterGroup;
    void add(std::string method, std::string path, std::vector<Handler> list, std::string name, bool mayBlock);
    std::vector<Handler> globals_;
    bool globalsMayBlock_ = false;
    Handler notFound_;
    bool notFoundMayBlock_ = false;
    std::function<void(const RouteInfo&)> onRoute_;
    std::vector<RouteInfo> routes_;
    std::unique_ptr<Tree> tree_;
};

// Observes each request the engine serves (not the server's own refusals
// of malformed requests). `begin` runs before the stage list, on the same
// thread, and may set answer headers; `end` runs once the answer is laid
// out (answered) or the request faulted (not answered), with the matched
// route (null: none) and the time since the request was read. For a
// streamed answer `end` runs once it has ended: answered when all of it
// went out, not answered when it was cut (a fault, or a reader gone).
// Context::streamed() then counts its body bytes, as body() does for
// others.
struct RequestObserver {
    std::function<void(Context&)> begin;
    std::function<void(const Context&, const RouteInfo*, bool answered, std::chrono::nanoseconds)> end;
};

struct ServerOptions {
    std::string port = "4000";  // text; an invalid port text makes serve fail
    unsigned ioThreads = 0;     // 0: hardware_concurrency, at least 1
    // Requests whose stage list may wait that run at once (as coroutines);
    // more queue for a place. A waiting coroutine holds little more than the
    // part of its stack it used, so this is far above what the database
    // pool serves at once: slow requests (logins waiting for bcrypt) must
    // not take every place. 0: 64 * hardware_concurrency.
    unsigned workers = 0;
    size_t headerLimit = size_t{64} * 1024;
    size_t bodyLimit = size_t{64} * 1024 * 1024;
    // One line (without line end) per fault inside a request's handling.
    std::function<void(const std::string&)> onFault;
    // Called with the bound address ("[::]:4000" or "0.0.0.0:4000") once listening.
    std::function<void(const std::string&)> onListening;
    // Optional; shared by every request thread, so immutable and safe for
    // concurrent use.
    std::shared_ptr<const RequestObserver> observer;
    // Asked once a stage list that ran as a coroutine has answered, when no
    // byte of the answer has gone out (nothing streamed): true runs the
    // list once more from its start, on the same request, with the answer,
    // its headers and the request-scoped values as they were before the
    // list ran; the answer of that second run is the one sent. Asked at
    // most once per request; null: never.
    std::function<bool(const Context&)> runAgain;
    // Time limits; zero means none. `headerTimeout` runs from a request's
    // first byte until its header is complete, `bodyTimeout` bounds each
    // pause while its body arrives (and each pause of a client that takes
    // nothing of a streamed answer), `idleTimeout` is how long a connection
    // may wait for its next request. A connection past a limit is closed.
    std::chrono::milliseconds headerTimeout{60000};
    std::chrono::milliseconds bodyTimeout{60000};
    std::chrono::milliseconds idleTimeout{75000};
    // Bytes per second a reader must take of a streamed answer on average
    // (from its header on, counted once `bodyTimeout` has passed); a slower
    // one is cut as one that takes nothing. Zero: no minimum.
    size_t streamMinRate = 0;
    // Bytes per second a body must average once it has taken `bodyTimeout`;
    // a slower one is answered 408 and its connection closed. 0: no minimum.
    size_t bodyMinRate = 0;
    // Bytes that the bodies of requests in progress may hold, all
    // connections together; a request whose body would go beyond it is
    // answered 503 and its connection closed.
    size_t bodyBudget = size_t{256} << 20;
    // Open client connections at most. At the cap a new connection closes
    // the oldest one that waits for its next request, or, when none does,
    // is closed at once itself.
    size_t maxConnections = 10000;
    // A request that found no free place within this time is answered 503
    // without running its stage list (zero: it waits as long as it takes).
    std::chrono::milliseconds queueTimeout{30000};
    // On stop: the longest wait for requests in flight to be answered.
    std::chrono::milliseconds drainTimeout{10000};
    // On stop: how long the server first serves on as usual, with
    // Context::stopping() true, before it stops accepting. A second stop
    // signal ends the delay at once.
    std::chrono::milliseconds drainDelay{0};
    // Peers whose X-Forwarded-For names the client (Request::clientAddress).
    TrustedProxies trustedProxies;
    // Whether SIGTERM and SIGINT stop serving as `stop` does.
    bool stopOnSignals = false;
    // When stop is requested (or a stop signal arrives), the server stops
    // accepting, closes connections that wait for a request, lets requests
    // in flight be answered (closing their connections afterwards) for at
    // most `drainTimeout`, and serve returns "" after the handlers still
    // running have finished. Never requested by default.
    std::stop_token stop;
};

// Listens on all local addresses (IPv6 and IPv4 on one socket when the host
// has IPv6, IPv4 otherwise) on ":port" and serves until the listener fails;
// returns the failure text (e.g. address in use, invalid port).
std::string serve(const Engine& engine, const ServerOptions& opts);

// A Context over a given request, for unit tests and in-process dispatch.
// Fills `path` and `rawQuery` from `target` when `path` is empty.
Context makeContext(Request req);

}  // namespace platform::http
