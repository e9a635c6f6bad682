#pragma once
// The limits against abuse, as numbers: how slow a body may be, how long a
// stop keeps serving before it stops accepting, and how many failed logins
// and registrations are let through. TRUSTED_PROXIES stays text here: the
// HTTP layer reads it (platform::http::TrustedProxies).
#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/settings/settings.hpp"

namespace settings {

struct Limits {
    size_t bodyMinRate = 500;                // HTTP_BODY_MIN_RATE, bytes per second; 0: no minimum
    std::chrono::seconds drainDelay{0};      // HTTP_DRAIN_DELAY
    unsigned loginMaxFailures = 5;           // LOGIN_MAX_FAILURES, per account and client address
    std::chrono::seconds loginWindow{900};   // LOGIN_WINDOW
    unsigned loginFailuresPerAddress = 100;  // LOGIN_FAILURES_PER_ADDRESS, per window over all accounts
    unsigned registerRatePerAddress = 0;     // REGISTER_RATE_PER_ADDRESS, per hour; 0: no limit
};

// Reads the limits of `s` (defaults for the unset ones) into `out`; the
// line naming the first invalid one ("" when all are valid), which stops
// the start.
std::string ParseLimits(const Settings& s, Limits& out);

}  // namespace settings
