#pragma once
// Throttling of password guesses, kept in PostgreSQL so that every process
// sees the same counts (one statement per attempt, nothing held between
// statements, so it works behind a pooler in transaction mode).
//
// An attempt counts as a failure before its password is checked and is
// given back when it succeeds, so concurrent guesses cannot slip past the
// limit while their hashes run. Counts run per window from their first
// failure:
//   pair     an account and a client address: at the limit the pair is
//            blocked for window/16, doubling with each failure after a block,
//            up to the window;
//   address  one client address over all accounts, against guessing across
//            many of them;
// (an IPv6 address counts by its /64, as one subscriber holds it whole);
//   account  one account over all addresses, four times the pair's limit,
//            against guessing from many addresses.
// Neither of the last two blocks an address from which the account has
// signed in before: a third party can block its own addresses and new ones,
// never the owner's. A blocked attempt runs no hash and counts nowhere. A
// success clears its pair's and account's counts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/models/entities.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

struct LoginLimits {
    unsigned maxFailures = 5;  // per account and address within the window
    std::chrono::seconds window{900};
    unsigned failuresPerAddress = 100;  // per address over all accounts within the window
    unsigned registrationsPerHour = 0;  // per address; 0: no limit
};

class LoginThrottle {
public:
    LoginThrottle(platform::pg::Pool& db, LoginLimits limits) : db_(db), limits_(limits) {}

    struct [[nodiscard]] Attempt {
        platform::pg::Error error;            // the statement failed: nothing is known
        std::optional<long> retryAfter;       // blocked: seconds until it may be tried again
        std::optional<models::User> account;  // the one account of the email (id, email, active flag, hash)
        std::string at;                       // the attempt's instant, for Succeeded
    };
    // Looks up the account of `email` and, unless the attempt from
    // `address` is blocked, counts it as a failure.
    Attempt Begin(std::string email, std::string_view address) const;
    // The attempt's password matched: the pair and account counts start
    // over, the address becomes one the account has signed in from, and
    // the address count gives the attempt back.
    platform::pg::Error Succeeded(const Attempt& attempt, std::string_view address) const;

    // Counts a registration from `address`; the seconds until the next one
    // may be tried when the hour's are used up. Nothing is counted (and
    // nullopt answered) without a registration limit.
    struct [[nodiscard]] Registration {
        platform::pg::Error error;
        std::optional<long> retryAfter;
    };
    Registration Register(std::string_view address) const;

    // Attempts answered as blocked since start.
    uint64_t throttled() const { return throttled_.load(std::memory_order_relaxed); }

private:
    platform::pg::Pool& db_;
    LoginLimits limits_;
    mutable std::atomic<uint64_t> throttled_{0};
};

}  // namespace services
