#include "pkg/platform/pg/failover.hpp"

#include "pkg/platform/fiber/fiber.hpp"
#include "pkg/platform/pg/attempt.hpp"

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
    const std::string& s = e.sqlstate;
    switch (e.kind) {
        case Error::Kind::Connection:
            // Startup refusals carry their SQLSTATE: a full server (53300),
            // a wrong password or database are no failover.
            return s.empty() || s.starts_with("57P") || s.starts_with("08");
        case Error::Kind::Postgres:
            return s == "25006" || s == "57P01" || s == "57P02" || s == "57P03" || s.starts_with("08");
        default:
            return false;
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
