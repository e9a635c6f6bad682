#pragma once
// Reading the service's Prometheus metrics (METRICS_ADDR) in a test.
#include <sstream>
#include <string>

#include "support/http_client.hpp"

namespace harness {

// The value of an unlabelled sample in one scrape of `metricsPort`; -1 when
// it is absent.
inline double metric(int metricsPort, const std::string& name) {
    std::istringstream in(http(metricsPort, "GET", "/metrics").body);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(name + " ", 0) == 0) return std::stod(l.substr(name.size() + 1));
    return -1;
}

}  // namespace harness
