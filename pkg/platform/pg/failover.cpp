#include "pkg/platform/pg/failover.hpp"

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/pg/attempt.hpp"
#include "pkg/platform/pg/sqlstate.hpp"

namespace platform::pg {

namespace detail {

Attempt* currentAttempt(bool create) {
    std::shared_ptr<void>* slot = fiber::local();
    if (!slot) return nullptr;
    if (!*slot) {
        if (!create) return nullptr;
        *slot = std::make_shared<Attempt>();
    }
    return static_cast<Attempt*>(slot->get());
}

}  // namespace detail

bool noWritableServer(const Error& e) {
    using namespace sqlstate;
    const bool shutdown = e.is(kAdminShutdown) || e.is(kCrashShutdown) || e.is(kCannotConnectNow);
    switch (e.kind) {
        case Error::Kind::Connection:
            // Startup refusals carry their SQLSTATE: a full server (53300),
            // a wrong password or database are no failover.
            return e.sqlstate.empty() || shutdown || e.is(kConnectionException);
        case Error::Kind::Postgres: return e.is(kReadOnlySqlTransaction) || shutdown || e.is(kConnectionException);
        default: return false;
    }
}

bool prepareRunAgain() {
    detail::Attempt* a = detail::currentAttempt(false);
    if (!a || !a->cut || a->kept) return false;
    const auto since = a->failoverSince;
    *a = detail::Attempt{};
    a->failoverSince = since;
    a->probe = true;
    return true;
}

}  // namespace platform::pg
