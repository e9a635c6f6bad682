#pragma once
// What operators see of a running process: an optional access log (one
// line per request on standard output) and Prometheus metrics served on a
// listener of their own. Both hang on the HTTP server's request observer;
// with both off no observer is installed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace platform::metrics {

struct Settings {
    bool accessLog = false;                      // ACCESS_LOG=on
    std::string metricsAddr = "127.0.0.1:9464";  // METRICS_ADDR; "" (set but empty): no metrics
};

// The texts of ACCESS_LOG: "on" or "off" ("": off), and METRICS_ADDR:
// host:port (an IPv6 host in brackets); nullopt (unset): the default; set
// but empty: off. The reason when a value is not valid.
std::string ParseSettings(const std::string& accessLog, const std::optional<std::string>& metricsAddr, Settings& out);

// A request id from the client is kept when it is 1 to 128 characters of
// letters, digits and ._~:+/=@- (so it can go into a log line as it is).
bool SaneRequestId(std::string_view id);

// The access log line of one request, without line end:
//   <time UTC, RFC 3339 with ms> <client address> <method> <path> <status>
//   <answer body bytes> <duration in ms> <request id>
// The path is the raw request path without the query string; status "-"
// for a request that faulted and got no answer.
std::string AccessLine(std::chrono::system_clock::time_point at, const http::Request& req, int status, size_t bytes,
                       std::chrono::nanoseconds took, std::string_view requestId);

class Observability {
public:
    // Starts the metrics listener when metricsAddr is set. `log` gets one
    // line when the listener cannot start (the process serves on without
    // metrics). `pool` (may be null) feeds the connection gauges.
    Observability(const Settings& settings, const pg::Pool* pool, const std::function<void(const std::string&)>& log);
    ~Observability();
    Observability(const Observability&) = delete;
    Observability& operator=(const Observability&) = delete;

    // The request observer to install, or null when neither is on.
    std::shared_ptr<const http::RequestObserver> observer() const { return observer_; }
    // "host:port" the metrics listener is bound to; "" when there is none.
    std::string metricsAddress() const;
    // The metrics in Prometheus text format, as a scrape sees them.
    std::string scrape() const;

    // A counter kept elsewhere (it only grows), read at each scrape; a
    // gauge likewise. Both are added before serving starts.
    void watchCounter(const std::string& name, const std::string& help, std::function<uint64_t()> read);
    void watchGauge(const std::string& name, const std::string& help, std::function<double()> read);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<const http::RequestObserver> observer_;
};

}  // namespace platform::metrics
