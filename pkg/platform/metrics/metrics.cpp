/*
 * Turns each HTTP request into an access log line and Prometheus samples, and serves the samples
 * from a small HTTP listener on its own thread. The constructor fills a shared State, starts the
 * listener, then builds an observer whose two callbacks hold that State; end relies on what begin
 * left in the request context. One mutex guards the metric lookup maps and the watched readings,
 * which requests and scrapes reach from different threads. Values kept elsewhere, such as pool
 * use, are copied into the registry when a scrape asks for them.
 */
#include "pkg/platform/metrics/metrics.hpp"

#include "pkg/platform/log/log.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <tuple>

namespace platform::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Seconds; from a cached statement to a slow catch-up or bcrypt.
const prometheus::Histogram::BucketBoundaries kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Two 64-bit draws give 16 hex digits each, lowest four bits first: a draw ending in 0x1f starts
// its half with f1. The generator is per thread, so no lock is needed.
std::string generatedId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (int half = 0; half < 2; ++half) {
        uint64_t v = rng();
        for (int i = 0; i < 16; ++i, v >>= 4) id[static_cast<size_t>(half) * 16 + static_cast<size_t>(i)] = hex[v & 15];
    }
    return id;
}

// Each distinct label value makes a new time series that stays in the registry, so a method
// outside this fixed set shares one label. The match is case-sensitive: get becomes other.
std::string_view methodLabel(std::string_view m) {
    for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "PATCH"})
        if (m == known) return known;
    return "other";
}

// Splits at the last colon because an IPv6 host holds colons itself: [::1]:9464 gives ::1 and
// 9464. The host must be an IP address, so no name is looked up. On false, host may already be
// overwritten; port is not.
bool splitHostPort(const std::string& addr, std::string& host, unsigned short& port) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string p = addr.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The end check refuses trailing text such as 9464x, and the range check keeps the later cast
    // exact, as 65536 would become 0. Port 0 passes and lets the system choose.
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v > 65535) return false;
    beast::error_code bad;
    asio::ip::make_address(host, bad);
    if (bad) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

// An empty result means success. The first bad value ends the parse, so a wrong ACCESS_LOG is
// reported before METRICS_ADDR is looked at, and out then holds the default address.
std::string ParseSettings(const std::string& logText, const std::optional<std::string>& metricsAddr, Settings& out) {
    out = Settings{};
    if (logText == "on") {
        out.accessLog = true;
    } else if (!logText.empty() && logText != "off") {
        return "ACCESS_LOG must be on or off, not \"" + logText + "\"";
    }
    if (metricsAddr) {
        out.metricsAddr = *metricsAddr;
        std::string host;
        unsigned short port = 0;
        if (!out.metricsAddr.empty() && !splitHostPort(out.metricsAddr, host, port))
            return "METRICS_ADDR must be host:port (an IP address and a port), not \"" + out.metricsAddr + "\"";
    }
    return {};
}

// Ranges are compared directly, so the locale has no say and bytes above 127 are refused. Blanks
// and line ends are refused too, which keeps the id one field of the line.
bool SaneRequestId(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("._~:+/=@-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string AccessLine(std::chrono::system_clock::time_point at, const http::Request& req, int status, size_t bytes,
                       std::chrono::nanoseconds took, std::string_view requestId) {
    using namespace std::chrono;
    // Cut to whole milliseconds before the split, so both parts agree: 61005 gives second 61 and
    // fraction .005.
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char when[96];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    // The client's address without its port: the one a trusted proxy
    // named, when it did.
    std::string_view client = req.clientAddress;
    // Only remoteAddress has a port to cut. A bracketed host keeps its brackets, so [::1]:5000
    // becomes [::1]. Without a closing bracket npos + 1 wraps to 0, and the empty client is
    // printed as a dash.
    if (client.empty()) {
        client = req.remoteAddress;
        if (!client.empty() && client.front() == '[') {
            client = client.substr(0, client.find(']') + 1);
        } else if (size_t colon = client.rfind(':'); colon != std::string_view::npos) {
            client = client.substr(0, colon);
        }
    }
    // The raw target cannot hold blanks or line ends (the parser refuses
    // them); its decoded form could.
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    char tail[64];
    std::snprintf(tail, sizeof tail, "%.3fms", static_cast<double>(took.count()) / 1e6);
    std::string line;
    line.reserve(128 + path.size());
    line.append(when).append(" ").append(client.empty() ? "-" : client).append(" ");
    line.append(req.method).append(" ").append(path.empty() ? "-" : path).append(" ");
    line.append(status > 0 ? std::to_string(status) : "-").append(" ").append(std::to_string(bytes));
    line.append(" ").append(tail).append(" ").append(requestId);
    return line;
}

// Request value holding the body size that begin counted.
constexpr std::string_view kBodyBytesKey = "metrics.bodyBytes";

// Shared with the observer's callbacks, which may outlive the Observability object. Member order
// matters: registry must exist before the families that register in it, and io is declared before
// acceptor so that the acceptor is destroyed first.
struct Observability::State {
    Settings settings;
    const pg::Pool* pool = nullptr;
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Family<prometheus::Counter>& requests = prometheus::BuildCounter()
                                                            .Name("api_http_requests_total")
                                                            .Help("Requests answered, by route pattern and status")
                                                            .Register(*registry);
    prometheus::Family<prometheus::Histogram>& latency = prometheus::BuildHistogram()
                                                             .Name("api_http_request_duration_seconds")
                                                             .Help("Time from request read to answer laid out")
                                                             .Register(*registry);
    prometheus::Family<prometheus::Gauge>& connections = prometheus::BuildGauge()
                                                             .Name("api_db_connections")
                                                             .Help("Pooled database connections by state")
                                                             .Register(*registry);
    prometheus::Gauge& inUse = connections.Add({{"state", "in_use"}});
    prometheus::Gauge& idle = connections.Add({{"state", "idle"}});
    prometheus::Gauge& waiting = prometheus::BuildGauge()
                                     .Name("api_db_connection_waiters")
                                     .Help("Requests waiting for a pooled connection")
                                     .Register(*registry)
                                     .Add({});
    prometheus::Gauge& bodyBytes = prometheus::BuildGauge()
                                       .Name("api_http_request_body_bytes_in_flight")
                                       .Help("Request body bytes held by requests being served")
                                       .Register(*registry)
                                       .Add({});

    // A Prometheus counter can be added to but not set, so seen keeps the last reading and a
    // scrape adds the difference.
    struct WatchedCounter {
        prometheus::Counter* counter;
        std::function<uint64_t()> read;
        uint64_t seen = 0;
    };
    struct WatchedGauge {
        prometheus::Gauge* gauge;
        std::function<double()> read;
    };
    std::vector<WatchedCounter> watchedCounters;
    std::vector<WatchedGauge> watchedGauges;

    // Family::Add builds a metric before it looks one up: keep what was added.
    std::mutex mu;
    std::map<std::tuple<std::string, std::string, std::string>, prometheus::Counter*> counters;
    std::map<std::pair<std::string, std::string>, prometheus::Histogram*> histograms;

    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::string bound;
    std::thread thread;

    void begin(http::Context& ctx) {
        // The server gives the body back before the request ends: keep the
        // size counted here for end to take off again.
        const size_t size = ctx.request().body.size();
        // Counted ahead of the access log check, so the gauge is right with the log off too. The
        // request id below is needed only when a log line will carry it.
        bodyBytes.Increment(static_cast<double>(size));
        ctx.set(std::string(kBodyBytesKey), size);
        if (!settings.accessLog) return;
        std::string_view given = ctx.request().header("X-Request-Id");
        ctx.setHeader("X-Request-Id", SaneRequestId(given) ? std::string(given) : generatedId());
    }

    void end(const http::Context& ctx, const http::RouteInfo* route, bool answered, std::chrono::nanoseconds took) {
        const http::Request& req = ctx.request();
        // any_cast needs the exact type begin stored; with another it gives null and the gauge
        // would never come down. This stands before the early return so that log-only mode
        // balances the gauge as well.
        if (const std::any* v = ctx.value(kBodyBytesKey))
            if (const auto* size = std::any_cast<size_t>(v)) bodyBytes.Decrement(static_cast<double>(*size));
        // Now minus took is when the request began, so lines are printed in order of finish but
        // carry the start time.
        if (settings.accessLog)
            platform::log::PrintLine(AccessLine(
                std::chrono::system_clock::now() - took, req, answered ? ctx.status() : 0,
                answered ? ctx.body().size() + ctx.streamed() : 0, took, ctx.responseHeader("X-Request-Id")));
        if (settings.metricsAddr.empty()) return;
        // The route pattern is the label, not the requested path, and unmatched requests share
        // none. Otherwise each new path would add a series.
        std::string path = route ? route->path : "none";
        std::string method(route ? std::string_view(route->method) : methodLabel(req.method));
        std::string status = answered ? std::to_string(ctx.status()) : "fault";
        prometheus::Counter* counter;
        prometheus::Histogram* histogram;
        {
            std::lock_guard lk(mu);
            // A new key starts as a null entry and is filled once. The registry keeps its metrics,
            // so the pointers stay good after the lock is dropped, and prometheus-cpp lets several
            // threads update a metric at once.
            auto& c = counters[{path, method, status}];
            if (!c) c = &requests.Add({{"route", path}, {"method", method}, {"status", status}});
            counter = c;
            auto& h = histograms[{path, method}];
            if (!h) h = &latency.Add({{"route", path}, {"method", method}}, kBuckets);
            histogram = h;
        }
        counter->Increment();
        histogram->Observe(std::chrono::duration<double>(took).count());
    }

    std::string scrape() {
        if (pool) {
            const pg::PoolStats s = pool->stats();
            inUse.Set(static_cast<double>(s.inUse));
            idle.Set(static_cast<double>(s.idle));
            waiting.Set(static_cast<double>(s.waiting));
        }
        {
            std::lock_guard lk(mu);
            // Two scrapes can run at once, and without the lock both would add the same growth.
            // The readers run with mu held, so they must not call scrape or the watch methods, and
            // a slow one holds up end.
            for (auto& w : watchedCounters) {
                const uint64_t now = w.read();
                // Readings 10, 15, 4 and 9 add 10, 5, 0 and 5. The test keeps a source that fell
                // back from wrapping the unsigned difference into a huge step.
                if (now > w.seen) w.counter->Increment(static_cast<double>(now - w.seen));
                w.seen = now;
            }
            for (auto& w : watchedGauges) w.gauge->Set(w.read());
        }
        return prometheus::TextSerializer().Serialize(registry->Collect());
    }

    void accept() {
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the loop, even for a connection taken just before the
            // close. After other errors the next accept is still queued.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) serveOne(std::move(socket));
            accept();
        });
    }

    // One request per connection, bounded in time so a silent client
    // cannot hold it.
    void serveOne(tcp::socket socket) {
        struct Exchange {
            beast::tcp_stream stream;
            beast::flat_buffer buffer;
            bhttp::request<bhttp::empty_body> req;
            bhttp::response<bhttp::string_body> res;
            explicit Exchange(tcp::socket s) : stream(std::move(s)) {}
        };
        // The handlers share ownership, so stream, buffer and messages live until the last one has
        // run. A failed read just drops its reference, which closes the socket.
        auto x = std::make_shared<Exchange>(std::move(socket));
        // Set once and not renewed, so the five seconds cover the read and the write together.
        x->stream.expires_after(std::chrono::seconds(5));
        bhttp::async_read(x->stream, x->buffer, x->req, [this, x](beast::error_code ec, size_t) {
            if (ec) return;
            const bool found = x->req.method() == bhttp::verb::get && x->req.target() == "/metrics";
            x->res.version(11);
            x->res.keep_alive(false);
            x->res.result(found ? bhttp::status::ok : bhttp::status::not_found);
            x->res.set(bhttp::field::content_type, found ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
            x->res.body() = found ? scrape() : "not found\n";
            x->res.prepare_payload();
            bhttp::async_write(x->stream, x->res, [x](beast::error_code, size_t) {
                beast::error_code ignored;
                x->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }

    void listen(const std::function<void(const std::string&)>& log) {
        std::string host;
        unsigned short port = 0;
        if (!splitHostPort(settings.metricsAddr, host, port)) {
            if (log) log("metrics: \"" + settings.metricsAddr + "\" is not host:port; serving without metrics");
            return;
        }
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::make_address(host, ec), port);
        acceptor.emplace(io);
        acceptor->open(ep.protocol(), ec);
        // Each step runs only when the one before succeeded, so ec names the first failure.
        // Address reuse must be set before bind to have an effect on it.
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            if (log)
                log("metrics: cannot listen on " + settings.metricsAddr + " (" + ec.message() +
                    "); serving without metrics");
            acceptor.reset();
            return;
        }
        auto local = acceptor->local_endpoint(ec);
        bound = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                        : local.address().to_string() + ":" + std::to_string(local.port());
        // The first accept is queued before the thread starts, because io.run returns at once when
        // it has no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }
};

// The settings are stored before listen, which reads them from the state. If listen fails,
// metricsAddr is still set, so requests are counted and scrape still returns them. pool is a bare
// pointer and must outlive every scrape.
Observability::Observability(const Settings& settings, const pg::Pool* pool,
                             const std::function<void(const std::string&)>& log)
    : state_(std::make_shared<State>()) {
    state_->settings = settings;
    state_->pool = pool;
    if (!settings.metricsAddr.empty()) state_->listen(log);
    if (!settings.accessLog && settings.metricsAddr.empty()) return;
    auto observer = std::make_shared<http::RequestObserver>();
    std::shared_ptr<State> s = state_;
    observer->begin = [s](http::Context& ctx) { s->begin(ctx); };
    observer->end = [s](const http::Context& ctx, const http::RouteInfo* route, bool answered,
                        std::chrono::nanoseconds took) { s->end(ctx, route, answered, took); };
    observer_ = std::move(observer);
}

Observability::~Observability() {
    if (state_->thread.joinable()) {
        asio::post(state_->io, [s = state_.get()] {
            beast::error_code ec;
            if (s->acceptor) s->acceptor->close(ec);
        });
        // stop makes run return although an accept is still pending. The join must follow before
        // State can go, since the handlers hold bare pointers to it and destroying a joinable
        // thread ends the process.
        state_->io.stop();
        state_->thread.join();
    }
}

// The listener runs from the constructor on and may be scraping already, hence the lock. read is
// called on the listener's thread too, so what it captures must stay valid until this object is
// destroyed.
void Observability::watchCounter(const std::string& name, const std::string& help, std::function<uint64_t()> read) {
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(*state_->registry);
    std::lock_guard lk(state_->mu);
    state_->watchedCounters.push_back({&family.Add({}), std::move(read)});
}

void Observability::watchGauge(const std::string& name, const std::string& help, std::function<double()> read) {
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(*state_->registry);
    std::lock_guard lk(state_->mu);
    state_->watchedGauges.push_back({&family.Add({}), std::move(read)});
}

std::string Observability::metricsAddress() const { return state_->bound; }
std::string Observability::scrape() const { return state_->scrape(); }

}  // namespace platform::metrics
